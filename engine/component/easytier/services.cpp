/*
 * Carries out the node's socket and DNS requests with the engine's own parts. Socket requests are
 * first turned into a network name and an address text by tcpNetwork, udpBind and HostPort, then
 * handed to the dialer, except TCP listeners, which dialer::Listen opens. TXT and SRV lookups
 * share exchangeDNS, which packs a query, sends it through a resolver and checks the reply, while
 * address lookups use the resolver package's helpers. Failures come back as error results with an
 * "easytier:" text or the error of the layer below.
 */
#include "engine/component/easytier/services.h"

#include "engine/common/text/format.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::easytier {

namespace {

// An IPv4-mapped IPv6 address counts as IPv4 here, in line with HostPort, which prints it
// unmapped.
bool IsV4(const netip::Addr& a) { return a.Is4() || a.Is4In6(); }

// "1.2.3.4:80", "[::1]:80", ":80" for an address without an IP.
std::string HostPort(const SockAddr& a) {
  if (!a.addr().IsValid()) return ":" + std::to_string(a.port());
  netip::Addr ip = a.addr().Is4In6() ? a.addr().Unmap() : a.addr();
  return netip::JoinHostPort(ip.ToString(), std::to_string(a.port()));
}

bool Usable(const resolver::ResolverPtr& r) { return r && r->Invalid(); }

// The response-code name, empty for a code without one.
std::string RcodeName(int rcode) {
  std::string s = dnsmsg::RcodeToString(rcode);
  return s.starts_with("RCODE") ? std::string() : s;
}

// A success means the reply unpacked and its code was success; the answer section may still be
// empty, so callers check for records themselves.
Task<Result<dnsmsg::Msg>> exchangeDNS(Context ctx, std::string host, uint16_t qtype) {
  resolver::ResolverPtr r = resolver::ProxyServerAddrResolver().Load();
  if (!Usable(r)) r = resolver::SystemDnsResolver().Load();
  if (!r) co_return Fail(Error("easytier: DNS resolver is unavailable"));
  dnsmsg::Msg query;
  // The question needs a fully qualified name, so a dot is added unless the host already ends in
  // one.
  dnsmsg::SetQuestion(query, host.ends_with('.') ? host : host + ".", qtype);
  auto packed = dnsmsg::Pack(query);
  if (!packed) co_return Fail(packed.error());
  auto reply = co_await r->ExchangeContext(ctx, std::move(*packed));
  if (!reply) co_return Fail(reply.error());
  if (reply->empty()) co_return Fail(text::Errorf("easytier: empty DNS response for %q", host));
  auto msg = dnsmsg::Unpack(*reply);
  if (!msg) co_return Fail(msg.error());
  if (msg->rcode != dnsmsg::RcodeSuccess)
    co_return Fail(text::Errorf("easytier: DNS query for %q returned %s", host, RcodeName(msg->rcode)));
  co_return std::move(*msg);
}

}  // namespace

// The order of the tests is the rule: an IPv4 local address decides before IPv6Only or the version
// code, so a mapped address with IPv6Only set still gives "tcp4".
std::string tcpNetwork(const TCPBindOptions& o) {
  if (o.LocalAddr && IsV4(o.LocalAddr->addr())) return "tcp4";
  if (o.IPv6Only || o.Socket.IPVersion == 1) return "tcp6";
  if (o.Socket.IPVersion == 0) return "tcp4";
  return "tcp";
}

// Without a local address the flags pick the wildcard to bind. With a valid one its family decides
// and the flags are not read. A port-only address takes its network from the flags but keeps its
// own port: port 7 with code 0 gives "udp4" and ":7".
NetworkAddr udpBind(const UDPBindOptions& o) {
  const int code = o.Socket.IPVersion;
  if (!o.LocalAddr) {
    if (o.IPv6Only || code == 1) return {"udp6", "[::]:0"};
    if (code != 0) return {"udp", ":0"};
    return {"udp4", "0.0.0.0:0"};
  }
  const netip::Addr& ip = o.LocalAddr->addr();
  std::string address = HostPort(*o.LocalAddr);
  if (ip.IsValid() && IsV4(ip)) return {"udp4", address};
  // Any other valid address is a sixteen-octet one.
  if (ip.IsValid()) return {"udp6", address};
  if (o.IPv6Only || code == 1) return {"udp6", address};
  if (code != 0) return {"udp", address};
  return {"udp4", address};
}

Task<Result<net::ConnPtr>> SocketFactory::ConnectTCP(Context ctx, TCPConnectRequest req) const {
  if (req.Purpose == kPurposeFakeTCP) co_return Fail(Error("easytier: FakeTCP is not supported"));
  if (!req.Remote) co_return Fail(Error("easytier: TCP connect is missing a remote address"));
  // The network comes from the bind options alone; the remote supplies just the address text.
  std::string network = tcpNetwork(req.Bind);
  std::string address = HostPort(*req.Remote);
  co_return co_await Dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
}

