/*
 * Opens the connections a nameserver client asks for, as internal flows. DialContext and
 * ListenPacket each build fresh metadata from the address text, let Choose fill a Way, and then
 * either dial directly through the dialer component or go through the chosen proxy. The metadata
 * object is shared by all steps of one call: ResolveDst writes the address into it, Choose may
 * name a special proxy in it, and the log and tracker read it afterwards. The order therefore
 * matters, since the datagram paths need the address before a socket is opened.
 */
#include "engine/tunnel/dns_dialer.h"

#include "engine/common/text/format.h"
#include "engine/component/dialer/dialer.h"

namespace zarvo::tunnel {

namespace {

// Does nothing once DstIP is valid, so it may be called again on the same metadata: a datagram
// dial resolves first, and the repeat inside Choose for "RULES" then costs no lookup. On failure
// the metadata is left unchanged.
Task<Result<void>> ResolveDst(Context ctx, MetadataPtr m, resolver::ResolverPtr r) {
  if (m->DstIP.IsValid()) co_return Result<void>{};
  auto lookup = resolver::ResolveIPWithResolver(std::move(ctx), m->Host, std::move(r));
  auto ip = co_await std::move(lookup);
  if (!ip) co_return Fail(ip.error());
  m->DstIP = *ip;
  co_return Result<void>{};
}

MetadataPtr InnerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  return m;
}

std::string DstText(const constant::Metadata& m) {
  return netip::JoinHostPort(m.DstIP.Unmap().ToString(), std::to_string(m.DstPort));
}

// A packet session through a proxy, logged and tracked like a tunnel flow.
// The caller keeps t alive.
Task<Result<constant::PacketConnPtr>> ListenThrough(Context ctx, constant::ProxyAdapterPtr proxy, RulePtr rule,
                                                    MetadataPtr m, const Tunnel* t) {
  // Checked before anything is opened. This refusal is only returned, while a failed listen below
  // is logged as well.
  if (!proxy->SupportUDP()) co_return Fail(ErrProxyUDPNotSupported(proxy->Name()));
  auto listen = proxy->ListenPacketContext(std::move(ctx), m);
  auto pc = co_await std::move(listen);
  if (!pc) {
    LogMetadataErr(*m, rule, *proxy, pc.error());
    co_return Fail(pc.error());
  }
  LogMetadata(*t, *m, rule, **pc);
  // Listed in the manager, not counted into its totals.
  co_return constant::PacketConnPtr(statistic::NewUDPTracker(*pc, t->manager(), m, rule, 0, 0, false));
}

}  // namespace

Error ErrProxyUDPNotSupported(std::string_view proxy) {
  return Error(text::Sprintf("proxy adapter [%s] UDP is not supported", proxy));
}

// Where a flow goes. With proxy set it goes through that proxy, with only iface set it is dialled
// directly with an interface option, and with neither it is dialled with no such option. The rule
// is set only when the outbound choice picked one.
struct DNSDialer::Way {
  constant::ProxyAdapterPtr proxy;
  RulePtr rule;
  std::optional<std::string> iface;  // bind the direct connection to it
};

DNSDialer::DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                     TunnelPtr tunnel)
    : r_(std::move(r)), proxyAdapter_(std::move(proxyAdapter)), proxyName_(std::move(proxyName)),
      tunnel_(std::move(tunnel)) {}

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                          TunnelPtr tunnel) {
  return std::make_shared<const DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName),
                                           std::move(tunnel));
}

const Tunnel& DNSDialer::TunnelRef() const { return tunnel_ ? *tunnel_ : *Default(); }

// The way for a dialer without a proxy of its own. A stream dial with no
// proxy name goes plainly direct (needsName false); a packet listen always
// looks its name up, so an empty name gives an interface option naming none.
Task<Result<DNSDialer::Way>> DNSDialer::Choose(Context ctx, MetadataPtr m, bool needsName) const {
  Way way;
  // An adapter given at construction wins over any name, and the flow then carries no rule.
  if (proxyAdapter_) {
    way.proxy = proxyAdapter_;
    co_return way;
  }
  // DialContext passes true and ListenPacket passes false. With an empty name, true returns the
  // empty Way here, while false goes on to the table and can end with iface holding an empty text.
  if (needsName && proxyName_.empty()) co_return way;
  if (proxyName_ == kDNSDialerRules) {
    // Resolving with r_ first leaves DstIP valid, so a rule that asks for the address during
    // matching does not start a lookup through the engine resolver.
    auto dst = ResolveDst(std::move(ctx), m, r_);
    if (auto ok = co_await std::move(dst); !ok) co_return Fail(ok.error());
    // A counted copy keeps the tunnel alive while this task is suspended in the match.
    TunnelPtr t = tunnel_ ? tunnel_ : Default();
    auto resolve = t->ResolveMetadata(m);
    auto choice = co_await std::move(resolve);
    if (!choice) co_return Fail(choice.error());
    way.proxy = choice->proxy;
    way.rule = choice->rule;
    co_return way;
  }
  auto table = TunnelRef().Proxies();
  if (table) {
    if (auto it = table->find(proxyName_); it != table->end()) {
      way.proxy = it->second;
      m->SpecialProxy = proxyName_;
      co_return way;
    }
  }
  // A name the table does not hold is taken as an interface name, so a misspelt proxy name ends up
  // here too.
  way.iface = proxyName_;
  co_return way;
}

