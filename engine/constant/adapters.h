// The interfaces the outbound side of the engine speaks: a dialer, a proxy
// adapter that opens flows, the packet connection an outbound returns, and
// the statistic hooks that register flows with the connection list.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/constant/metadata.h"

namespace zarvo::constant {

using async::Context;
using async::Task;
using MetadataPtr = std::shared_ptr<Metadata>;

// Dials "tcp"/"tcp4"/"tcp6"/"udp"/"udp4"/"udp6" to "host:port"; opens packet
// connections (rAddrPort, which may be the zero value, steers binding).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        netip::AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// The packet connection of an outbound flow.
class PacketConn : public net::PacketConn {
 public:
  // Fills metadata's DstIP from its Host (through the outbound's resolver).
  virtual Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  virtual std::string Name() const = 0;
  virtual Task<Result<net::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// A usable proxy of the tunnel's table.
class Proxy : public ProxyAdapter {};
using ProxyPtr = std::shared_ptr<Proxy>;
using ProxyMap = std::map<std::string, ProxyPtr>;

// What the engine's tunnel offers to other parts.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The statistic manager's trackers: the returned connection is registered
// with the connection list until it is closed.
class Statistic {
 public:
  virtual ~Statistic() = default;
  virtual net::ConnPtr NewTCPTracker(net::ConnPtr conn, MetadataPtr metadata) = 0;
  virtual PacketConnPtr NewUDPTracker(PacketConnPtr conn, MetadataPtr metadata) = 0;
};
using StatisticPtr = std::shared_ptr<Statistic>;

// The engine's statistic manager; empty until the pipeline installs it (a
// flow is then simply not counted).
StatisticPtr DefaultStatistic();
void SetDefaultStatistic(StatisticPtr s);

}  // namespace zarvo::constant
