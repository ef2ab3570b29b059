#include "engine/adapter/outbound/masque.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/component/http/roundtrip.h"
#include "engine/log/log.h"
#include "engine/transport/masque/masque.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "lib/quic/io/io.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::outbound {

const structure::RecordInfo& MasqueOption::Fields() {
  using S = MasqueOption;
  static const structure::RecordInfo info(
      "MasqueOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key")"),
          structure::Field<&S::PublicKey>("PublicKey", R"(proxy:"public-key")"),
          structure::Field<&S::Ip>("Ip", R"(proxy:"ip,omitempty")"),
          structure::Field<&S::Ipv6>("Ipv6", R"(proxy:"ipv6,omitempty")"),
          structure::Field<&S::URI>("URI", R"(proxy:"uri,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::HandshakeTimeout>("HandshakeTimeout", R"(proxy:"handshake-timeout,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Network>("Network", R"(proxy:"network,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(proxy:"congestion-controller,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
          structure::Field<&S::IPStack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
          structure::Field<&S::RemoteDnsResolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
          structure::Field<&S::Dns>("Dns", R"(proxy:"dns,omitempty")"),
      });
  return info;
}

// ---- the stack's packets ----

bool masquePacketQueue::Push(std::vector<uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(std::move(p));
  }
  changed_.Notify();
  return true;
}

Task<std::optional<std::vector<uint8_t>>> masquePacketQueue::Pop(Context ctx) {
  for (;;) {
    const uint64_t gen = changed_.Generation();
    {
      std::lock_guard lk(mu_);
      if (!q_.empty()) {
        auto p = std::move(q_.front());
        q_.pop_front();
        co_return p;
      }
      if (closed_) co_return std::nullopt;
    }
    if (ctx.Done()) co_return std::nullopt;
    auto wait = [](const async::Notifier* n, uint64_t g) -> Task<Result<bool>> { co_return co_await n->Wait(g); };
    auto w = wait(&changed_, gen);
    auto bound = async::Bind(ctx, std::move(w));
    auto woke = co_await std::move(bound);
    if (!woke || !*woke) co_return std::nullopt;
  }
}

void masquePacketQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
  }
  changed_.Notify();
}

// ---- construction ----

Masque::Masque(const BaseOption& base, MasqueOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  runCtx_ = ctx;
  runCancel_ = cancel;
}

