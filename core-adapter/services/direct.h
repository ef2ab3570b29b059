// The exit of direct mode, observed over the computer's own uplink: the
// physical interface of a default route, probe sockets bound to it, the
// echo's name resolved with the uplink's own DNS servers, and a network key
// that notices a change of uplink during the query.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core-adapter/services/egress.h"
#include "core-adapter/services/egress_lookup.h"
#include "core-adapter/services/probe/endpoints.h"
#include "core-adapter/subscription/dial.h"
#include "platform/uplink.h"

namespace zarvo::coreadapter::services {

// Up, and not loopback, TUN/TAP, PPP or an IP tunnel (a veth or a bridge
// counts, as a wired card does).
bool physicalEgressCard(const platform::UplinkLink& link);

struct Uplink {
  std::string name;
  uint64_t metric = 0;
  // "/family/ifindex/hardware address/gateway".
  std::string network;
};
// The family's physical default route of the lowest priority (the earlier
// one on a tie), only on the alias when one is given.
std::optional<Uplink> defaultUplink(const UplinkSystem& sys, platform::RouteFamily family,
                                    const std::string& aliasFilter);

struct DirectObservation {
  constant::ProxyPtr proxy;  // a DIRECT outbound bound to the uplink
  std::string url;           // the echo of the uplink's family
  std::string network;       // the uplink's key
  std::string alias;
  bool ipv6 = false;
  std::vector<std::string> dns;
};
// IPv4 first, then IPv6; none: NO_DIRECT_NETWORK (retryable).
Result<DirectObservation> directObservationRoute(const UplinkSystem& sys, const std::string& aliasFilter,
                                                 const probe::ServiceEndpoints& endpoints);

// The echo host's public addresses from the first three servers (each 1 s,
// "host." so that no search suffix is added); outside 198.18.0.0/15.
Task<Result<std::vector<netip::Addr>>> physicalEchoAddresses(async::Context ctx, std::string host,
                                                             std::vector<std::string> servers, bool ipv6,
                                                             subscription::DialFunc dial);

// The uplink observation: the echo (5 s, each address 2.5 s), then the
// fallback echo when that failed and time is left.
Task<EgressResult> lookupDirect(async::Context ctx, DirectObservation obs, EgressResult base,
                                std::string fallbackURL, std::vector<std::string> agentURLs, NowFunc now);

}  // namespace zarvo::coreadapter::services
