#include "engine/transport/hysteria2/client.h"

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/hysteria/client.h"
#include "lib/h3/conn.h"
#include "lib/quic/io/io.h"

namespace zarvo::hysteria2 {

namespace {

const Error& ErrClientClosed() {
  static const Error e("hysteria2: client closed");
  return e;
}

// Padding ranges of the published client.
constexpr size_t kAuthPaddingMin = 256, kAuthPaddingMax = 2048;
constexpr size_t kTCPPaddingMin = 64, kTCPPaddingMax = 512;

struct AuthOutcome {
  std::shared_ptr<h3::ClientConn> h3;
  AuthResponse info;
};

// HTTP/3 on the connection and the authentication request; on the
// connection's executor.
net::Task<Result<AuthOutcome>> Authenticate(QuicConnPtr conn, AuthRequest req, std::string padding) {
  h3::Config hc;
  hc.raw_datagrams = true;
  auto start = h3::ClientConn::New(conn, hc);
  auto h = co_await std::move(start);
  if (!h) co_return Fail(h.error());
  auto open = (*h)->OpenRequest(MakeAuthRequest(req, std::move(padding)));
  auto s = co_await std::move(open);
  if (!s) co_return Fail(s.error());
  auto fin = (*s)->Finish();
  if (auto f = co_await std::move(fin); !f) co_return Fail(f.error());
  auto read = (*s)->ReadResponse();
  auto resp = co_await std::move(read);
  if (!resp) co_return Fail(resp.error());
  auto info = ParseAuthResponse(*resp);
  if (!info) co_return Fail(info.error());
  co_return AuthOutcome{*h, *info};
}

net::Task<Result<std::shared_ptr<quicio::Stream>>> OpenHere(QuicConnPtr conn) { co_return conn->OpenStream(true); }

}  // namespace

std::optional<uint64_t> BrutalRate(uint64_t up, const AuthResponse& server) {
  if (up == 0 || server.RxAuto) return std::nullopt;
  if (server.Rx > 0 && server.Rx < up) return server.Rx;
  return up;
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Random) cfg_.Random = SystemRandom();
}

Client::~Client() {
  if (live_) live_->conn->CloseWithError(0, "");
}

QuicConnPtr Client::Connection() const {
  std::lock_guard lk(mu_);
  return live_ ? live_->conn : nullptr;
}

AuthResponse Client::ServerInfo() const {
  std::lock_guard lk(mu_);
  return live_ ? live_->info : AuthResponse{};
}

net::Task<Result<Client::Live>> Client::Connect(async::Context ctx) {
  auto dial = cfg_.Dial(ctx);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  QuicConnPtr c = *conn;
  const auto limit = cfg_.HandshakeTimeout.count() > 0 ? cfg_.HandshakeTimeout : std::chrono::seconds(10);
  auto auth = async::Timeout(std::chrono::duration_cast<async::Clock::duration>(limit),
                             async::On(c->GetExecutor(), Authenticate(c, AuthRequest{cfg_.Password, cfg_.RecvBPS},
                                                                      Padding(cfg_.Random, kAuthPaddingMin,
                                                                              kAuthPaddingMax))));
  auto out = co_await std::move(auth);
  if (!out) {
    c->CloseWithError(0x100, "");
    co_return Fail(out.error());
  }
  // Congestion control before any flow's data.
  if (auto rate = BrutalRate(cfg_.SendBPS, out->info))
    c->SetCongestionControl(congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, *rate));
  else if (cfg_.SetBBR)
    async::Spawn(c->GetExecutor(), [](QuicConnPtr c, CongestionHook set) -> net::Task<void> {
      set(*c);
      co_return;
    }(c, cfg_.SetBBR));
  Live l{c, out->h3, out->info, std::make_shared<SessionTable>()};
  async::Spawn(c->GetExecutor(), ReceiveDatagrams(c, l.sessions, nullptr));
  co_return l;
}

net::Task<Result<Client::Live>> Client::Current(async::Context ctx) {
  auto held = co_await reconnect_.Hold();
  if (!held) co_return Fail(errs::Canceled());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrClientClosed());
    if (live_) co_return *live_;
  }
  auto c = co_await Connect(ctx);
  if (!c) co_return Fail(c.error());
  std::lock_guard lk(mu_);
  if (closed_) {
    c->conn->CloseWithError(0, closeReason_);
    co_return Fail(ErrClientClosed());
  }
  if (live_) live_->conn->CloseWithError(0, "");
  live_ = *c;
  // Forgotten once it ends, so the next call dials anew.
  async::Spawn(c->conn->GetExecutor(), Forget(weak_from_this(), c->conn));
  co_return *c;
}

net::Task<void> Client::Forget(std::weak_ptr<Client> weak, QuicConnPtr conn) {
  auto closed = conn->WaitClosed();
  (void)co_await std::move(closed);
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lk(self->mu_);
  if (self->live_ && self->live_->conn == conn) self->live_.reset();
}

net::Task<Result<net::ConnPtr>> Client::DialTCP(async::Context ctx, std::string addr) {
  auto l = co_await Current(ctx);
  if (!l) co_return Fail(l.error());
  auto open = async::On(l->conn->GetExecutor(), OpenHere(l->conn));
  auto s = co_await std::move(open);
  if (!s) co_return Fail(s.error());
  auto c = hysteria::StreamAsConn(*s);
  auto req = EncodeTCPRequest(addr, Padding(cfg_.Random, kTCPPaddingMin, kTCPPaddingMax));
  auto w = co_await c->Write(req);
  if (!w) {
    c->Close();
    co_return Fail(w.error());
  }
  auto resp = co_await ReadTCPResponse(c);
  if (!resp) {
    c->Close();
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    c->Close();
    co_return Fail(text::Errorf("remote error: %s", resp->Message));
  }
  co_return c;
}

net::Task<Result<net::PacketConnPtr>> Client::ListenUDP(async::Context ctx) {
  auto l = co_await Current(ctx);
  if (!l) co_return Fail(l.error());
  if (!l->info.UDPEnabled) co_return Fail(Error("UDP not enabled"));
  const uint32_t id = ++nextSession_;
  auto q = std::make_shared<SessionQueue>();
  {
    std::lock_guard lk(l->sessions->mu);
    l->sessions->m[id] = q;
  }
  co_return net::PacketConnPtr(std::make_shared<SessionConn>(l->conn, id, q, l->sessions, cfg_.Random, cfg_.MaxUDPMessage));
}

void Client::Close(std::string reason) {
  std::optional<Live> l;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    closeReason_ = reason;
    l.swap(live_);
  }
  if (l) {
    l->conn->CloseWithError(0, std::move(reason));
    l->sessions->ShutAll();
  }
}

}  // namespace zarvo::hysteria2
