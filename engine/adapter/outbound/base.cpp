#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/forward.h"
#include "engine/adapter/outbound/ipstack.h"

#include <charconv>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/value/json.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/log/log.h"

namespace zarvo::outbound {

const Error& ErrNoSupport() {
  static const Error e("no support");
  return e;
}

const structure::RecordInfo& BasicOption::Fields() {
  using S = BasicOption;
  static const structure::RecordInfo info(
      "BasicOption", {
                         structure::Field<&S::TFO>("TFO", R"(proxy:"tfo,omitempty" group:"tfo,omitempty")"),
                         structure::Field<&S::MPTCP>("MPTCP", R"(proxy:"mptcp,omitempty" group:"mptcp,omitempty")"),
                         structure::Field<&S::Interface>("Interface", R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
                         structure::Field<&S::RoutingMark>("RoutingMark", R"(proxy:"routing-mark,omitempty" group:"routing-mark,omitempty")"),
                         structure::Field<&S::IPVersion>("IPVersion", R"(proxy:"ip-version,omitempty" group:"ip-version,omitempty")"),
                         structure::Field<&S::DialerProxy>("DialerProxy", R"(proxy:"dialer-proxy,omitempty" group:"dialer-proxy,omitempty")"),
                     });
  return info;
}

constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> opts) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, NewTunnel());
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(opts)));
}

BaseOption NewBaseOption(std::string name, std::string addr, constant::AdapterType type, bool udp,
                         const BasicOption& basic, bool xudp) {
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = type;
  b.ProviderName = basic.ProviderName;
  b.UDP = udp;
  b.XUDP = xudp;
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = basic.IPVersion;
  b.DialerProxy = basic.DialerProxy;
  return b;
}

// ---- Base ----

Base::Base(const BaseOption& opt) : Base(opt, utils::NewUUIDV4()) {}

Base::Base(const BaseOption& opt, utils::UUID id)
    : name_(opt.Name),
      addr_(opt.Addr),
      tp_(opt.Type),
      pdName_(opt.ProviderName),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      tfo_(opt.TFO),
      mpTcp_(opt.MPTCP),
      iface_(opt.Interface),
      rmark_(opt.RoutingMark),
      prefer_(opt.Prefer),
      dialerProxy_(opt.DialerProxy),
      id_(id) {}

Task<Result<constant::ConnPtr>> Base::DialContext(Context, MetadataPtr) { co_return Fail(ErrNoSupport()); }

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(Context, MetadataPtr) {
  co_return Fail(ErrNoSupport());
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.SMUX = false;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pdName_;
  info.DialerProxy = dialerProxy_;
  return info;
}

Result<std::string> Base::MarshalJSON() const {
  value::Mapping m;
  m.Set("id", id_.String());
  m.Set("type", std::string(constant::String(tp_)));
  return value::ToJSON(value::Value(std::move(m)));
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only:
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case constant::DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    default:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

Task<Result<void>> Base::ResolveUDP(Context ctx, MetadataPtr metadata) {
  if (metadata->DstIP.IsValid()) co_return Result<void>{};
  auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, resolver::EngineResolver().Load());
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  metadata->DstIP = *ip;
  co_return Result<void>{};
}

// ---- helpers ----

Result<std::vector<uint8_t>> serializesSocksAddr(const Metadata& metadata) {
  std::vector<uint8_t> out;
  if (!metadata.Host.empty()) {
    if (metadata.Host.size() > 255)
      return Fail(Error("host name too long for a socks address: " + std::to_string(metadata.Host.size()) +
                        " bytes"));
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(metadata.Host.size()));
    out.insert(out.end(), metadata.Host.begin(), metadata.Host.end());
  } else if (metadata.DstIP.IsValid() && (metadata.DstIP.Is4() || metadata.DstIP.Is4In6())) {
    out.push_back(1);
    auto b = metadata.DstIP.Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (metadata.DstIP.IsValid()) {
    out.push_back(4);
    auto& b = metadata.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    out.push_back(0);
  }
  out.push_back(static_cast<uint8_t>(metadata.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(metadata.DstPort & 0xff));
  return out;
}

Task<Result<netip::Addr>> resolveIPWithResolver(Context ctx, std::string host, constant::DNSPrefer prefer,
                                                resolver::ResolverPtr r) {
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      co_return co_await resolver::ResolveIPv4WithResolver(ctx, host, r);
    case constant::DNSPrefer::IPv6Only:
      co_return co_await resolver::ResolveIPv6WithResolver(ctx, host, r);
    case constant::DNSPrefer::IPv6Prefer:
      co_return co_await resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
    default:
      co_return co_await resolver::ResolveIPWithResolver(ctx, host, r);
  }
}

