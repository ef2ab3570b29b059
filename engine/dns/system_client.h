// The system nameserver client ("system://", "dhcp://system"): asks the DNS
// servers the operating system is configured with, all at once through the
// batch exchange. The list is read again at most every 300 s; a server the
// system stops listing is left out from then on and forgotten at the 14th
// refresh in a row that misses it. Addresses on the system DNS blacklist
// (the engine's own listeners) are never added.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/dns/client.h"

namespace zarvo::dns {

// Makes the plain UDP client of one server, "host:port" (IPv6 in square
// brackets, zone kept); proxyName names the proxy or the interface the
// queries leave through (empty: the default way). The client factory's job.
using UdpClientMaker = std::function<ClientPtr(std::string addr, std::string proxyName)>;
// Asks every client at once; the first good answer wins, and an empty list
// fails with "all DNS requests failed". The batch exchange's job.
using BatchExchanger = std::function<Task<Result<Msg>>(Context ctx, Msg query, std::vector<ClientPtr> clients)>;
// The system's server list (address texts without port), as
// platform::SystemDnsServers gives it.
using DnsServerReader = std::function<Result<std::vector<std::string>>()>;

struct SystemClientOptions {
  UdpClientMaker makeUdp;
  BatchExchanger batch;
  // Absent: the operating system's list (platform::SystemDnsServers).
  DnsServerReader readServers;
  // Used while no system server is usable (the engine's system resolver).
  std::vector<ClientPtr> defaultNS;
  // Absent: the steady clock. For tests of the refresh rule.
  std::function<std::chrono::steady_clock::time_point()> now;
};

ClientPtr NewSystemClient(SystemClientOptions opts);

// The two public IPv4 resolvers ("ip:53") the engine's system resolver
// falls back to while the system lists no usable server. A setting: set it
// before the engine's system resolver is made.
std::vector<std::string> SystemDefaultNameservers();
void SetSystemDefaultNameservers(std::vector<std::string> addrs);

// The system's servers as read from a resolver configuration file
// (resolv.conf form) at path: for tests and for POSIX set-ups with the file
// elsewhere.
DnsServerReader ResolvConfReader(std::string path);

}  // namespace zarvo::dns
