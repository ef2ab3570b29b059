/*
 * Masks WebSocket payloads in place and derives the accept value of the opening handshake. Masking
 * works on words first and finishes byte by byte, with the same result as a plain byte loop. The
 * accept value is built in one fixed block that is hashed by the local SHA-1 and then encoded as
 * Base64.
 */
#include "engine/common/net/websocket.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/common/text/encoding.h"

namespace zarvo::net {

void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  uint8_t* b = payload.data();
  size_t n = payload.size();
  if (n >= 8) {
    // The key as little-endian mask bytes, doubled to 64 bits; memcpy keeps
    // the word loads free of alignment and aliasing trouble.
    uint64_t k64 = uint64_t{key} | (uint64_t{key} << 32);
    if constexpr (std::endian::native == std::endian::big) k64 = std::byteswap(k64);
    // Steps of 8 and 4 bytes are whole multiples of the four-byte key, so the mask phase is still
    // 0 when the byte loop takes over the last three bytes or fewer.
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, b, 8);
      w ^= k64;
      std::memcpy(b, &w, 8);
      b += 8;
      n -= 8;
    }
  }
  if (n >= 4) {
    uint32_t k32 = key;
    if constexpr (std::endian::native == std::endian::big) k32 = std::byteswap(k32);
    uint32_t w;
    std::memcpy(&w, b, 4);
    w ^= k32;
    std::memcpy(b, &w, 4);
    b += 4;
    n -= 4;
  }
  for (size_t i = 0; i < n; ++i) {
    // The low byte masks and the rotation brings up the next: key 0x04030201 applies 01, 02, 03,
    // 04.
    b[i] ^= static_cast<uint8_t>(key);
    key = std::rotr(key, 8);
  }
}

namespace detail {

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // Folds one 64-byte block into h, so blocks must be passed in message order.
  auto block = [&h](const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  };
  size_t full = data.size() / 64 * 64;
  for (size_t off = 0; off < full; off += 64) block(data.data() + off);
  // The tail, the 0x80 marker and the bit length, in one or two blocks.
  uint8_t tail[128] = {};
  size_t rest = data.size() - full;
  // Skipped when nothing is left, as an empty span may have a null pointer.
  if (rest) std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  // The marker and the 8-byte length need nine bytes. A rest of 55 just fits in 64; the 60-byte
  // accept input does not and takes 128.
  size_t len = rest < 56 ? 64 : 128;
  uint64_t bits = uint64_t{data.size()} * 8;
  // Stores the length big-endian in the last eight bytes, as SHA-1 requires.
  for (int i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t off = 0; off < len; off += 64) block(tail + off);
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

}  // namespace detail

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // 24 key bytes plus the 36 characters of the GUID. A longer key is cut, and a shorter one leaves
  // zeros before the GUID.
  std::array<uint8_t, 60> block{};
  std::memcpy(block.data(), key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(block.data() + 24, kGuid.data(), kGuid.size());
  auto digest = detail::Sha1(block);
  return text::StdEncoding.EncodeToString(digest);
}

}  // namespace zarvo::net
