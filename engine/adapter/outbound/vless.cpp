#include "engine/adapter/outbound/vless.h"

#include <optional>
#include <utility>

#include "engine/common/convert/convert.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/component/ech/ech.h"
#include "engine/component/http/http.h"
#include "engine/transport/gun/h2.h"
#include "engine/transport/packetaddr/packetaddr.h"
#include "engine/transport/tuic/common/quic.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "engine/transport/vless/vision/vision.h"
#include "engine/transport/vless/vless.h"
#include "engine/transport/vmess/h2.h"
#include "engine/transport/vmess/http.h"
#include "engine/transport/vmess/mux/mux.h"
#include "engine/transport/vmess/tls.h"
#include "engine/transport/vmess/websocket.h"
#include "engine/transport/xhttp/xhttp.h"

namespace zarvo::outbound {

namespace {

// The HTTP/2 authority used when `h2-opts` names no host.
constexpr std::string_view kVlessH2Host = "www.example.com";

std::string VlessHostOf(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// The certificate settings every TLS handshake of the outbound shares.
vmess::TLSConfig VlessCertSettings(const VlessOption& o, std::string host) {
  vmess::TLSConfig t;
  t.Host = std::move(host);
  t.SkipCertVerify = o.SkipCertVerify;
  t.NameCertVerify = o.NameCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.ClientFingerprint = o.ClientFingerprint;
  return t;
}

// The gRPC transports' dial: TCP to the server with the outbound's dialer.
Task<Result<net::ConnPtr>> VlessGunDial(constant::DialerPtr d, std::string addr, Context ctx) {
  std::string network = "tcp";
  std::string address = addr;
  auto c = co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %s", addr, c.error().Text()));
  co_return *c;
}

// The TLS layer of an XHTTP direction: the stream unchanged when TLS is
// off, else the client TLS layer with ALPN "h2" alone when asked.
Task<Result<net::ConnPtr>> VlessXHTTPTLS(std::shared_ptr<const vmess::TLSConfig> base, Context ctx,
                                         net::ConnPtr c, bool forceH2) {
  if (!base) co_return c;
  vmess::TLSConfig t = *base;
  if (forceH2) t.NextProtos = std::vector<std::string>{"h2"};
  auto r = co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), std::move(t));
  co_return r;
}

std::string BracketIPv6(const std::string& h) {
  auto a = netip::ParseAddr(h);
  if (a && a->Is6()) return "[" + h + "]";
  return h;
}

// What the HTTP/3 dial of one XHTTP direction captures.
struct VlessH3Dial {
  constant::DialerPtr dialer;
  std::vector<dialer::Option> options;
  std::string addr;
  std::shared_ptr<const vmess::TLSConfig> tls;  // none: TLS is off
  std::string mode;                             // the direction's security mode, "" for none
};

// The QUIC connection of an XHTTP direction over HTTP/3: its TLS settings
// with ALPN "h3" alone, ECH applied, 0-RTT allowed.
Task<Result<std::shared_ptr<quicio::Connection>>> VlessXHTTPQuic(std::shared_ptr<const VlessH3Dial> p,
                                                                 Context ctx, quic::ConnectionConfig qc) {
  if (!p->tls) co_return Fail(Error("xhttp HTTP/3 requires TLS"));
  if (!p->mode.empty()) co_return Fail(text::Errorf("xhttp HTTP/3 does not support %s", p->mode));
  vmess::TLSConfig t = *p->tls;
  t.NextProtos = std::vector<std::string>{"h3"};
  auto sc = vmess::ToStdConfig(t);
  if (!sc) co_return Fail(sc.error());
  auto e = co_await ech::Config::ClientHandle(t.ECH, ctx, *sc);
  if (!e) co_return Fail(e.error());
  auto d =
      tuic::common::DialQuic(std::move(ctx), p->addr, p->options, p->dialer, *sc, std::move(qc), true, 0);
  co_return co_await std::move(d);
}

xhttp::TransportMaker VlessXHTTPMaker(constant::DialerPtr d, std::string addr,
                                      std::shared_ptr<const vmess::TLSConfig> tls,
                                      std::shared_ptr<const VlessH3Dial> h3, std::vector<std::string> alpn,
                                      int keepAlive) {
  return [d, addr, tls, h3, alpn, keepAlive] {
    xhttp::DialRawFunc dial = [d, addr](Context ctx) { return VlessGunDial(d, addr, std::move(ctx)); };
    xhttp::WrapTLSFunc wrap = [tls](Context ctx, net::ConnPtr c, bool h2) {
      return VlessXHTTPTLS(tls, std::move(ctx), std::move(c), h2);
    };
    xhttp::DialQUICFunc quic = [h3](Context ctx, quic::ConnectionConfig qc) {
      return VlessXHTTPQuic(h3, std::move(ctx), std::move(qc));
    };
    auto t = xhttp::NewTransport(dial, wrap, quic, alpn, keepAlive);
    return t ? *t : http::RoundTripperPtr();
  };
}

std::shared_ptr<xhttp::ReuseConfig> ToReuse(const XHTTPReuseSettings& r) {
  auto out = std::make_shared<xhttp::ReuseConfig>();
  out->MaxConcurrency = r.MaxConcurrency;
  out->MaxConnections = r.MaxConnections;
  out->CMaxReuseTimes = r.CMaxReuseTimes;
  out->HMaxRequestTimes = r.HMaxRequestTimes;
  out->HMaxReusableSecs = r.HMaxReusableSecs;
  out->HKeepAlivePeriod = r.HKeepAlivePeriod;
  return out;
}

// The XHTTP client of a "vless" proxy with `network: xhttp`.
Result<std::shared_ptr<xhttp::Client>> NewVlessXHTTP(const VlessOption& o, const SecuritySettings& sec,
                                                     const std::string& mode, constant::DialerPtr d,
                                                     const std::string& addr,
                                                     std::vector<dialer::Option> dialOptions) {
  const XHTTPOptions& x = o.XHTTPOpts;
  auto cfg = std::make_shared<xhttp::Config>();
  cfg->Host = x.Host;
  if (cfg->Host.empty()) cfg->Host = BracketIPv6(o.ServerName.empty() ? o.Server : o.ServerName);
  cfg->Path = x.Path;
  cfg->Mode = x.Mode;
  for (const auto& [k, val] : x.Headers) cfg->Headers.emplace_back(k, val);
  cfg->NoGRPCHeader = x.NoGRPCHeader;
  cfg->XPaddingBytes = x.XPaddingBytes;
  cfg->XPaddingObfsMode = x.XPaddingObfsMode;
  cfg->XPaddingKey = x.XPaddingKey;
  cfg->XPaddingHeader = x.XPaddingHeader;
  cfg->XPaddingPlacement = x.XPaddingPlacement;
  cfg->XPaddingMethod = x.XPaddingMethod;
  cfg->UplinkHTTPMethod = x.UplinkHTTPMethod;
  cfg->SessionPlacement = x.SessionPlacement;
  cfg->SessionKey = x.SessionKey;
  cfg->SessionTable = x.SessionTable;
  cfg->SessionLength = x.SessionLength;
  cfg->SeqPlacement = x.SeqPlacement;
  cfg->SeqKey = x.SeqKey;
  cfg->UplinkDataPlacement = x.UplinkDataPlacement;
  cfg->UplinkDataKey = x.UplinkDataKey;
  cfg->UplinkChunkSize = x.UplinkChunkSize;
  cfg->ScMaxEachPostBytes = x.ScMaxEachPostBytes;
  cfg->ScMinPostsIntervalMs = x.ScMinPostsIntervalMs;
  int upKeepAlive = 0;
  if (x.ReuseSettings) {
    cfg->Reuse = ToReuse(*x.ReuseSettings);
    upKeepAlive = x.ReuseSettings->HKeepAlivePeriod;
  }
  std::shared_ptr<const vmess::TLSConfig> upTLS;
  if (o.TLS) {
    vmess::TLSConfig t = VlessCertSettings(o, o.ServerName.empty() ? VlessHostOf(addr) : o.ServerName);
    t.ECH = sec.ECH;
    t.ShadowTLS = sec.ShadowTLS;
    t.Restls = sec.Restls;
    t.JLS = sec.JLS;
    t.Reality = sec.Reality;
    if (!o.ALPN.empty()) t.NextProtos = o.ALPN;
    upTLS = std::make_shared<const vmess::TLSConfig>(std::move(t));
  }
  auto upH3 = std::make_shared<VlessH3Dial>(VlessH3Dial{d, dialOptions, addr, upTLS, mode});
  xhttp::TransportMaker up = VlessXHTTPMaker(d, addr, upTLS, upH3, o.ALPN, upKeepAlive);
  xhttp::TransportMaker down;
  if (x.DownloadSettings) {
    const XHTTPDownloadSettings& ds = *x.DownloadSettings;
    if (x.Mode == "stream-one")
      return Fail(Error("xhttp mode \"stream-one\" cannot be used with download-settings"));
    VlessOption eff = o;
    if (ds.Server) eff.Server = *ds.Server;
    if (ds.Port) eff.Port = *ds.Port;
    if (ds.TLS) eff.TLS = *ds.TLS;
    if (ds.ALPN) eff.ALPN = *ds.ALPN;
    if (ds.SkipCertVerify) eff.SkipCertVerify = *ds.SkipCertVerify;
    if (ds.NameCertVerify) eff.NameCertVerify = *ds.NameCertVerify;
    if (ds.Fingerprint) eff.Fingerprint = *ds.Fingerprint;
    if (ds.Certificate) eff.Certificate = *ds.Certificate;
    if (ds.PrivateKey) eff.PrivateKey = *ds.PrivateKey;
    if (ds.ServerName) eff.ServerName = *ds.ServerName;
    if (ds.ClientFingerprint) eff.ClientFingerprint = *ds.ClientFingerprint;
    // Records the download settings give are parsed; the others come from
    // the outbound as parsed.
    SecurityOptions so;
    so.ECH = ds.ECHOpts ? &*ds.ECHOpts : nullptr;
    so.ShadowTLS = ds.ShadowTLSOpts ? &*ds.ShadowTLSOpts : nullptr;
    so.Restls = ds.RestlsOpts ? &*ds.RestlsOpts : nullptr;
    so.JLS = ds.JLSOpts ? &*ds.JLSOpts : nullptr;
    so.Reality = ds.RealityOpts ? &*ds.RealityOpts : nullptr;
    so.ServerName = eff.ServerName;
    so.ClientFingerprint = eff.ClientFingerprint;
    auto parsed = ParseSecurityOptions(so);
    if (!parsed) return Fail(parsed.error());
    SecuritySettings dsec;
    dsec.ECH = ds.ECHOpts ? parsed->ECH : sec.ECH;
    dsec.ShadowTLS = ds.ShadowTLSOpts ? parsed->ShadowTLS : sec.ShadowTLS;
    dsec.Restls = ds.RestlsOpts ? parsed->Restls : sec.Restls;
    dsec.JLS = ds.JLSOpts ? parsed->JLS : sec.JLS;
    dsec.Reality = ds.RealityOpts ? parsed->Reality : sec.Reality;
    std::vector<std::string> modes;
    if (dsec.ShadowTLS) modes.push_back("ShadowTLS");
    if (dsec.Restls) modes.push_back("Restls");
    if (dsec.JLS) modes.push_back("JLS");
    if (dsec.Reality) modes.push_back("REALITY");
    if (modes.size() > 1) {
      std::string names;
      for (const auto& m : modes) names += (names.empty() ? "" : ", ") + m;
      return Fail(Error("xhttp download-settings security modes are mutually exclusive: " + names));
    }
    if (!modes.empty() && !eff.TLS)
      return Fail(Error(fmt::format("xhttp download-settings: {} requires TLS", modes[0])));
    const std::string daddr = netip::JoinHostPort(eff.Server, std::to_string(eff.Port));
    auto dcfg = std::make_shared<xhttp::Config>(*cfg);
    dcfg->Host = ds.Host ? *ds.Host : x.Host;
    if (dcfg->Host.empty()) dcfg->Host = BracketIPv6(eff.ServerName.empty() ? eff.Server : eff.ServerName);
    if (ds.Path) dcfg->Path = *ds.Path;
    if (ds.Headers) {
      dcfg->Headers.clear();
      for (const auto& [k, val] : *ds.Headers) dcfg->Headers.emplace_back(k, val);
    }
    int downKeepAlive = upKeepAlive;
    if (ds.ReuseSettings) {
      dcfg->Reuse = ToReuse(*ds.ReuseSettings);
      downKeepAlive = ds.ReuseSettings->HKeepAlivePeriod;
    }
    dcfg->DownloadConfig = nullptr;
    cfg->DownloadConfig = dcfg;
    std::shared_ptr<const vmess::TLSConfig> downTLS;
    if (eff.TLS) {
      vmess::TLSConfig t =
          VlessCertSettings(eff, eff.ServerName.empty() ? VlessHostOf(daddr) : eff.ServerName);
      t.ECH = dsec.ECH;
      t.ShadowTLS = dsec.ShadowTLS;
      t.Restls = dsec.Restls;
      t.JLS = dsec.JLS;
      t.Reality = dsec.Reality;
      if (!eff.ALPN.empty()) t.NextProtos = eff.ALPN;
      downTLS = std::make_shared<const vmess::TLSConfig>(std::move(t));
    }
    auto downH3 = std::make_shared<VlessH3Dial>(
        VlessH3Dial{d, dialOptions, daddr, downTLS, modes.empty() ? std::string() : modes[0]});
    down = VlessXHTTPMaker(d, daddr, downTLS, downH3, eff.ALPN, downKeepAlive);
  }
  return xhttp::Client::New(cfg, up, down, sec.Reality != nullptr);
}

}  // namespace

