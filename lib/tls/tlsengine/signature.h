// The signature schemes of CertificateVerify (and of a TLS 1.2
// ServerKeyExchange): checking a peer's signature with its leaf's public key
// and making our own with a private key (internal to the package).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/keyschedule.h"

struct evp_pkey_st;

namespace zarvo::tlsengine {

// Whose certificate signed: the errors name the side.
enum class Signer { Server, Client };

// Checks `sig` over `content` with the leaf's key under `scheme`. TLS 1.3
// binds ECDSA schemes to their curve and refuses PKCS #1 v1.5 and SHA-1;
// with tls12 both are allowed. The errors carry their alert.
Result<void> VerifySignature(Signer signer, const Der& leaf, uint16_t scheme, ConstBytes content,
                             ConstBytes sig, bool tls12 = false);

// The schemes a private key can sign with, in our order of preference
// (ECDSA, RSA-PSS by hash size, then EdDSA). TLS 1.3 binds ECDSA to the
// key's curve; with tls12 any ECDSA hash goes and RSA keys may also sign
// with PKCS #1 v1.5 (after PSS). SHA-1 is never offered.
std::vector<uint16_t> SchemesForKey(evp_pkey_st* key, bool tls12 = false);

// A signature of `content` under `scheme` (one of SchemesForKey with the
// same tls12).
Result<std::vector<uint8_t>> Sign(evp_pkey_st* key, uint16_t scheme, ConstBytes content, bool tls12 = false);

// Every TLS 1.3 scheme VerifySignature checks, in the order a
// CertificateRequest lists them.
const std::vector<uint16_t>& VerifiableSchemes();

}  // namespace zarvo::tlsengine
