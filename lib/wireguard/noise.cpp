/*
 * Wraps BLAKE2s into the hash, MAC and key derivation steps of the handshake, and packs a
 * wall-clock time into twelve bytes. Key derivation runs on Hmac, which is built from two calls of
 * Hash, while KeyedMac uses the keyed mode of BLAKE2s, so the two are not interchangeable. Results
 * go out by value or through the caller's pointers.
 */
#include "lib/wireguard/noise.h"

#include <blake2.h>

#include <cstring>

namespace zarvo::wireguard {

Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  blake2s_state s;
  blake2s_init(&s, 32);
  blake2s_update(&s, a.data(), a.size());
  if (!b.empty()) blake2s_update(&s, b.data(), b.size());
  Key out;
  blake2s_final(&s, out.data(), out.size());
  return out;
}

Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Mac out;
  blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
  return out;
}

Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  constexpr size_t kBlock = 64;
  // A shorter key is padded with zeros to the block; a longer one is replaced by its hash.
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    Key h = Hash(key);
    std::memcpy(k.data(), h.data(), h.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlock> ipad, opad;
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  Key inner = Hash(ipad, input);
  return Hash(opad, inner);
}

void Kdf(const Key& c, std::span<const uint8_t> input, Key* t1, Key* t2, Key* t3) {
  Key prk = Hmac(c, input);
  uint8_t one = 1;
  *t1 = Hmac(prk, std::span(&one, 1));
  if (!t2) return;
  // Each further output is the HMAC of the one before it plus a counter byte, so t3 is filled only
  // if t2 is given.
  std::array<uint8_t, 33> buf;
  std::memcpy(buf.data(), t1->data(), 32);
  buf[32] = 2;
  *t2 = Hmac(prk, buf);
  if (!t3) return;
  std::memcpy(buf.data(), t2->data(), 32);
  buf[32] = 3;
  *t3 = Hmac(prk, buf);
}

Tai64n Timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t secs = (uint64_t{1} << 62) + 10 + static_cast<uint64_t>(ns / 1000000000);
  auto nanos = static_cast<uint32_t>(ns % 1000000000);
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace zarvo::wireguard
