/*
 * Finds one IP address, as text, under which this machine is likely reachable on its local
 * network. The interface list is read once and serves two passes, first by default route and then
 * in list order. Both passes sort an interface's addresses into one IPv4 and one IPv6 candidate
 * through the same helper.
 */
#include "core-adapter/runtime/ports.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/common/netip/netip.h"
#include "platform/defaultroute.h"
#include "platform/netif.h"

namespace zarvo::coreadapter::runtime {

namespace {

netip::Addr ToAddr(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return netip::Addr::V4({ip[0], ip[1], ip[2], ip[3]});
  std::array<uint8_t, 16> b{};
  if (ip.size() == 16) std::copy(ip.begin(), ip.end(), b.begin());
  return ip.size() == 16 ? netip::Addr::V6(b).Unmap() : netip::Addr();
}

// The first IPv4 and the first IPv6 global unicast address of a list.
std::pair<std::string, std::string> AssignedLANAddresses(const platform::NetInterface& nif) {
  std::string v4, v6;
  for (const auto& a : nif.addrs) {
    netip::Addr ip = ToAddr(a.ip);
    // Global unicast, private ranges included (the IPv4 broadcast address
    // is never assigned to an interface).
    if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
    if (ip.Is4() && v4.empty()) v4 = ip.ToString();
    if (ip.Is6() && v6.empty()) v6 = ip.ToString();
  }
  return {v4, v6};
}

}  // namespace

std::string lanAddress() {
  auto list = platform::ListNetInterfaces();
  if (!list) return "";
  for (auto family : {platform::RouteFamily::kIPv4, platform::RouteFamily::kIPv6}) {
    auto name = platform::DefaultRouteInterface(family);
    if (!name) continue;
    for (const auto& nif : *list) {
      if (nif.name != *name) continue;
      auto [v4, v6] = AssignedLANAddresses(nif);
      if (family == platform::RouteFamily::kIPv4 && !v4.empty()) return v4;
      if (family == platform::RouteFamily::kIPv6 && !v6.empty()) return v6;
    }
  }
  std::string first_v6;
  for (const auto& nif : *list) {
    bool hardware = nif.hardware_addr.size() == 6 && !(nif.flags & platform::kIfLoopback);
    if (!hardware || !(nif.flags & platform::kIfUp) || !nif.addrs_ok) continue;
    auto [v4, v6] = AssignedLANAddresses(nif);
    if (!v4.empty()) return v4;
    if (first_v6.empty()) first_v6 = v6;
  }
  return first_v6;
}

}  // namespace zarvo::coreadapter::runtime
