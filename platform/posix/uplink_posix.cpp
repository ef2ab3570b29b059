// Default routes come from a route dump over rtnetlink; interface facts
// from /sys/class/net (the link type, the flags, a TUN/TAP marker).
#include "platform/uplink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/dnsconfig.h"

namespace zarvo::platform {

namespace {

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool stubOnly(const std::vector<std::string>& servers) {
  if (servers.empty()) return false;
  for (const std::string& s : servers)
    if (s != "127.0.0.53" && s != "127.0.0.54") return false;
  return true;
}

}  // namespace

std::vector<UplinkRoute> DefaultRoutes(RouteFamily family) {
  std::vector<UplinkRoute> out;
  const int af = family == RouteFamily::kIPv4 ? AF_INET : AF_INET6;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = static_cast<unsigned char>(af);
  if (::send(fd, &req, req.h.nlmsg_len, 0) < 0) {
    ::close(fd);
    return out;
  }
  std::vector<char> buf(64 * 1024);
  bool done = false;
  while (!done) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (r->rtm_family != af || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) continue;
      uint32_t table = r->rtm_table;
      UplinkRoute route;
      int attrLen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        const void* data = RTA_DATA(a);
        const size_t len = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_TABLE && len >= 4) std::memcpy(&table, data, 4);
        if (a->rta_type == RTA_OIF && len >= 4) std::memcpy(&route.ifindex, data, 4);
        if (a->rta_type == RTA_PRIORITY && len >= 4) std::memcpy(&route.priority, data, 4);
        if (a->rta_type == RTA_GATEWAY) {
          char text[INET6_ADDRSTRLEN] = {};
          if (::inet_ntop(af, data, text, sizeof text)) route.gateway = text;
        }
      }
      if (table != RT_TABLE_MAIN || route.ifindex == 0) continue;
      char name[IF_NAMESIZE] = {};
      if (!::if_indextoname(route.ifindex, name)) continue;
      route.interface = name;
      out.push_back(std::move(route));
    }
  }
  ::close(fd);
  return out;
}

std::optional<UplinkLink> LinkFacts(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  const std::string dir = "/sys/class/net/" + name;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  UplinkLink l;
  unsigned long type = 0, flags = 0;
  try {
    type = std::stoul(readLine(dir + "/type"));
    flags = std::stoul(readLine(dir + "/flags"), nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The flags file has no IFF_RUNNING (the kernel keeps it apart); the
  // operational state tells whether the link carries traffic.
  const std::string oper = readLine(dir + "/operstate");
  l.up = (flags & IFF_UP) && (oper == "up" || oper == "unknown");
  l.loopback = type == ARPHRD_LOOPBACK || (flags & IFF_LOOPBACK);
  l.tunTap = std::filesystem::exists(dir + "/tun_flags", ec);
  l.ppp = type == ARPHRD_PPP;
  l.ipTunnel = type == ARPHRD_TUNNEL || type == ARPHRD_TUNNEL6 || type == ARPHRD_SIT ||
               type == ARPHRD_IPGRE || type == 823 /* ARPHRD_IP6GRE */ || type == ARPHRD_NONE ||
               type == ARPHRD_VOID;
  l.hardware = readLine(dir + "/address");
  return l;
}

std::vector<std::string> UplinkDnsServers(const std::string& resolvConf,
                                          const std::string& resolvedUpstream) {
  auto main = ReadResolvConf(resolvConf);
  std::vector<std::string> servers = main ? std::move(*main) : std::vector<std::string>{};
  if (stubOnly(servers)) {
    auto upstream = ReadResolvConf(resolvedUpstream);
    if (upstream) return std::move(*upstream);
  }
  return servers;
}

}  // namespace zarvo::platform
