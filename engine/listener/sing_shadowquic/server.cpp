#include <map>
#include <mutex>

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/common/text/unicode.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing/udp_servers.h"
#include "engine/listener/sing_shadowquic/sing_shadowquic.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "engine/transport/jls/jls.h"
#include "engine/transport/shadowquic/jls.h"
#include "engine/transport/shadowquic/shadowquic.h"
#include "lib/quic/io/io.h"

namespace zarvo::sing_shadowquic {

using async::Task;

namespace {

using Listener = sing::UdpServersListener<shadowquic::Server>;

// The attempts the JLS check handed off, one relay per client address: an
// engine-internal UDP flow through the tunnel to the upstream (with its
// special proxy), paced by the rate limit both ways, ended after
// kRelayIdle without a datagram. HandOff runs on the socket's executor and
// only queues; the relay's tasks do the sending.
class Relays : public std::enable_shared_from_this<Relays> {
 public:
  Relays(constant::TunnelPtr tunnel, ShadowQuicJLSUpstream up, net::Executor ex)
      : tunnel_(std::move(tunnel)), up_(std::move(up)), ex_(std::move(ex)) {}

  void HandOff(std::vector<uint8_t> datagram, netip::AddrPort from, const quicio::HandOffSend& send) {
    std::shared_ptr<Relay> r;
    {
      std::lock_guard lk(mu_);
      auto it = relays_.find(from);
      if (it != relays_.end()) {
        r = it->second;
      } else {
        if (relays_.size() >= kMaxRelays) return;
        auto opened = inner::HandleUdp(tunnel_, "udp", up_.Addr, up_.Proxy);
        if (!opened) return;
        r = std::make_shared<Relay>(up_.RateLimit);
        r->conn = opened->conn;
        r->remote = opened->remote;
        r->send = send;
        relays_.emplace(from, r);
        // The flow's reads and writes run on its own executor; answers go
        // out through the socket's.
        const net::Executor flow = r->conn->GetExecutor();
        async::Spawn(flow, Up(shared_from_this(), r));
        async::Spawn(flow, Down(shared_from_this(), r, from));
      }
      if (r->out.size() >= inner::kQueueSize) return;
      r->out.push_back(std::move(datagram));
    }
    r->changed.Notify();
  }

  void Close() {
    std::map<netip::AddrPort, std::shared_ptr<Relay>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(relays_);
    }
    for (auto& [a, r] : all) r->End();
  }

 private:
  struct Relay {
    explicit Relay(uint64_t rate) : upLimit(rate), downLimit(rate) {}
    std::shared_ptr<inner::PacketConn> conn;
    std::string remote;
    quicio::HandOffSend send;
    std::deque<std::vector<uint8_t>> out;  // under the relays' lock
    async::Notifier changed;
    std::atomic<bool> ended{false};
    std::atomic<int64_t> last{0};
    jls::BitRateLimiter upLimit, downLimit;
    void Touch() { last.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    void End() {
      if (ended.exchange(true)) return;
      conn->Close();
      changed.Notify();
    }
  };

  void Forget(netip::AddrPort from, const std::shared_ptr<Relay>& r) {
    {
      std::lock_guard lk(mu_);
      auto it = relays_.find(from);
      if (it != relays_.end() && it->second == r) relays_.erase(it);
    }
    r->End();
  }

  static Task<void> Up(std::shared_ptr<Relays> self, std::shared_ptr<Relay> r) {
    const bool paced = self->up_.RateLimit != 0;
    while (!r->ended.load()) {
      const uint64_t gen = r->changed.Generation();
      std::optional<std::vector<uint8_t>> d;
      {
        std::lock_guard lk(self->mu_);
        if (!r->out.empty()) {
          d = std::move(r->out.front());
          r->out.pop_front();
        }
      }
      if (!d) {
        auto wait = r->changed.Wait(gen);
        co_await std::move(wait);
        continue;
      }
      r->Touch();
      if (paced) {
        auto pace = r->upLimit.WaitN(async::Context::Background(), d->size());
        (void)co_await std::move(pace);
      }
      auto write = r->conn->WriteTo(*d, netip::Destination::Parse(r->remote).value_or(netip::Destination()));
      (void)co_await std::move(write);
    }
  }

