// The two pieces of RFC 6455 that transports share: payload masking and the
// Sec-WebSocket-Accept value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarvo::net {

// XORs payload in place with the masking key. The key's four bytes in
// little-endian order are the mask bytes in wire order (callers write the
// key into the frame header the same way); every payload starts at mask
// phase 0.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);

// Base64 of SHA-1 over the first 24 bytes of key (zero-filled when shorter)
// followed by the RFC 6455 GUID.
std::string GetWebSocketSecAccept(std::string_view key);

namespace detail {
// SHA-1 (FIPS 180-4), for the accept value only: it keeps this package free
// of a cryptography library. Not for anything that needs a secure hash.
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);
}  // namespace detail

}  // namespace zarvo::net
