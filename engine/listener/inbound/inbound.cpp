#include "engine/listener/inbound/inbound.h"

#include "engine/listener/inbound/mieru.h"
#include "engine/listener/inbound/hysteria2.h"
#include "engine/listener/inbound/hysteria2_realm.h"
#include "engine/listener/inbound/shadowquic.h"
#include "engine/listener/inbound/trusttunnel.h"
#include "engine/listener/inbound/tuic.h"
#include "engine/listener/inbound/protocol.h"
#include "engine/listener/inbound/anytls.h"
#include "engine/listener/inbound/snell.h"
#include "engine/listener/inbound/sudoku.h"
#include "engine/listener/inbound/trojan.h"
#include "engine/listener/inbound/tun.h"
#include "engine/listener/inbound/vmess.h"
#include "engine/listener/inbound/vless.h"

#include "engine/common/text/format.h"
#include "engine/listener/http/http.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/redir/redir.h"
#include "engine/listener/tproxy/tproxy.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/log/log.h"

namespace zarvo::linbound {

namespace {

Error CloseError(const char* what, const std::string& addr, const Error& cause) {
  return text::Errorf("close %s listener %s err: %w", what, addr, cause);
}

Result<void> Joined(std::vector<Error> errs) {
  if (auto e = Join(std::move(errs))) return Fail(*e);
  return {};
}

template <class L>
void CloseAll(const std::vector<std::shared_ptr<L>>& ls, const char* what, std::vector<Error>& errs) {
  for (const auto& l : ls)
    if (auto r = l->Close(); !r) errs.push_back(CloseError(what, l->Address(), r.error()));
}

template <class L>
std::string JoinAddresses(const std::vector<std::shared_ptr<L>>& ls, const std::string& prefix = "") {
  std::string s;
  for (const auto& l : ls) s += (s.empty() ? "" : ",") + prefix + l->Address();
  return s;
}

// The base as the running object sees it: the record's own member.
template <class O>
Result<Base> BaseOf(const std::shared_ptr<O>& opt) {
  return Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
}

}  // namespace

// ---- option records ----

const structure::RecordInfo& HTTPOption::Fields() {
  using S = HTTPOption;
  static const structure::RecordInfo info("HTTPOption", {
      structure::Embed<&S::base>("BaseOption"),
      structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
      structure::Embed<&S::TLS>("TLSOptions"),
  });
  return info;
}

value::Mapping HTTPOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Users", UsersValue(Users));
  TLS.AppendTo(m);
  return m;
}

const structure::RecordInfo& SocksOption::Fields() {
  using S = SocksOption;
  static const structure::RecordInfo info("SocksOption", {
      structure::Embed<&S::base>("BaseOption"),
      structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
      structure::Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
      structure::Embed<&S::TLS>("TLSOptions"),
  });
  return info;
}

value::Mapping SocksOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Users", UsersValue(Users));
  m.Set("UDP", UDP);
  TLS.AppendTo(m);
  return m;
}

const structure::RecordInfo& RedirOption::Fields() {
  using S = RedirOption;
  static const structure::RecordInfo info("RedirOption", {structure::Embed<&S::base>("BaseOption")});
  return info;
}

const structure::RecordInfo& TProxyOption::Fields() {
  using S = TProxyOption;
  static const structure::RecordInfo info("TProxyOption", {
      structure::Embed<&S::base>("BaseOption"),
      structure::Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
  });
  return info;
}

value::Mapping TProxyOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("UDP", UDP);
  return m;
}

const structure::RecordInfo& TunnelOption::Fields() {
  using S = TunnelOption;
  static const structure::RecordInfo info("TunnelOption", {
      structure::Embed<&S::base>("BaseOption"),
      structure::Field<&S::Network>("Network", R"(inbound:"network")"),
      structure::Field<&S::Target>("Target", R"(inbound:"target")"),
  });
  return info;
}

value::Mapping TunnelOption::ToValue() const {
  auto m = base.ToValue();
  value::Sequence n;
  for (const auto& x : Network) n.push_back(x);
  m.Set("Network", Network.empty() ? value::Value(nullptr) : value::Value(std::move(n)));
  m.Set("Target", Target);
  return m;
}

// ---- HTTP, SOCKS, mixed ----

