// X25519 (RFC 7748) on libsodium, for the key shares of the own TLS engine and
// HPKE's DHKEM.
#pragma once

#include <array>
#include <cstdint>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

using X25519Key = std::array<uint8_t, 32>;

// A fresh private key from the system's random source.
X25519Key X25519NewPrivateKey();
// The public key of a private key (any 32 bytes; clamping is part of X25519).
X25519Key X25519PublicKey(std::span<const uint8_t, 32> private_key);
// The shared secret of a private key and a peer's public key. A peer key of
// the wrong size, or one that yields the all-zero secret (a low-order point),
// fails with "x25519: invalid peer public key".
Result<X25519Key> X25519SharedSecret(std::span<const uint8_t, 32> private_key, ConstBytes peer_public);

}  // namespace zarvo::crypto