Task<Result<net::PacketConnPtr>> SocketFactory::BindUDP(Context ctx, UDPBindOptions opts) const {
  NetworkAddr na = udpBind(opts);
  co_return co_await Dialer->ListenPacket(std::move(ctx), std::move(na.network), std::move(na.address),
                                          netip::AddrPort());
}

Task<Result<std::shared_ptr<net::Listener>>> SocketFactory::ListenTCP(Context ctx, TCPListenRequest req) const {
  const TCPBindOptions& b = req.Bind;
  if (b.Socket.Netns) co_return Fail(Error("easytier: network namespaces are not supported"));
  std::string address = b.LocalAddr ? HostPort(*b.LocalAddr) : ":0";
  std::string network = tcpNetwork(b);
  // An unset ReuseAddr counts as off, so reuse needs ReusePort or an explicit true.
  const bool reuse = b.ReusePort || (b.ReuseAddr && *b.ReuseAddr);
  std::vector<dialer::Option> options;
  // Only the engine's own dialer carries options a listener can take over. With another dialer,
  // purposes 0 and 2 are refused, and other purposes listen without those options.
  if (auto* engine = dynamic_cast<const dialer::Dialer*>(Dialer.get())) {
    // Bound like the dialer's own connections.
    options.push_back(dialer::WithOption(engine->Opt));
  } else if (req.Purpose == 0 || req.Purpose == 2) {
    co_return Fail(Error("easytier: TCP listeners are unavailable through a proxy or custom dialer"));
  }
  options.push_back(dialer::WithAddrReuse(reuse));
  co_return co_await dialer::Listen(std::move(ctx), std::move(network), std::move(address), std::move(options));
}

Task<Result<std::vector<netip::Addr>>> DNSResolver::LookupIP(Context ctx, DNSQuery q) const {
  // A literal is answered at once without a resolver, whatever IP version was asked for.
  if (auto ip = netip::ParseAddr(q.Host))
    co_return std::vector<netip::Addr>{ip->Is4In6() ? ip->Unmap() : *ip};
  resolver::ResolverPtr r = resolver::ProxyServerAddrResolver().Load();
  if (q.IPVersion == 4) co_return co_await resolver::LookupIPv4WithResolver(ctx, q.Host, r);
  if (q.IPVersion == 6) co_return co_await resolver::LookupIPv6WithResolver(ctx, q.Host, r);
  co_return co_await resolver::LookupIPWithResolver(ctx, q.Host, r);
}

Task<Result<std::string>> DNSResolver::LookupTXT(Context ctx, DNSQuery q) const {
  auto msg = co_await exchangeDNS(ctx, q.Host, dnsmsg::TypeTXT);
  if (!msg) co_return Fail(msg.error());
  // Records of other types, such as a CNAME ahead of the text, are passed over; the first TXT
  // record ends the search.
  for (const auto& rr : msg->answer) {
    const auto* txt = rr.As<dnsmsg::TXT>();
    if (!txt) continue;
    std::string joined;
    for (const auto& s : txt->txt) joined += s;
    co_return joined;
  }
  co_return Fail(text::Errorf("easytier: DNS TXT query for %q returned no records", q.Host));
}

Task<Result<std::vector<SRVRecord>>> DNSResolver::LookupSRV(Context ctx, DNSQuery q) const {
  auto msg = co_await exchangeDNS(ctx, q.Host, dnsmsg::TypeSRV);
  if (!msg) co_return Fail(msg.error());
  std::vector<SRVRecord> out;
  for (const auto& rr : msg->answer)
    if (const auto* srv = rr.As<dnsmsg::SRV>()) out.push_back({srv->target, srv->port, srv->priority, srv->weight});
  // An empty list is reported as an error, so a successful result holds at least one record.
  if (out.empty()) co_return Fail(text::Errorf("easytier: DNS SRV query for %q returned no records", q.Host));
  co_return out;
}

Task<Result<netip::AddrPort>> ConnectorEnvironment::LocalAddrForRemote(Context ctx, LocalAddrRequest req) const {
  if (!req.Remote) co_return Fail(Error("easytier: missing remote address"));
  const netip::Addr& ip = req.Remote->addr();
  std::string network = !ip.IsValid() ? "udp" : IsV4(ip) ? "udp4" : "udp6";
  std::string address = HostPort(*req.Remote);
  // A connected UDP socket learns its local address without sending.
  auto c = co_await Dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  if (!c) co_return Fail(c.error());
  // The address is read before Close, while the socket still has one.
  netip::AddrPort local = (*c)->LocalAddr();
  (*c)->Close();
  co_return local;
}

// The socket factory and the connector share the one dialer, which must not be null because they
// call through it directly.
Services NewServices(constant::DialerPtr dialer) {
  return Services{std::make_shared<SocketFactory>(dialer), std::make_shared<DNSResolver>(),
                  std::make_shared<ConnectorEnvironment>(dialer)};
}

}  // namespace zarvo::easytier