Task<Result<netip::AddrPort>> resolveUDPAddr(Context ctx, std::string network, std::string address,
                                             constant::DNSPrefer prefer) {
  (void)network;
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto ip = co_await resolveIPWithResolver(ctx, hp->host, prefer, resolver::ProxyServerAddrResolver().Load());
  if (!ip) co_return Fail(ip.error());
  auto [addr, port] = resolver::LookupIP4P(*ip, hp->port);
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty())
    co_return Fail(Error("strconv.ParseUint: parsing \"" + port + "\": invalid syntax"));
  co_return netip::AddrPort(addr, p);
}

// ---- connection wrappers ----

namespace {

std::string HostOf(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

class LocalAddrNamer {
 public:
  virtual ~LocalAddrNamer() = default;
  virtual net::CustomAddr CustomLocalAddr() const = 0;
};

class conn final : public detail::ForwardConn<net::ConnPtr> {
 public:
  conn(net::ConnPtr c, std::string adapterAddr) : ForwardConn(std::move(c)), adapterAddr_(std::move(adapterAddr)) {}

  std::string RemoteDestination() const override {
    auto ra = c_->RemoteAddr();
    if (ra.addr().IsValid()) {
      Metadata m;
      if (m.SetRemoteAddr(constant::NetAddr(ra))) {
        if (!m.Host.empty()) return m.Host;
        if (m.DstIP.IsValid()) return m.DstIP.ToString();
      }
    }
    return HostOf(adapterAddr_);
  }

  void AddRef(std::shared_ptr<const void> ref) override { c_ = net::NewRefConn(c_, std::move(ref)); }

 private:
  std::string adapterAddr_;
};

using ResolveFn = std::function<Task<Result<void>>(Context, MetadataPtr)>;

class packetConn final : public constant::PacketConn, public RefHolder, public LocalAddrNamer {
 public:
  packetConn(net::packet::EnhancePacketConnPtr pc, std::string adapterName, std::string adapterAddr,
             ResolveFn resolve)
      : pc_(std::move(pc)),
        adapterName_(std::move(adapterName)),
        connID_(utils::NewUUIDV4().String()),
        adapterAddr_(std::move(adapterAddr)),
        resolveUDP_(std::move(resolve)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    return pc_->WriteTo(buf, std::move(to));
  }
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    if (!resolveUDP_) return NoResolve();
    return resolveUDP_(std::move(ctx), std::move(metadata));
  }
  std::string RemoteDestination() const override { return HostOf(adapterAddr_); }
  void AddRef(std::shared_ptr<const void> ref) override { pc_ = net::packet::NewRefPacketConn(pc_, std::move(ref)); }
  net::CustomAddr CustomLocalAddr() const override { return {adapterName_, connID_, pc_->LocalAddr()}; }

 private:
  static Task<Result<void>> NoResolve() { co_return Result<void>{}; }

  net::packet::EnhancePacketConnPtr pc_;
  std::string adapterName_;
  std::string connID_;
  std::string adapterAddr_;
  ResolveFn resolveUDP_;
};

// A kernel socket, possibly behind wrappers that pass everything through
// (their deadlines are the socket's own).
template <class Socket, class C>
bool IsSystemSocket(const C* c) {
  while (c) {
    if (dynamic_cast<const Socket*>(c)) return true;
    if (!c->ReaderReplaceable() || !c->WriterReplaceable()) return false;
    c = c->Upstream();
  }
  return false;
}

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a) {
  if (!c || (!IsSystemSocket<net::TcpConn>(c.get()) && !IsSystemSocket<ipstackConn>(c.get())))
    c = net::deadline::NewDeadlineConn(std::move(c));
  auto out = std::make_shared<conn>(std::move(c), a.Addr());
  out->AppendToChains(a);
  return out;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr c, const ProxyAdapter& a,
                                      std::shared_ptr<ProxyAdapter> owner) {
  bool native = c && (IsSystemSocket<net::UdpConn>(c.get()) || IsSystemSocket<ipstackPacketConn>(c.get()));
  auto enhanced = net::packet::NewEnhancePacketConn(std::move(c));
  if (!native) enhanced = net::deadline::NewEnhancePacketConn(std::move(enhanced));
  // The outbound's resolution outlives the outbound's other holders: the
  // connection keeps it when it can.
  if (!owner) owner = std::const_pointer_cast<ProxyAdapter>(a.weak_from_this().lock());
  ResolveFn resolve;
  if (owner) {
    resolve = [owner](Context ctx, MetadataPtr m) { return owner->ResolveUDP(std::move(ctx), std::move(m)); };
  } else {
    auto* raw = const_cast<ProxyAdapter*>(&a);
    resolve = [raw](Context ctx, MetadataPtr m) { return raw->ResolveUDP(std::move(ctx), std::move(m)); };
  }
  auto out = std::make_shared<packetConn>(std::move(enhanced), a.Name(), a.Addr(), std::move(resolve));
  out->AppendToChains(a);
  return out;
}

