// The standard TLS settings record and the connection-state record. Every TLS
// client of the engine fills a Config (engine/component/ca completes it with
// trusted roots, the engine clock and pinning) and hands it to a TLS stack:
// the OpenSSL layer here (ssl::Client / ssl::Server) or the engine's own TLS
// engine for browser-shaped ClientHellos. Fields keep the meaning of the
// usual TLS settings of the Go world, where that is what the engine was
// designed against.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::net {
class Conn;
}

namespace zarvo::ssl {

inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

enum class ClientAuthType : int {
  NoClientCert = 0,
  RequestClientCert = 1,
  RequireAnyClientCert = 2,
  VerifyClientCertIfGiven = 3,
  RequireAndVerifyClientCert = 4,
};

enum class RenegotiationSupport : int { Never = 0, OnceAsClient = 1, FreelyAsClient = 2 };

// What a connection negotiated.
struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  bool NegotiatedProtocolIsMutual = false;
  std::string ServerName;
  std::vector<X509CertPtr> PeerCertificates;  // leaf first
  std::vector<std::vector<X509CertPtr>> VerifiedChains;
  std::vector<Bytes> SignedCertificateTimestamps;
  Bytes OCSPResponse;
  Bytes TLSUnique;
  bool ECHAccepted = false;
  // RFC 5705 / 8446 exporter (label, context or nothing, length).
  std::function<Result<Bytes>(std::string_view, std::optional<std::span<const uint8_t>>, size_t)>
      ExportKeyingMaterial;
};

// The part of a ClientHello a server's callbacks see.
struct ClientHelloInfo {
  std::vector<uint16_t> CipherSuites;
  std::string ServerName;
  std::vector<uint16_t> SupportedCurves;
  std::vector<uint8_t> SupportedPoints;
  std::vector<uint16_t> SignatureSchemes;
  std::vector<std::string> SupportedProtos;
  std::vector<uint16_t> SupportedVersions;
  std::vector<uint16_t> Extensions;
  net::Conn* Conn = nullptr;
  // The handshake's context (the caller's async::Context), type-erased.
  std::shared_ptr<const void> Context;
};

// A server's request for a client certificate.
struct CertificateRequestInfo {
  std::vector<Bytes> AcceptableCAs;  // DER distinguished names
  std::vector<uint16_t> SignatureSchemes;
  uint16_t Version = 0;
  std::shared_ptr<const void> Context;
};

// One ECH key of a server: an ECHConfig, its HPKE private key, and whether
// the config is sent to clients as a retry config.
struct EncryptedClientHelloKey {
  Bytes Config;
  Bytes PrivateKey;
  bool SendAsRetry = false;
};

// Opaque client session cache (resumption), owned by the TLS stack in use.
class SessionCache {
 public:
  virtual ~SessionCache() = default;
};

struct Config;
using ConfigPtr = std::shared_ptr<Config>;

struct Config {
  // Random source; absent = the system's secure generator.
  std::function<void(std::span<uint8_t>)> Rand;
  // Clock for certificate validity and tickets; absent = system clock.
  TimeFunc Time;

  std::vector<Certificate> Certificates;
  // Not carried to the fingerprinting client (map of names to key pairs).
  std::vector<std::pair<std::string, Certificate>> NameToCertificate;
  std::function<Result<CertificatePtr>(const ClientHelloInfo&)> GetCertificate;
  std::function<Result<CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
  std::function<Result<ConfigPtr>(const ClientHelloInfo&)> GetConfigForClient;

  // Called with the peer's raw chain (leaf first) and the verified chains
  // (empty when normal verification is off).
  std::function<Result<void>(const std::vector<Bytes>& rawCerts,
                             const std::vector<std::vector<X509CertPtr>>& verifiedChains)>
      VerifyPeerCertificate;
  // Called once the peer's certificates are known, on every handshake:
  // inside certificate verification (an error aborts the handshake with an
  // alert), or at its end when no certificate came (resumption).
  std::function<Result<void>(const ConnectionState&)> VerifyConnection;

  CertPoolPtr RootCAs;  // absent: the system's roots
  std::vector<std::string> NextProtos;
  std::string ServerName;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  CertPoolPtr ClientCAs;
  bool InsecureSkipVerify = false;
  std::vector<uint16_t> CipherSuites;  // TLS 1.2 suites; empty = defaults
  bool PreferServerCipherSuites = false;
  bool SessionTicketsDisabled = false;
  std::array<uint8_t, 32> SessionTicketKey{};
  std::shared_ptr<SessionCache> ClientSessionCache;
  uint16_t MinVersion = 0;  // 0 = the stack's default
  uint16_t MaxVersion = 0;
  std::vector<uint16_t> CurvePreferences;  // TLS group ids
  bool DynamicRecordSizingDisabled = false;
  RenegotiationSupport Renegotiation = RenegotiationSupport::Never;
  // Receives NSS key-log lines (without the newline).
  std::function<void(std::string_view)> KeyLogWriter;

  // ECH, client side: the ECHConfigList to offer.
  Bytes EncryptedClientHelloConfigList;
  std::function<Result<void>(const ConnectionState&)> EncryptedClientHelloRejectionVerify;
  // ECH, server side.
  std::vector<EncryptedClientHelloKey> EncryptedClientHelloKeys;
  std::function<Result<std::vector<EncryptedClientHelloKey>>(const ClientHelloInfo&)>
      GetEncryptedClientHelloKeys;

  // A copy (Go's Config.Clone).
  ConfigPtr Clone() const { return std::make_shared<Config>(*this); }
};

}  // namespace zarvo::ssl
