// The settings of the TLS camouflage layers as the client TLS layer hands
// them to their engines: what the outbounds make from their options once
// (the per-outbound records) and what the TLS layer builds from them for
// each connection (the client options). The engines themselves plug in
// through CamouflageEngines (tls.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/ech/ech.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::vmess {

namespace shadowtls {
// One outbound's settings; Version is 1 to 3 once made by the options.
struct Config {
  std::string Password;
  int Version = 2;
};
// What the client runs with for one connection.
struct ClientOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;  // certificate pin
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 0;
  std::vector<std::string> ALPN;
};
}  // namespace shadowtls

namespace restls {
// Peer chain (leaf first) and the handshake's server name in, error out.
using PeerCheck =
    std::function<Result<void>(const std::vector<ssl::X509CertPtr>&, std::string_view serverName)>;
// The client settings of the Restls library. Shared read-only by the
// connections of an outbound; the TLS layer changes only its own copy.
struct Config {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;
  std::string Script;
  std::string ClientFingerprint;  // the library's preset name
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  ssl::CertPoolPtr RootCAs;
  ssl::TimeFunc Time;
  // Installed by the TLS layer for a pin or a name to verify; set together
  // with InsecureSkipVerify (the library's own check is then off).
  PeerCheck VerifyPeer;
};
}  // namespace restls

namespace jls {
struct User {
  std::string Name;
  std::string Password;
};
struct Config {
  jls::User User;
};
struct ClientConfig {
  jls::User Config;
  std::string ServerName;
  std::optional<std::vector<std::string>> ALPN;  // absent: the default list
  std::string ClientFingerprint;
};
}  // namespace jls

namespace tlsmirror {
struct TimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
};
struct TransportLayerPadding {
  bool Enabled = false;
};
struct ConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};
struct TrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
};
struct TrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
};
struct TrafficStep {
  std::string Name;
  std::string Host;
  std::string Path;
  std::string Method;
  std::vector<TrafficHeader> Headers;
  std::vector<TrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
};
struct TrafficGenerator {
  std::vector<TrafficStep> Steps;
};
struct Config {
  std::string PrimaryKey;  // standard base64, decoded at dial time
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TimeSpec DeferInstanceDerivedWrite;
  tlsmirror::TransportLayerPadding TransportLayerPadding;
  std::optional<tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  std::shared_ptr<const TrafficGenerator> EmbeddedTrafficGenerator;  // none: no generator
};
// Dials the enrolment connections (network, address).
using Dialer = std::function<async::Task<Result<net::ConnPtr>>(async::Context, std::string, std::string)>;
struct ClientConfig {
  tlsmirror::Config Config;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::string ForwardAddressHint;
  std::shared_ptr<const ech::Config> ECH;  // none: no ECH
  Dialer EnrollmentDialer;
};
}  // namespace tlsmirror

}  // namespace zarvo::vmess