Result<std::shared_ptr<LocalProxy>> LocalProxy::NewHTTP(std::shared_ptr<HTTPOption> opt) {
  auto b = BaseOf(opt);
  if (!b) return Fail(b.error());
  std::shared_ptr<LocalProxy> l(new LocalProxy(std::move(*b), opt, Kind::HTTP));
  l->users_ = opt->Users;
  l->tls_ = opt->TLS;
  return l;
}

Result<std::shared_ptr<LocalProxy>> LocalProxy::NewSocks(Kind kind, std::shared_ptr<SocksOption> opt) {
  auto b = BaseOf(opt);
  if (!b) return Fail(b.error());
  std::shared_ptr<LocalProxy> l(new LocalProxy(std::move(*b), opt, kind));
  l->users_ = opt->Users;
  l->tls_ = opt->TLS;
  l->udp_on_ = opt->UDP;
  return l;
}

std::string LocalProxy::Address() const { return JoinAddresses(tcp_); }

Result<void> LocalProxy::Close() {
  std::vector<Error> errs;
  CloseAll(tcp_, "tcp", errs);
  CloseAll(udp_, "udp", errs);
  return Joined(std::move(errs));
}

Result<void> LocalProxy::Listen(constant::TunnelPtr tunnel) {
  const auto& opt = base_.Option();
  auto lc = opt.ListenConfig();
  for (const auto& addr : base_.Addresses()) {
    lconfig::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = addr;
    cfg.AuthStore = GetAuthStore(users_);
    cfg.Certificate = tls_.Certificate;
    cfg.PrivateKey = tls_.PrivateKey;
    cfg.ClientAuthType = tls_.ClientAuthType;
    cfg.ClientAuthCert = tls_.ClientAuthCert;
    cfg.EchKey = tls_.EchKey;
    cfg.Reality = tls_.Reality.Build();
    Result<shell::ListenerPtr> l;
    switch (kind_) {
      case Kind::HTTP: l = lhttp::NewWithConfig(lc, tunnel, opt.Additions(), cfg); break;
      case Kind::Socks: l = socks::NewWithConfig(lc, tunnel, opt.Additions(), cfg); break;
      case Kind::Mixed: l = mixed::NewWithConfig(lc, tunnel, opt.Additions(), cfg); break;
    }
    if (!l) {
      (void)Close();  // nothing of a failed start stays open
      return Fail(l.error());
    }
    tcp_.push_back(*l);
    if (kind_ != Kind::HTTP && udp_on_) {
      // The relay takes the port the TCP side got (a system-chosen one
      // included), so the port the SOCKS reply names is the relay's.
      auto hp = netip::SplitHostPort(addr);
      cfg.Listen = netip::JoinHostPort(hp ? hp->host : "", std::to_string((*l)->Addr().port()));
      cfg.AuthStore = GetAuthStore(users_);
      auto u = socks::NewUDPWithConfig(lc, tunnel, opt.Additions(), cfg);
      if (!u) {
        (void)Close();
        return Fail(u.error());
      }
      udp_.push_back(*u);
    }
  }
  static constexpr const char* kLines[] = {"HTTP[%s] proxy listening at: %s", "SOCKS[%s] proxy listening at: %s",
                                           "Mixed(http+socks)[%s] proxy listening at: %s"};
  log::Infoln(kLines[static_cast<int>(kind_)], Name(), Address());
  return {};
}

// ---- redirect ----

struct Redir::Servers {
  std::vector<shell::ListenerPtr> tcp;
};

Result<std::shared_ptr<Redir>> Redir::New(std::shared_ptr<RedirOption> opt) {
  auto b = BaseOf(opt);
  if (!b) return Fail(b.error());
  std::shared_ptr<Redir> r(new Redir(std::move(*b), opt));
  r->s_ = std::make_shared<Servers>();
  return r;
}

std::string Redir::Address() const { return JoinAddresses(s_->tcp); }

Result<void> Redir::Close() {
  std::vector<Error> errs;
  CloseAll(s_->tcp, "redir", errs);
  return Joined(std::move(errs));
}

Result<void> Redir::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto l = redir::New(addr, tunnel, base_.Option().Additions());
    if (!l) {
      (void)Close();
      return Fail(l.error());
    }
    s_->tcp.push_back(*l);
  }
  log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
  return {};
}

// ---- transparent proxy ----

struct TProxy::Servers {
  bool udp = true;
  std::vector<shell::ListenerPtr> tcp;
  std::vector<tproxy::UDPListenerPtr> udpl;
};

