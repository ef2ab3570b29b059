#include "engine/transport/hysteria2/server.h"

#include <openssl/rand.h>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/hysteria/client.h"
#include "lib/quic/io/io.h"

namespace zarvo::hysteria2 {

namespace {

constexpr size_t kRespPaddingMin = 128, kRespPaddingMax = 1024;
constexpr std::string_view kProtocol = "hysteria2";

// No masquerade: what a web server without the page says.
net::Task<void> NotFound(std::shared_ptr<h3::ServerRequest> r) {
  auto w = r->WriteResponse(h3::Response{404, {}});
  if (auto ok = co_await std::move(w); !ok) co_return;
  auto f = r->Finish();
  (void)co_await std::move(f);
}

}  // namespace

struct Server::ConnState {
  QuicConnPtr qc;
  netip::AddrPort remote;
  std::mutex mu;
  bool authed = false;
  bool receiving = false;
  std::string user;
  SessionTablePtr sessions = std::make_shared<SessionTable>();

  bool Authed() {
    std::lock_guard lk(mu);
    return authed;
  }
  async::Context FlowContext() {
    std::lock_guard lk(mu);
    auto ctx = async::Context::Background();
    if (!user.empty()) ctx = async::WithValue(ctx, net::kAuthUserKey, user);
    return ctx;
  }
};

std::optional<uint64_t> ServerBrutalRate(const ServerConfig& cfg, uint64_t clientRx) {
  if (cfg.IgnoreClientBandwidth || clientRx == 0) return std::nullopt;
  if (cfg.SendBPS > 0 && cfg.SendBPS < clientRx) return cfg.SendBPS;
  return clientRx;
}

Server::Server(ServerConfig cfg, std::shared_ptr<quicio::Endpoint> ep) : cfg_(std::move(cfg)), ep_(std::move(ep)) {
  if (!cfg_.Random) cfg_.Random = SystemRandom();
}

Server::~Server() { Close(); }

Result<std::shared_ptr<Server>> Server::New(ServerConfig cfg, net::PacketConnPtr pc) {
  quic::EndpointConfig ec;
  ec.connection = cfg.Quic;
  ec.connection.enable_datagrams = true;
  ec.tls = cfg.TLS;
  if (ec.tls.alpn.empty()) ec.tls.alpn = {"h3"};
  auto ep = quicio::Endpoint::Listen(std::move(pc), std::move(ec));
  if (!ep) return Fail(Error("hysteria2: cannot listen"));
  return std::shared_ptr<Server>(new Server(std::move(cfg), std::move(ep)));
}

void Server::Close() {
  if (ep_) ep_->Close();
}

netip::AddrPort Server::Addr() const { return ep_->Addr(); }

net::Task<void> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await ep_->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), ServeConn(self, *c));
  }
}

net::Task<void> Server::ServeConn(std::shared_ptr<Server> self, QuicConnPtr qc) {
  auto st = std::make_shared<ConnState>();
  st->qc = qc;
  st->remote = qc->RemoteAddr();
  h3::Config hc;
  hc.raw_datagrams = true;
  std::weak_ptr<Server> weak = self;
  hc.take_bidi = [weak, st](uint64_t type, std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest) {
    if (type != kFrameTypeTCPRequest) return false;
    auto server = weak.lock();
    if (!server || !st->Authed()) {
      // Streams before authentication go nowhere.
      s->CancelRead(h3::kRequestRejected);
      s->CancelWrite(h3::kRequestRejected);
      return true;
    }
    async::Spawn(s->GetExecutor(), HandleTCP(server, st, s, std::move(rest)));
    return true;
  };
  auto sc = std::make_shared<h3::ServerConn>(qc, hc);
  h3::Handler h = [self, st](std::shared_ptr<h3::ServerRequest> r) { return HandleRequest(self, st, std::move(r)); };
  auto serve = h3::ServerConn::Serve(sc, std::move(h));
  co_await std::move(serve);
}

