// The Ethernet side of the ZeroTier IP link. Everything read from a frame
// is checked against the frame's own length before it is used.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "platform/zerotier.h"

namespace zarvo::platform::zerotier {

namespace {

constexpr uint16_t kEtherIPv4 = 0x0800, kEtherARP = 0x0806, kEtherIPv6 = 0x86dd;
constexpr uint64_t kBroadcastMAC = 0xffffffffffffULL;
constexpr size_t kMaxFrame = 10000 + 40;  // the largest network MTU and an IPv6 header

struct IP {
  bool v6 = false;
  std::array<uint8_t, 16> b{};
  size_t size() const { return v6 ? 16 : 4; }
  auto operator<=>(const IP&) const = default;
};

struct Prefix {
  IP ip;
  int bits = 0;
  bool Contains(const IP& a) const {
    if (a.v6 != ip.v6) return false;
    int left = bits;
    for (size_t i = 0; i < a.size() && left > 0; ++i, left -= 8) {
      const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
      if ((a.b[i] & mask) != (ip.b[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<IP> ParseIPv4(std::string_view s) {
  IP ip;
  size_t part = 0;
  while (part < 4) {
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    ip.b[part++] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
    if (part < 4) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return ip;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<IP> ParseIPv6(std::string_view s) {
  // Groups before and after a "::", an IPv4 tail allowed.
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::vector<uint16_t>* cur = &head;
  if (s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (s.find('.') != std::string_view::npos && s.find(':') == std::string_view::npos) {
      auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      cur->push_back(static_cast<uint16_t>(v4->b[0] << 8 | v4->b[1]));
      cur->push_back(static_cast<uint16_t>(v4->b[2] << 8 | v4->b[3]));
      s = {};
      break;
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && Hex(s[n]) >= 0) v = v << 4 | static_cast<unsigned>(Hex(s[n++]));
    if (n == 0) return std::nullopt;
    cur->push_back(static_cast<uint16_t>(v));
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;
    }
  }
  const size_t total = head.size() + tail.size();
  if (gap ? total > 7 : total != 8) return std::nullopt;
  IP ip;
  ip.v6 = true;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t i = 0; i < 8; ++i) {
    ip.b[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    ip.b[2 * i + 1] = static_cast<uint8_t>(all[i]);
  }
  return ip;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.find(':') != std::string_view::npos) {
    auto ip = ParseIPv6(s);
    // An IPv4-mapped address is the IPv4 one.
    if (ip && std::all_of(ip->b.begin(), ip->b.begin() + 10, [](uint8_t x) { return x == 0; }) && ip->b[10] == 0xff &&
        ip->b[11] == 0xff) {
      IP v4;
      std::copy(ip->b.begin() + 12, ip->b.end(), v4.b.begin());
      return v4;
    }
    return ip;
  }
  return ParseIPv4(s);
}

std::optional<Prefix> ParsePrefix(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view b = s.substr(slash + 1);
  if (b.empty() || b.size() > 3 || !std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int bits = std::stoi(std::string(b));
  if (bits > static_cast<int>(ip->size() * 8)) return std::nullopt;
  return Prefix{*ip, bits};
}

bool IsMulticast(const IP& ip) { return ip.v6 ? ip.b[0] == 0xff : (ip.b[0] & 0xf0) == 0xe0; }
bool IsBroadcast(const IP& ip) {
  return !ip.v6 && ip.b[0] == 0xff && ip.b[1] == 0xff && ip.b[2] == 0xff && ip.b[3] == 0xff;
}

uint64_t MulticastMACOf(const IP& ip) {
  if (ip.v6) return 0x333300000000ULL | uint64_t(ip.b[12]) << 24 | uint64_t(ip.b[13]) << 16 | uint64_t(ip.b[14]) << 8 | ip.b[15];
  return 0x01005e000000ULL | uint64_t(ip.b[1] & 0x7f) << 16 | uint64_t(ip.b[2]) << 8 | ip.b[3];
}

// ff02::1:ffXX:XXXX for an IPv6 address.
IP SolicitedNode(const IP& ip) {
  IP s;
  s.v6 = true;
  s.b = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, ip.b[13], ip.b[14], ip.b[15]};
  return s;
}

IP AllNodes() {
  IP s;
  s.v6 = true;
  s.b = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  return s;
}

void PutMAC(uint8_t* p, uint64_t mac) {
  for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(mac >> (8 * (5 - i)));
}
uint64_t GetMAC(const uint8_t* p) {
  uint64_t m = 0;
  for (int i = 0; i < 6; ++i) m = m << 8 | p[i];
  return m;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The ICMPv6 checksum over the pseudo-header and the message.
uint16_t ICMPv6Checksum(const IP& src, const IP& dst, std::span<const uint8_t> msg) {
  uint32_t sum = 0;
  const auto add = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  };
  add(src.b.data(), 16);
  add(dst.b.data(), 16);
  sum += static_cast<uint32_t>(msg.size() >> 16) + static_cast<uint32_t>(msg.size() & 0xffff);
  sum += 58;
  add(msg.data(), msg.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string IPText(const IP& ip) {
  std::string s;
  if (!ip.v6) {
    for (size_t i = 0; i < 4; ++i) s += (i ? "." : "") + std::to_string(ip.b[i]);
    return s;
  }
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) {
    if (i) s += ':';
    const unsigned g = static_cast<unsigned>(ip.b[2 * i] << 8 | ip.b[2 * i + 1]);
    bool lead = true;
    for (int sh = 12; sh >= 0; sh -= 4) {
      const unsigned d = (g >> sh) & 0xf;
      if (lead && d == 0 && sh != 0) continue;
      lead = false;
      s += kDigits[d];
    }
  }
  return s;
}

struct Neighbour {
  uint64_t mac = 0;  // 0 while unresolved
  std::chrono::system_clock::time_point seen{}, lastRequest{};
  int tries = 0;
  std::deque<std::vector<uint8_t>> pending;
  std::list<IP>::iterator lru;
};

class ethernetLink final : public EthernetIPLink, public std::enable_shared_from_this<ethernetLink> {
 public:
  ethernetLink(uint64_t nwid, NodePtr sender, WallClock clock, EthernetLinkLimits limits)
      : nwid_(nwid), node_(std::move(sender)), clock_(std::move(clock)), limits_(limits) {}

  Result<void> ApplyConfig(const NetworkConfig& config) override {
    std::vector<Prefix> assigned;
    for (const auto& a : config.assigned) {
      auto p = ParsePrefix(a);
      if (!p) return Fail(Error("invalid ZeroTier managed address " + a));
      assigned.push_back(*p);
    }
    std::vector<std::pair<Prefix, std::optional<IP>>> routes;
    for (const auto& r : config.routes) {
      auto t = ParsePrefix(r.target);
      if (!t) return Fail(Error("invalid ZeroTier route " + r.target));
      std::optional<IP> via;
      if (!r.gateway.empty()) {
        via = ParseIP(r.gateway);
        if (!via) return Fail(Error("invalid ZeroTier route gateway " + r.gateway));
      }
      routes.emplace_back(*t, via);
    }
    std::set<uint64_t> groups;
    for (const auto& p : assigned) {
      if (p.ip.v6) {
        groups.insert(MulticastMACOf(SolicitedNode(p.ip)));
        groups.insert(MulticastMACOf(AllNodes()));
      } else {
        groups.insert(kBroadcastMAC);
      }
    }
    std::set<uint64_t> added, removed;
    {
      std::lock_guard lock(mu_);
      std::set_difference(groups.begin(), groups.end(), groups_.begin(), groups_.end(),
                          std::inserter(added, added.end()));
      std::set_difference(groups_.begin(), groups_.end(), groups.begin(), groups.end(),
                          std::inserter(removed, removed.end()));
      assigned_ = std::move(assigned);
      routes_ = std::move(routes);
      groups_ = groups;
    }
    for (uint64_t g : removed) (void)node_->MulticastUnsubscribe(nwid_, g);
    for (uint64_t g : added)
      if (auto r = node_->MulticastSubscribe(nwid_, g); !r) return r;
    return {};
  }

  Result<void> ValidateDestination(std::string_view text) const override {
    auto ip = ParseIP(text);
    std::lock_guard lock(mu_);
    if (ip && CoveredLocked(*ip)) return {};
    return Fail(Error("destination " + std::string(text) + " is outside ZeroTier managed routes"));
  }

  Result<void> WritePacket(std::span<const uint8_t> packet) override {
    if (packet.empty()) return Fail(Error("empty IP packet"));
    const int version = packet[0] >> 4;
    IP dst;
    uint16_t type;
    if (version == 4 && packet.size() >= 20) {
      std::copy(packet.begin() + 16, packet.begin() + 20, dst.b.begin());
      type = kEtherIPv4;
    } else if (version == 6 && packet.size() >= 40) {
      dst.v6 = true;
      std::copy(packet.begin() + 24, packet.begin() + 40, dst.b.begin());
      type = kEtherIPv6;
    } else {
      return Fail(Error("malformed IP packet"));
    }
    std::vector<Frame> out;
    {
      std::lock_guard lock(mu_);
      if (IsMulticast(dst) || IsBroadcast(dst) || IsSubnetBroadcastLocked(dst)) {
        if (!HasFamilyLocked(dst.v6)) return Fail(Error("destination " + IPText(dst) + " is outside ZeroTier managed routes"));
        out.push_back(FrameLocked(IsMulticast(dst) ? MulticastMACOf(dst) : kBroadcastMAC, type, packet));
      } else {
        auto hop = NextHopLocked(dst);
        if (!hop) return Fail(Error("destination " + IPText(dst) + " is outside ZeroTier managed routes"));
        const auto now = clock_();
        Neighbour& n = TouchLocked(*hop, now);
        if (n.mac != 0 && now - n.seen < limits_.reachable) {
          out.push_back(FrameLocked(n.mac, type, packet));
        } else {
          if (n.mac != 0) {  // stale: ask again, keep sending meanwhile
            out.push_back(FrameLocked(n.mac, type, packet));
          } else {
            if (n.pending.size() >= limits_.pendingPerNeighbour) n.pending.pop_front();
            n.pending.emplace_back(packet.begin(), packet.end());
          }
          if (n.tries == 0 || now - n.lastRequest >= std::chrono::seconds(1)) {
            if (n.tries < limits_.requestTries || n.mac != 0) {
              auto req = RequestLocked(*hop);
              if (req) out.push_back(std::move(*req));
              n.lastRequest = now;
              ++n.tries;
            }
          }
        }
      }
    }
    return SendAll(out);
  }

  Result<std::vector<uint8_t>> HandleFrame(const Frame& frame) override {
    if (frame.nwid != nwid_) return Fail(Error("frame for another network " + NetworkIDString(frame.nwid)));
    if (frame.payload.size() > kMaxFrame) return Fail(Error("frame too large"));
    const std::span<const uint8_t> p(frame.payload);
    std::vector<Frame> out;
    std::vector<uint8_t> packet;
    {
      std::lock_guard lock(mu_);
      const uint64_t own = node_->MAC(nwid_);
      if (frame.dstMAC != own && !groups_.contains(frame.dstMAC)) return packet;  // not for us
      switch (frame.etherType) {
        case kEtherARP:
          if (auto r = ARPLocked(frame, p, out); !r) return Fail(r.error());
          break;
        case kEtherIPv4: {
          if (p.size() < 20 || p[0] >> 4 != 4 || (p[0] & 0xf) < 5) return Fail(Error("malformed IPv4 packet"));
          const size_t total = Get16(&p[2]);
          if (total < static_cast<size_t>(p[0] & 0xf) * 4 || total > p.size())
            return Fail(Error("malformed IPv4 packet"));
          packet.assign(p.begin(), p.begin() + static_cast<ptrdiff_t>(total));
          break;
        }
        case kEtherIPv6: {
          if (p.size() < 40 || p[0] >> 4 != 6) return Fail(Error("malformed IPv6 packet"));
          const size_t total = 40 + size_t(Get16(&p[4]));
          if (total > p.size()) return Fail(Error("malformed IPv6 packet"));
          const std::span<const uint8_t> ip6 = p.first(total);
          // Neighbour discovery straight after the header is ours.
          if (ip6[6] == 58 && total >= 48 && (ip6[40] == 135 || ip6[40] == 136)) {
            if (auto r = NDLocked(frame, ip6, out); !r) return Fail(r.error());
            break;
          }
          packet.assign(ip6.begin(), ip6.end());
          break;
        }
        default:
          return Fail(Error("unsupported EtherType " + std::to_string(frame.etherType)));
      }
    }
    if (auto r = SendAll(out); !r) return Fail(r.error());
    return packet;
  }

  void RunBackground(std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!stop.stop_requested()) {
      Tick(clock_());
      cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  }

  void Tick(std::chrono::system_clock::time_point now) override {
    std::vector<Frame> out;
    {
      std::lock_guard lock(mu_);
      for (auto it = table_.begin(); it != table_.end();) {
        Neighbour& n = it->second;
        // A stale answer that its re-requests never renewed goes too.
        if (n.mac != 0 && now - n.seen >= limits_.reachable && n.tries >= limits_.requestTries &&
            now - n.lastRequest >= std::chrono::seconds(1)) {
          lru_.erase(n.lru);
          it = table_.erase(it);
          continue;
        }
        if (n.mac == 0 && now - n.lastRequest >= std::chrono::seconds(1)) {
          if (n.tries >= limits_.requestTries) {  // nobody answered: drop what waits
            lru_.erase(n.lru);
            it = table_.erase(it);
            continue;
          }
          if (auto req = RequestLocked(it->first)) out.push_back(std::move(*req));
          n.lastRequest = now;
          ++n.tries;
        }
        ++it;
      }
    }
    (void)SendAll(out);
  }

  size_t NeighbourCount() const override {
    std::lock_guard lock(mu_);
    return table_.size();
  }

 private:
  bool HasFamilyLocked(bool v6) const {
    return std::any_of(assigned_.begin(), assigned_.end(), [&](const Prefix& p) { return p.ip.v6 == v6; });
  }

  bool IsSubnetBroadcastLocked(const IP& ip) const {
    if (ip.v6) return false;
    for (const auto& p : assigned_) {
      if (p.ip.v6 || p.bits >= 31 || !p.Contains(ip)) continue;
      const uint32_t a = uint32_t(ip.b[0]) << 24 | uint32_t(ip.b[1]) << 16 | uint32_t(ip.b[2]) << 8 | ip.b[3];
      const uint32_t host = p.bits == 0 ? 0xffffffffu : (0xffffffffu >> p.bits);
      if ((a & host) == host) return true;
    }
    return false;
  }

  bool CoveredLocked(const IP& ip) const {
    if (!HasFamilyLocked(ip.v6)) return false;
    if (IsMulticast(ip) || IsBroadcast(ip)) return true;
    for (const auto& p : assigned_)
      if (p.Contains(ip)) return true;
    for (const auto& [t, via] : routes_)
      if (t.Contains(ip)) return true;
    return false;
  }

  // On-link inside an assigned prefix, else through the most specific route
  // (its gateway, or on-link when it has none).
  std::optional<IP> NextHopLocked(const IP& dst) const {
    if (!HasFamilyLocked(dst.v6)) return std::nullopt;
    for (const auto& p : assigned_)
      if (p.Contains(dst)) return dst;
    const std::pair<Prefix, std::optional<IP>>* best = nullptr;
    for (const auto& r : routes_)
      if (r.first.Contains(dst) && (!best || r.first.bits > best->first.bits)) best = &r;
    if (!best) return std::nullopt;
    return best->second ? *best->second : dst;
  }

  Neighbour& TouchLocked(const IP& ip, std::chrono::system_clock::time_point) {
    auto it = table_.find(ip);
    if (it != table_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second;
    }
    if (table_.size() >= limits_.neighbours && !lru_.empty()) {
      table_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(ip);
    Neighbour& n = table_[ip];
    n.lru = lru_.begin();
    return n;
  }

  // An answer for ip: the entry learns the MAC and hands over what waited.
  void LearnLocked(const IP& ip, uint64_t mac, std::vector<Frame>& out, bool create) {
    if (mac == 0 || mac == kBroadcastMAC || (mac >> 40) & 1) return;  // no group address learns
    auto it = table_.find(ip);
    if (it == table_.end()) {
      if (!create) return;
      TouchLocked(ip, clock_());
      it = table_.find(ip);
    }
    Neighbour& n = it->second;
    n.mac = mac;
    n.seen = clock_();
    n.tries = 0;
    for (auto& pkt : n.pending) out.push_back(FrameLocked(mac, ip.v6 ? kEtherIPv6 : kEtherIPv4, pkt));
    n.pending.clear();
  }

  // Our address for a neighbour: the assigned one of its prefix, else the
  // first of its family.
  std::optional<IP> SourceForLocked(const IP& peer) const {
    const Prefix* first = nullptr;
    for (const auto& p : assigned_) {
      if (p.ip.v6 != peer.v6) continue;
      if (p.Contains(peer)) return p.ip;
      if (!first) first = &p;
    }
    if (first) return first->ip;
    return std::nullopt;
  }

  bool IsOurLocked(const IP& ip) const {
    return std::any_of(assigned_.begin(), assigned_.end(), [&](const Prefix& p) { return p.ip == ip; });
  }

  Frame FrameLocked(uint64_t dst, uint16_t type, std::span<const uint8_t> payload) const {
    Frame f;
    f.nwid = nwid_;
    f.srcMAC = node_->MAC(nwid_);
    f.dstMAC = dst;
    f.etherType = type;
    f.payload.assign(payload.begin(), payload.end());
    return f;
  }

  std::optional<Frame> RequestLocked(const IP& target) const {
    auto src = SourceForLocked(target);
    if (!src) return std::nullopt;
    const uint64_t own = node_->MAC(nwid_);
    if (!target.v6) {
      std::vector<uint8_t> a(28, 0);
      a[1] = 1, a[2] = 0x08, a[4] = 6, a[5] = 4, a[7] = 1;  // Ethernet, IPv4, request
      PutMAC(&a[8], own);
      std::copy(src->b.begin(), src->b.begin() + 4, a.begin() + 14);
      std::copy(target.b.begin(), target.b.begin() + 4, a.begin() + 24);
      return FrameLocked(kBroadcastMAC, kEtherARP, a);
    }
    const IP group = SolicitedNode(target);
    return FrameLocked(MulticastMACOf(group), kEtherIPv6, NDMessage(135, *src, group, target, own, false));
  }

  // An IPv6 packet holding a neighbour solicitation (135) or advertisement
  // (136) with our link-layer address option.
  static std::vector<uint8_t> NDMessage(uint8_t type, const IP& src, const IP& dst, const IP& target, uint64_t mac,
                                        bool solicited) {
    std::vector<uint8_t> icmp(32, 0);
    icmp[0] = type;
    if (type == 136) icmp[4] = static_cast<uint8_t>((solicited ? 0x40 : 0) | 0x20);  // override
    std::copy(target.b.begin(), target.b.end(), icmp.begin() + 8);
    icmp[24] = type == 135 ? 1 : 2;  // source / target link-layer address
    icmp[25] = 1;
    PutMAC(&icmp[26], mac);
    const uint16_t sum = ICMPv6Checksum(src, dst, icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8), icmp[3] = static_cast<uint8_t>(sum);
    std::vector<uint8_t> pkt(40, 0);
    pkt[0] = 0x60;
    pkt[4] = 0, pkt[5] = static_cast<uint8_t>(icmp.size());
    pkt[6] = 58, pkt[7] = 255;
    std::copy(src.b.begin(), src.b.end(), pkt.begin() + 8);
    std::copy(dst.b.begin(), dst.b.end(), pkt.begin() + 24);
    pkt.insert(pkt.end(), icmp.begin(), icmp.end());
    return pkt;
  }

  Result<void> ARPLocked(const Frame& frame, std::span<const uint8_t> p, std::vector<Frame>& out) {
    if (p.size() < 28) return Fail(Error("truncated ARP packet"));
    if (Get16(&p[0]) != 1 || Get16(&p[2]) != kEtherIPv4 || p[4] != 6 || p[5] != 4)
      return Fail(Error("unsupported ARP packet"));
    const uint16_t op = Get16(&p[6]);
    const uint64_t sha = GetMAC(&p[8]);
    IP spa, tpa;
    std::copy(p.begin() + 14, p.begin() + 18, spa.b.begin());
    std::copy(p.begin() + 24, p.begin() + 28, tpa.b.begin());
    if (sha != frame.srcMAC) return Fail(Error("ARP sender does not match its frame"));
    const bool forUs = IsOurLocked(tpa);
    // A request for us makes an entry for the asker (it will talk to us);
    // otherwise only an entry we already have learns, so unasked answers
    // cannot fill the table.
    LearnLocked(spa, sha, out, op == 1 && forUs);
    if (op == 1 && forUs) {
      std::vector<uint8_t> a(28, 0);
      a[1] = 1, a[2] = 0x08, a[4] = 6, a[5] = 4, a[7] = 2;
      PutMAC(&a[8], node_->MAC(nwid_));
      std::copy(tpa.b.begin(), tpa.b.begin() + 4, a.begin() + 14);
      PutMAC(&a[18], sha);
      std::copy(spa.b.begin(), spa.b.begin() + 4, a.begin() + 24);
      out.push_back(FrameLocked(sha, kEtherARP, a));
    } else if (op != 1 && op != 2) {
      return Fail(Error("unsupported ARP operation " + std::to_string(op)));
    }
    return {};
  }

  Result<void> NDLocked(const Frame& frame, std::span<const uint8_t> ip6, std::vector<Frame>& out) {
    if (ip6[7] != 255) return Fail(Error("neighbour discovery with hop limit below 255"));
    const std::span<const uint8_t> icmp = ip6.subspan(40);
    if (icmp.size() < 24 || icmp[1] != 0) return Fail(Error("truncated neighbour discovery message"));
    IP src, dst, target;
    src.v6 = dst.v6 = target.v6 = true;
    std::copy(ip6.begin() + 8, ip6.begin() + 24, src.b.begin());
    std::copy(ip6.begin() + 24, ip6.begin() + 40, dst.b.begin());
    std::copy(icmp.begin() + 8, icmp.begin() + 24, target.b.begin());
    if (ICMPv6Checksum(src, dst, icmp) != 0) return Fail(Error("neighbour discovery checksum mismatch"));
    // The link-layer address option, when there is one.
    uint64_t lla = 0;
    for (size_t off = 24; off + 2 <= icmp.size();) {
      const size_t len = size_t(icmp[off + 1]) * 8;
      if (len == 0 || off + len > icmp.size()) return Fail(Error("malformed neighbour discovery option"));
      if ((icmp[off] == 1 || icmp[off] == 2) && len >= 8) lla = GetMAC(&icmp[off + 2]);
      off += len;
    }
    const bool unspecified = std::all_of(src.b.begin(), src.b.end(), [](uint8_t b) { return b == 0; });
    if (icmp[0] == 135) {
      if (!IsOurLocked(target)) return {};
      if (!unspecified) LearnLocked(src, lla ? lla : frame.srcMAC, out, true);
      const IP to = unspecified ? AllNodes() : src;
      const uint64_t toMAC = unspecified ? MulticastMACOf(AllNodes()) : (lla ? lla : frame.srcMAC);
      out.push_back(FrameLocked(toMAC, kEtherIPv6, NDMessage(136, target, to, target, node_->MAC(nwid_), !unspecified)));
    } else {
      LearnLocked(target, lla ? lla : frame.srcMAC, out, false);
    }
    return {};
  }

  Result<void> SendAll(std::vector<Frame>& out) {
    Result<void> first;
    for (auto& f : out)
      if (auto r = node_->SendFrame(f); !r && first) first = r;
    return first;
  }

  const uint64_t nwid_;
  const NodePtr node_;
  const WallClock clock_;
  const EthernetLinkLimits limits_;
  mutable std::mutex mu_;
  std::vector<Prefix> assigned_;
  std::vector<std::pair<Prefix, std::optional<IP>>> routes_;
  std::set<uint64_t> groups_;
  std::map<IP, Neighbour> table_;
  std::list<IP> lru_;
};

}  // namespace

uint64_t MulticastMAC(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip || !IsMulticast(*ip)) return 0;
  return MulticastMACOf(*ip);
}

std::shared_ptr<EthernetIPLink> NewEthernetIPLink(uint64_t nwid, NodePtr sender, WallClock clock,
                                                  EthernetLinkLimits limits) {
  return std::make_shared<ethernetLink>(nwid, std::move(sender), std::move(clock), limits);
}

}  // namespace zarvo::platform::zerotier
