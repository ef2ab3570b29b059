// The dialer the engine's nameserver clients reach their servers with. Every
// connection it makes is an engine-internal flow (inbound type INNER), which
// the status gate and route-mode retirement leave alone. Depending on how the
// nameserver was configured it goes through a given proxy, through the proxy
// the outbound choice picks ("RULES"), through a proxy of the tunnel's table,
// bound to the network interface of that name, or plainly direct. Flows
// through a proxy are logged like tunnel flows and listed in the statistic
// manager, without counting into its totals.
#pragma once

#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::tunnel {

// The proxy name that routes through the outbound choice of the current
// route mode.
inline constexpr std::string_view kDNSDialerRules = "RULES";

// "proxy adapter [%s] UDP is not supported"
Error ErrProxyUDPNotSupported(std::string_view proxy);

// Immutable once made; used from many tasks at once.
class DNSDialer {
 public:
  // r resolves server names; proxyAdapter may be absent, proxyName empty.
  // Flows go through tunnel (the process's tunnel when none is given).
  DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
            TunnelPtr tunnel = nullptr);

  // address: the server's "host:port". A network containing "tcp" gives a
  // stream; any other gives a UDP connection seen as a stream bound to the
  // server's address.
  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) const;
  // A UDP socket for talking to address.
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address) const;

 private:
  struct Way;
  Task<Result<Way>> Choose(Context ctx, MetadataPtr metadata, bool needsName) const;
  const Tunnel& TunnelRef() const;

  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
  TunnelPtr tunnel_;
};
using DNSDialerPtr = std::shared_ptr<const DNSDialer>;

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                          TunnelPtr tunnel = nullptr);

}  // namespace zarvo::tunnel
