#include "engine/adapter/outbound/hysteria.h"

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/component/tls/uclient.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::outbound {

const structure::RecordInfo& HysteriaOption::Fields() {
  using S = HysteriaOption;
  static const structure::RecordInfo info(
      "HysteriaOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
          structure::Field<&S::Ports>("Ports", R"(proxy:"ports,omitempty")"),
          structure::Field<&S::Protocol>("Protocol", R"(proxy:"protocol,omitempty")"),
          structure::Field<&S::ObfsProtocol>("ObfsProtocol", R"(proxy:"obfs-protocol,omitempty")"),
          structure::Field<&S::Up>("Up", R"(proxy:"up")"),
          structure::Field<&S::UpSpeed>("UpSpeed", R"(proxy:"up-speed,omitempty")"),
          structure::Field<&S::Down>("Down", R"(proxy:"down")"),
          structure::Field<&S::DownSpeed>("DownSpeed", R"(proxy:"down-speed,omitempty")"),
          structure::Field<&S::Auth>("Auth", R"(proxy:"auth,omitempty")"),
          structure::Field<&S::AuthString>("AuthString", R"(proxy:"auth-str,omitempty")"),
          structure::Field<&S::Obfs>("Obfs", R"(proxy:"obfs,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::ReceiveWindowConn>("ReceiveWindowConn", R"(proxy:"recv-window-conn,omitempty")"),
          structure::Field<&S::ReceiveWindow>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
          structure::Field<&S::DisableMTUDiscovery>("DisableMTUDiscovery",
                                                    R"(proxy:"disable-mtu-discovery,omitempty")"),
          structure::Field<&S::FastOpen>("FastOpen", R"(proxy:"fast-open,omitempty")"),
          structure::Field<&S::HopInterval>("HopInterval", R"(proxy:"hop-interval,omitempty")"),
      });
  return info;
}

namespace {

constexpr uint64_t kStreamWindow = 1'572'864, kMaxStreamWindow = 15'728'640;
constexpr uint64_t kConnWindow = 6'710'886, kMaxConnWindow = 67'108'864;
constexpr uint64_t kMbps = 125'000;

// What every call of the client gets: the UDP socket from the outbound's
// dialer and the server resolved with its address preference, both under
// the request's context; QUIC itself dials under a fresh one.
class HyDialerWithContext final : public hysteria::PacketDialer {
 public:
  HyDialerWithContext(constant::DialerPtr d, async::Context ctx, constant::DNSPrefer prefer)
      : d_(std::move(d)), ctx_(std::move(ctx)), prefer_(prefer) {}
  async::Context Context() override { return async::Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override {
    return d_->ListenPacket(ctx_, "udp", "", remote);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string server) override {
    return resolveUDPAddr(ctx_, "udp", std::move(server), prefer_);
  }

 private:
  constant::DialerPtr d_;
  async::Context ctx_;
  constant::DNSPrefer prefer_;
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Fail(text::Errorf("invaild upload speed: %s", Up));
  const uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Fail(text::Errorf("invaild download speed: %s", Down));
  return std::pair{up, down};
}

Hysteria::Hysteria(const BaseOption& base, HysteriaOption option, hysteria::ClientConfig client)
    : Base(base), option_(std::move(option)), settings_(client) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  client_ = std::make_shared<hysteria::Client>(std::move(client));
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& o) {
  hysteria::ClientConfig c;
  c.ServerAddr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  vmess::TLSConfig t;
  t.Host = o.SNI.empty() ? o.Server : o.SNI;
  t.SkipCertVerify = o.SkipCertVerify;
  t.NameCertVerify = o.NameCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN;
  auto sc = vmess::ToStdConfig(t);
  if (!sc) return Fail(sc.error());
  (*sc)->MinVersion = ssl::VersionTLS13;
  auto e = o.ECHOpts.Parse();
  if (!e) return Fail(e.error());
  // Encrypted ClientHello inside QUIC's handshake is not built yet.
  if (*e) return Fail(Error("ech-opts: not available in this build"));
  c.TLS = tls::detail::EngineConfig(**sc, {});
  c.TLS.alpn = (*sc)->NextProtos;

  quic::ConnectionConfig& q = c.Quic;
  if (o.ReceiveWindowConn > 0) {
    q.initial_stream_window = q.max_stream_window = uint64_t(o.ReceiveWindowConn);
  } else {
    q.initial_stream_window = kStreamWindow;
    q.max_stream_window = kMaxStreamWindow;
  }
  if (o.ReceiveWindow > 0) {
    q.initial_connection_window = q.max_connection_window = uint64_t(o.ReceiveWindow);
  } else {
    q.initial_connection_window = kConnWindow;
    q.max_connection_window = kMaxConnWindow;
  }
  q.keep_alive = 10'000 * quic::kMillisecond;
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.enable_datagrams = true;

  c.Protocol = !o.ObfsProtocol.empty() ? o.ObfsProtocol : !o.Protocol.empty() ? o.Protocol : "udp";
  c.ServerPorts = o.Ports;
  c.HopInterval = std::chrono::seconds(o.HopInterval == 0 ? 10 : o.HopInterval);
  if (!o.Auth.empty()) {
    auto a = text::StdEncoding.DecodeString(o.Auth);
    if (!a) return Fail(a.error());
    c.Auth.assign(a->begin(), a->end());
  } else {
    c.Auth.assign(o.AuthString.begin(), o.AuthString.end());
  }
  if (!o.Obfs.empty())
    c.Obfuscator = std::make_shared<hysteria::XPlusObfuscator>(std::vector<uint8_t>(o.Obfs.begin(), o.Obfs.end()));
  auto speed = o.Speed();
  if (!speed) return Fail(speed.error());
  c.SendBPS = o.UpSpeed != 0 ? uint64_t(o.UpSpeed) * kMbps : speed->first;
  c.RecvBPS = o.DownSpeed != 0 ? uint64_t(o.DownSpeed) * kMbps : speed->second;
  c.FastOpen = o.FastOpen;
  // A rate of 0 gives no sender: the transport's controller stays.
  c.Congestion = [](uint64_t rate) -> std::unique_ptr<quic::CongestionControl> {
    return congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, rate);
  };

  BaseOption b = NewBaseOption(o.Name, c.ServerAddr, constant::AdapterType::Hysteria, true, o.Basic);
  // QUIC: fast open is the protocol's own; there is no multipath TCP.
  b.TFO = o.FastOpen;
  b.MPTCP = false;
  return std::make_shared<Hysteria>(b, o, std::move(c));
}

hysteria::PacketDialerPtr Hysteria::RequestDialer(Context ctx) {
  return std::make_shared<HyDialerWithContext>(dialer_, std::move(ctx), prefer_);
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(Context ctx, MetadataPtr metadata) {
  std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.ToString();
  auto dial = client_->DialTCP(std::move(host), metadata->DstPort, RequestDialer(ctx));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto dial = client_->DialUDP(RequestDialer(ctx));
  auto pc = co_await std::move(dial);
  if (!pc) co_return Fail(pc.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> Hysteria::Close() {
  if (client_) return client_->Close();
  return {};
}

}  // namespace zarvo::outbound
