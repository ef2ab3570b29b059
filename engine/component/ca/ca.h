// The engine's trust store for outgoing TLS, certificate pinning, and the
// loading of key pairs and CA pools from configuration texts (inline PEM, or
// a file path inside the safe paths, watched and reloaded).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/clock.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::ca {

// --- shared pool ------------------------------------------------------------

// The shared pool: system roots, the built-in CA list and the custom CAs
// added since the last reset (see the switches DISABLE_SYSTEM_CA and
// DISABLE_EMBED_CA).
ssl::CertPoolPtr GetCertPool();
// Adds a custom CA (PEM blocks, or one DER certificate) to the shared pool.
Result<void> AddCertificate(std::string_view certificate);
// A new shared pool without custom CAs; settings built before keep theirs.
void ResetCertificate();

// The PEM bundle compiled in as the built-in CA list (empty unless the build
// embedded one, see ZARVO_EMBED_CA_BUNDLE).
std::string_view BuiltinCAPEM();

// --- settings ---------------------------------------------------------------

struct Option {
  ssl::ConfigPtr TLSConfig;   // completed in place; a new one when absent
  std::string Fingerprint;    // SHA-256 pin of a certificate of the chain
  std::string NameCertVerify; // name to verify instead of the server name
  bool ZeroTrust = false;     // trust only the built-in CA list
  std::string Certificate;    // client certificate: inline PEM or a path
  std::string PrivateKey;     // client key: inline PEM or a path
  // The clock certificate validity is checked at; the engine clock (the
  // NTP-corrected one) when none is given.
  constant::ClockPtr Clock;
};

Result<ssl::ConfigPtr> GetTLSConfig(Option opt);

// Peer certificates (leaf first) and a name in, error out.
using FingerprintVerifier =
    std::function<Result<void>(const std::vector<ssl::X509CertPtr>& peerCertificates, std::string_view name)>;
using NameVerifier = std::function<Result<void>(const std::vector<ssl::X509CertPtr>& peerCertificates)>;

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, ssl::TimeFunc time);
NameVerifier NewNameCertVerifier(ssl::CertPoolPtr roots, std::string name, ssl::TimeFunc time);

// --- key pairs --------------------------------------------------------------

// Returns the current key pair; never fails.
using KeyPairLoader = std::function<ssl::CertificatePtr()>;

// Inline PEM pair, else two paths (watched; a bad rewrite keeps the last
// good pair), else - both empty - a random self-signed RSA pair.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string certificate, std::string privateKey);
// A pool of every certificate of an inline PEM text or of a file.
Result<ssl::CertPoolPtr> LoadCertificates(std::string certificate);

struct RandomKeyPair {
  std::string Certificate;  // PEM "CERTIFICATE"
  std::string PrivateKey;   // PEM "PRIVATE KEY" (PKCS#8)
  std::string Fingerprint;
};
// "rsa" (also anything unknown), "ed25519", "p256", "p384".
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);
// SHA-256 of the DER form as 64 lower-case hex digits.
std::string CalculateFingerprint(std::span<const uint8_t> der);

namespace detail {
// Tests: the switches as if read from the environment, and a replacement
// built-in list (empty text = none). Both take effect at the next reset.
void SetSwitchesForTesting(bool disableEmbed, bool disableSystem);
void SetBuiltinCAForTesting(std::string pem);
// Parses a switch value the way the environment switches are read.
bool ParseSwitch(std::string_view value);
}  // namespace detail

}  // namespace zarvo::ca
