#include "engine/adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "engine/common/async/mutex.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/component/http/http.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/constant/clock.h"
#include "engine/transport/gun/h2.h"
#include "engine/transport/mekya/mekya.h"
#include "engine/transport/mkcp/conn.h"
#include "engine/transport/packetaddr/packetaddr.h"
#include "engine/transport/vmess/h2.h"
#include "engine/transport/vmess/http.h"
#include "engine/transport/vmess/mux/mux.h"
#include "engine/transport/vmess/protocol/client.h"
#include "engine/transport/vmess/tls.h"
#include "engine/transport/vmess/websocket.h"

namespace zarvo::outbound {

namespace {

// The HTTP/2 authority used when `h2-opts` names no host.
constexpr std::string_view kH2PlaceholderHost = "www.example.com";

}  // namespace

const structure::RecordInfo& MKCPOptions::Fields() {
  using S = MKCPOptions;
  static const structure::RecordInfo info(
      "MKCPOptions",
      {
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::TTI>("TTI", R"(proxy:"tti,omitempty")"),
          structure::Field<&S::UplinkCapacity>("UplinkCapacity", R"(proxy:"uplink-capacity,omitempty")"),
          structure::Field<&S::DownlinkCapacity>("DownlinkCapacity",
                                                 R"(proxy:"downlink-capacity,omitempty")"),
          structure::Field<&S::Congestion>("Congestion", R"(proxy:"congestion,omitempty")"),
          structure::Field<&S::WriteBuffer>("WriteBuffer", R"(proxy:"write-buffer,omitempty")"),
          structure::Field<&S::ReadBuffer>("ReadBuffer", R"(proxy:"read-buffer,omitempty")"),
          structure::Field<&S::Seed>("Seed", R"(proxy:"seed,omitempty")"),
          structure::Field<&S::Header>("Header", R"(proxy:"header,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& MekyaOptions::Fields() {
  using S = MekyaOptions;
  static const structure::RecordInfo info(
      "MekyaOptions",
      {
          structure::Field<&S::KCP>("KCP", R"(proxy:"kcp,omitempty")"),
          structure::Field<&S::URL>("URL", R"(proxy:"url,omitempty")"),
          structure::Field<&S::H2PoolSize>("H2PoolSize", R"(proxy:"h2-pool-size,omitempty")"),
          structure::Field<&S::MaxWriteDelay>("MaxWriteDelay", R"(proxy:"max-write-delay,omitempty")"),
          structure::Field<&S::MaxRequestSize>("MaxRequestSize", R"(proxy:"max-request-size,omitempty")"),
          structure::Field<&S::PollingIntervalInitial>("PollingIntervalInitial",
                                                       R"(proxy:"polling-interval-initial,omitempty")"),
          structure::Field<&S::MaxWriteSize>("MaxWriteSize", R"(proxy:"max-write-size,omitempty")"),
          structure::Field<&S::MaxWriteDurationMs>("MaxWriteDurationMs",
                                                   R"(proxy:"max-write-duration-ms,omitempty")"),
          structure::Field<&S::MaxSimultaneousWriteConnection>(
              "MaxSimultaneousWriteConnection", R"(proxy:"max-simultaneous-write-connection,omitempty")"),
          structure::Field<&S::PacketWritingBuffer>("PacketWritingBuffer",
                                                    R"(proxy:"packet-writing-buffer,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& HTTPOptions::Fields() {
  using S = HTTPOptions;
  static const structure::RecordInfo info(
      "HTTPOptions", {
                         structure::Field<&S::Method>("Method", R"(proxy:"method,omitempty")"),
                         structure::Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
                         structure::Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
                     });
  return info;
}

const structure::RecordInfo& HTTP2Options::Fields() {
  using S = HTTP2Options;
  static const structure::RecordInfo info("HTTP2Options",
                                          {
                                              structure::Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
                                              structure::Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
                                          });
  return info;
}

const structure::RecordInfo& VmessOption::Fields() {
  using S = VmessOption;
  static const structure::RecordInfo info(
      "VmessOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::UUID>("UUID", R"(proxy:"uuid")"),
          structure::Field<&S::AlterID>("AlterID", R"(proxy:"alterId")"),
          structure::Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::ShadowTLSOpts>("ShadowTLSOpts", R"(proxy:"shadow-tls-opts,omitempty")"),
          structure::Field<&S::RestlsOpts>("RestlsOpts", R"(proxy:"restls-opts,omitempty")"),
          structure::Field<&S::JLSOpts>("JLSOpts", R"(proxy:"jls-opts,omitempty")"),
          structure::Field<&S::RealityOpts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
          structure::Field<&S::TLSMirrorOpts>("TLSMirrorOpts", R"(proxy:"tlsmirror-opts,omitempty")"),
          structure::Field<&S::MekyaOpts>("MekyaOpts", R"(proxy:"mekya-opts,omitempty")"),
          structure::Field<&S::MKCPOpts>("MKCPOpts", R"(proxy:"mkcp-opts,omitempty")"),
          structure::Field<&S::HTTPOpts>("HTTPOpts", R"(proxy:"http-opts,omitempty")"),
          structure::Field<&S::HTTP2Opts>("HTTP2Opts", R"(proxy:"h2-opts,omitempty")"),
          structure::Field<&S::GrpcOpts>("GrpcOpts", R"(proxy:"grpc-opts,omitempty")"),
          structure::Field<&S::WSOpts>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
          structure::Field<&S::PacketAddr>("PacketAddr", R"(proxy:"packet-addr,omitempty")"),
          structure::Field<&S::XUDP>("XUDP", R"(proxy:"xudp,omitempty")"),
          structure::Field<&S::PacketEncoding>("PacketEncoding", R"(proxy:"packet-encoding,omitempty")"),
          structure::Field<&S::GlobalPadding>("GlobalPadding", R"(proxy:"global-padding,omitempty")"),
          structure::Field<&S::AuthenticatedLength>("AuthenticatedLength",
                                                    R"(proxy:"authenticated-length,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
      });
  return info;
}

const Error& ErrMismatchedRemoteAddress() {
  static const Error e("udp packet dropped due to mismatched remote address");
  return e;
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string HostOf(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// The certificate settings every TLS handshake of the outbound shares.
vmess::TLSConfig CertificateSettings(const VmessOption& o, std::string host) {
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

mkcp::Config ToMKCP(const MKCPOptions& o) {
  mkcp::Config c;
  c.MTU = o.MTU;
  c.TTI = o.TTI;
  c.UplinkCapacity = o.UplinkCapacity;
  c.DownlinkCapacity = o.DownlinkCapacity;
  c.Congestion = o.Congestion;
  c.WriteBuffer = o.WriteBuffer;
  c.ReadBuffer = o.ReadBuffer;
  c.Seed = o.Seed;
  c.Header = o.Header;
  return c;
}

// The gRPC transports' dial: TCP to the server with the outbound's dialer,
// whatever the transport asks for.
Task<Result<net::ConnPtr>> GunDial(constant::DialerPtr d, std::string addr, Context ctx) {
  std::string network = "tcp";
  std::string address = addr;
  auto c = co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %s", addr, c.error().Text()));
  co_return *c;
}

// The enrolment dialer of the TLS mirror: connections through the outbound
// itself, as inner flows without statistics.
Task<Result<net::ConnPtr>> MirrorDial(constant::DialerPtr d, Context ctx, std::string network,
                                      std::string address) {
  auto c = co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

Task<Result<net::ConnPtr>> OutboundGone() { co_return Fail(errs::Closed()); }

mekya::Config ToMekya(const MekyaOptions& o, const std::string& addr) {
  mekya::Config c;
  c.KCP = ToMKCP(o.KCP);
  c.URL = o.URL.empty() ? "https://" + addr : o.URL;
  c.H2PoolSize = o.H2PoolSize;
  c.MaxWriteDelay = o.MaxWriteDelay;
  c.MaxRequestSize = o.MaxRequestSize;
  c.PollingIntervalInitial = o.PollingIntervalInitial;
  c.MaxWriteSize = o.MaxWriteSize;
  c.MaxWriteDurationMs = o.MaxWriteDurationMs;
  c.MaxSimultaneousWriteConnection = o.MaxSimultaneousWriteConnection;
  c.PacketWritingBuffer = o.PacketWritingBuffer;
  return c;
}

vmess::tlsmirror::Dialer MirrorDialer(const std::shared_ptr<ProxyAdapter>& self) {
  constant::DialerPtr d = proxydialer::New(self, false);
  return [d](Context ctx, std::string network, std::string address) {
    return MirrorDial(d, std::move(ctx), std::move(network), std::move(address));
  };
}

// A UDP flow over a VMess stream to one destination: each write one
// datagram to it, each read one datagram from it.
class VmessPacketConn final : public net::PacketConn {
 public:
  VmessPacketConn(net::ConnPtr c, netip::Destination rAddr) : conn_(std::move(c)), rAddr_(std::move(rAddr)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto n = co_await conn_->Read(buf);
    if (!n) co_return Fail(n.error());
    co_return net::Datagram{*n, rAddr_};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    if (to.ToString() != rAddr_.ToString()) co_return Fail(ErrMismatchedRemoteAddress());
    async::LockHold hold = co_await access_.Hold();
    auto n = co_await conn_->Write(buf);
    co_return n;
  }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::ConnPtr conn_;
  netip::Destination rAddr_;
  async::Mutex access_;
};

}  // namespace

Vmess::Vmess(const BaseOption& base, VmessOption option, std::shared_ptr<const vmessproto::Client> client,
             SecuritySettings security)
    : Base(base), option_(std::move(option)), client_(std::move(client)), security_(std::move(security)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Vmess::~Vmess() = default;

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  // 1-3: the library client.
  const std::string security = Lower(o.Cipher);
  vmessproto::ClientOptions lib;
  lib.global_padding = o.GlobalPadding;
  lib.authenticated_length = o.AuthenticatedLength;
  std::shared_ptr<const constant::Clock> clock = constant::EngineClock();
  lib.now = [clock] { return clock->Now(); };
  auto client = vmessproto::Client::New(o.UUID, security, o.AlterID, std::move(lib));
  if (!client) return Fail(client.error());

  // 4: packet flags; XUDP wins.
  if (o.PacketEncoding == "xudp") o.XUDP = true;
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") o.PacketAddr = true;
  if (o.XUDP) o.PacketAddr = false;

  // 5-7: address, base, dialer (the constructor).
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::Vmess, o.UDP, o.Basic, o.XUDP);

  // 8-11: the security layers and the mode.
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
  auto mode = SecurityMode(*settings, !o.TLSMirrorOpts.PrimaryKey.empty(), !o.TLS);
  if (!mode) return Fail(mode.error());
  if ((o.Network == "mkcp" || o.Network == "kcp") &&
      (*mode == "JLS" || *mode == "ShadowTLS" || *mode == "Restls"))
    return Fail(text::Errorf("%s only supports TCP transports", *mode));
  // Settings that would fail every flow are refused with the profile: the
  // mKCP bounds of the network in use and what the TLS mirror can check
  // before a dial (its key, drawable next-step weights).
  if (o.Network == "mkcp" || o.Network == "kcp") {
    if (auto k = mkcp::Validate(ToMKCP(o.MKCPOpts)); !k) return Fail(k.error());
  }
  if (o.Network == "mekya") {
    if (auto k = mkcp::Validate(ToMKCP(o.MekyaOpts.KCP)); !k) return Fail(k.error());
  }
  if (auto m = o.TLSMirrorOpts.Build()) {
    if (auto c = vmess::tlsmirror::CheckClientConfig(*m); !c) return Fail(c.error());
  }

  // 12: by network.
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty())
    o.HTTP2Opts.Host.push_back(std::string(kH2PlaceholderHost));
  if (o.Network == "mekya" && o.ALPN.empty()) o.ALPN = {"h2", "http/1.1"};

  auto v = std::make_shared<Vmess>(b, std::move(o), std::move(*client), std::move(*settings));
  if (v->option_.Network == "grpc") {
    const VmessOption& vo = v->option_;
    gun::Config gc;
    gc.ServiceName = vo.GrpcOpts.GrpcServiceName;
    gc.UserAgent = vo.GrpcOpts.GrpcUserAgent;
    gc.Host = vo.ServerName.empty() ? addr : vo.ServerName;
    gc.PingInterval = vo.GrpcOpts.PingInterval;
    std::optional<vmess::TLSConfig> tc;
    if (vo.TLS) {
      vmess::TLSConfig t = CertificateSettings(vo, vo.ServerName.empty() ? HostOf(addr) : vo.ServerName);
      t.NextProtos = std::vector<std::string>{"h2"};
      t.ECH = v->security_.ECH;
      t.ShadowTLS = v->security_.ShadowTLS;
      t.Restls = v->security_.Restls;
      t.JLS = v->security_.JLS;
      t.Reality = v->security_.Reality;
      t.TLSMirror = vo.TLSMirrorOpts.Build();
      // The enrolment dialer must not keep the outbound alive.
      std::weak_ptr<Vmess> weak = v;
      t.TLSMirrorDialer = [weak](Context ctx, std::string network, std::string address) {
        auto self = weak.lock();
        if (!self) return OutboundGone();
        return MirrorDialer(self)(std::move(ctx), std::move(network), std::move(address));
      };
      tc = std::move(t);
    }
    constant::DialerPtr d = v->dialer_;
    gun::DialFn dial = [d, addr](Context ctx) { return GunDial(d, addr, std::move(ctx)); };
    gun::TransportMaker maker = [dial, tc, gc]() { return gun::NewTransport(dial, tc, gc); };
    v->gunClient_ = gun::NewClient(std::move(maker), vo.GrpcOpts.MaxConnections, vo.GrpcOpts.MinStreams,
                                   vo.GrpcOpts.MaxStreams);
  }
  if (v->option_.Network == "mekya") {
    // The client's connections: TCP to the server, then the outbound's TLS
    // layer. The client must not keep the outbound alive.
    std::weak_ptr<Vmess> weak = v;
    mekya::DialFunc dial = [weak](Context ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) return OutboundGone();
      return Vmess::mekyaDial(std::move(self), std::move(ctx));
    };
    auto mc = mekya::NewClient(Context::Background(), std::move(dial), ToMekya(v->option_.MekyaOpts, addr));
    if (!mc) return Fail(mc.error());
    v->mekyaClient_ = std::move(*mc);
  }
  return v;
}

constant::ProxyInfo Vmess::ProxyInfo() const { return Base::ProxyInfo(); }

Result<void> Vmess::Close() {
  if (mekyaClient_) mekyaClient_->Close();
  if (gunClient_) {
    if (auto e = gunClient_->Close()) return Fail(*e);
  }
  return {};
}

// The dial holds the outbound until it ends.
Task<Result<net::ConnPtr>> Vmess::mekyaDial(std::shared_ptr<Vmess> self, Context ctx) {
  std::string network = "tcp";
  std::string address = self->addr_;
  auto c = co_await self->dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(c.error());
  net::ConnPtr raw = *c;
  auto t = co_await self->streamTLSConn(std::move(ctx), raw, false);
  if (!t) {
    raw->Close();
    co_return Fail(t.error());
  }
  co_return *t;
}

Task<Result<net::ConnPtr>> Vmess::dialContext(Context ctx) {
  if (option_.Network == "grpc") {
    auto c = co_await gunClient_->Dial();
    co_return c;
  }
  if (option_.Network == "mekya") {
    auto c = co_await mekyaClient_->Dial(std::move(ctx));
    co_return c;
  }
  if (option_.Network == "mkcp" || option_.Network == "kcp") {
    std::string network = "udp";
    std::string address = addr_;
    auto udp = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
    if (!udp) co_return Fail(udp.error());
    net::ConnPtr pc = *udp;
    auto s = co_await mkcp::Dial(std::move(ctx), pc, ToMKCP(option_.MKCPOpts));
    if (!s) {
      pc->Close();
      co_return Fail(s.error());
    }
    co_return net::ConnPtr(std::move(*s));
  }
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

Task<Result<net::ConnPtr>> Vmess::streamTLSConn(Context ctx, net::ConnPtr c, bool isH2) {
  if (!option_.TLS) co_return c;
  vmess::TLSConfig t = CertificateSettings(option_, HostOf(addr_));
  t.ECH = security_.ECH;
  t.ShadowTLS = security_.ShadowTLS;
  t.Restls = security_.Restls;
  t.JLS = security_.JLS;
  t.Reality = security_.Reality;
  if (!option_.ALPN.empty()) t.NextProtos = option_.ALPN;
  t.TLSMirror = option_.TLSMirrorOpts.Build();
  if (t.TLSMirror) t.TLSMirrorDialer = MirrorDialer(shared_from_this());
  if (isH2) t.NextProtos = std::vector<std::string>{"h2"};
  if (!option_.ServerName.empty()) t.Host = option_.ServerName;
  auto r = co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), std::move(t));
  co_return r;
}

Task<Result<net::ConnPtr>> Vmess::streamWebsocket(Context ctx, net::ConnPtr c) {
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
      vmess::TLSConfig t = CertificateSettings(option_, host);
      t.NextProtos = std::vector<std::string>{"http/1.1"};
      t.ShadowTLS = security_.ShadowTLS;
      t.Restls = security_.Restls;
      t.JLS = security_.JLS;
      auto tc = co_await vmess::StreamTLSConn(ctx, c, std::move(t));
      if (!tc) co_return Fail(tc.error());
      c = *tc;
    } else if (!option_.TLSMirrorOpts.PrimaryKey.empty()) {
      auto tc = co_await streamTLSConn(ctx, c, false);
      if (!tc) co_return Fail(tc.error());
      c = *tc;
    } else {
      // The WebSocket's own TLS: standard settings, no browser hello here.
      vmess::TLSConfig t = CertificateSettings(option_, host);
      t.NextProtos = std::vector<std::string>{"http/1.1"};
      auto std_cfg = vmess::ToStdConfig(t);
      if (!std_cfg) co_return Fail(std_cfg.error());
      cfg.TLS = true;
      cfg.TLSConfig = *std_cfg;
    }
  }
  auto r = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), cfg);
  co_return r;
}

Task<Result<VmessFlow>> Vmess::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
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
    hc.Host = HostOf(addr_);
    hc.Path = option_.HTTPOpts.Path;
    hc.Headers = option_.HTTPOpts.Headers;
    c = vmess::StreamHTTPConn(*t, std::move(hc));
  } else if (network != "grpc" && network != "mekya") {
    auto t = co_await streamTLSConn(ctx, c, false);
    if (!t) co_return Fail(t.error());
    c = *t;
  }
  auto r = co_await streamConnContext(std::move(ctx), std::move(c), std::move(metadata));
  co_return r;
}

Task<Result<VmessFlow>> Vmess::streamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  const bool deferred = net::NeedHandshake(c.get());
  const bool udp = metadata->NetWork == constant::NetWork::UDP;
  const netip::Destination udpAddr(metadata->AddrPort());
  netip::Destination dst = netip::Destination::FromHost(
      metadata->Host.empty() ? metadata->DstIP.ToString() : metadata->Host, metadata->DstPort);
  // What the request names and how: a TCP stream, a datagram stream, or
  // the multiplexed stream XUDP rides in.
  enum class Kind { kTCP, kUDP, kMux } kind = Kind::kTCP;
  if (udp && option_.XUDP) {
    kind = Kind::kMux;
  } else if (udp) {
    kind = Kind::kUDP;
    dst = option_.PacketAddr ? netip::Destination::Name(std::string(packetaddr::kSeqPacketMagicAddress),
                                                        packetaddr::kSeqPacketMagicPort)
                             : udpAddr;
  }
  Result<net::ConnPtr> r = Fail(Error("vmess: no request"));
  if (deferred) {
    if (kind == Kind::kMux) {
      r = client_->DialEarlyMuxConn(std::move(c));
    } else if (kind == Kind::kUDP) {
      r = client_->DialEarlyPacketConn(std::move(c), dst);
    } else {
      r = client_->DialEarlyConn(std::move(c), dst);
    }
  } else {
    std::optional<net::ContextGuard> guard;
    if (ctx.Cancellable()) guard.emplace(net::SetupContextForConn(ctx, c));
    if (kind == Kind::kMux) {
      r = co_await client_->DialMuxConn(std::move(c));
    } else if (kind == Kind::kUDP) {
      r = co_await client_->DialPacketConn(std::move(c), dst);
    } else {
      r = co_await client_->DialConn(std::move(c), dst);
    }
    if (guard) (*guard)(&r);
  }
  if (!r) co_return Fail(r.error());
  VmessFlow f;
  if (kind == Kind::kMux) {
    // The global id: the keyed hash of the source address, 0 without one.
    uint64_t id = 0;
    if (metadata->SourceValid()) id = utils::GlobalID(metadata->SourceAddress());
    f.packet = mux::NewXUDPConn(std::move(*r), udpAddr, id);
  } else if (kind == Kind::kUDP && option_.PacketAddr) {
    f.packet = packetaddr::NewConn(std::move(*r));
  } else {
    f.conn = std::move(*r);
  }
  co_return f;
}

Task<Result<VmessFlow>> Vmess::openFlow(Context ctx, MetadataPtr metadata) {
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

Task<Result<constant::ConnPtr>> Vmess::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await openFlow(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(c->conn), *this);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto udp = std::make_shared<Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto c = co_await openFlow(std::move(ctx), udp);
  if (!c) co_return Fail(c.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (c->packet)
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(c->packet)), *this,
                            std::move(self));
  auto pc = std::make_shared<VmessPacketConn>(std::move(c->conn), netip::Destination(udp->AddrPort()));
  co_return NewPacketConn(std::move(pc), *this, std::move(self));
}

}  // namespace zarvo::outbound
