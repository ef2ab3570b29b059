// Linux: the adapter is a /dev/net/tun interface (IFF_TUN | IFF_NO_PI, and
// IFF_VNET_HDR with the checksum and TCP segmentation offloads when asked);
// link, addresses, routes and policy rules go through rtnetlink. Closing
// the descriptor removes the link with its addresses and routes; the rules
// are removed one by one, as they were added.
//
// Rule layout at priority P = rule_index (T = table_index), per family the
// adapter has an address of:
//   P    fwmark bypass_mark lookup main      (engine sockets stay out)
//   P    uidrange exclude-uid lookup main
//   P    iif exclude-interface lookup main
//   P    to route-exclude-address lookup main
//   P    lookup main suppress_prefixlength 0 (without strict-route: the
//        main table's more specific routes win)
//   P+1  lookup T                             (per include-uid range and
//        include-interface, else for everything)
//   P+2  unreachable                          (strict-route, when the
//        family is captured whole: nothing falls through)
// With strict-route, a family without an adapter address is made
// unreachable at P+1 so its traffic cannot leave by another interface.
#include "platform/tundevice.h"

#include <net/if.h>
// net/if.h first: linux/if_tun.h must not bring the kernel's if.h.
#include <errno.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/netlink.h"

namespace zarvo::platform {

const Error& ErrTunUnsupported() {
  static const Error e("not supported on current platform");
  return e;
}

namespace tundev {

Error SysError(std::string_view op, int err) {
  return Error::FromCode(std::error_code(err, std::system_category()), op);
}

// A rule request, kept so that Close can send the same rule as a delete.
struct RuleSpec {
  uint8_t family = AF_INET;
  uint8_t action = FR_ACT_TO_TBL;
  uint32_t priority = 0;
  uint32_t table = RT_TABLE_MAIN;
  uint32_t fwmark = 0;
  std::optional<TunRange> uid;
  std::string iif;
  std::optional<TunPrefix> dst;
  bool suppress_default = false;
};

rtnl::Request RuleRequest(const RuleSpec& r, uint16_t type, uint16_t flags) {
  fib_rule_hdr h{};
  h.family = r.family;
  h.action = r.action;
  if (r.dst) h.dst_len = static_cast<uint8_t>(r.dst->bits);
  if (r.action == FR_ACT_TO_TBL)
    h.table = r.table < 256 ? static_cast<uint8_t>(r.table) : uint8_t{RT_TABLE_UNSPEC};
  rtnl::Request req(type, flags, &h, sizeof h);
  req.AddU32(FRA_PRIORITY, r.priority);
  if (r.action == FR_ACT_TO_TBL) req.AddU32(FRA_TABLE, r.table);
  if (r.fwmark) {
    req.AddU32(FRA_FWMARK, r.fwmark);
    req.AddU32(FRA_FWMASK, 0xffffffff);
  }
  if (r.uid) {
    fib_rule_uid_range u{r.uid->start, r.uid->end};
    req.Add(FRA_UID_RANGE, &u, sizeof u);
  }
  if (!r.iif.empty()) req.AddString(FRA_IIFNAME, r.iif);
  if (r.dst) req.Add(FRA_DST, r.dst->addr.data(), r.dst->addr.size());
  if (r.suppress_default) req.AddU32(FRA_SUPPRESS_PREFIXLEN, 0);
  return req;
}

struct RouteSpec {
  TunPrefix dst;
  uint32_t table = 0;
  int oif = 0;
};

rtnl::Request RouteRequest(const RouteSpec& r, uint16_t type, uint16_t flags) {
  rtmsg m{};
  m.rtm_family = r.dst.Is4() ? AF_INET : AF_INET6;
  m.rtm_dst_len = static_cast<uint8_t>(r.dst.bits);
  m.rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : uint8_t{RT_TABLE_UNSPEC};
  m.rtm_protocol = RTPROT_BOOT;
  m.rtm_scope = RT_SCOPE_LINK;
  m.rtm_type = RTN_UNICAST;
  rtnl::Request req(type, flags, &m, sizeof m);
  req.AddU32(RTA_TABLE, r.table);
  if (r.dst.bits > 0) req.Add(RTA_DST, r.dst.addr.data(), r.dst.addr.size());
  req.AddU32(RTA_OIF, static_cast<uint32_t>(r.oif));
  return req;
}

// Keeps only the address bits a prefix length covers (the kernel refuses a
// route whose destination has host bits).
TunPrefix Masked(TunPrefix p) {
  for (size_t i = 0; i < p.addr.size(); ++i) {
    int keep = std::clamp(p.bits - static_cast<int>(i) * 8, 0, 8);
    p.addr[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return p;
}

std::vector<RuleSpec> BuildRules(const TunOptions& o) {
  std::vector<RuleSpec> rules;
  const uint32_t p = static_cast<uint32_t>(o.rule_index);
  const uint32_t table = static_cast<uint32_t>(o.table_index);
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    const bool v4 = family == AF_INET;
    const bool has_addr = v4 ? !o.inet4_address.empty() : !o.inet6_address.empty();
    if (!has_addr) {
      if (o.strict_route)
        rules.push_back({.family = family, .action = FR_ACT_UNREACHABLE, .priority = p + 1});
      continue;
    }
    auto to_main = [&](RuleSpec r) {
      r.family = family;
      r.priority = p;
      r.table = RT_TABLE_MAIN;
      rules.push_back(std::move(r));
    };
    if (o.bypass_mark) to_main({.fwmark = o.bypass_mark});
    for (const TunRange& u : o.exclude_uid) to_main({.uid = u});
    for (const std::string& i : o.exclude_interface) to_main({.iif = i});
    for (const TunPrefix& x : v4 ? o.inet4_route_exclude_address : o.inet6_route_exclude_address)
      to_main({.dst = Masked(x)});
    if (!o.strict_route) to_main({.suppress_default = true});
    auto to_tun = [&](RuleSpec r) {
      r.family = family;
      r.priority = p + 1;
      r.table = table;
      rules.push_back(std::move(r));
    };
    for (const TunRange& u : o.include_uid) to_tun({.uid = u});
    for (const std::string& i : o.include_interface) to_tun({.iif = i});
    if (o.include_uid.empty() && o.include_interface.empty()) to_tun({});
    const bool whole = (v4 ? o.inet4_route_address : o.inet6_route_address).empty();
    if (o.strict_route && whole && o.include_uid.empty() && o.include_interface.empty())
      rules.push_back({.family = family, .action = FR_ACT_UNREACHABLE, .priority = p + 2});
  }
  return rules;
}

std::vector<RouteSpec> BuildRoutes(const TunOptions& o, int index) {
  std::vector<RouteSpec> routes;
  const uint32_t table = static_cast<uint32_t>(o.table_index);
  for (bool v4 : {true, false}) {
    if ((v4 ? o.inet4_address : o.inet6_address).empty()) continue;
    const auto& list = v4 ? o.inet4_route_address : o.inet6_route_address;
    if (list.empty()) {
      routes.push_back({TunPrefix{std::vector<uint8_t>(v4 ? 4 : 16, 0), 0}, table, index});
      continue;
    }
    std::set<std::pair<std::vector<uint8_t>, int>> seen;
    for (const TunPrefix& r : list) {
      TunPrefix m = Masked(r);
      if (seen.insert({m.addr, m.bits}).second) routes.push_back({m, table, index});
    }
  }
  return routes;
}

// Removes rules at priorities P..P+2 and the routes of table T, in both
// families: what an earlier run that died before its Close left behind.
void ClearStale(rtnl::Socket& nl, const TunOptions& o) {
  const uint32_t lo = static_cast<uint32_t>(o.rule_index), hi = lo + 2;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    fib_rule_hdr rh{};
    rh.family = family;
    rtnl::Request dump_rules(RTM_GETRULE, 0, &rh, sizeof rh);
    std::vector<std::vector<uint8_t>> storage;
    if (auto rules = nl.Dump(dump_rules, storage)) {
      for (const rtnl::Message& m : *rules) {
        if (m.type != RTM_NEWRULE || m.payload.size() < sizeof(fib_rule_hdr)) continue;
        auto prio = rtnl::AttrU32(rtnl::SplitAttrs(m.payload, sizeof(fib_rule_hdr)), FRA_PRIORITY);
        if (!prio || *prio < lo || *prio > hi) continue;
        rtnl::Request del(RTM_DELRULE, 0, m.payload.data(), m.payload.size());
        (void)nl.Do(del);
      }
    }
    rtmsg rm{};
    rm.rtm_family = family;
    rtnl::Request dump_routes(RTM_GETROUTE, 0, &rm, sizeof rm);
    storage.clear();
    if (auto routes = nl.Dump(dump_routes, storage)) {
      for (const rtnl::Message& m : *routes) {
        if (m.type != RTM_NEWROUTE || m.payload.size() < sizeof(rtmsg)) continue;
        rtmsg h;
        std::memcpy(&h, m.payload.data(), sizeof h);
        uint32_t table =
            rtnl::AttrU32(rtnl::SplitAttrs(m.payload, sizeof(rtmsg)), RTA_TABLE).value_or(h.rtm_table);
        if (table != static_cast<uint32_t>(o.table_index)) continue;
        rtnl::Request del(RTM_DELROUTE, 0, m.payload.data(), m.payload.size());
        (void)nl.Do(del);
      }
    }
  }
}

// The offloads the kernel grants an adapter with the header: checksums and
// TCP segmentation, else checksums alone, else none (every packet plain
// behind a zero header, as without it).
TunOffloads AskOffloads(int fd, const TunOptions& o) {
  TunOffloads off{.header = true};
  if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0) {
    off.checksum = off.tcp4 = off.tcp6 = true;
    off.max_size = std::clamp<size_t>(o.offload_max_size, o.mtu, 65536);
  } else if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM)) == 0) {
    off.checksum = true;
  }
  return off;
}

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, std::string name, int index, bool owned, std::optional<rtnl::Socket> nl,
           TunOffloads offloads = {})
      : offloads_(offloads),
        fd_(fd),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        name_(std::move(name)),
        index_(index),
        owned_(owned),
        nl_(std::move(nl)) {
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  }
  ~LinuxTun() override {
    (void)Close();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    iovec v{buf.data(), buf.size()};
    return ReadV(&v, 1);
  }

  Result<void> Write(std::span<const uint8_t> packet) override {
    iovec v{const_cast<uint8_t*>(packet.data()), packet.size()};
    return WriteV(&v, 1);
  }

  TunOffloads Offloads() const override { return offloads_; }

  Result<size_t> ReadFrame(std::span<uint8_t> header, std::span<uint8_t> buf) override {
    if (header.size() != (offloads_.header ? kTunOffloadHeader : 0))
      return Fail(Errorf("tun frame header of {} bytes", header.size()));
    iovec v[2] = {{header.data(), header.size()}, {buf.data(), buf.size()}};
    for (;;) {
      auto n = ReadV(v, 2);
      if (!n || *n >= header.size()) return n ? Result<size_t>(*n - header.size()) : n;
    }
  }

  Result<void> WriteFrame(std::span<const std::span<const uint8_t>> parts) override {
    iovec v[8];
    if (parts.size() > std::size(v)) return TunDevice::WriteFrame(parts);
    for (size_t i = 0; i < parts.size(); ++i) v[i] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
    return WriteV(v, static_cast<int>(parts.size()));
  }

  int Fd() const override { return fd_; }
  const std::string& Name() const override { return name_; }
  int Index() const override { return index_; }

  std::optional<Error> Close() override {
    std::lock_guard lock(mu_);
    std::optional<Error> last;
    if (!closed_.exchange(true) && wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (nl_) {
      for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        auto del = RuleRequest(*it, RTM_DELRULE, 0);
        if (auto e = nl_->Do(del); e && !Is(*e, std::errc::no_such_file_or_directory)) last = e;
      }
      for (const RouteSpec& r : routes_) {
        auto del = RouteRequest(r, RTM_DELROUTE, 0);
        if (auto e = nl_->Do(del); e && !Is(*e, std::errc::no_such_process)) last = e;
      }
    }
    rules_.clear();
    routes_.clear();
    // The descriptor goes once no reader or writer is inside a call (they
    // all see the closed flag or the wake-up); closing it removes the link.
    std::unique_lock users(users_mu_);
    users_cv_.wait(users, [&] { return users_ == 0; });
    if (fd_ >= 0 && owned_ && ::close(fd_) != 0) last = SysError("close tun", errno);
    fd_ = -1;
    return last;
  }

  // Configures link, addresses, then (auto-route) routes and rules; what
  // was added is remembered for Close.
  std::optional<Error> Configure(const TunOptions& o) {
    rtnl::Socket& nl = *nl_;
    {
      ifinfomsg ifi{};
      ifi.ifi_family = AF_UNSPEC;
      ifi.ifi_index = index_;
      rtnl::Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
      req.AddU32(IFLA_MTU, o.mtu);
      if (auto e = nl.Do(req)) return Errorf("set mtu: {}", *e);
    }
    if (offloads_.tcp4 && o.offload_max_size < 65536) {
      // The kernel's TCP packets into the adapter stay within the size; a
      // kernel that cannot change it keeps its own.
      ifinfomsg ifi{};
      ifi.ifi_family = AF_UNSPEC;
      ifi.ifi_index = index_;
      rtnl::Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
      req.AddU32(IFLA_GSO_MAX_SIZE, static_cast<uint32_t>(offloads_.max_size));
      (void)nl.Do(req);
    }
    for (const auto* list : {&o.inet4_address, &o.inet6_address}) {
      for (const TunPrefix& a : *list) {
        ifaddrmsg ifa{};
        ifa.ifa_family = a.Is4() ? AF_INET : AF_INET6;
        ifa.ifa_prefixlen = static_cast<uint8_t>(a.bits);
        ifa.ifa_index = static_cast<uint32_t>(index_);
        ifa.ifa_flags = a.Is4() ? 0 : IFA_F_NODAD;
        rtnl::Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
        req.Add(IFA_LOCAL, a.addr.data(), a.addr.size());
        req.Add(IFA_ADDRESS, a.addr.data(), a.addr.size());
        if (auto e = nl.Do(req)) return Errorf("add address: {}", *e);
      }
    }
    {
      ifinfomsg ifi{};
      ifi.ifi_family = AF_UNSPEC;
      ifi.ifi_index = index_;
      ifi.ifi_flags = IFF_UP;
      ifi.ifi_change = IFF_UP;
      rtnl::Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
      if (auto e = nl.Do(req)) return Errorf("set link up: {}", *e);
    }
    if (!o.auto_route) return std::nullopt;
    ClearStale(nl, o);
    for (RouteSpec& r : BuildRoutes(o, index_)) {
      auto req = RouteRequest(r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
      if (auto e = nl.Do(req)) return Errorf("add route: {}", *e);
      routes_.push_back(std::move(r));
    }
    for (RuleSpec& r : BuildRules(o)) {
      auto req = RuleRequest(r, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
      if (auto e = nl.Do(req)) return Errorf("add rule: {}", *e);
      rules_.push_back(std::move(r));
    }
    return std::nullopt;
  }

 private:
  // Counts the calls inside Read and Write.
  struct InUse {
    explicit InUse(LinuxTun& t) : t(t) {
      std::lock_guard lock(t.users_mu_);
      ++t.users_;
    }
    ~InUse() {
      std::lock_guard lock(t.users_mu_);
      if (--t.users_ == 0) t.users_cv_.notify_all();
    }
    LinuxTun& t;
  };

  Result<size_t> ReadV(const iovec* v, int count) {
    InUse use(*this);
    for (;;) {
      if (closed_.load()) return Fail(errs::Closed());
      ssize_t n = ::readv(fd_, v, count);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(SysError("read tun", errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(SysError("poll tun", errno));
    }
  }

  Result<void> WriteV(const iovec* v, int count) {
    InUse use(*this);
    if (closed_.load()) return Fail(errs::Closed());
    ssize_t n;
    do {
      n = ::writev(fd_, v, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(SysError("write tun", errno));
    return {};
  }

  const TunOffloads offloads_;
  std::mutex mu_;
  std::mutex users_mu_;
  std::condition_variable users_cv_;
  int users_ = 0;
  std::atomic<bool> closed_{false};
  int fd_;
  int wake_;
  std::string name_;
  int index_;
  bool owned_;
  std::optional<rtnl::Socket> nl_;
  std::vector<RuleSpec> rules_;
  std::vector<RouteSpec> routes_;
};

}  // namespace tundev

Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& o) {
  using namespace tundev;
  if (o.file_descriptor > 0) {
    ifreq ifr{};
    std::string n = o.name;
    if (::ioctl(o.file_descriptor, TUNGETIFF, &ifr) == 0)
      n.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    int index = static_cast<int>(::if_nametoindex(n.c_str()));
    // An adapter opened with the header keeps it; the offloads are asked
    // for only when wanted here.
    TunOffloads off;
    if (ifr.ifr_flags & IFF_VNET_HDR) {
      int size = static_cast<int>(kTunOffloadHeader);
      if (::ioctl(o.file_descriptor, TUNSETVNETHDRSZ, &size) != 0)
        return Fail(SysError("set tun header size", errno));
      off = o.offload ? AskOffloads(o.file_descriptor, o) : TunOffloads{.header = true};
    }
    return std::unique_ptr<TunDevice>(new LinuxTun(o.file_descriptor, n, index, false, std::nullopt, off));
  }
  if (o.name.empty() || o.name.size() >= IFNAMSIZ) return Fail(Errorf("invalid interface name: {}", o.name));
  if (o.mtu < 576 && !o.inet6_address.empty()) return Fail(Errorf("mtu {} is below the minimum", o.mtu));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (o.offload ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, o.name.data(), o.name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("create tun", e));
  }
  TunOffloads off;
  if (o.offload) {
    int size = static_cast<int>(kTunOffloadHeader);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("set tun header size", e));
    }
    off = AskOffloads(fd, o);
  }
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  auto nl = rtnl::Socket::Open();
  if (!nl) {
    ::close(fd);
    return Fail(nl.error());
  }
  auto dev = std::make_unique<LinuxTun>(fd, name, index, true, std::move(*nl), off);
  if (auto e = dev->Configure(o)) {
    (void)dev->Close();
    return Fail(*e);
  }
  return std::unique_ptr<TunDevice>(std::move(dev));
}