  static Task<void> Down(std::shared_ptr<Relays> self, std::shared_ptr<Relay> r, netip::AddrPort from) {
    const bool paced = self->up_.RateLimit != 0;
    std::vector<uint8_t> buf(65535);
    r->Touch();
    while (!r->ended.load()) {
      (void)r->conn->SetReadDeadline(async::Clock::now() + kRelayIdle);
      auto read = r->conn->ReadFrom(buf);
      auto d = co_await std::move(read);
      if (!d) {
        const auto idle = std::chrono::steady_clock::now().time_since_epoch().count() - r->last.load();
        if (Is(d.error(), errs::DeadlineExceeded()) && idle < std::chrono::steady_clock::duration(kRelayIdle).count())
          continue;
        break;
      }
      r->Touch();
      if (paced) {
        auto pace = r->downLimit.WaitN(async::Context::Background(), d->size);
        (void)co_await std::move(pace);
      }
      auto send = r->send(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size)));
      auto there = async::On(self->ex_, std::move(send));
      (void)co_await std::move(there);
    }
    self->Forget(from, r);
  }

  constant::TunnelPtr tunnel_;
  ShadowQuicJLSUpstream up_;
  net::Executor ex_;
  std::mutex mu_;
  std::map<netip::AddrPort, std::shared_ptr<Relay>> relays_;
};

// The sockets' listener, with the relays of handed-off attempts ended at
// close.
class ShadowQuicListener final : public constant::MultiAddrListener {
 public:
  explicit ShadowQuicListener(std::string config) : inner_(std::move(config)) {}
  ~ShadowQuicListener() override { (void)Close(); }
  std::vector<netip::AddrPort> AddrList() const override { return inner_.AddrList(); }
  Result<void> Close() override {
    closed_->store(true);
    std::vector<std::shared_ptr<Relays>> relays;
    {
      std::lock_guard lk(mu_);
      relays.swap(relays_);
    }
    for (auto& r : relays) r->Close();
    return inner_.Close();
  }
  std::string Config() const override { return inner_.Config(); }
  void Add(net::PacketConnPtr pc, std::shared_ptr<shadowquic::Server> s, std::shared_ptr<Relays> r) {
    {
      std::lock_guard lk(mu_);
      relays_.push_back(std::move(r));
    }
    inner_.Add(std::move(pc), std::move(s));
  }
  std::shared_ptr<std::atomic<bool>> Closed() const { return closed_; }

 private:
  Listener inner_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Relays>> relays_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

Task<void> Serve(std::shared_ptr<shadowquic::Server> s, std::shared_ptr<std::atomic<bool>> closed) {
  auto serve = s->Serve();
  auto r = co_await std::move(serve);
  if (!r && !closed->load()) log::Warnln("ShadowQuic server closed: %s", r.error().Text());
}

value::Value Strings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

}  // namespace

std::string DefaultJLSServerName(std::string_view addr) {
  std::string host(addr);
  if (auto hp = netip::SplitHostPort(addr)) host = hp->host;
  if (host.find(':') != std::string::npos || netip::ParseAddr(host)) return "";
  return host;
}

