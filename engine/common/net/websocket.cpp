#include "engine/common/net/websocket.h"

#include <openssl/sha.h>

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
    b[i] ^= static_cast<uint8_t>(key);
    key = std::rotr(key, 8);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<uint8_t, 60> block{};
  std::memcpy(block.data(), key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(block.data() + 24, kGuid.data(), kGuid.size());
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(block.data(), block.size(), digest.data());
  return text::StdEncoding.EncodeToString(digest);
}

}  // namespace zarvo::net
