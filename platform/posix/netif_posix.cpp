#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/netif.h"

namespace zarvo::platform {

namespace {

uint32_t MapFlags(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kIfUp;
  if (f & IFF_BROADCAST) out |= kIfBroadcast;
  if (f & IFF_LOOPBACK) out |= kIfLoopback;
  if (f & IFF_POINTOPOINT) out |= kIfPointToPoint;
  if (f & IFF_MULTICAST) out |= kIfMulticast;
  if (f & IFF_RUNNING) out |= kIfRunning;
  return out;
}

std::vector<uint8_t> SockaddrBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<NetInterface>> ListNetInterfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "route ip+net"));
  std::vector<NetInterface> out;
  std::map<std::string, size_t> by_name;
  for (struct if_nameindex* p = names; p->if_index != 0 || p->if_name; ++p) {
    NetInterface n;
    n.index = static_cast<int>(p->if_index);
    n.name = p->if_name;
    by_name[n.name] = out.size();
    out.push_back(std::move(n));
  }
  ::if_freenameindex(names);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& n : out) {
    ifreq req{};
    std::strncpy(req.ifr_name, n.name.c_str(), IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, SIOCGIFMTU, &req) == 0) n.mtu = req.ifr_mtu;
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0) n.flags = MapFlags(static_cast<unsigned short>(req.ifr_flags));
  }
  if (fd >= 0) ::close(fd);

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // Interfaces without readable addresses are still listed by the caller's
    // rules; mark them so.
    for (auto& n : out) n.addrs_ok = false;
    return out;
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    auto it = by_name.find(a->ifa_name);
    if (it == by_name.end()) continue;  // an alias label such as "eth0:1"
    NetInterface& n = out[it->second];
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      n.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    auto ip = SockaddrBytes(a->ifa_addr);
    if (ip.empty()) continue;
    NetInterfaceAddr addr{std::move(ip), SockaddrBytes(a->ifa_netmask)};
    n.addrs.push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace zarvo::platform