namespace tundev {

// Interfaces that carry no default route of their own: loopback and
// adapters without a link layer (TUN and its kin).
std::set<int> AdapterIndexes(rtnl::Socket& nl, std::map<int, std::string>& names) {
  std::set<int> skip;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  rtnl::Request req(RTM_GETLINK, 0, &ifi, sizeof ifi);
  std::vector<std::vector<uint8_t>> storage;
  auto links = nl.Dump(req, storage);
  if (!links) return skip;
  for (const rtnl::Message& m : *links) {
    if (m.type != RTM_NEWLINK || m.payload.size() < sizeof(ifinfomsg)) continue;
    ifinfomsg h;
    std::memcpy(&h, m.payload.data(), sizeof h);
    auto attrs = rtnl::SplitAttrs(m.payload, sizeof(ifinfomsg));
    if (auto n = rtnl::FindAttr(attrs, IFLA_IFNAME)) {
      std::string s(reinterpret_cast<const char*>(n->data()), n->size());
      names[h.ifi_index] = s.substr(0, s.find('\0'));
    }
    if (h.ifi_type == ARPHRD_NONE || h.ifi_type == ARPHRD_LOOPBACK || (h.ifi_flags & IFF_LOOPBACK))
      skip.insert(h.ifi_index);
  }
  return skip;
}

}  // namespace tundev

