// The TLS settings records shared by the engine's TLS stacks: the standard
// settings (ssl::Config) that the certificate code completes, the
// fingerprinting client's settings made from it by UConfig, and the
// ClientHello ID chosen by a `client-fingerprint` name. Kept stable: the
// OpenSSL layer and the own TLS engine both read these.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/ssl/config.h"

namespace zarvo::tls {

using Config = ssl::Config;
using ConfigPtr = ssl::ConfigPtr;
using ConnectionState = ssl::ConnectionState;
using Certificate = ssl::Certificate;
using CertificatePtr = ssl::CertificatePtr;
using ClientHelloInfo = ssl::ClientHelloInfo;
using CertificateRequestInfo = ssl::CertificateRequestInfo;
using EncryptedClientHelloKey = ssl::EncryptedClientHelloKey;

// Settings of the fingerprinting client. The same record as the standard
// one: UConfig copies what carries over and leaves the rest at its default.
using UConfigRecord = ssl::Config;
using UConfigPtr = ssl::ConfigPtr;

// Weights of the randomized ClientHello generator (probabilities 0..1).
struct Weights {
  double Extensions_Append_ALPN = 0.7;
  double TLSVersMax_Set_VersionTLS13 = 0.4;
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
  double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
  double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.063;
  double CurveIDs_Append_X25519 = 0.71;
  double CurveIDs_Append_CurveP521 = 0.46;
  double Extensions_Append_Padding = 0.62;
  double Extensions_Append_Status = 0.74;
  double Extensions_Append_SCT = 0.46;
  double Extensions_Append_Reneg = 0.75;
  double Extensions_Append_EMS = 0.77;
  double FirstKeyShare_Set_CurveP256 = 0.25;
  double Extensions_Append_ALPS = 0.33;
};
// The generator's default weights.
inline const Weights& DefaultWeights() {
  static const Weights w{};
  return w;
}

// A random seed for the randomized generator.
using PRNGSeed = std::array<uint8_t, 32>;

using WeightsRecord = Weights;

// Which ClientHello to present. The all-empty ID means: no fingerprint.
struct ClientHelloID {
  std::string Client;
  std::string Version;
  std::shared_ptr<const PRNGSeed> Seed;     // randomized hellos only
  std::shared_ptr<const WeightsRecord> Weights;  // randomized hellos only

  bool Empty() const { return Client.empty() && Version.empty() && !Seed && !Weights; }
  // "Client-Version"
  std::string Str() const { return Client + "-" + Version; }
};

}  // namespace zarvo::tls
