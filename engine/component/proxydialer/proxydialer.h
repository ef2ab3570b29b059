// Dialers whose connections go through a proxy of the engine instead of
// leaving the machine directly, so anything that dials (a transport, the
// NTP client, a multiplexer) can be chained behind another proxy. The
// `dialer-proxy` option names the proxy; it is looked up in the tunnel's
// table at every dial, so a chain follows reloads and group selections.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/common/netip/destination.h"
#include "engine/component/slowdown/slowdown.h"
#include "engine/constant/adapters.h"

namespace zarvo::proxydialer {

using constant::Context;
using constant::Task;

// The engine's proxy table, groups included, keyed by name.
using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;

// What the by-name dialer needs of the engine's tunnel (the engine's own
// tunnel is one).
class Tunnel : public constant::Tunnel {
 public:
  // The current proxy table (none before the first one is set).
  virtual std::shared_ptr<const ProxyTable> Proxies() const = 0;
};

// Dials through proxy; with statistic on, every connection is registered
// with the engine's statistic manager as a flow of its own (type INNER).
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);
// Dials through the proxy of that name in tunnel's current table (counted
// in the statistics).
constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel);

using netip::Destination;

// The destination-based dialer shape some transports use, over an engine
// dialer.
class SingDialer {
 public:
  explicit SingDialer(constant::DialerPtr d) : cDialer_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, Destination destination);
  // A "udp" packet connection toward destination (no IP for a name).
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, Destination destination);

 private:
  constant::DialerPtr cDialer_;
};
std::shared_ptr<SingDialer> NewSingDialer(constant::DialerPtr d);

// An engine dialer whose dials pass through a shared slow-down gate: after
// a run of failures each further attempt first waits.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr d, std::shared_ptr<slowdown::SlowDown> s)
      : Dialer(std::move(d)), Slowdown(std::move(s)) {}
  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                netip::AddrPort rAddrPort) override;

  constant::DialerPtr Dialer;
  std::shared_ptr<slowdown::SlowDown> Slowdown;
};

}  // namespace zarvo::proxydialer
