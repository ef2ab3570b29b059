// Linux keeps its routing tables in /proc/net/route (IPv4, hexadecimal
// fields) and /proc/net/ipv6_route (one route per line, device last).
#include "platform/defaultroute.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace zarvo::platform {

std::optional<std::string> DefaultRouteInterface(RouteFamily family) {
  std::optional<std::string> best;
  uint64_t best_metric = std::numeric_limits<uint64_t>::max();
  std::string line;
  if (family == RouteFamily::kIPv4) {
    std::ifstream f("/proc/net/route");
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string iface, dest, gw, flags, refcnt, use, metric, mask;
      if (!(in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      unsigned long fl = std::stoul(flags, nullptr, 16);
      if (dest != "00000000" || mask != "00000000" || !(fl & 1)) continue;
      uint64_t m = std::stoull(metric);
      if (m < best_metric) best_metric = m, best = iface;
    }
    return best;
  }
  std::ifstream f("/proc/net/ipv6_route");
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dest, dplen, src, splen, next, metric, refcnt, use, flags, iface;
    if (!(in >> dest >> dplen >> src >> splen >> next >> metric >> refcnt >> use >> flags >> iface)) continue;
    if (dest != std::string(32, '0') || dplen != "00" || iface == "lo") continue;
    unsigned long fl = std::stoul(flags, nullptr, 16);
    if (!(fl & 1) || (fl & 0x200)) continue;  // up, not a reject route
    uint64_t m = std::stoull(metric, nullptr, 16);
    if (m < best_metric) best_metric = m, best = iface;
  }
  return best;
}

}  // namespace zarvo::platform
