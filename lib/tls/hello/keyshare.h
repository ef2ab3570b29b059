// Ephemeral key shares for the groups the presets offer, on libcrypto.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/hello/wire.h"

namespace zarvo::tlsengine::hello {

struct KeyShareKey {
  uint16_t group = 0;
  // X25519: the 32 raw private bytes. P-256/384/521: the key in DER
  // (RFC 5915). Hybrid groups: the X25519 part's 32 raw bytes, and in
  // mlkem_private the 64-byte seed of the KEM part (ML-KEM-768 for
  // X25519MLKEM768, Kyber768 for X25519Kyber768Draft00).
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> mlkem_private;
  // Exactly the bytes sent in the key_share entry.
  std::vector<uint8_t> public_key;

  // The X25519 private key inside this share (classic or hybrid), if any.
  const std::vector<uint8_t>* X25519Private() const;
};

bool IsSupportedKeyShareGroup(uint16_t group);
Result<KeyShareKey> GenerateKeyShare(uint16_t group);
// The shared secret with the server's key_share entry.
Result<std::vector<uint8_t>> SharedSecret(const KeyShareKey& key, ConstBytes peer);

// A server's answer to a client's key_share entry for a KEM-based hybrid
// group (X25519MLKEM768, X25519Kyber768Draft00): the server's entry and the
// shared secret, from fresh keys. A client entry of the wrong length fails
// ("tls: invalid hybrid key share" for the Kyber draft group), as do an
// X25519 point giving the all-zero secret and an ML-KEM key FIPS 203 refuses.
struct KeyShareResponse {
  std::vector<uint8_t> share;
  std::vector<uint8_t> secret;
};
Result<KeyShareResponse> EncapsulateKeyShare(uint16_t group, ConstBytes client_share);

// Plain X25519 with raw 32-byte keys; an all-zero result is an error.
Result<std::vector<uint8_t>> X25519(ConstBytes private_key, ConstBytes peer_public);

// Cryptographically random bytes.
void RandomBytes(std::span<uint8_t> out);

}  // namespace zarvo::tlsengine::hello