const structure::RecordInfo& VlessOption::Fields() {
  using S = VlessOption;
  static const structure::RecordInfo info(
      "VlessOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::UUID>("UUID", R"(proxy:"uuid")"),
          structure::Field<&S::Flow>("Flow", R"(proxy:"flow,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::PacketAddr>("PacketAddr", R"(proxy:"packet-addr,omitempty")"),
          structure::Field<&S::XUDP>("XUDP", R"(proxy:"xudp,omitempty")"),
          structure::Field<&S::PacketEncoding>("PacketEncoding", R"(proxy:"packet-encoding,omitempty")"),
          structure::Field<&S::Encryption>("Encryption", R"(proxy:"encryption,omitempty")"),
          structure::Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::ShadowTLSOpts>("ShadowTLSOpts", R"(proxy:"shadow-tls-opts,omitempty")"),
          structure::Field<&S::RestlsOpts>("RestlsOpts", R"(proxy:"restls-opts,omitempty")"),
          structure::Field<&S::JLSOpts>("JLSOpts", R"(proxy:"jls-opts,omitempty")"),
          structure::Field<&S::RealityOpts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
          structure::Field<&S::HTTPOpts>("HTTPOpts", R"(proxy:"http-opts,omitempty")"),
          structure::Field<&S::HTTP2Opts>("HTTP2Opts", R"(proxy:"h2-opts,omitempty")"),
          structure::Field<&S::GrpcOpts>("GrpcOpts", R"(proxy:"grpc-opts,omitempty")"),
          structure::Field<&S::WSOpts>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
          structure::Field<&S::XHTTPOpts>("XHTTPOpts", R"(proxy:"xhttp-opts,omitempty")"),
          structure::Field<&S::WSHeaders>("WSHeaders", R"(proxy:"ws-headers,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
      });
  return info;
}

Result<vless::DstAddr> parseVlessAddr(const constant::Metadata& metadata, bool mux) {
  return vless::MakeDstAddr(metadata.Host, metadata.DstIP, metadata.DstPort,
                            metadata.NetWork == constant::NetWork::UDP, mux);
}

Vless::Vless(const BaseOption& base, VlessOption option, std::shared_ptr<const vless::Client> client,
             SecuritySettings security)
    : Base(base), option_(std::move(option)), client_(std::move(client)), security_(std::move(security)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Vless::~Vless() = default;

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  // 1: the flow, cut to 16 characters; shorter ones are ignored.
  std::optional<vless::Addons> addons;
  if (o.Flow.size() >= 16) {
    o.Flow.resize(16);
    if (o.Flow != vless::kXRV) return Fail(text::Errorf("unsupported xtls flow type: %s", o.Flow));
    addons = vless::Addons{o.Flow, {}};
  }
  // 2: packet flags; exactly one ends up on, XUDP by default.
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;

  // 3: the client record.
  auto client = std::make_shared<const vless::Client>(utils::UUIDMap(o.UUID).bytes, addons);

  // 4-6: address, base, dialer (the constructor).
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::Vless, o.UDP, o.Basic, o.XUDP);

  // 7: the encryption client; its error unchanged.
  auto encryption = encryption::NewClient(o.Encryption);
  if (!encryption) return Fail(encryption.error());

  // 8-10: the security layers and the mode.
  SecurityOptions so;
  so.ECH = &o.ECHOpts;
  so.ShadowTLS = &o.ShadowTLSOpts;
  so.Restls = &o.RestlsOpts;
  so.JLS = &o.JLSOpts;
  so.Reality = &o.RealityOpts;
  so.ServerName = o.ServerName;
  so.ClientFingerprint = o.ClientFingerprint;
  auto settings = ParseSecurityOptions(so);
  if (!settings) return Fail(settings.error());
  auto mode = SecurityMode(*settings, false, !o.TLS);
  if (!mode) return Fail(mode.error());

  // 11: by network.
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host.push_back(std::string(kVlessH2Host));

  auto v = std::make_shared<Vless>(b, std::move(o), std::move(client), std::move(*settings));
  v->encryption_ = std::move(*encryption);
  if (v->option_.Network == "grpc") {
    const VlessOption& vo = v->option_;
    gun::Config gc;
    gc.ServiceName = vo.GrpcOpts.GrpcServiceName;
    gc.UserAgent = vo.GrpcOpts.GrpcUserAgent;
    gc.Host = vo.ServerName.empty() ? addr : vo.ServerName;
    gc.PingInterval = vo.GrpcOpts.PingInterval;
    std::optional<vmess::TLSConfig> tc;
    if (vo.TLS) {
      vmess::TLSConfig t = VlessCertSettings(vo, vo.ServerName.empty() ? VlessHostOf(addr) : vo.ServerName);
      t.NextProtos = std::vector<std::string>{"h2"};
      t.ECH = v->security_.ECH;
      t.ShadowTLS = v->security_.ShadowTLS;
      t.Restls = v->security_.Restls;
      t.JLS = v->security_.JLS;
      t.Reality = v->security_.Reality;
      tc = std::move(t);
    }
    constant::DialerPtr d = v->dialer_;
    gun::DialFn dial = [d, addr](Context ctx) { return VlessGunDial(d, addr, std::move(ctx)); };
    gun::TransportMaker maker = [dial, tc, gc]() { return gun::NewTransport(dial, tc, gc); };
    int maxConnections = vo.GrpcOpts.MaxConnections;
    if (maxConnections == 0 && vo.GrpcOpts.MinStreams == 0 && vo.GrpcOpts.MaxStreams == 0) maxConnections = 1;
    v->gunClient_ =
        gun::NewClient(std::move(maker), maxConnections, vo.GrpcOpts.MinStreams, vo.GrpcOpts.MaxStreams);
  }
  if (v->option_.Network == "xhttp") {
    auto x = NewVlessXHTTP(v->option_, v->security_, *mode, v->dialer_, addr, v->DialOptions());
    if (!x) return Fail(x.error());
    v->xhttpClient_ = std::move(*x);
  }
  return v;
}

