// The computer's own uplink: the default routes of a family with their
// interfaces, whether an interface is a physical card, and the DNS servers
// the uplink's resolver asks. The direct exit observation picks its
// interface from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaultroute.h"

namespace zarvo::platform {

struct UplinkRoute {
  std::string interface;  // name
  uint32_t ifindex = 0;
  uint32_t priority = 0;  // the route's metric
  std::string gateway;    // the next hop as text; empty for an on-link route
};

// The family's default routes of the main table in table order; empty when
// the table cannot be read (Linux: rtnetlink).
std::vector<UplinkRoute> DefaultRoutes(RouteFamily family);

struct UplinkLink {
  bool up = false;  // administratively up and running
  bool loopback = false;
  bool tunTap = false;  // a TUN or TAP device
  bool ppp = false;
  bool ipTunnel = false;  // IP-in-IP, GRE, SIT, WireGuard and other layer-3 tunnels
  std::string hardware;   // the link-layer address as text
};
// The facts of one interface by name; nothing when it is unknown.
std::optional<UplinkLink> LinkFacts(const std::string& name);

// The resolver servers of the uplink: systemd-resolved's upstream list
// (resolvedUpstream) when resolvConf names only its local stub, else
// resolvConf's own nameservers.
std::vector<std::string> UplinkDnsServers(
    const std::string& resolvConf = "/etc/resolv.conf",
    const std::string& resolvedUpstream = "/run/systemd/resolve/resolv.conf");

}  // namespace zarvo::platform
