// The DNS section of the engine configuration as the resolvers take it: the
// nameserver entries, the policy entries and the whole record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

#include "engine/constant/adapters.h"
#include "engine/constant/rule.h"

namespace zarvo::dns {

// Bounds every upstream exchange of the resolvers.
inline constexpr std::chrono::seconds kEngineDnsTimeout{5};

// One upstream.
struct NameServer {
  std::string Net;   // "udp", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", ...
  std::string Addr;  // "host:port", or a name for some kinds
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;  // outbound name or "RULES" for the DNS dialer
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  // Same upstream and same options: the resolvers share one client.
  bool Equal(const NameServer& other) const;
};

// Same upstream, options aside from the ones the wrappers apply ("ecs",
// "ecs-override", "disable-ipv4", "disable-ipv6", "disable-qtype-*"): the
// two share one transport under different wrappers.
bool TransportEqual(const NameServer& a, const NameServer& b);

// One nameserver-policy entry: a domain pattern, or a matcher when one is
// set (the pattern is then ignored).
struct Policy {
  std::string Domain;
  constant::DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;  // bootstrap nameservers
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds; 0: 100 ms
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int64_t CacheSize = 0;
};

// The engine-wide reader of nameserver texts ("1.1.1.1", "tls://dns.lan",
// "https://host/dns-query#proxy"): outbounds with DNS lists of their own and
// the core's DNS-server check turn their texts into entries through it. The
// configuration package installs its reader at engine start; this package
// only holds the slot.
using NameServerParserFunc = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>&)>;
void SetNameServerParser(NameServerParserFunc parser);
// The installed reader; an empty function before any was installed.
NameServerParserFunc NameServerParser();

}  // namespace zarvo::dns