Result<std::optional<DefaultInterface>> FindDefaultInterface() {
  using namespace tundev;
  auto nl = rtnl::Socket::Open();
  if (!nl) return Fail(nl.error());
  std::map<int, std::string> names;
  std::set<int> skip = AdapterIndexes(*nl, names);
  std::optional<DefaultInterface> best;
  uint64_t best_metric = UINT64_MAX;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    rtmsg rm{};
    rm.rtm_family = family;
    rtnl::Request req(RTM_GETROUTE, 0, &rm, sizeof rm);
    std::vector<std::vector<uint8_t>> storage;
    auto routes = nl->Dump(req, storage);
    if (!routes) return Fail(routes.error());
    for (const rtnl::Message& m : *routes) {
      if (m.type != RTM_NEWROUTE || m.payload.size() < sizeof(rtmsg)) continue;
      rtmsg h;
      std::memcpy(&h, m.payload.data(), sizeof h);
      auto attrs = rtnl::SplitAttrs(m.payload, sizeof(rtmsg));
      uint32_t table = rtnl::AttrU32(attrs, RTA_TABLE).value_or(h.rtm_table);
      if (table != RT_TABLE_MAIN || h.rtm_dst_len != 0 || h.rtm_type != RTN_UNICAST) continue;
      int oif = static_cast<int>(rtnl::AttrU32(attrs, RTA_OIF).value_or(0));
      if (oif == 0) {
        if (auto mp = rtnl::FindAttr(attrs, RTA_MULTIPATH); mp && mp->size() >= sizeof(rtnexthop)) {
          rtnexthop nh;
          std::memcpy(&nh, mp->data(), sizeof nh);
          oif = nh.rtnh_ifindex;
        }
      }
      if (oif == 0 || skip.count(oif)) continue;
      uint64_t metric = rtnl::AttrU32(attrs, RTA_PRIORITY).value_or(0);
      if (metric < best_metric) {
        best_metric = metric;
        auto it = names.find(oif);
        best = DefaultInterface{oif, it == names.end() ? std::string() : it->second};
      }
    }
  }
  return best;
}