std::string ShadowQuicServer::String() const {
  value::Value users = nullptr;
  if (!Users.empty()) {
    value::Sequence list;
    for (const auto& u : Users) list.push_back(value::Mapping{{"username", u.Username}, {"password", u.Password}});
    users = std::move(list);
  }
  value::Mapping up{{"addr", JLSUpstream.Addr},
                    {"sni", JLSUpstream.SNI},
                    {"proxy", JLSUpstream.Proxy},
                    {"rate-limit", JLSUpstream.RateLimit}};
  value::Mapping m{{"enable", Enable},
                   {"listen", Listen},
                   {"users", users},
                   {"jls-upstream", std::move(up)},
                   {"alpn", Strings(ALPN)},
                   {"quic-versions", Strings(QUICVersions)},
                   {"zero-rtt", ZeroRTT},
                   {"congestion-controller", CongestionController},
                   {"up", Up},
                   {"down", Down},
                   {"ignore-client-bandwidth", IgnoreClientBandwidth},
                   {"max-idle-time", MaxIdleTime},
                   {"max-datagram-frame-size", MaxDatagramFrameSize},
                   {"recv-window-conn", ReceiveWindowConn},
                   {"recv-window", ReceiveWindow},
                   {"disable-mtu-discovery", DisableMTUDiscovery},
                   {"cwnd", CWND},
                   {"bbr-profile", BBRProfile},
                   {"mux-option", sing::ToValue(MuxOption)}};
  auto t = value::ToJSON(value::Value(std::move(m)));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const ShadowQuicServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  ShadowQuicJLSUpstream upstream = cfg.JLSUpstream;
  upstream.Addr = std::string(text::TrimSpace(upstream.Addr));
  if (upstream.Addr.empty()) return Fail(Error("shadowquic: jls-upstream.addr is required"));
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SHADOWQUIC"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::SHADOWQUIC, .Additions = additions, .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());

  // A fresh P-256 pair at every start: clients prove themselves by JLS, and
  // a certificate they could pin would only mark the server.
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Fail(pair.error());
  auto cert = tlsengine::ServerCertificate::FromPEM(pair->Certificate, pair->PrivateKey);
  if (!cert) return Fail(cert.error());
  shadowquic::ServerOption o;
  o.Endpoint.tls.certificates = {*cert};
  o.Endpoint.tls.alpn = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  o.Endpoint.tls.time = [] { return ntp::Now(); };
  std::vector<jls::User> users;
  for (const auto& u : cfg.Users) users.push_back({u.Username, u.Password});
  auto jls = std::make_shared<shadowquic::JLSServer>(std::move(users));
  jls->Install(o.Endpoint.tls);
  o.UserOf = [jls](quicio::Connection& c) { return jls->UserOf(c); };

  const int idle = cfg.MaxIdleTime == 0 ? 30000 : cfg.MaxIdleTime;
  const int frame = cfg.MaxDatagramFrameSize == 0 ? 1400 : cfg.MaxDatagramFrameSize;
  quic::ConnectionConfig& q = o.Endpoint.connection;
  q.versions = {shadowquic::kQUICVersion1};
  if (!cfg.QUICVersions.empty()) {
    auto v = shadowquic::ParseQUICVersions(cfg.QUICVersions);
    if (!v) return Fail(v.error());
    q.versions = std::move(*v);
  }
  q.idle_timeout = static_cast<quic::Duration>(idle) * quic::kMillisecond;
  q.max_incoming_streams = kMaxIncomingStreams;
  q.max_incoming_uni_streams = kMaxIncomingStreams;
  q.initial_stream_window = cfg.ReceiveWindowConn > 0 ? uint64_t(cfg.ReceiveWindowConn) : 1572864;
  q.max_stream_window = cfg.ReceiveWindowConn > 0 ? uint64_t(cfg.ReceiveWindowConn) : 15728640;
  q.initial_connection_window = cfg.ReceiveWindow > 0 ? uint64_t(cfg.ReceiveWindow) : 6710886;
  q.max_connection_window = cfg.ReceiveWindow > 0 ? uint64_t(cfg.ReceiveWindow) : 67108864;
  q.max_datagram_frame_size = uint64_t(frame);
  q.enable_datagrams = true;
  q.enable_0rtt = cfg.ZeroRTT;
  q.disable_path_mtu_discovery = cfg.DisableMTUDiscovery;
  o.Endpoint.accept_early = cfg.ZeroRTT;

  o.CongestionController = cfg.CongestionController;
  o.CWND = cfg.CWND == 0 ? 32 : cfg.CWND;
  o.BBRProfile = cfg.BBRProfile;
  o.SendBPS = utils::StringToBps(cfg.Up);
  o.ReceiveBPS = utils::StringToBps(cfg.Down);
  o.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  sing::ListenerHandlerPtr h = *handler;
  o.HandleTcpFn = [h](net::ConnPtr conn, socks5::Addr target, std::string user) -> Result<void> {
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(std::move(user)));
    auto ex = conn->GetExecutor();
    async::Spawn(ex, h->HandleSocket(std::move(target), std::move(conn), std::move(extra)));
    return {};
  };
  o.HandleUdpFn = [tunnel, additions](socks5::Addr target, constant::UDPPacketPtr p,
                                      std::string user) -> Result<void> {
    inbound::Additions all = additions;
    if (!user.empty()) all.push_back(inbound::WithInUser(std::move(user)));
    auto m = inbound::NewPacket(target, *p, constant::Type::SHADOWQUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return {};
  };

  auto l = std::make_shared<ShadowQuicListener>(cfg.String());
  for (auto& addr : servershell::SplitListen(cfg.Listen, true)) {
    auto pc = shell::ListenPacket(lc, addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
    auto relays = std::make_shared<Relays>(tunnel, upstream, (*pc)->GetExecutor());
    shadowquic::ServerOption per = o;
    per.HandOff = [relays](std::vector<uint8_t> d, netip::AddrPort from, const quicio::HandOffSend& send) {
      relays->HandOff(std::move(d), from, send);
    };
    auto s = shadowquic::Server::NewServer(std::move(per), *pc, [] { return async::Runtime::Default().NextExecutor(); });
    l->Add(*pc, s, relays);
    async::Spawn((*pc)->GetExecutor(), Serve(s, l->Closed()));
  }
  return sing::MultiAddrListenerPtr(l);
}

}  // namespace zarvo::sing_shadowquic
