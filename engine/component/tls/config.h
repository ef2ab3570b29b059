// The TLS settings records shared by the engine's TLS stacks: the standard
// settings (ssl::Config) that the certificate code completes, the
// fingerprinting client's settings made from it by UConfig, and the
// ClientHello ID chosen by a `client-fingerprint` name. Kept stable: the
// OpenSSL layer and the own TLS engine both read these.
#pragma once

#include <memory>
#include <string>

#include "lib/tls/ssl/config.h"
#include "lib/tls/hello/presets.h"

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

// The randomized ClientHello generator's weights (probabilities 0..1) and
// seed are the TLS engine's own records, so a ClientHelloID hands them to
// the engine as they are.
using Weights = tlsengine::hello::Weights;
using tlsengine::hello::DefaultWeights;
using PRNGSeed = tlsengine::hello::Seed;

using WeightsRecord = Weights;

// Which ClientHello to present. The all-empty ID means: no fingerprint. The
// engine's hello::HelloID holds the same four fields under its own names.
struct ClientHelloID {
  std::string Client;
  std::string Version;
  std::shared_ptr<const PRNGSeed> Seed;          // randomized hellos only
  std::shared_ptr<const WeightsRecord> Weights;  // randomized hellos only

  bool Empty() const { return Client.empty() && Version.empty() && !Seed && !Weights; }
  // "Client-Version"
  std::string Str() const { return Client + "-" + Version; }
};

}  // namespace zarvo::tls
