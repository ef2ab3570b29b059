#include "engine/adapter/outbound/trojan.h"

#include <fmt/format.h>

#include "engine/common/net/context_guard.h"
#include "engine/common/text/format.h"
#include "engine/component/http/http.h"
#include "engine/transport/gun/h2.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/vmess/websocket.h"

namespace zarvo::outbound {

const structure::RecordInfo& TrojanSSOption::Fields() {
  using S = TrojanSSOption;
  static const structure::RecordInfo info(
      "TrojanSSOption", {
                            structure::Field<&S::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
                            structure::Field<&S::Method>("Method", R"(proxy:"method,omitempty")"),
                            structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
                        });
  return info;
}

const structure::RecordInfo& TrojanOption::Fields() {
  using S = TrojanOption;
  static const structure::RecordInfo info(
      "TrojanOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::ShadowTLSOpts>("ShadowTLSOpts", R"(proxy:"shadow-tls-opts,omitempty")"),
          structure::Field<&S::RestlsOpts>("RestlsOpts", R"(proxy:"restls-opts,omitempty")"),
          structure::Field<&S::JLSOpts>("JLSOpts", R"(proxy:"jls-opts,omitempty")"),
          structure::Field<&S::RealityOpts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
          structure::Field<&S::GrpcOpts>("GrpcOpts", R"(proxy:"grpc-opts,omitempty")"),
          structure::Field<&S::WSOpts>("WSOpts", R"(proxy:"ws-opts,omitempty")"),
          structure::Field<&S::SSOpts>("SSOpts", R"(proxy:"ss-opts,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
      });
  return info;
}

namespace {

const std::vector<std::string>& TLSDefaultALPN() {
  static const std::vector<std::string> v{"h2", "http/1.1"};
  return v;
}

const std::vector<std::string>& WSDefaultALPN() {
  static const std::vector<std::string> v{"http/1.1"};
  return v;
}

// One connection of a gRPC transport: "tcp" to the server whatever the
// transport asks for; a failure keeps only the cause's text.
Task<Result<net::ConnPtr>> GunDial(Context ctx, constant::DialerPtr d, std::string addr) {
  std::string network = "tcp";
  std::string address = addr;
  auto c = co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  if (!c) co_return Fail(Error(fmt::format("{} connect error: {}", addr, c.error().Text())));
  co_return c;
}

}  // namespace

Trojan::Trojan(const BaseOption& base, TrojanOption option, Parts parts)
    : Base(base),
      option_(std::move(option)),
      hexPassword_(trojan::Key(option_.Password)),
      parts_(std::move(parts)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

vmess::TLSConfig Trojan::TLSSettings(std::vector<std::string> alpn) const {
  vmess::TLSConfig t;
  t.Host = option_.SNI;
  t.SkipCertVerify = option_.SkipCertVerify;
  t.NameCertVerify = option_.NameCertVerify;
  t.FingerPrint = option_.Fingerprint;
  t.Certificate = option_.Certificate;
  t.PrivateKey = option_.PrivateKey;
  t.ClientFingerprint = option_.ClientFingerprint;
  t.NextProtos = std::move(alpn);
  return t;
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  if (o.SNI.empty()) o.SNI = o.Server;

  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::Trojan, o.UDP, o.Basic);

  Trojan::Parts parts;
  SecurityOptions so;
  so.ECH = &o.ECHOpts;
  so.ShadowTLS = &o.ShadowTLSOpts;
  so.Restls = &o.RestlsOpts;
  so.JLS = &o.JLSOpts;
  so.Reality = &o.RealityOpts;
  so.ServerName = o.SNI;
  so.ClientFingerprint = o.ClientFingerprint;
  auto sec = ParseSecurityOptions(so);
  if (!sec) return Fail(sec.error());
  if (auto mode = SecurityMode(*sec, false, false); !mode) return Fail(mode.error());
  parts.security = std::move(*sec);

  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return Fail(Error("empty password"));
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto c = shadowsocks::core::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!c) return Fail(c.error());
    parts.ssCipher = std::move(*c);
  }

  // The dialer is the base's; the gRPC pool's transports dial through it.
  auto t = std::make_shared<Trojan>(b, o, Trojan::Parts{});
  if (o.Network == "grpc") {
    vmess::TLSConfig tls = t->TLSSettings({"h2"});
    tls.ECH = parts.security.ECH;
    tls.ShadowTLS = parts.security.ShadowTLS;
    tls.Restls = parts.security.Restls;
    tls.JLS = parts.security.JLS;
    tls.Reality = parts.security.Reality;
    gun::Config g;
    g.ServiceName = o.GrpcOpts.GrpcServiceName;
    g.UserAgent = o.GrpcOpts.GrpcUserAgent;
    g.Host = o.SNI;
    g.PingInterval = o.GrpcOpts.PingInterval;
    constant::DialerPtr d = t->dialer_;
    gun::DialFn dial = [d, addr](Context ctx) { return GunDial(std::move(ctx), d, addr); };
    gun::TransportMaker maker = [dial, tls, g] { return gun::NewTransport(dial, tls, g); };
    int maxConn = o.GrpcOpts.MaxConnections;
    if (maxConn == 0 && o.GrpcOpts.MinStreams == 0 && o.GrpcOpts.MaxStreams == 0) maxConn = 1;
    parts.gunClient = gun::NewClient(std::move(maker), maxConn, o.GrpcOpts.MinStreams, o.GrpcOpts.MaxStreams);
  }
  t->parts_ = std::move(parts);
  return t;
}