Masque::~Masque() {
  (void)Close();
  std::thread t;
  {
    std::lock_guard lk(threadMu_);
    t = std::move(deviceThread_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

namespace {

// The HTTP/2 mode's streams: TCP to the server whatever address the HTTP
// layer asks for, then TLS with the outbound's settings.
Task<Result<net::ConnPtr>> DialH2(constant::DialerPtr d, std::string addr, ssl::ConfigPtr tls, Context ctx) {
  std::string network = "tcp";
  auto dial = d->DialContext(ctx, std::move(network), std::move(addr));
  auto raw = co_await std::move(dial);
  if (!raw) co_return Fail(raw.error());
  auto c = ssl::Client(*raw, tls);
  if (!c) {
    (*raw)->Close();
    co_return Fail(c.error());
  }
  auto hs = (*c)->HandshakeContext(ctx);
  if (auto r = co_await std::move(hs); !r) {
    (*c)->Close();
    co_return Fail(r.error());
  }
  co_return net::ConnPtr(*c);
}

Task<Result<std::shared_ptr<quicio::Connection>>> DialQuicOf(std::weak_ptr<Masque> weak, Context ctx) {
  auto self = weak.lock();
  if (!self) co_return Fail(errs::Closed());
  auto dial = self->dialQuic(std::move(ctx));
  co_return co_await std::move(dial);
}

}  // namespace

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option) {
  MasqueOption o = option;
  // 1.
  if (o.HandshakeTimeout < 0) return Fail(Error("masque handshake timeout must be non-negative"));
  // 2.
  o.IPStack.normalize();
  if (auto e = o.IPStack.validate()) return Fail(*e);
  // 3.
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::Masque, o.UDP, o.Basic);
  auto m = std::make_shared<Masque>(b, o);
  // 4.
  auto privDer = text::StdEncoding.DecodeString(o.PrivateKey);
  if (!privDer) return Fail(text::Errorf("failed to decode private key: %v", privDer.error().Text()));
  auto priv = masque::ParseECPrivateKey(std::span(reinterpret_cast<const uint8_t*>(privDer->data()), privDer->size()));
  if (!priv) return Fail(text::Errorf("failed to parse private key: %v", priv.error().Text()));
  auto pubDer = text::StdEncoding.DecodeString(o.PublicKey);
  if (!pubDer) return Fail(text::Errorf("failed to decode public key: %v", pubDer.error().Text()));
  auto pub = masque::ParseECDSAPublicKey(std::span(reinterpret_cast<const uint8_t*>(pubDer->data()), pubDer->size()));
  if (!pub) {
    if (pub.error().Text() == "failed to assert public key as ECDSA") return Fail(pub.error());
    return Fail(text::Errorf("failed to parse public key: %v", pub.error().Text()));
  }
  // 5.
  const bool l4 = o.Network == "h3-l4proxy";
  m->uri_ = o.URI.empty() ? std::string(masque::kServiceDefaults.uri) : o.URI;
  std::string serverName = o.SNI;
  if (serverName.empty())
    serverName = std::string(l4 ? masque::kServiceDefaults.l4ServerName : masque::kServiceDefaults.connectIPServerName);
  // 6.
  auto tls = masque::PrepareTlsConfig(*priv, *pub, serverName, o.SkipCertVerify);
  if (!tls) return Fail(text::Errorf("failed to prepare TLS config: %v\n", tls.error().Text()));
  m->tlsConfig_ = *tls;
  // 7.
  if (o.Network == "h2") {
    m->h2_ = true;
    m->h2TlsConfig_ = std::make_shared<ssl::Config>(**tls);
    m->h2TlsConfig_->NextProtos = {"h2"};
  }
  // 8.
  m->quicConfig_.enable_datagrams = true;
  m->quicConfig_.initial_packet_size = 1242;
  m->quicConfig_.keep_alive = 30'000 * quic::kMillisecond;
  bool ipv6 = true;
  if (l4) {
    // 9.
    std::weak_ptr<Masque> weak = m;
    m->l4Client_ = std::make_shared<masque::L4Client>(
        [weak](Context ctx) { return DialQuicOf(weak, std::move(ctx)); }, m->runCtx_);
    if (o.UDP) {
      log::Warnln("[Masque](%s) L4 proxy mode is not supported for UDP", o.Name);
      m->udp_ = false;
      m->option_.UDP = false;
      o.UDP = false;
    }
  } else {
    // 10.
    auto prefixes = o.Prefixes();
    if (!prefixes) return Fail(prefixes.error());
    m->localPrefixes_ = *prefixes;
    const uint32_t mtu = o.MTU == 0 ? 1280 : static_cast<uint32_t>(o.MTU);
    auto st = newIPStack(o.IPStack.Mode, o.IPStack.CongestionController, *prefixes, mtu);
    if (!st) return Fail(text::Errorf("create device: %w", st.error()));
    m->tunDevice_ = *st;
    ipv6 = false;
    for (const auto& p : *prefixes)
      if (!p.addr().Unmap().Is4()) ipv6 = true;
  }
  m->resolverIPv6_ = ipv6;
  m->option_ = o;
  // 11.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    if (auto r = m->buildResolver(); !r) return Fail(r.error());
  }
  return m;
}

Result<void> Masque::buildResolver() {
  auto r = NewTunnelResolver(option_.Dns, std::static_pointer_cast<constant::ProxyAdapter>(shared_from_this()),
                             constant::AdapterType::Masque, name_, addr_, resolverIPv6_);
  if (!r) return Fail(r.error());
  resolver_ = *r;
  return {};
}

// ---- the tunnel ----

struct Masque::Session {
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
  masque::Tunnel tunnel;
  async::Context::Registration onEnd;
};

Task<Result<std::shared_ptr<quicio::Connection>>> Masque::dialQuic(Context ctx) {
  auto dial = tuic::common::DialQuic(std::move(ctx), addr_, DialOptions(), dialer_, tlsConfig_, quicConfig_, false,
                                     20);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  tuic::common::SetCongestionController(**c, option_.CongestionController, option_.CWND == 0 ? 32 : option_.CWND,
                                        option_.BBRProfile);
  co_return *c;
}