constant::ProxyInfo Vless::ProxyInfo() const { return Base::ProxyInfo(); }

Result<void> Vless::Close() {
  if (xhttpClient_) {
    if (auto e = xhttpClient_->Close()) return Fail(*e);
  }
  if (gunClient_) {
    if (auto e = gunClient_->Close()) return Fail(*e);
  }
  return {};
}

Task<Result<net::ConnPtr>> Vless::dialContext(Context ctx) {
  if (option_.Network == "grpc") {
    auto c = co_await gunClient_->Dial();
    co_return c;
  }
  if (option_.Network == "xhttp") {
    auto c = co_await xhttpClient_->Dial(ctx);
    co_return c;
  }
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

Task<Result<net::ConnPtr>> Vless::streamTLSConn(Context ctx, net::ConnPtr c, bool isH2) {
  if (!option_.TLS) co_return c;
  vmess::TLSConfig t = VlessCertSettings(option_, VlessHostOf(addr_));
  t.ECH = security_.ECH;
  t.ShadowTLS = security_.ShadowTLS;
  t.Restls = security_.Restls;
  t.JLS = security_.JLS;
  t.Reality = security_.Reality;
  if (!option_.ALPN.empty()) t.NextProtos = option_.ALPN;
  if (isH2) t.NextProtos = std::vector<std::string>{"h2"};
  if (!option_.ServerName.empty()) t.Host = option_.ServerName;
  auto r = co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), std::move(t));
  co_return r;
}

