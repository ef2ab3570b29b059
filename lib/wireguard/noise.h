// The primitives of the WireGuard handshake (BLAKE2s hash, keyed MAC,
// HMAC and the chained key derivation), the TAI64N timestamp and the four
// message layouts. Everything here is pure: no clock, no randomness.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarvo::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

// Message types as the first byte (three reserved zero bytes follow).
inline constexpr uint8_t kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4;
inline constexpr size_t kInitiationSize = 148, kResponseSize = 92, kCookieReplySize = 64;
inline constexpr size_t kTransportHeader = 16, kTagSize = 16;
inline constexpr size_t kKeepaliveSize = kTransportHeader + kTagSize;

Key Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
Key Hmac(std::span<const uint8_t> key, std::span<const uint8_t> input);
Mac KeyedMac(std::span<const uint8_t> key, std::span<const uint8_t> input);
// KDF_n of the chaining key c over input: n outputs of 32 bytes.
void Kdf(const Key& c, std::span<const uint8_t> input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// TAI64N of a wall-clock time: seconds since 1970 plus 2^62 + 10, then
// nanoseconds, both big-endian. Compared bytewise, later is larger.
Tai64n Timestamp(std::chrono::system_clock::time_point t);

}  // namespace zarvo::wireguard