net::Task<void> Server::HandleRequest(std::shared_ptr<Server> self, std::shared_ptr<ConnState> st,
                                      std::shared_ptr<h3::ServerRequest> r) {
  const auto& cfg = self->cfg_;
  auto auth = ParseAuthRequest(r->Req());
  std::optional<std::string> user;
  if (auth && cfg.Authenticate) user = cfg.Authenticate(auth->Auth);
  if (!user) {
    // Not ours, or a wrong password: the site answers.
    if (cfg.Masquerade) {
      auto m = cfg.Masquerade(std::move(r));
      co_await std::move(m);
    } else {
      auto nf = NotFound(std::move(r));
      co_await std::move(nf);
    }
    co_return;
  }
  bool startReceiving = false;
  {
    std::lock_guard lk(st->mu);
    st->authed = true;
    st->user = *user;
    startReceiving = !st->receiving && !cfg.DisableUDP;
    st->receiving = st->receiving || startReceiving;
  }
  // The controller before any flow's data.
  if (auto rate = ServerBrutalRate(cfg, auth->Rx))
    st->qc->SetCongestionControl(congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, *rate));
  else if (cfg.SetBBR)
    cfg.SetBBR(*st->qc);
  AuthResponse ar{!cfg.DisableUDP, cfg.RecvBPS, cfg.IgnoreClientBandwidth};
  auto w = r->WriteResponse(MakeAuthResponse(ar, Padding(cfg.Random, kRespPaddingMin, kRespPaddingMax)));
  if (auto ok = co_await std::move(w); !ok) co_return;
  auto f = r->Finish();
  (void)co_await std::move(f);
  if (!startReceiving) co_return;
  std::weak_ptr<ConnState> weakSt = st;
  NewSessionFn onNew = [self, weakSt](uint32_t id) -> SessionQueuePtr {
    auto st = weakSt.lock();
    if (!st) return nullptr;
    auto q = std::make_shared<SessionQueue>();
    {
      std::lock_guard lk(st->sessions->mu);
      st->sessions->m[id] = q;
    }
    auto pc = std::make_shared<SessionConn>(st->qc, id, q, st->sessions, self->cfg_.Random,
                                            self->cfg_.MaxUDPMessage);
    async::Spawn(st->qc->GetExecutor(), HandleSession(self, st, pc));
    return q;
  };
  async::Spawn(st->qc->GetExecutor(), ReceiveDatagrams(st->qc, st->sessions, std::move(onNew)));
  async::Spawn(st->qc->GetExecutor(), ReapSessions(self, st));
}

net::Task<void> Server::HandleTCP(std::shared_ptr<Server> self, std::shared_ptr<ConnState> st,
                                  std::shared_ptr<quicio::Stream> s, std::vector<uint8_t> rest) {
  auto conn = net::BufferedConn::WithUnread(hysteria::StreamAsConn(s), std::move(rest));
  auto req = co_await ReadTCPRequest(conn);
  if (!req || !ValidAddress(req->Addr)) {
    // This stream only; the connection goes on.
    s->CancelRead(h3::kRequestRejected);
    s->CancelWrite(h3::kRequestRejected);
    co_return;
  }
  auto dest = netip::Destination::Parse(req->Addr);
  if (!dest) {
    conn->Close();
    co_return;
  }
  auto resp = EncodeTCPResponse(TCPResponse{true, ""}, Padding(self->cfg_.Random, kRespPaddingMin, kRespPaddingMax));
  if (auto w = co_await conn->Write(resp); !w) {
    conn->Close();
    co_return;
  }
  if (!self->cfg_.Handler) {
    conn->Close();
    co_return;
  }
  net::ProtocolMetadata md{std::string(kProtocol), netip::Destination(st->remote), *dest};
  auto flow = self->cfg_.Handler->NewConnection(st->FlowContext(), conn, std::move(md));
  if (auto r = co_await std::move(flow); !r) self->cfg_.Handler->NewError(async::Context::Background(), r.error());
}

net::Task<void> Server::HandleSession(std::shared_ptr<Server> self, std::shared_ptr<ConnState> st,
                                      net::PacketConnPtr pc) {
  if (!self->cfg_.Handler) {
    pc->Close();
    co_return;
  }
  net::ProtocolMetadata md{std::string(kProtocol), netip::Destination(st->remote), {}};
  auto flow = self->cfg_.Handler->NewPacketConnection(st->FlowContext(), pc, std::move(md));
  if (auto r = co_await std::move(flow); !r) self->cfg_.Handler->NewError(async::Context::Background(), r.error());
  pc->Close();
}

net::Task<void> Server::ReapSessions(std::shared_ptr<Server> self, std::weak_ptr<ConnState> weak) {
  const auto every = std::chrono::duration_cast<async::Clock::duration>(self->cfg_.UDPIdleTimeout);
  self.reset();
  std::map<uint32_t, uint64_t> seen;
  for (;;) {
    auto nap = async::Sleep(async::Context::Background(), every);
    co_await std::move(nap);
    auto st = weak.lock();
    if (!st || st->qc->CloseError()) co_return;
    std::vector<std::pair<uint32_t, SessionQueuePtr>> idle;
    std::map<uint32_t, uint64_t> now;
    {
      std::lock_guard lk(st->sessions->mu);
      for (auto& [id, q] : st->sessions->m) {
        const uint64_t a = q->activity.load(std::memory_order_relaxed);
        auto it = seen.find(id);
        if (it != seen.end() && it->second == a)
          idle.emplace_back(id, q);
        else
          now[id] = a;
      }
    }
    for (auto& [id, q] : idle) {
      st->sessions->Remove(id, q);
      q->Shut();
    }
    seen = std::move(now);
  }
}

}  // namespace zarvo::hysteria2