Task<Result<net::ConnPtr>> Vless::streamWebsocket(Context ctx, net::ConnPtr c) {
  const WSOptions& ws = option_.WSOpts;
  auto hp = netip::SplitHostPort(addr_);
  vmess::WebsocketConfig cfg;
  cfg.Host = hp ? hp->host : addr_;
  cfg.Port = hp ? hp->port : "";
  cfg.Path = ws.Path;
  cfg.MaxEarlyData = ws.MaxEarlyData;
  cfg.EarlyDataHeaderName = ws.EarlyDataHeaderName;
  cfg.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  cfg.ECHConfig = security_.ECH;
  for (const auto& [k, val] : ws.Headers) cfg.Headers[http::CanonicalHeaderKey(k)].push_back(val);

  if (option_.TLS) {
    std::string host = option_.ServerName;
    if (host.empty()) {
      auto it = cfg.Headers.find("Host");
      if (it != cfg.Headers.end() && !it->second.empty()) host = it->second.front();
    }
    if (host.empty()) host = cfg.Host;
    if (security_.ShadowTLS || security_.Restls || security_.JLS) {
      vmess::TLSConfig t = VlessCertSettings(option_, host);
      t.NextProtos = std::vector<std::string>{"http/1.1"};
      t.ShadowTLS = security_.ShadowTLS;
      t.Restls = security_.Restls;
      t.JLS = security_.JLS;
      auto tc = co_await vmess::StreamTLSConn(ctx, c, std::move(t));
      if (!tc) co_return Fail(tc.error());
      c = *tc;
    } else {
      // The WebSocket's own TLS: standard settings, no browser hello here.
      vmess::TLSConfig t = VlessCertSettings(option_, host);
      t.NextProtos = std::vector<std::string>{"http/1.1"};
      auto std_cfg = vmess::ToStdConfig(t);
      if (!std_cfg) co_return Fail(std_cfg.error());
      cfg.TLS = true;
      cfg.TLSConfig = *std_cfg;
    }
  } else if (cfg.Headers.find("Host") == cfg.Headers.end()) {
    // Without TLS and without a Host of its own the upgrade looks like a
    // browser's visit to some CDN host.
    cfg.Headers["Host"] = {convert::RandHost()};
    if (cfg.Headers.find("User-Agent") == cfg.Headers.end()) convert::SetUserAgent(cfg.Headers);
  }
  auto r = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), cfg);
  co_return r;
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  const std::string& network = option_.Network;
  if (network == "h2") {
    auto t = co_await streamTLSConn(ctx, c, true);
    if (!t) co_return Fail(t.error());
    vmess::H2Config h2{option_.HTTP2Opts.Host, option_.HTTP2Opts.Path};
    auto h = co_await vmess::StreamH2Conn(ctx, *t, std::move(h2));
    if (!h) co_return Fail(h.error());
    c = *h;
  } else if (network == "ws") {
    auto w = co_await streamWebsocket(ctx, c);
    if (!w) co_return Fail(w.error());
    c = *w;
  } else if (network == "http") {
    auto t = co_await streamTLSConn(ctx, c, false);
    if (!t) co_return Fail(t.error());
    vmess::HTTPConfig hc;
    hc.Method = option_.HTTPOpts.Method;
    hc.Host = VlessHostOf(addr_);
    hc.Path = option_.HTTPOpts.Path;
    hc.Headers = option_.HTTPOpts.Headers;
    c = vmess::StreamHTTPConn(*t, std::move(hc));
  } else if (network != "grpc" && network != "xhttp") {
    auto t = co_await streamTLSConn(ctx, c, false);
    if (!t) co_return Fail(t.error());
    c = *t;
  }
  auto r = co_await streamConnContext(std::move(ctx), std::move(c), std::move(metadata));
  co_return r;
}

