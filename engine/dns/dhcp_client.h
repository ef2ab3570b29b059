// The DHCP nameserver client ("dhcp://eth0"): learns the DNS servers of one
// network interface from its DHCP server and asks them (plain UDP, leaving
// through that interface) all at once through the batch exchange.
//
// The interface is checked at most every 20 s; the learned servers are kept
// for 1 h or until the interface's IPv4 prefix changes. One refresh runs at a
// time, bounded by 60 s of its own; until it ends, the old servers keep
// answering, and only the very first exchange waits for it (within its own
// context).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/dns/system_client.h"

namespace zarvo::dns {

// The DNS servers the interface's DHCP server hands out
// (dhcp::ResolveDNSFromDHCP).
using DhcpDiscoverer = std::function<Task<Result<std::vector<netip::Addr>>>(Context ctx, std::string ifaceName)>;
// The interface's first IPv4 prefix that is not link-local
// (iface::ResolveInterface, then PickIPv4Addr): "interface not found",
// "addr not found" or the interface cache's error otherwise.
using IfaceAddrReader = std::function<Result<netip::Prefix>(const std::string& ifaceName)>;

struct DhcpClientOptions {
  std::string ifaceName;
  UdpClientMaker makeUdp;
  BatchExchanger batch;
  // Absent: the engine's DHCP discovery and interface cache.
  DhcpDiscoverer discover;
  IfaceAddrReader ifaceAddr;
  // Absent: the steady clock. For tests of the refresh rule.
  std::function<std::chrono::steady_clock::time_point()> now;
};

ClientPtr NewDhcpClient(DhcpClientOptions opts);

}  // namespace zarvo::dns
