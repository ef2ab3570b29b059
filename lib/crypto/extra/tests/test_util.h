/*
 * Converts between hex text and bytes, so that tests can list vectors as strings and print
 * readable mismatches.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::crypto::extra::testing {

// Takes either letter case and skips spaces. Digits are read in pairs, so an odd last one is
// dropped: "abc" gives the single byte 0xab.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string clean;
  for (char c : s)
    if (c != ' ') clean.push_back(c);
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(nib(clean[i]) << 4 | nib(clean[i + 1]));
  return out;
}

// Writes lower-case digits, high nibble first, so 0x0f becomes "0f".
inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

}  // namespace zarvo::crypto::extra::testing
