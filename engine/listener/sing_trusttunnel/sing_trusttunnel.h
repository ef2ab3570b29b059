// The TrustTunnel server behind the "trusttunnel" inbound: one TrustTunnel
// service (engine/transport/trusttunnel) per listen address, over TLS on
// TCP (HTTP/1.1 and HTTP/2) and/or on UDP (HTTP/3) at that address; flows
// go to the shared flow handler with the authenticated user as in-user.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_trusttunnel {

inline constexpr std::string_view kNoCertificate = "disallow using TrustTunnel without certificates config";

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // user name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // "tcp..." entries serve HTTP/1.1 and HTTP/2, "udp..." ones HTTP/3; none
  // means TCP.
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  // Every field by name, in order (the listener manager compares it).
  std::string String() const;
};

// Starts a service on every address of cfg.Listen; with no additions the
// in-name "DEFAULT-TRUSTTUNNEL". On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const TrustTunnelServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_trusttunnel