Task<Result<net::ConnPtr>> DNSDialer::DialContext(Context ctx, std::string network, std::string address) const {
  MetadataPtr m = InnerMetadata();
  if (auto ok = m->SetRemoteAddress(address); !ok) co_return Fail(ok.error());
  // A substring test: "tcp" and "tcp4" give a stream, while "udp" or an empty text gives the
  // datagram path.
  const bool tcp = network.find("tcp") != std::string::npos;
  if (!tcp) {
    m->NetWork = constant::NetWork::UDP;
    // Both datagram ways below need an address, DstText for the direct dial and AddrPort for the
    // bound one. A stream keeps its host name here, so that the proxy or the dialer can resolve
    // it.
    auto dst = ResolveDst(ctx, m, r_);
    if (auto ok = co_await std::move(dst); !ok) co_return Fail(ok.error());
  }
  auto choose = Choose(ctx, m, true);
  auto way = co_await std::move(choose);
  if (!way) co_return Fail(way.error());
  const Tunnel& t = TunnelRef();

  std::vector<dialer::Option> options;
  if (way->iface) options.push_back(dialer::WithInterface(*way->iface));

  if (!tcp) {
    if (!way->proxy) {
      auto dial = dialer::DialContext(ctx, network, DstText(*m), std::move(options));
      co_return co_await std::move(dial);
    }
    auto listen = ListenThrough(ctx, way->proxy, way->rule, m, &t);
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    // Reads take the next datagram's payload, writes go to the server.
    co_return net::ConnPtr(net::NewBindPacketConn(*pc, m->AddrPort()));
  }

  if (!way->proxy) {
    // The address text may still hold a host name, so the dialer gets this dialer's own resolver
    // for it.
    options.push_back(dialer::WithResolver(r_));
    auto dial = dialer::DialContext(ctx, network, address, std::move(options));
    co_return co_await std::move(dial);
  }
  const constant::ProxyAdapter& proxy = *way->proxy;
  // For such a proxy the destination must be an address, so the name is resolved here and then
  // cleared, leaving DstIP as the only destination in the metadata.
  if (proxy.IsL3Protocol(*m)) {
    auto dst = ResolveDst(ctx, m, r_);
    if (auto ok = co_await std::move(dst); !ok) co_return Fail(ok.error());
    m->Host.clear();
  }
  auto dial = way->proxy->DialContext(ctx, m);
  auto conn = co_await std::move(dial);
  if (!conn) {
    LogMetadataErr(*m, way->rule, proxy, conn.error());
    co_return Fail(conn.error());
  }
  LogMetadata(t, *m, way->rule, **conn);
  auto tracker = statistic::NewTCPTracker(*conn, t.manager(), m, way->rule, 0, 0, false);
  co_return net::ConnPtr(std::move(tracker));
}

Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(Context ctx, std::string network,
                                                         std::string address) const {
  MetadataPtr m = InnerMetadata();
  m->NetWork = constant::NetWork::UDP;
  if (auto ok = m->SetRemoteAddress(address); !ok) co_return Fail(ok.error());
  auto dst = ResolveDst(ctx, m, r_);
  if (auto ok = co_await std::move(dst); !ok) co_return Fail(ok.error());
  auto choose = Choose(ctx, m, false);
  auto way = co_await std::move(choose);
  if (!way) co_return Fail(way.error());

  if (!way->proxy) {
    std::vector<dialer::Option> options;
    // Choose was called with needsName false, so a Way without a proxy has iface set here,
    // possibly to an empty text.
    if (way->iface) options.push_back(dialer::WithInterface(*way->iface));
    dialer::Dialer d = dialer::NewDialer(std::move(options));
    auto listen = d.ListenPacket(ctx, network, "", m->AddrPort());
    co_return co_await std::move(listen);
  }
  auto listen = ListenThrough(ctx, way->proxy, way->rule, m, &TunnelRef());
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(std::move(*pc));
}

}  // namespace zarvo::tunnel