Result<std::shared_ptr<TProxy>> TProxy::New(std::shared_ptr<TProxyOption> opt) {
  auto b = BaseOf(opt);
  if (!b) return Fail(b.error());
  std::shared_ptr<TProxy> t(new TProxy(std::move(*b), opt));
  t->s_ = std::make_shared<Servers>();
  t->s_->udp = opt->UDP;
  return t;
}

std::string TProxy::Address() const { return JoinAddresses(s_->tcp); }

Result<void> TProxy::Close() {
  std::vector<Error> errs;
  CloseAll(s_->tcp, "tcp", errs);
  CloseAll(s_->udpl, "udp", errs);
  return Joined(std::move(errs));
}

Result<void> TProxy::Listen(constant::TunnelPtr tunnel) {
  for (const auto& addr : base_.Addresses()) {
    auto l = tproxy::New(addr, tunnel, base_.Option().Additions());
    if (!l) {
      (void)Close();
      return Fail(l.error());
    }
    s_->tcp.push_back(*l);
    if (s_->udp) {
      auto hp = netip::SplitHostPort(addr);
      auto u = tproxy::NewUDP(netip::JoinHostPort(hp ? hp->host : "", std::to_string((*l)->Addr().port())), tunnel,
                              base_.Option().Additions());
      if (!u) {
        (void)Close();
        return Fail(u.error());
      }
      s_->udpl.push_back(*u);
    }
  }
  log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
  return {};
}

// ---- port forwards ----

struct Tunnel::Servers {
  std::vector<std::string> network;
  std::string target;
  std::vector<shell::ListenerPtr> tcp;
  std::vector<ltunnel::PacketConnPtr> udp;
};

Result<std::shared_ptr<Tunnel>> Tunnel::New(std::shared_ptr<TunnelOption> opt) {
  auto b = BaseOf(opt);
  if (!b) return Fail(b.error());
  std::shared_ptr<Tunnel> t(new Tunnel(std::move(*b), opt));
  t->s_ = std::make_shared<Servers>();
  t->s_->network = opt->Network;
  t->s_->target = opt->Target;
  return t;
}

std::string Tunnel::Address() const {
  std::string s;
  // GCC 12 false positive (GCC bug 105329): a string built as
  // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (const auto& l : s_->tcp) s += (s.empty() ? "" : ",") + std::string("tcp://") + l->Address();
  for (const auto& l : s_->udp) s += (s.empty() ? "" : ",") + std::string("udp://") + l->Address();
#pragma GCC diagnostic pop
  return s;
}

Result<void> Tunnel::Close() {
  std::vector<Error> errs;
  CloseAll(s_->tcp, "tcp", errs);
  CloseAll(s_->udp, "udp", errs);
  return Joined(std::move(errs));
}

Result<void> Tunnel::Listen(constant::TunnelPtr tunnel) {
  const auto& opt = base_.Option();
  auto lc = opt.ListenConfig();
  for (const auto& addr : base_.Addresses()) {
    for (const auto& n : s_->network) {
      if (n == "tcp") {
        auto l = ltunnel::New(addr, s_->target, opt.SpecialProxy, lc, tunnel, opt.Additions());
        if (!l) {
          (void)Close();  // nothing of a failed start stays open
          return Fail(l.error());
        }
        s_->tcp.push_back(*l);
      } else if (n == "udp") {
        auto l = ltunnel::NewUDP(addr, s_->target, opt.SpecialProxy, lc, tunnel, opt.Additions());
        if (!l) {
          (void)Close();
          return Fail(l.error());
        }
        s_->udp.push_back(*l);
      } else {
        log::Warnln("unknown network type: %s, passed", n);
      }
    }
  }
  log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), s_->target, Address());
  return {};
}

// ---- the type table ----

