// The ShadowQUIC server behind the "shadowquic" inbound: one ShadowQUIC
// server (engine/transport/shadowquic) per UDP listen address, its
// handshake camouflaged with JLS: a client that proves a configured user
// is served, any other attempt is relayed whole to `jls-upstream`, so that
// probes meet the real site.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_shadowquic {

struct ShadowQuicUser {
  std::string Username;
  std::string Password;
};

struct ShadowQuicJLSUpstream {
  std::string Addr;
  std::string SNI;
  std::string Proxy;
  uint64_t RateLimit = 0;  // bits per second; 0: none
};

struct ShadowQuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<ShadowQuicUser> Users;
  ShadowQuicJLSUpstream JLSUpstream;
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool ZeroRTT = false;
  std::string CongestionController;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  int MaxIdleTime = 0;  // milliseconds
  int MaxDatagramFrameSize = 0;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int CWND = 0;
  std::string BBRProfile;
  sing::MuxOption MuxOption;
  // Every field by name, in order (the listener manager compares it).
  std::string String() const;
};

// Concurrent streams of each kind a client may hold open per connection
// (the design allows 2^32 - 1); credit comes back as streams end.
inline constexpr uint64_t kMaxIncomingStreams = 1024;
// Handed-off client addresses relayed at once, and how long a relay stays
// without a datagram either way.
inline constexpr size_t kMaxRelays = 1024;
inline constexpr std::chrono::seconds kRelayIdle{60};

// The host of the upstream's address (the whole text without a port);
// empty for an IP address or a host that still holds ":".
std::string DefaultJLSServerName(std::string_view addr);

// Starts a server on every address of cfg.Listen (split at ",", trimmed,
// empty ones skipped); with no additions the in-name "DEFAULT-SHADOWQUIC".
// On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const ShadowQuicServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_shadowquic
