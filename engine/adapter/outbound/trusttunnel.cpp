#include "engine/adapter/outbound/trusttunnel.h"

#include "engine/common/net/packet/packet.h"
#include "engine/component/ech/ech.h"
#include "engine/component/http/roundtrip.h"
#include "engine/constant/version.h"
#include "engine/transport/trusttunnel/client.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "lib/quic/connection.h"

namespace zarvo::outbound {

const structure::RecordInfo& TrustTunnelOption::Fields() {
  using S = TrustTunnelOption;
  static const structure::RecordInfo info(
      "TrustTunnelOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint", R"(proxy:"client-fingerprint,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::HealthCheck>("HealthCheck", R"(proxy:"health-check,omitempty")"),
          structure::Field<&S::Quic>("Quic", R"(proxy:"quic,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(proxy:"congestion-controller,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
          structure::Field<&S::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
          structure::Field<&S::MinStreams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
          structure::Field<&S::MaxStreams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
      });
  return info;
}

namespace {

// The HTTP/2 transport's streams: TCP to the server (whatever address the
// HTTP layer asks for), then the engine's TLS layer.
Task<Result<net::ConnPtr>> DialH2(constant::DialerPtr d, std::string addr, std::shared_ptr<const vmess::TLSConfig> tls,
                                  Context ctx) {
  std::string network = "tcp";
  auto dial = d->DialContext(ctx, std::move(network), std::move(addr));
  auto raw = co_await std::move(dial);
  if (!raw) co_return Fail(raw.error());
  auto handshake = vmess::StreamTLSConn(std::move(ctx), *raw, *tls);
  auto secured = co_await std::move(handshake);
  if (!secured) {
    (*raw)->Close();
    co_return Fail(secured.error());
  }
  co_return *secured;
}

struct QuicDialSettings {
  std::string addr;
  std::vector<dialer::Option> dialOptions;
  constant::DialerPtr dialer;
  ssl::ConfigPtr tls;
  std::shared_ptr<const ech::Config> ech;
  quic::ConnectionConfig quic;
  std::string congestion;
  int cwnd = 0;
  std::string bbrProfile;
};

Task<Result<std::shared_ptr<quicio::Connection>>> DialH3(std::shared_ptr<const QuicDialSettings> s, Context ctx) {
  ssl::ConfigPtr tls = s->tls;
  if (s->ech) {
    tls = std::make_shared<ssl::Config>(*s->tls);
    auto handle = ech::Config::ClientHandle(s->ech, ctx, tls);
    auto e = co_await std::move(handle);
    if (!e) co_return Fail(e.error());
  }
  auto dial = tuic::common::DialQuic(std::move(ctx), s->addr, s->dialOptions, s->dialer, tls, s->quic, true, 0);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  tuic::common::SetCongestionController(**c, s->congestion, s->cwnd, s->bbrProfile);
  co_return *c;
}

}  // namespace

TrustTunnel::TrustTunnel(const BaseOption& base, TrustTunnelOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

TrustTunnel::~TrustTunnel() { (void)Close(); }

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option) {
  TrustTunnelOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::TrustTunnel, o.UDP, o.Basic);
  auto t = std::make_shared<TrustTunnel>(b, o);

  SecurityOptions so;
  so.ECH = &o.ECHOpts;
  so.ServerName = o.SNI;
  so.ClientFingerprint = o.ClientFingerprint;
  auto sec = ParseSecurityOptions(so);
  if (!sec) return Fail(sec.error());

  std::vector<std::string> alpn = o.ALPN;
  if (auto r = trusttunnel::RequireALPN(alpn, o.Quic); !r) return Fail(r.error());
  vmess::TLSConfig tls;
  tls.Host = o.SNI.empty() ? o.Server : o.SNI;
  tls.SkipCertVerify = o.SkipCertVerify;
  tls.NameCertVerify = o.NameCertVerify;
  tls.NextProtos = alpn;
  tls.FingerPrint = o.Fingerprint;
  tls.Certificate = o.Certificate;
  tls.PrivateKey = o.PrivateKey;
  tls.ClientFingerprint = o.ClientFingerprint;
  tls.ECH = sec->ECH;
  t->tls_ = tls;

  trusttunnel::ClientOptions co;
  co.Server = addr;
  co.Username = o.UserName;
  co.Password = o.Password;
  co.UserAgent = trusttunnel::wire::EngineUserAgent(constant::EngineVersion());
  co.HealthCheck = o.HealthCheck;
  co.MaxConnections = o.MaxConnections;
  co.MinStreams = o.MinStreams;
  co.MaxStreams = o.MaxStreams;
  constant::DialerPtr d = t->dialer_;
  if (o.Quic) {
    auto stdTls = vmess::ToStdConfig(tls);
    if (!stdTls) return Fail(stdTls.error());
    (*stdTls)->MinVersion = 0x0304;
    auto s = std::make_shared<QuicDialSettings>();
    s->addr = addr;
    s->dialOptions = t->DialOptions();
    s->dialer = d;
    s->tls = *stdTls;
    s->ech = sec->ECH;
    s->quic.idle_timeout = 74'000 * quic::kMillisecond;
    s->quic.initial_stream_window = 131072;
    s->quic.max_incoming_streams = 0;
    s->congestion = o.CongestionController;
    s->cwnd = o.CWND;
    s->bbrProfile = o.BBRProfile;
    std::shared_ptr<const QuicDialSettings> shared = s;
    co.NewTransport = [shared]() -> Result<http::RoundTripperPtr> {
      return http::NewH3Transport([shared](Context ctx) { return DialH3(shared, std::move(ctx)); });
    };
  } else {
    auto shared = std::make_shared<const vmess::TLSConfig>(tls);
    co.NewTransport = [d, addr, shared]() -> Result<http::RoundTripperPtr> {
      http::H2TransportOptions h2;
      h2.idleTimeout = std::chrono::seconds(30);
      return http::NewH2Transport([d, addr, shared](Context ctx) { return DialH2(d, addr, shared, std::move(ctx)); },
                                  h2);
    };
  }
  auto pool = trusttunnel::PoolClient::New(Context::Background(), std::move(co));
  if (!pool) return Fail(pool.error());
  t->pool_ = *pool;
  return t;
}

Result<void> TrustTunnel::Close() {
  if (pool_) {
    if (auto e = pool_->Close()) return Fail(*e);
  }
  return {};
}

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(Context ctx, MetadataPtr metadata) {
  auto dst = netip::Destination::FromHost(metadata->String(), metadata->DstPort);
  auto pool = pool_;
  auto dial = pool->Dial(std::move(ctx), std::move(dst));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolve = ResolveUDP(ctx, metadata);
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return Fail(resolved.error());
  auto pool = pool_;
  auto listen = pool->ListenPacket(std::move(ctx));
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  net::PacketConnPtr session = *pc;
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(session)), *this, std::move(self));
}

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

}  // namespace zarvo::outbound
