#include "engine/adapter/inbound/inbound.h"

#include <cerrno>
#include <system_error>

#include "engine/common/async/timeout.h"
#include "engine/log/log.h"

namespace zarvo::inbound {

namespace {

// Reads an address the way SetRemoteAddr does, into a scratch record.
bool ReadAddr(const NetAddr& a, netip::Addr* ip, uint16_t* port) {
  Metadata scratch;
  if (!scratch.SetRemoteAddr(a)) return false;
  *ip = scratch.DstIP;
  *port = scratch.DstPort;
  return true;
}

bool PrefixesContains(const std::vector<netip::Prefix>* list, netip::Addr ip) {
  if (!list || list->empty() || !ip.IsValid()) return false;
  ip = ip.Unmap().WithoutZone();
  for (const auto& p : *list)
    if (p.Contains(ip)) return true;
  return false;
}

using PrefixList = std::shared_ptr<const std::vector<netip::Prefix>>;

struct Settings {
  std::atomic<PrefixList> skipAuth{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<bool> tfo{false};
  std::atomic<bool> mptcp{false};
};

Settings& S() {
  static Settings s;
  return s;
}

}  // namespace

Addition WithInName(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](Metadata& m) { m.SpecialProxy = proxy; };
}
Addition WithSrcAddr(NetAddr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    netip::Addr ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, &ip, &port)) return;
    m.SrcIP = ip;
    m.SrcPort = port;
  };
}
Addition WithInAddr(NetAddr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    netip::Addr ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, &ip, &port)) return;
    m.InIP = ip;
    m.InPort = port;
  };
}
Addition WithDstAddr(NetAddr addr) {
  return [addr = std::move(addr)](Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition Placeholder() {
  return [](Metadata&) {};
}

void ApplyAdditions(Metadata& m, const Additions& own, const Additions& callers) {
  for (const auto& a : own)
    if (a) a(m);
  for (const auto& a : callers)
    if (a) a(m);
}

void ParseSocksAddr(socks5::AddrView t, Metadata& m) {
  if (t.empty()) return;
  auto port = [&](size_t at) -> uint16_t {
    if (t.size() < at + 2) return 0;
    return static_cast<uint16_t>(t[at] << 8 | t[at + 1]);
  };
  switch (t[0]) {
    case socks5::kAtypIPv4:
      if (t.size() < 7) return;
      m.DstIP = netip::Addr::V4({t[1], t[2], t[3], t[4]});
      m.DstPort = port(5);
      break;
    case socks5::kAtypDomainName: {
      if (t.size() < 2) return;
      size_t n = t[1];
      if (t.size() < 2 + n) return;
      std::string host(reinterpret_cast<const char*>(t.data() + 2), n);
      while (!host.empty() && host.back() == '.') host.pop_back();
      m.Host = std::move(host);
      m.DstPort = port(2 + n);
      break;
    }
    case socks5::kAtypIPv6: {
      if (t.size() < 19) return;
      std::array<uint8_t, 16> b{};
      std::copy(t.begin() + 1, t.begin() + 17, b.begin());
      m.DstIP = netip::Addr::V6(b).Unmap();
      m.DstPort = port(17);
      break;
    }
    default: return;
  }
}

void ParseHTTPAddr(std::string_view requestHost, Metadata& m) {
  std::string host, port;
  if (auto hp = netip::SplitHostPort(requestHost)) {
    host = hp->host;
    port = hp->port;
  } else {
    host = std::string(requestHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "80";
  while (!host.empty() && host.back() == '.') host.pop_back();
  (void)m.SetRemoteAddress(netip::JoinHostPort(host, port));
}

namespace {
MetadataPtr Fresh(constant::NetWork nw, constant::Type type) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = nw;
  m->Type = type;
  return m;
}
}  // namespace

MetadataPtr NewSocket(socks5::AddrView target, const net::Conn& conn, constant::Type type,
                      const Additions& additions) {
  auto m = Fresh(constant::NetWork::TCP, type);
  ParseSocksAddr(target, *m);
  ApplyAdditions(*m, {WithSrcAddr(conn.RemoteAddr()), WithInAddr(conn.LocalAddr())}, additions);
  return m;
}

MetadataPtr NewPacket(socks5::AddrView target, const constant::UDPPacket& packet, constant::Type type,
                      const Additions& additions) {
  auto m = Fresh(constant::NetWork::UDP, type);
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = packet.LocalAddr();
  if (auto u = socks5::AddrUDP(target)) m->RawDstAddr = NetAddr(*u);
  Additions own{WithSrcAddr(packet.LocalAddr())};
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) own.push_back(WithInAddr(in->InAddr()));
  ApplyAdditions(*m, own, additions);
  return m;
}

MetadataPtr NewHTTP(socks5::AddrView target, const net::Conn& client, const Additions& additions) {
  auto m = Fresh(constant::NetWork::TCP, constant::Type::HTTP);
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = client.RemoteAddr();
  m->RawDstAddr = client.LocalAddr();
  ApplyAdditions(*m, {WithSrcAddr(client.RemoteAddr()), WithInAddr(client.LocalAddr())}, additions);
  return m;
}

MetadataPtr NewHTTPS(std::string_view requestHost, const net::Conn& conn, const Additions& additions) {
  auto m = Fresh(constant::NetWork::TCP, constant::Type::HTTPS);
  ParseHTTPAddr(requestHost, *m);
  m->RawSrcAddr = conn.RemoteAddr();
  m->RawDstAddr = conn.LocalAddr();
  ApplyAdditions(*m, {WithSrcAddr(conn.RemoteAddr()), WithInAddr(conn.LocalAddr())}, additions);
  return m;
}

void SetSkipAuthPrefixes(std::vector<netip::Prefix> p) {
  S().skipAuth.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
PrefixList SkipAuthPrefixes() { return S().skipAuth.load(); }
void SetAllowedIPs(std::vector<netip::Prefix> p) {
  S().allowed.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
PrefixList AllowedIPs() { return S().allowed.load(); }
void SetDisAllowedIPs(std::vector<netip::Prefix> p) {
  S().disallowed.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
}
PrefixList DisAllowedIPs() { return S().disallowed.load(); }
void SetTfo(bool on) { S().tfo.store(on); }
bool Tfo() { return S().tfo.load(); }
void SetMPTCP(bool on) { S().mptcp.store(on); }
bool MPTCP() { return S().mptcp.load(); }

bool SkipAuthRemoteAddr(const NetAddr& peer) {
  netip::Addr ip;
  uint16_t port = 0;
  if (!ReadAddr(peer, &ip, &port)) return false;
  auto list = SkipAuthPrefixes();
  return PrefixesContains(list.get(), ip.Unmap());
}

bool IsRemoteAddrDisAllowed(const NetAddr& peer) {
  netip::Addr ip;
  uint16_t port = 0;
  if (!ReadAddr(peer, &ip, &port)) return false;
  ip = ip.Unmap();
  if (!ip.IsValid()) return false;
  auto allowed = AllowedIPs();
  auto disallowed = DisAllowedIPs();
  return PrefixesContains(allowed.get(), ip) && !PrefixesContains(disallowed.get(), ip);
}

bool IsTransientAcceptError(const Error& err) {
  // Asio reports socket errors as errno values in the system category.
  const int v = err.Code().value();
  if (!err.Code()) return true;
  return v != EMFILE && v != ENFILE && v != ENOBUFS && v != ENOMEM;
}

std::chrono::milliseconds LoopBackoff::Failed(const Error& err) {
  using std::chrono::milliseconds;
  if (IsTransientAcceptError(err)) return milliseconds(0);
  delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
  if (!warned_) {
    warned_ = true;
    log::Warnln("%s: %s; retrying with back-off", what_, err.Text());
  }
  return delay_;
}

async::Task<void> Pause(std::chrono::milliseconds d) {
  if (d.count() == 0) co_return;
  auto bg = async::Context::Background();
  (void)co_await async::Sleep(bg, d);
}

async::Task<void> HandOver(constant::TunnelPtr tunnel, net::ConnPtr c, constant::MetadataPtr m) {
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace zarvo::inbound