net::CustomAddr PacketLocalAddr(const constant::PacketConn& c) {
  if (auto* n = dynamic_cast<const LocalAddrNamer*>(&c)) return n->CustomLocalAddr();
  auto la = c.LocalAddr();
  return {"udp", la.ToString(), la};
}

// ---- automatic close ----

namespace {

class autoCloseProxyAdapter final : public ProxyAdapter {
 public:
  explicit autoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner) : inner_(std::move(inner)) {}

  std::string Addr() const override { return inner_->Addr(); }
  Result<void> Close() override {
    std::call_once(once_, [this] {
      log::Debugln("Closing outdated proxy [%s]", inner_->Name());
      auto r = inner_->Close();
      if (!r) err_ = r.error();
    });
    if (err_) return Fail(*err_);
    return {};
  }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    return Dial(shared_from_this(), std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override {
    return Listen(shared_from_this(), std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const Metadata& m, bool touch) override { return inner_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  std::string Id() const override { return inner_->Id(); }
  const std::shared_ptr<ProxyAdapter>& Inner() const { return inner_; }

 private:
  static Task<Result<constant::ConnPtr>> Dial(std::shared_ptr<ProxyAdapter> self, Context ctx, MetadataPtr m) {
    auto* me = static_cast<autoCloseProxyAdapter*>(self.get());
    auto c = co_await me->inner_->DialContext(std::move(ctx), std::move(m));
    if (c && *c)
      if (auto* h = dynamic_cast<RefHolder*>(c->get())) h->AddRef(self);
    co_return c;
  }
  static Task<Result<constant::PacketConnPtr>> Listen(std::shared_ptr<ProxyAdapter> self, Context ctx,
                                                      MetadataPtr m) {
    auto* me = static_cast<autoCloseProxyAdapter*>(self.get());
    auto c = co_await me->inner_->ListenPacketContext(std::move(ctx), std::move(m));
    if (c && *c)
      if (auto* h = dynamic_cast<RefHolder*>(c->get())) h->AddRef(self);
    co_return c;
  }

  std::shared_ptr<ProxyAdapter> inner_;
  std::once_flag once_;
  std::optional<Error> err_;
};

Task<void> CloseLater(autoCloseProxyAdapter* p) {
  (void)p->Close();
  delete p;
  co_return;
}

}  // namespace

constant::ProxyAdapterPtr AutoClosed(const constant::ProxyAdapterPtr& adapter) {
  if (auto* w = dynamic_cast<const autoCloseProxyAdapter*>(adapter.get())) return w->Inner();
  return adapter;
}

std::shared_ptr<ProxyAdapter> NewAutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner) {
  auto* raw = new autoCloseProxyAdapter(std::move(inner));
  return std::shared_ptr<ProxyAdapter>(raw, [](autoCloseProxyAdapter* p) {
    async::Spawn(async::Runtime::Default().NextExecutor(), CloseLater(p));
  });
}

}  // namespace zarvo::outbound
