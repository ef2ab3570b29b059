// The REALITY server's proof certificates: one Ed25519 key and certificate
// made per server start, and per client a copy whose signature bytes are
// HMAC-SHA-512(the client's derived key, the certificate's public key).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::reality {

struct ProofKey {
  std::vector<uint8_t> certificate;  // DER; its last 64 bytes are the signature
  std::vector<uint8_t> key;          // PKCS #8 DER
  std::array<uint8_t, 32> publicKey{};
  tlsengine::ServerCertificatePtr base;  // the key, parsed once
};

Result<std::shared_ptr<const ProofKey>> NewProofKey();
Result<tlsengine::ServerCertificatePtr> ProofCertificate(const ProofKey& k,
                                                         std::span<const uint8_t, 32> authKey);

}  // namespace zarvo::reality