Result<void> Trojan::Close() {
  if (!parts_.gunClient) return {};
  if (auto e = parts_.gunClient->Close()) return Fail(*e);
  return {};
}

Task<Result<net::ConnPtr>> Trojan::dialContext(Context ctx) {
  if (parts_.gunClient) {
    auto s = co_await parts_.gunClient->Dial();
    co_return s;
  }
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  const auto& sec = parts_.security;
  if (option_.Network == "ws") {
    vmess::WebsocketConfig w;
    auto hp = netip::SplitHostPort(addr_);
    if (hp) {
      w.Host = hp->host;
      w.Port = hp->port;
    }
    if (!option_.SNI.empty()) w.Host = option_.SNI;
    w.Path = option_.WSOpts.Path;
    w.MaxEarlyData = option_.WSOpts.MaxEarlyData;
    w.EarlyDataHeaderName = option_.WSOpts.EarlyDataHeaderName;
    w.V2rayHttpUpgrade = option_.WSOpts.V2rayHttpUpgrade;
    w.V2rayHttpUpgradeFastOpen = option_.WSOpts.V2rayHttpUpgradeFastOpen;
    w.ClientFingerprint = option_.ClientFingerprint;
    w.ECHConfig = sec.ECH;
    for (const auto& [k, v] : option_.WSOpts.Headers) w.Headers[http::CanonicalHeaderKey(k)].push_back(v);
    if (sec.ShadowTLS || sec.Restls || sec.JLS) {
      vmess::TLSConfig t = TLSSettings(WSDefaultALPN());
      t.ShadowTLS = sec.ShadowTLS;
      t.Restls = sec.Restls;
      t.JLS = sec.JLS;
      auto secured = co_await vmess::StreamTLSConn(ctx, c, std::move(t));
      if (!secured) co_return Fail(secured.error());
      c = std::move(*secured);
    } else {
      w.TLS = true;
      vmess::TLSConfig t = TLSSettings(option_.ALPN.empty() ? WSDefaultALPN() : option_.ALPN);
      auto std_cfg = vmess::ToStdConfig(t);
      if (!std_cfg) co_return Fail(std_cfg.error());
      auto cfg = std::make_shared<ssl::Config>(**std_cfg);
      cfg->MinVersion = 0x0303;  // TLS 1.2
      w.TLSConfig = std::move(cfg);
    }
    auto ws = co_await vmess::StreamWebsocketConn(ctx, c, w);
    if (!ws) co_return Fail(ws.error());
    c = std::move(*ws);
  } else if (option_.Network != "grpc") {
    vmess::TLSConfig t = TLSSettings(option_.ALPN.empty() ? TLSDefaultALPN() : option_.ALPN);
    t.ECH = sec.ECH;
    t.ShadowTLS = sec.ShadowTLS;
    t.Restls = sec.Restls;
    t.JLS = sec.JLS;
    t.Reality = sec.Reality;
    auto secured = co_await vmess::StreamTLSConn(ctx, c, std::move(t));
    if (!secured) co_return Fail(secured.error());
    c = std::move(*secured);
  }
  auto r = co_await streamConnContext(std::move(ctx), std::move(c), std::move(metadata));
  co_return r;
}

Task<Result<net::ConnPtr>> Trojan::streamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  if (parts_.ssCipher) c = parts_.ssCipher->StreamConn(std::move(c));
  auto dst = serializesSocksAddr(*metadata);
  if (!dst) co_return Fail(dst.error());
  const uint8_t command =
      metadata->NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  std::vector<uint8_t> addr = std::move(*dst);
  Result<net::ConnPtr> out = c;
  if (!ctx.Cancellable()) {
    auto w = co_await trojan::WriteHeader(c, command, addr, hexPassword_);
    if (!w) co_return Fail(w.error());
    co_return out;
  }
  net::ContextGuard guard = net::SetupContextForConn(ctx, c);
  auto w = co_await trojan::WriteHeader(c, command, addr, hexPassword_);
  if (!w) out = Fail(w.error());
  guard(&out);
  co_return out;
}

Task<Result<net::ConnPtr>> Trojan::dialFlow(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  net::ConnPtr server = *c;
  auto layered = co_await StreamConnContext(std::move(ctx), server, std::move(metadata));
  if (!layered) {
    server->Close();
    co_return Fail(text::Errorf("%s connect error: %w", addr_, layered.error()));
  }
  co_return layered;
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialFlow(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto c = co_await dialFlow(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto pc = std::make_shared<trojan::PacketConn>(std::move(*c));
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
}

}  // namespace zarvo::outbound
