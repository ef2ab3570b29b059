// X.509 certificates, private keys, certificate pools and chain verification
// on DER chains. OpenSSL types stay behind opaque handles so that this header
// can be included widely; the verifier is shared by every TLS stack of the
// engine (this OpenSSL layer, the own TLS engine, the QUIC stack).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

struct x509_st;
struct x509_store_st;
struct evp_pkey_st;

namespace zarvo::ssl {

using Bytes = std::vector<uint8_t>;
using SystemTime = std::chrono::system_clock::time_point;
// A clock for certificate validity (the engine's NTP-corrected clock).
using TimeFunc = std::function<SystemTime()>;

// One parsed certificate. Immutable; shared between pools, chains and states.
class X509Cert {
 public:
  static Result<std::shared_ptr<const X509Cert>> ParseDER(std::span<const uint8_t> der);
  ~X509Cert();
  X509Cert(const X509Cert&) = delete;
  X509Cert& operator=(const X509Cert&) = delete;

  const Bytes& Raw() const { return der_; }
  x509_st* Native() const { return x_; }
  // The subject as a one-line text (for logs and errors).
  std::string Subject() const;
  // DNS names and IP addresses of the subject alternative names.
  std::vector<std::string> DNSNames() const;
  SystemTime NotBefore() const;
  SystemTime NotAfter() const;
  bool IsCA() const;

 private:
  X509Cert() = default;
  Bytes der_;
  x509_st* x_ = nullptr;
};
using X509CertPtr = std::shared_ptr<const X509Cert>;

// One PEM block.
struct PemBlock {
  std::string type;
  Bytes bytes;
  size_t end_offset = 0;  // offset just past the block's end line
};
// Every PEM block of a text, in order (text between blocks is skipped).
std::vector<PemBlock> DecodePEMBlocks(std::string_view text);

// Every CERTIFICATE block of a PEM text, parsed. Blocks of other types are
// skipped; a CERTIFICATE block that does not parse is skipped too.
std::vector<X509CertPtr> ParseCertificatesPEM(std::string_view pem);
// PEM text of one block.
std::string EncodePEM(std::string_view type, std::span<const uint8_t> der);
// SHA-256 of data.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);

// A private key (RSA, ECDSA, Ed25519).
class PrivateKey {
 public:
  // Takes ownership of one reference.
  explicit PrivateKey(evp_pkey_st* k) : k_(k) {}
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  evp_pkey_st* Native() const { return k_; }
  // "RSA", "EC", "ED25519", ...
  std::string Type() const;
  int Bits() const;

 private:
  evp_pkey_st* k_;
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// A private key in PKCS#8, PKCS#1 or SEC 1 DER form.
Result<PrivateKeyPtr> ParsePrivateKeyDER(std::span<const uint8_t> der);

// A certificate chain with its private key (the key pair a TLS peer
// presents).
struct Certificate {
  std::vector<Bytes> Chain;  // DER, leaf first
  PrivateKeyPtr PrivateKey;
  std::optional<std::vector<uint16_t>> SupportedSignatureAlgorithms;
  Bytes OCSPStaple;
  std::vector<Bytes> SignedCertificateTimestamps;
  X509CertPtr Leaf;  // parsed Chain[0], when known
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// A certificate chain and the private key matching its first certificate,
// both as PEM texts.
Result<Certificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// A set of trusted certificates. Adding is thread-safe; settings that hold a
// pool see later additions (a reset makes a new pool instead).
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  void AddCert(X509CertPtr c);
  // Adds every CERTIFICATE block of the text; true when at least one was
  // added.
  bool AppendCertsFromPEM(std::string_view pem);
  std::vector<X509CertPtr> Certs() const;
  size_t Size() const;
  bool Contains(const X509Cert& c) const;

  // An X509_STORE holding the pool's certificates (one reference for the
  // caller: free it with X509_STORE_free). Built once per change.
  x509_store_st* NewStoreRef() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<X509CertPtr> certs_;
  mutable x509_store_st* store_ = nullptr;  // cache, rebuilt after a change
};
using CertPoolPtr = std::shared_ptr<CertPool>;

struct VerifyOptions {
  CertPoolPtr Roots;                 // absent: no trusted root at all
  std::vector<X509CertPtr> Intermediates;
  std::string DNSName;               // empty: no name check
  std::optional<SystemTime> CurrentTime;  // absent: the system clock
  bool ClientUsage = false;  // checking a client's certificate (not a server's)
};

// What a failed verification found wrong with the peer's chain. Every
// verification error carries one, found with As<CertificateError>() through
// any wrapping (the TLS layers wrap it, the own TLS engine included), so
// callers can tell a certificate failure from a network one by type.
struct CertificateError {
  enum class Kind {
    UnknownAuthority,  // no chain to a trusted root
    Hostname,          // valid, but not for the name asked for
    Invalid,           // expired, not yet valid, or unusable otherwise
  };
  Kind kind = Kind::Invalid;
};

// Verifies leaf up to a root of opts.Roots. Name matching follows the usual
// rules for TLS: an IP address against the IP SANs, a host name against the
// DNS SANs (no fallback to the common name). Returns the verified chain
// (leaf first, root last).
Result<std::vector<X509CertPtr>> Verify(const X509Cert& leaf, const VerifyOptions& opts);

// The DER-chain form for callers that hold raw bytes (leaf first).
Result<std::vector<X509CertPtr>> VerifyDER(std::span<const Bytes> chain, const CertPool* roots,
                                           std::string_view dnsName, std::optional<SystemTime> now);

}  // namespace zarvo::ssl
