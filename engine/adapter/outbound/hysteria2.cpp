#include "engine/adapter/outbound/hysteria2.h"

#include <mutex>
#include <utility>

#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/common/utils/ranges.h"
#include "engine/common/utils/utils.h"
#include "engine/component/ech/ech.h"
#include "engine/component/resolver/resolver.h"
#include "engine/transport/hysteria/hop.h"
#include "engine/transport/hysteria2/salamander.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "engine/transport/vmess/tls.h"
#include "lib/quic/io/io.h"

namespace zarvo::outbound {

const structure::RecordInfo& Hysteria2RealmOption::Fields() {
  using S = Hysteria2RealmOption;
  static const structure::RecordInfo info(
      "Hysteria2RealmOption",
      {
          structure::Field<&S::Enable>("Enable", R"(proxy:"enable,omitempty")"),
          structure::Field<&S::ServerURL>("ServerURL", R"(proxy:"server-url,omitempty")"),
          structure::Field<&S::Token>("Token", R"(proxy:"token,omitempty")"),
          structure::Field<&S::RealmID>("RealmID", R"(proxy:"realm-id,omitempty")"),
          structure::Field<&S::STUNServers>("STUNServers", R"(proxy:"stun-servers,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& Hysteria2Option::Fields() {
  using S = Hysteria2Option;
  static const structure::RecordInfo info(
      "Hysteria2Option",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
          structure::Field<&S::Ports>("Ports", R"(proxy:"ports,omitempty")"),
          structure::Field<&S::HopInterval>("HopInterval", R"(proxy:"hop-interval,omitempty")"),
          structure::Field<&S::Up>("Up", R"(proxy:"up,omitempty")"),
          structure::Field<&S::Down>("Down", R"(proxy:"down,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::Obfs>("Obfs", R"(proxy:"obfs,omitempty")"),
          structure::Field<&S::ObfsPassword>("ObfsPassword", R"(proxy:"obfs-password,omitempty")"),
          structure::Field<&S::ObfsMinPacketSize>("ObfsMinPacketSize", R"(proxy:"obfs-min-packet-size,omitempty")"),
          structure::Field<&S::ObfsMaxPacketSize>("ObfsMaxPacketSize", R"(proxy:"obfs-max-packet-size,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
          structure::Field<&S::UdpMTU>("UdpMTU", R"(proxy:"udp-mtu,omitempty")"),
          structure::Field<&S::HandshakeTimeout>("HandshakeTimeout", R"(proxy:"handshake-timeout,omitempty")"),
          structure::Field<&S::RealmOpts>("RealmOpts", R"(proxy:"realm-opts,omitempty")"),
          structure::Field<&S::InitialStreamReceiveWindow>("InitialStreamReceiveWindow",
                                                           R"(proxy:"initial-stream-receive-window,omitempty")"),
          structure::Field<&S::MaxStreamReceiveWindow>("MaxStreamReceiveWindow",
                                                       R"(proxy:"max-stream-receive-window,omitempty")"),
          structure::Field<&S::InitialConnectionReceiveWindow>(
              "InitialConnectionReceiveWindow", R"(proxy:"initial-connection-receive-window,omitempty")"),
          structure::Field<&S::MaxConnectionReceiveWindow>("MaxConnectionReceiveWindow",
                                                           R"(proxy:"max-connection-receive-window,omitempty")"),
      });
  return info;
}

namespace {

constexpr int kDefaultUdpMTU = 1197;

// The outbound's packet dialer with the carrier under QUIC: Salamander
// around each socket, or port hopping over the server's ports.
class CarrierDialer final : public constant::Dialer {
 public:
  CarrierDialer(constant::DialerPtr inner, hysteria::ObfuscatorPtr obfs, std::string ports,
                std::chrono::nanoseconds interval, std::chrono::nanoseconds maxInterval)
      : inner_(std::move(inner)),
        obfs_(std::move(obfs)),
        ports_(std::move(ports)),
        interval_(interval),
        maxInterval_(maxInterval) {}

  Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    return inner_->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    if (!ports_.empty()) {
      auto pd = std::make_shared<SocketDialer>(inner_, ctx);
      auto hop = hysteria::HopPacketConn::New(remote.ToString(), ports_, interval_, obfs_, std::move(pd), {},
                                              maxInterval_);
      auto c = co_await std::move(hop);
      if (!c) co_return Fail(c.error());
      co_return net::PacketConnPtr(*c);
    }
    auto pc = co_await inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
    if (!pc || !obfs_) co_return pc;
    co_return net::PacketConnPtr(std::make_shared<hysteria::ObfsUDPConn>(*pc, obfs_));
  }

 private:
  // What port hopping asks for each new socket.
  class SocketDialer final : public hysteria::PacketDialer {
   public:
    SocketDialer(constant::DialerPtr d, async::Context ctx) : d_(std::move(d)), ctx_(std::move(ctx)) {}
    async::Context Context() override { return async::Context::Background(); }
    Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override {
      return d_->ListenPacket(ctx_, "udp", "", remote);
    }
    Task<Result<netip::AddrPort>> RemoteAddr(std::string server) override {
      auto ap = netip::ParseAddrPort(server);
      if (!ap) co_return Fail(ap.error());
      co_return *ap;
    }

   private:
    constant::DialerPtr d_;
    async::Context ctx_;
  };

  constant::DialerPtr inner_;
  hysteria::ObfuscatorPtr obfs_;
  std::string ports_;
  std::chrono::nanoseconds interval_, maxInterval_;
};

// The socket a realm exchange opened, handed to the QUIC dial once.
class FixedSocketDialer final : public constant::Dialer {
 public:
  explicit FixedSocketDialer(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  Task<Result<net::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return Fail(Error("hysteria2: realm: streams are not dialled here"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context, std::string, std::string, netip::AddrPort) override {
    auto pc = Take();
    if (!pc) co_return Fail(errs::Closed());
    co_return pc;
  }
  // Closes the socket when the dial never took it.
  void CloseUnused() {
    if (auto pc = Take()) pc->Close();
  }

 private:
  net::PacketConnPtr Take() {
    std::lock_guard lk(mu_);
    return std::exchange(pc_, nullptr);
  }
  std::mutex mu_;
  net::PacketConnPtr pc_;
};

// STUN servers' names: the engine's resolver for proxy servers.
Task<Result<std::vector<netip::Addr>>> LookupProxyServer(Context ctx, std::string host) {
  auto r = resolver::ProxyServerAddrResolver().Load();
  auto ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Fail(ips.error());
  co_return std::vector<netip::Addr>(ips->begin(), ips->end());
}

}  // namespace

Result<std::pair<std::chrono::seconds, std::chrono::seconds>> HopIntervals(std::string_view text) {
  auto r = utils::NewUnsignedRange<uint64_t>(text);
  if (!r) return Fail(r.error());
  uint64_t lo = r->start, hi = r->end;
  if (lo == 0)
    lo = 30;
  else if (lo < 5)
    lo = 5;
  if (hi < lo) hi = lo;
  return std::pair{std::chrono::seconds(lo), std::chrono::seconds(hi)};
}

Hysteria2::Hysteria2(const BaseOption& base, Hysteria2Option option, Hysteria2Settings settings)
    : Base(base), option_(std::move(option)), settings_(std::move(settings)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& o) {
  Hysteria2Settings s;
  s.ServerAddr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  BaseOption b = NewBaseOption(o.Name, s.ServerAddr, constant::AdapterType::Hysteria2, true, o.Basic);
  b.TFO = false;
  b.MPTCP = false;

  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return Fail(Error("missing obfs password"));
    if (o.Obfs == "salamander")
      s.SalamanderPassword = o.ObfsPassword;
    else if (o.Obfs == "gecko")
      return Fail(Error("hysteria2: obfs gecko: not available in this build"));
    else
      return Fail(text::Errorf("unknown obfs type: %s", o.Obfs));
  }

  vmess::TLSConfig t;
  t.Host = o.SNI.empty() ? o.Server : o.SNI;
  t.SkipCertVerify = o.SkipCertVerify;
  t.NameCertVerify = o.NameCertVerify;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  // The protocol's own ALPN unless the record names one.
  t.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  auto tls = vmess::ToStdConfig(t);
  if (!tls) return Fail(tls.error());
  (*tls)->MinVersion = ssl::VersionTLS13;
  s.TLS = *tls;

  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  s.UdpMTU = o.UdpMTU == 0 ? kDefaultUdpMTU : o.UdpMTU;

  // The windows as given; 0 keeps the transport's own.
  quic::ConnectionConfig& q = s.Quic;
  if (o.InitialStreamReceiveWindow) q.initial_stream_window = o.InitialStreamReceiveWindow;
  if (o.MaxStreamReceiveWindow) q.max_stream_window = o.MaxStreamReceiveWindow;
  if (o.InitialConnectionReceiveWindow) q.initial_connection_window = o.InitialConnectionReceiveWindow;
  if (o.MaxConnectionReceiveWindow) q.max_connection_window = o.MaxConnectionReceiveWindow;
  q.enable_datagrams = true;
  q.keep_alive = 10'000 * quic::kMillisecond;

  s.SendBPS = utils::StringToBps(o.Up);
  s.RecvBPS = utils::StringToBps(o.Down);

  if (!o.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(o.Ports);
    if (!ranges) return Fail(ranges.error());
    ranges->Range([&](uint16_t p) {
      s.ServerPorts.push_back(p);
      return true;
    });
  }
  if (!s.ServerPorts.empty()) {
    auto iv = HopIntervals(o.HopInterval);
    if (!iv) return Fail(iv.error());
    s.HopInterval = iv->first;
    s.HopIntervalMax = iv->second;
  }
  if (o.Port == 0 && s.ServerPorts.empty()) return Fail(Error("invalid port"));

  ssl::ConfigPtr realmTLS;
  if (o.RealmOpts.Enable) {
    const auto& r = o.RealmOpts;
    auto t = hysteria2::RealmTLS(
        {r.SNI, r.SkipCertVerify, r.NameCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN});
    if (!t) return Fail(t.error());
    realmTLS = *t;
  }

  s.Password = o.Password;
  s.HandshakeTimeout = std::chrono::seconds(o.HandshakeTimeout);

  auto out = std::make_shared<Hysteria2>(b, o, s);
  out->ech_ = *ech;
  std::weak_ptr<Hysteria2> weak = out;
  if (o.RealmOpts.Enable) {
    // The rendezvous server is reached through the outbound's own dialer.
    hysteria2::RealmConfig rc;
    rc.ServerURL = o.RealmOpts.ServerURL;
    rc.Token = o.RealmOpts.Token;
    rc.RealmID = o.RealmOpts.RealmID;
    rc.STUNServers = o.RealmOpts.STUNServers;
    rc.Lookup = LookupProxyServer;
    auto http = hysteria2::RealmHTTPClient(
        rc.ServerURL,
        [weak](Context ctx, std::string address) {
          return Hysteria2::DialRealmServer(weak, std::move(ctx), std::move(address));
        },
        realmTLS);
    if (!http) return Fail(http.error());
    rc.HTTP = *http;
    out->settings_.Realm = std::make_shared<const hysteria2::RealmConfig>(std::move(rc));
  }
  hysteria2::ClientConfig c;
  c.Dial = [weak](Context ctx) { return Hysteria2::Dial(weak, std::move(ctx)); };
  c.Password = s.Password;
  c.SendBPS = s.SendBPS;
  c.RecvBPS = s.RecvBPS;
  const int cwnd = o.CWND;
  const std::string profile = o.BBRProfile;
  c.SetBBR = [cwnd, profile](quicio::Connection& conn) {
    tuic::common::SetCongestionController(conn, "bbr", cwnd, profile);
  };
  c.HandshakeTimeout = s.HandshakeTimeout;
  c.MaxUDPMessage = size_t(s.UdpMTU);
  out->client_ = std::make_shared<hysteria2::Client>(std::move(c));
  return out;
}

constant::DialerPtr Hysteria2::CarrierDialer() const {
  hysteria::ObfuscatorPtr obfs;
  if (!settings_.SalamanderPassword.empty())
    obfs = std::make_shared<hysteria2::SalamanderObfuscator>(settings_.SalamanderPassword);
  if (!obfs && settings_.ServerPorts.empty()) return dialer_;
  std::string ports;
  for (uint16_t p : settings_.ServerPorts) {
    if (!ports.empty()) ports += ',';
    ports += std::to_string(p);
  }
  return std::make_shared<outbound::CarrierDialer>(dialer_, std::move(obfs), std::move(ports),
                                                   settings_.HopInterval, settings_.HopIntervalMax);
}

Task<Result<hysteria2::QuicConnPtr>> Hysteria2::Dial(std::weak_ptr<Hysteria2> self, Context ctx) {
  auto h = self.lock();
  if (!h) co_return Fail(errs::Closed());
  co_return co_await h->dial(std::move(ctx));
}

Task<Result<hysteria2::QuicConnPtr>> Hysteria2::dial(Context ctx) {
  ssl::ConfigPtr tls = settings_.TLS;
  if (ech_) {
    tls = std::make_shared<ssl::Config>(*settings_.TLS);
    auto e = co_await ech::Config::ClientHandle(ech_, ctx, tls);
    if (!e) co_return Fail(text::Errorf("resolve ECH config error: %w", e.error()));
  }
  if (settings_.Realm) co_return co_await dialRealm(std::move(ctx), std::move(tls));
  // With port hopping the carrier picks the port; the address keeps one.
  std::string addr = settings_.ServerAddr;
  if (option_.Port == 0 && !settings_.ServerPorts.empty())
    addr = netip::JoinHostPort(option_.Server, std::to_string(settings_.ServerPorts.front()));
  auto d = tuic::common::DialQuic(std::move(ctx), addr, DialOptions(), CarrierDialer(), tls, settings_.Quic, false, 0);
  co_return co_await std::move(d);
}

Task<Result<net::ConnPtr>> Hysteria2::DialRealmServer(std::weak_ptr<Hysteria2> self, Context ctx,
                                                      std::string address) {
  auto h = self.lock();
  if (!h) co_return Fail(errs::Closed());
  auto d = h->dialer_;
  std::string network = "tcp";
  co_return co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
}

// Connect, then dial: the realm exchange opens the socket and learns the
// server's address; QUIC (under Salamander when set) runs on that socket.
Task<Result<hysteria2::QuicConnPtr>> Hysteria2::dialRealm(Context ctx, ssl::ConfigPtr tls) {
  const auto realm = settings_.Realm;
  netip::AddrPort towards;
  if (!realm->STUNServers.empty())
    if (auto ap = netip::ParseAddrPort(realm->STUNServers.front())) towards = *ap;
  std::string network = "udp", local;
  auto d = dialer_;
  auto sock = co_await d->ListenPacket(ctx, std::move(network), std::move(local), towards);
  if (!sock) co_return Fail(sock.error());
  auto path = co_await hysteria2::RealmConnect(ctx, *realm, *sock);
  if (!path) co_return Fail(path.error());
  net::PacketConnPtr carrier = path->Conn;
  if (!settings_.SalamanderPassword.empty())
    carrier = std::make_shared<hysteria::ObfsUDPConn>(
        carrier, std::make_shared<hysteria2::SalamanderObfuscator>(settings_.SalamanderPassword));
  auto fixed = std::make_shared<FixedSocketDialer>(std::move(carrier));
  const std::string addr = path->Server.ToString();
  auto q = tuic::common::DialQuic(std::move(ctx), addr, DialOptions(), fixed, tls, settings_.Quic, false, 0);
  auto conn = co_await std::move(q);
  fixed->CloseUnused();
  co_return conn;
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(Context ctx, MetadataPtr metadata) {
  std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.ToString();
  std::string addr = netip::JoinHostPort(host, std::to_string(metadata->DstPort));
  auto client = client_;
  auto c = co_await client->DialTCP(std::move(ctx), std::move(addr));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto client = client_;
  auto pc = co_await client->ListenUDP(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), *this, std::move(self));
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> Hysteria2::Close() {
  if (client_) client_->Close("proxy removed");
  if (settings_.Realm) settings_.Realm->HTTP->CloseIdleConnections();
  return {};
}

}  // namespace zarvo::outbound
