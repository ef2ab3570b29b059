// The desktop's TUN settings: cleaning the user's object, the desktop
// defaults, the engine configuration's "tun" section and the networks that
// stay outside the adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// Keeps only the six known keys with valid values, drops empty ones;
// none when nothing is left. Errors are INVALID_SETTINGS naming the key.
Result<std::optional<value::Mapping>> cleanTunSettings(const std::optional<value::Mapping>& tun);
// "[tcp://|udp://]host:port" with host "any" or an IP, port 1..65535.
bool validTunDNSHijack(std::string_view entry);

// The desktop adapter's options: the fixed defaults with the user's
// settings applied (the fields the settings can touch, plus the fixed ones).
struct DesktopTunOptions {
  bool Enable = true;
  std::string Device = "zarvo";
  std::string Stack = "gvisor";  // lower-case stack name
  std::vector<std::string> DNSHijack = {"any:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 1500;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteExcludeAddress;
};
// Given a cleaned settings object.
DesktopTunOptions desktopTunOptions(const std::optional<value::Mapping>& tun);

// The configuration's "tun" section: enable false, stack, mtu, auto-route,
// auto-detect-interface, strict-route, dns-hijack.
value::Mapping tunSettingsYAML(const std::optional<value::Mapping>& tun);

// Reserved and private networks less the adapter's own IPv6 network and a
// fake-IP range inside a private network; IPv4 first, shorter prefixes
// first, then by address.
Result<std::vector<netip::Prefix>> tunRouteExclusions(const value::Value& dns, bool ipv6);

// What the adapter carries: the whole IPv4 and IPv6 space less the given
// prefixes, as the fewest prefixes (IPv4 first, ascending).
std::vector<netip::Prefix> tunRouteComplement(const std::vector<netip::Prefix>& excluded);

}  // namespace zarvo::coreadapter::settings