namespace {

const structure::DecoderOption& DecoderOpt() {
  static const structure::DecoderOption o{"inbound", true, structure::DashKeyRewriter()};
  return o;
}

template <class O>
Result<std::shared_ptr<O>> Decode(const value::Mapping& m, std::shared_ptr<O> opt) {
  structure::Decoder d(DecoderOpt());
  if (auto r = d.Decode(m, opt.get()); !r) return Fail(r.error());
  return opt;
}

template <class T>
Result<constant::InboundListenerPtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return constant::InboundListenerPtr(*r);
}

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const value::Mapping& entry) {
  const auto* t = entry.Find(std::string_view("type"));
  if (!t || !t->IsString()) return Fail(Error("missing type"));
  const std::string type = t->AsString();
  if (type == "http") {
    auto o = Decode(entry, std::make_shared<HTTPOption>());
    if (!o) return Fail(o.error());
    return Up(LocalProxy::NewHTTP(*o));
  }
  if (type == "socks" || type == "mixed") {
    auto o = Decode(entry, std::make_shared<SocksOption>());
    if (!o) return Fail(o.error());
    return Up(LocalProxy::NewSocks(type == "socks" ? Kind::Socks : Kind::Mixed, *o));
  }
  if (type == "redir") {
    auto o = Decode(entry, std::make_shared<RedirOption>());
    if (!o) return Fail(o.error());
    return Up(Redir::New(*o));
  }
  if (type == "tproxy") {
    auto o = Decode(entry, std::make_shared<TProxyOption>());
    if (!o) return Fail(o.error());
    return Up(TProxy::New(*o));
  }
  if (type == "tunnel") {
    auto o = Decode(entry, std::make_shared<TunnelOption>());
    if (!o) return Fail(o.error());
    return Up(Tunnel::New(*o));
  }
  if (type == "shadowsocks") {
    auto o = Decode(entry, std::make_shared<ShadowSocksOption>());
    if (!o) return Fail(o.error());
    return Up(ShadowSocks::New(*o));
  }
  if (type == "snell") {
    auto o = Decode(entry, std::make_shared<SnellOption>());
    if (!o) return Fail(o.error());
    return Up(Snell::New(*o));
  }
  if (type == "sudoku") {
    auto o = Decode(entry, std::make_shared<SudokuOption>());
    if (!o) return Fail(o.error());
    return Up(Sudoku::New(*o));
  }
  if (type == "trojan") {
    auto o = Decode(entry, std::make_shared<TrojanOption>());
    if (!o) return Fail(o.error());
    return Up(Trojan::New(*o));
  }
  if (type == "vmess") {
    auto o = Decode(entry, std::make_shared<VmessOption>());
    if (!o) return Fail(o.error());
    return Up(Vmess::New(*o));
  }
  if (type == "tuic") {
    auto o = Decode(entry, std::make_shared<TuicOption>());
    if (!o) return Fail(o.error());
    return Up(Tuic::New(*o));
  }
  if (type == "shadowquic") {
    auto o = Decode(entry, std::make_shared<ShadowQuicOption>());
    if (!o) return Fail(o.error());
    return Up(ShadowQuic::New(*o));
  }
  if (type == "trusttunnel") {
    auto o = Decode(entry, std::make_shared<TrustTunnelOption>());
    if (!o) return Fail(o.error());
    return Up(TrustTunnel::New(*o));
  }
  if (type == "hysteria2") {
    auto o = Decode(entry, std::make_shared<Hysteria2Option>());
    if (!o) return Fail(o.error());
    return Up(Hysteria2::New(*o));
  }
  if (type == "hysteria2-realm") {
    auto o = Decode(entry, std::make_shared<Hysteria2RealmServerOption>());
    if (!o) return Fail(o.error());
    return Up(Hysteria2RealmServer::New(*o));
  }
  if (type == "mieru") {
    auto o = Decode(entry, std::make_shared<MieruOption>());
    if (!o) return Fail(o.error());
    return Up(Mieru::New(*o));
  }
  if (type == "vless") {
    auto o = Decode(entry, std::make_shared<VlessOption>());
    if (!o) return Fail(o.error());
    return Up(Vless::New(*o));
  }
  if (type == "anytls") {
    auto o = Decode(entry, std::make_shared<AnyTLSOption>());
    if (!o) return Fail(o.error());
    return Up(AnyTLS::New(*o));
  }
  if (type == "tun") {
    // Without a stack key a named TUN runs the userspace stack "mips", and
    // without a dns-hijack key it answers DNS to port 53 of any address.
    auto def = std::make_shared<TunOption>();
    def->tun.Stack = constant::TUNStack::Mips;
    def->tun.DNSHijack = {"0.0.0.0:53"};
    auto o = Decode(entry, def);
    if (!o) return Fail(o.error());
    return Up(Tun::New(*o));
  }
  return Fail(Error(text::Sprintf("unsupport proxy type: %s", type)));
}

}  // namespace zarvo::linbound
