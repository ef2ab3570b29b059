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
#include "engine/transport/tlsmirror/config.h"
#include "lib/tls/restls/restls.h"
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
// The Restls library's client settings (lib/tls/restls), shared read-only by
// the connections of an outbound; the TLS layer changes only its own copy.
using PeerCheck = tlsengine::restls::PeerCheck;
using Config = tlsengine::restls::Config;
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

// The TLS mirror's own records (engine/transport/tlsmirror), under the names
// the TLS layer uses.
namespace tlsmirror {
using zarvo::tlsmirror::CheckClientConfig;
using zarvo::tlsmirror::ClientConfig;
using zarvo::tlsmirror::Config;
using zarvo::tlsmirror::ConnectionEnrolment;
using zarvo::tlsmirror::Dialer;
using zarvo::tlsmirror::TimeSpec;
using zarvo::tlsmirror::TrafficGenerator;
using zarvo::tlsmirror::TrafficHeader;
using zarvo::tlsmirror::TrafficStep;
using zarvo::tlsmirror::TrafficTransferCandidate;
using zarvo::tlsmirror::TransportLayerPadding;
}  // namespace tlsmirror

}  // namespace zarvo::vmess
