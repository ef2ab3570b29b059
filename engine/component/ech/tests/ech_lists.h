// ECH configurations for tests: one ECHConfig (HPKE X25519, HKDF-SHA256,
// AES-128-GCM) for a public key and public name, and the ECHConfigList
// holding one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::ech::testlists {

using V = std::vector<uint8_t>;

inline V EchConfigBytes(uint8_t id, const V& public_key, const std::string& public_name) {
  V c = {0xfe, 0x0d, 0, 0, id, 0x00, 0x20, 0, static_cast<uint8_t>(public_key.size())};
  c.insert(c.end(), public_key.begin(), public_key.end());
  V rest = {0, 4, 0, 1, 0, 1, 0, static_cast<uint8_t>(public_name.size())};
  c.insert(c.end(), rest.begin(), rest.end());
  c.insert(c.end(), public_name.begin(), public_name.end());
  c.push_back(0);
  c.push_back(0);
  c[2] = static_cast<uint8_t>((c.size() - 4) >> 8);
  c[3] = static_cast<uint8_t>(c.size() - 4);
  return c;
}

inline V ListOf(const V& config) {
  V l = {static_cast<uint8_t>(config.size() >> 8), static_cast<uint8_t>(config.size())};
  l.insert(l.end(), config.begin(), config.end());
  return l;
}

}  // namespace zarvo::ech::testlists