namespace tundev {

class LinuxMonitor final : public DefaultInterfaceMonitor {
 public:
  LinuxMonitor(rtnl::Socket nl, int wake, Callback cb, std::optional<DefaultInterface> cur)
      : nl_(std::move(nl)), wake_(wake), cb_(std::move(cb)), current_(std::move(cur)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~LinuxMonitor() override { (void)Close(); }

  std::optional<DefaultInterface> Current() const override {
    std::lock_guard lock(mu_);
    return current_;
  }

  std::optional<Error> Close() override {
    if (closed_.exchange(true)) return std::nullopt;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
    return std::nullopt;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd fds[2] = {{nl_.Fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      // Drain what is queued (an overrun, ENOBUFS, only means: look again).
      while (::recv(nl_.Fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
      }
      auto now = FindDefaultInterface();
      if (!now) continue;
      {
        std::lock_guard lock(mu_);
        if (*now == current_) continue;
        current_ = *now;
      }
      if (cb_) cb_(*now);
    }
  }

  rtnl::Socket nl_;
  int wake_;
  Callback cb_;
  mutable std::mutex mu_;
  std::optional<DefaultInterface> current_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace tundev

Result<std::unique_ptr<DefaultInterfaceMonitor>> StartDefaultInterfaceMonitor(
    DefaultInterfaceMonitor::Callback callback) {
  auto nl = rtnl::Socket::Open(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!nl) return Fail(nl.error());
  auto cur = FindDefaultInterface();
  if (!cur) return Fail(cur.error());
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return Fail(tundev::SysError("eventfd", errno));
  return std::unique_ptr<DefaultInterfaceMonitor>(
      new tundev::LinuxMonitor(std::move(*nl), wake, std::move(callback), std::move(*cur)));
}

}  // namespace zarvo::platform