namespace {

Task<Result<async::LockHold>> HoldLock(async::Mutex* m) {
  auto lock = m->Hold();
  auto h = co_await std::move(lock);
  if (!h) co_return Fail(errs::Canceled());
  co_return std::move(h);
}

struct StartResult {
  std::mutex mu;
  std::optional<Result<void>> result;
  async::Notifier done;
};

Task<Result<void>> WaitStart(std::shared_ptr<StartResult> st) {
  for (;;) {
    const uint64_t gen = st->done.Generation();
    {
      std::lock_guard lk(st->mu);
      if (st->result) co_return *st->result;
    }
    if (!co_await st->done.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

bool ClosedError(const Error& e) { return Is(e, errs::Closed()) || Is(e, net::deadline::ErrClosedPipe()); }

}  // namespace

Task<Result<void>> Masque::run(Context ctx) {
  // 1.
  if (running_.load()) co_return Result<void>{};
  // 2.
  auto [combined, cancel] = async::WithCancel(ctx);
  auto stop = runCtx_.OnDone([cancel = cancel] { cancel(); });
  // 3.
  auto lock = HoldLock(&runLock_);
  auto bound = async::Bind(combined, std::move(lock));
  auto hold = co_await std::move(bound);
  if (!hold) co_return Fail(hold.error());
  // 4.
  if (running_.load()) co_return Result<void>{};
  if (auto e = runCtx_.Err()) co_return Fail(*e);
  // 5.
  if (option_.HandshakeTimeout == 0) {
    auto start = startLocked(combined);
    co_return co_await std::move(start);
  }
  // 6. The handshake runs on in its own task past the caller's end.
  auto st = std::make_shared<StartResult>();
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  auto task = [](std::shared_ptr<Masque> self, std::shared_ptr<StartResult> st,
                 async::LockHold hold) -> Task<void> {
    auto [tctx, tcancel] = async::WithTimeout(self->runCtx_, std::chrono::seconds(self->option_.HandshakeTimeout));
    auto start = self->startLocked(tctx);
    auto r = co_await std::move(start);
    tcancel();
    {
      std::lock_guard lk(st->mu);
      st->result = std::move(r);
    }
    hold.Release();
    st->done.Notify();
  };
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, task(self, st, std::move(*hold)));
  auto wait = WaitStart(st);
  auto waited = async::Bind(combined, std::move(wait));
  co_return co_await std::move(waited);
}

Task<Result<void>> Masque::startLocked(Context ctx) {
  // 1.
  if (!runDevice_.load()) {
    if (auto r = tunDevice_->Start(); !r) co_return Fail(r.error());
    runDevice_.store(true);
    std::lock_guard lk(threadMu_);
    deviceThread_ = std::thread([this] { readDevice(); });
  }
  masque::Tunnel tunnel;
  if (h2_) {
    // 2. A transport of its own per tunnel: one connection, one request.
    http::H2TransportOptions h2;
    h2.pingInterval = std::chrono::seconds(30);
    auto d = dialer_;
    auto tls = h2TlsConfig_;
    auto addr = addr_;
    auto rt = http::NewH2Transport([d, addr, tls](Context c) { return DialH2(d, addr, tls, std::move(c)); }, h2);
    auto open = masque::ConnectTunnelH2(ctx, rt, uri_);
    auto t = co_await std::move(open);
    if (!t) co_return Fail(t.error());
    tunnel = std::move(*t);
  } else {
    // 3.
    auto dial = dialQuic(ctx);
    auto qc = co_await std::move(dial);
    if (!qc) co_return Fail(qc.error());
    auto open = masque::ConnectTunnel(ctx, *qc, uri_);
    auto t = co_await std::move(open);
    if (!t) {
      (*qc)->CloseWithError(0, "");
      co_return Fail(t.error());
    }
    tunnel = std::move(*t);
  }
  // 4.
  running_.store(true);
  auto s = std::make_shared<Session>();
  auto [sctx, scancel] = async::WithCancel(runCtx_);
  s->ctx = sctx;
  s->cancel = scancel;
  s->tunnel = tunnel;
  s->onEnd = sctx.OnDone([this, tunnel] {
    running_.store(false);
    (void)tunnel.conn->Close();
    tunnel.transport->Close();
  });
  // 5.
  auto self = std::static_pointer_cast<Masque>(shared_from_this());
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, deviceToTunnel(self, s));
  async::Spawn(ex, tunnelToDevice(self, s));
  co_return Result<void>{};
}

void Masque::readDevice() {
  auto stack = tunDevice_;
  const size_t size = 16384;
  std::vector<uint8_t> area(size);
  std::vector<std::span<uint8_t>> bufs{std::span<uint8_t>(area)};
  std::vector<size_t> sizes(1);
  for (;;) {
    auto n = stack->Read(bufs, sizes, 0);
    if (!n) {
      if (!runCtx_.Done()) log::Errorln("[Masque](%s) error reading from TUN device: %v", name_, n.error().Text());
      return;
    }
    for (size_t i = 0; i < *n; ++i) {
      // Without a tunnel the packet is lost, as on a link that is down.
      if (running_.load()) (void)fromDevice_.Push(std::vector<uint8_t>(area.begin(), area.begin() + sizes[i]));
    }
  }
}

Task<void> Masque::deviceToTunnel(std::shared_ptr<Masque> self, std::shared_ptr<Session> s) {
  while (!s->ctx.Done()) {
    auto pop = self->fromDevice_.Pop(s->ctx);
    auto p = co_await std::move(pop);
    if (!p) break;
    auto write = s->tunnel.conn->WritePacket(*p);
    auto reply = co_await std::move(write);
    if (!reply) {
      if (ClosedError(reply.error())) {
        log::Errorln("[Masque](%s) connection closed while writing to IP connection: %v", self->name_,
                     reply.error().Text());
        break;
      }
      log::Warnln("[Masque](%s) error writing to IP connection: %v, continuing...", self->name_,
                  reply.error().Text());
      continue;
    }
    if (!reply->empty()) {
      const std::span<const uint8_t> one(*reply);
      if (auto w = self->tunDevice_->Write(std::span(&one, 1), 0); !w)
        log::Warnln("[Masque](%s) error writing ICMP to TUN device: %v, continuing...", self->name_,
                    w.error().Text());
    }
  }
  s->cancel();
}

Task<void> Masque::tunnelToDevice(std::shared_ptr<Masque> self, std::shared_ptr<Session> s) {
  while (!s->ctx.Done()) {
    auto read = s->tunnel.conn->ReadPacket();
    auto p = co_await std::move(read);
    if (!p) {
      if (ClosedError(p.error())) {
        log::Errorln("[Masque](%s) IP connection closed: %v", self->name_, p.error().Text());
        break;
      }
      log::Warnln("[Masque](%s) error reading from IP connection: %v, continuing...", self->name_,
                  p.error().Text());
      continue;
    }
    const std::span<const uint8_t> one(*p);
    if (auto w = self->tunDevice_->Write(std::span(&one, 1), 0); !w) {
      log::Errorln("[Masque](%s) error writing to TUN device: %v", self->name_, w.error().Text());
      break;
    }
  }
  s->cancel();
}

// ---- flows ----

Task<Result<constant::ConnPtr>> Masque::dialContextL4(Context ctx, MetadataPtr metadata) {
  // The engine dialer resolves a name, so the CONNECT always names an IP.
  auto client = l4Client_;
  auto nd = std::make_shared<dialer::NetDialerFunc>([client](Context c, std::string network, std::string address) {
    return client->DialContext(std::move(c), std::move(network), std::move(address));
  });
  auto dial = DialTunnelTCP(std::move(ctx), DialOptions(), resolver_, std::move(nd), std::move(metadata));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::ConnPtr>> Masque::DialContext(Context ctx, MetadataPtr metadata) {
  // 1.
  if (l4Client_) {
    auto l4 = dialContextL4(std::move(ctx), std::move(metadata));
    co_return co_await std::move(l4);
  }
  // 2.
  auto up = run(ctx);
  if (auto r = co_await std::move(up); !r) co_return Fail(r.error());
  // 3.-5.
  auto dial = DialTunnelTCP(std::move(ctx), DialOptions(), resolver_, std::make_shared<ipStackNetDialer>(tunDevice_),
                            std::move(metadata));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<void>> Masque::ResolveUDP(Context ctx, MetadataPtr metadata) {
  auto resolve = ResolveTunnelUDP(std::move(ctx), std::move(metadata), resolver_, prefer_);
  co_return co_await std::move(resolve);
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (l4Client_) co_return Fail(Error("masque L4 proxy mode is not supported for UDP"));
  auto up = run(ctx);
  if (auto r = co_await std::move(up); !r) co_return Fail(r.error());
  auto resolve = ResolveUDP(ctx, metadata);
  if (auto r = co_await std::move(resolve); !r) co_return Fail(r.error());
  auto pc = tunDevice_->ListenUDP(ctx, "udp", netip::AddrPort());
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo Masque::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> Masque::Close() {
  if (closed_.exchange(true)) return {};
  runCancel_();
  fromDevice_.Close();
  if (tunDevice_) (void)tunDevice_->Close();
  if (l4Client_) (void)l4Client_->Close();
  return {};
}

}  // namespace zarvo::outbound
