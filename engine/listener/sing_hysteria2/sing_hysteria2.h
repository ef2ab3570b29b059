// The Hysteria 2 server behind the "hysteria2" inbound: one Hysteria 2
// server (engine/transport/hysteria2) per UDP listen address, all sharing
// one user table; flows go to the shared flow handler with the user as
// in-user; requests that are not Hysteria 2 meet the masquerade site.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/hysteria2/server.h"

namespace zarvo::sing_hysteria2 {

// The server's registration at a realm rendezvous service.
struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
};

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;  // milliseconds; 0 keeps the QUIC default
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  sing::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // Every field by name, in order (the listener manager compares it).
  std::string String() const;
};

// The static site of a "file:" masquerade: files under root only (".."
// segments, encoded slashes and symlinks leading out answer 404); a
// directory serves its index.html.
h3::Handler FileServer(std::string root);
// The file a request target (path and query) names under the canonical
// root, or nothing (404).
std::optional<std::filesystem::path> ResolveMasqueradeFile(const std::filesystem::path& root,
                                                           std::string_view target);

// The password -> user table; two users with the same password keep the
// later one by name order, and the warning names both.
std::map<std::string, std::string> UserTable(const std::map<std::string, std::string>& users,
                                             std::vector<std::string>* warnings = nullptr);

// Starts a server on every address of cfg.Listen; with no additions the
// in-name "DEFAULT-HYSTERIA2". On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const Hysteria2Server& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_hysteria2