Task<Result<net::ConnPtr>> Vless::streamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  // The context tie holds for the whole step, whatever the stream below.
  std::optional<net::ContextGuard> guard;
  if (ctx.Cancellable()) guard.emplace(net::SetupContextForConn(ctx, c));
  Result<vless::DstAddr> dst = Fail(Error("vless: no destination"));
  if (metadata->NetWork != constant::NetWork::UDP) {
    dst = parseVlessAddr(*metadata, false);
  } else if (option_.PacketAddr) {
    constant::Metadata sentinel;
    sentinel.NetWork = constant::NetWork::UDP;
    sentinel.Host = std::string(packetaddr::kSeqPacketMagicAddress);
    sentinel.DstPort = packetaddr::kSeqPacketMagicPort;
    dst = parseVlessAddr(sentinel, option_.XUDP);
  } else {
    constant::Metadata ipOnly;
    ipOnly.NetWork = constant::NetWork::UDP;
    ipOnly.DstIP = metadata->DstIP;
    ipOnly.DstPort = metadata->DstPort;
    dst = parseVlessAddr(ipOnly, option_.XUDP);
  }
  Result<net::ConnPtr> r = Fail(Error("vless: no stream"));
  if (dst && encryption_) {
    auto hs = encryption_->Handshake(ctx, c);
    auto enc = co_await std::move(hs);
    if (enc) {
      c = std::move(*enc);
    } else {
      dst = Fail(enc.error());
    }
  }
  if (!dst) {
    r = Fail(dst.error());
  } else {
    r = client_->StreamConn(c, std::move(*dst));
    const auto& addons = client_->GetAddons();
    if (r && addons && addons->Flow == vless::kXRV) {
      // Vision reaches the outer TLS through the stream below the request.
      auto v = vision::Conn::New(*r, c, client_->ID());
      if (v) {
        r = net::ConnPtr(std::move(*v));
      } else {
        r = Fail(v.error());
      }
    }
  }
  if (guard) (*guard)(&r);
  co_return r;
}

Task<Result<net::ConnPtr>> Vless::openFlow(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return Fail(text::Errorf("%s connect error: %s", addr_, c.error().Text()));
  net::ConnPtr server = *c;
  auto layered = co_await StreamConnContext(std::move(ctx), server, std::move(metadata));
  if (!layered) {
    server->Close();
    co_return Fail(text::Errorf("%s connect error: %s", addr_, layered.error().Text()));
  }
  co_return *layered;
}

Task<Result<constant::ConnPtr>> Vless::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await openFlow(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto udp = std::make_shared<Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto c = co_await openFlow(std::move(ctx), udp);
  if (!c) co_return Fail(c.error());
  const netip::Destination udpAddr(udp->AddrPort());
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    // The global id: the keyed hash of the source address, 0 without one.
    uint64_t id = 0;
    if (metadata->SourceValid()) id = utils::GlobalID(metadata->SourceAddress());
    pc = mux::NewXUDPConn(std::move(*c), udpAddr, id);
  } else {
    pc = packetaddr::NewConn(std::make_shared<vless::DatagramStream>(std::move(*c)));
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
}

}  // namespace zarvo::outbound
