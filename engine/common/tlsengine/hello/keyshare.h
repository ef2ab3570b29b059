// Ephemeral key shares for the groups the presets offer, on libcrypto.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/tlsengine/hello/wire.h"

namespace zarvo::tlsengine::hello {

struct KeyShareKey {
  uint16_t group = 0;
  // X25519: the 32 raw private bytes. P-256/384/521: the key in DER
  // (RFC 5915). Hybrid groups: the X25519 part's 32 raw bytes, and in
  // mlkem_private the 64-byte ML-KEM-768 seed (X25519MLKEM768 only).
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> mlkem_private;
  // Exactly the bytes sent in the key_share entry.
  std::vector<uint8_t> public_key;

  // The X25519 private key inside this share (classic or hybrid), if any.
  const std::vector<uint8_t>* X25519Private() const;
};

bool IsSupportedKeyShareGroup(uint16_t group);
Result<KeyShareKey> GenerateKeyShare(uint16_t group);
// The shared secret with the server's key_share entry. A hybrid share whose
// ML-KEM half cannot be decapsulated here fails with a clear error.
Result<std::vector<uint8_t>> SharedSecret(const KeyShareKey& key, ConstBytes peer);
// Plain X25519 with raw 32-byte keys; an all-zero result is an error.
Result<std::vector<uint8_t>> X25519(ConstBytes private_key, ConstBytes peer_public);

// Cryptographically random bytes.
void RandomBytes(std::span<uint8_t> out);

}  // namespace zarvo::tlsengine::hello
