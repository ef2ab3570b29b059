#include "engine/transport/trusttunnel/client.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/component/http/body_pipe.h"

namespace zarvo::trusttunnel {

Result<void> RequireALPN(std::vector<std::string>& alpn, bool quic) {
  const std::string want = quic ? "h3" : "h2";
  if (alpn.empty()) {
    alpn = {want};
    return {};
  }
  if (std::find(alpn.begin(), alpn.end(), want) == alpn.end()) return Fail(Error("require alpn " + want));
  return {};
}

namespace {

Error StatusError(int status) { return Errorf("unexpected status code: {}", status); }

// The write end of a flow's request-body pipe.
class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<http::BodyPipe> p) : p_(std::move(p)) {}
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return p_->Write(b); }
  std::optional<Error> Close() override { return p_->CloseWriteEnd(); }

 private:
  std::shared_ptr<http::BodyPipe> p_;
};

// Raised when the HTTP layer hands the request a connection, or when the
// exchange failed before that (err).
struct Connected {
  std::mutex mu;
  bool raised = false;
  std::optional<Error> err;
  async::Notifier changed;

  void Raise(std::optional<Error> e = std::nullopt) {
    {
      std::lock_guard lk(mu);
      if (raised) return;
      raised = true;
      err = std::move(e);
    }
    changed.Notify();
  }
  net::Task<Result<void>> Wait() {
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu);
        if (raised) {
          if (err) co_return Fail(*err);
          co_return Result<void>{};
        }
        gen = changed.Generation();
      }
      if (!co_await changed.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
};

net::Task<Result<void>> WaitConnected(std::shared_ptr<Connected> c) {
  auto wait = c->Wait();
  co_return co_await std::move(wait);
}

http::RTRequest ToRT(const wire::ConnectRequest& r, async::Context ctx) {
  http::RTRequest rt;
  rt.ctx = std::move(ctx);
  rt.method = r.Method;
  rt.host = r.Host;
  rt.target.clear();  // classic CONNECT: no scheme, no path
  rt.header = r.Headers;
  return rt;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(async::Context ctx, ClientOptions options) {
  if (!options.NewTransport) return Fail(Error("trusttunnel: no transport"));
  auto rt = options.NewTransport();
  if (!rt) return Fail(rt.error());
  auto c = std::shared_ptr<Client>(new Client());
  c->opts_ = std::move(options);
  c->rt_ = *rt;
  std::tie(c->life_, c->end_) = async::WithCancel(ctx);
  c->lastArmed_.store(c->Now().time_since_epoch().count());
  return c;
}

Client::~Client() { end_(); }

Clock::time_point Client::Now() const { return opts_.Clock.now ? opts_.Clock.now() : Clock::now(); }

void Client::ResetHealthCheckTimer() { lastArmed_.store(Now().time_since_epoch().count()); }

void Client::Start(const net::Executor& ex) {
  std::call_once(startOnce_, [this, &ex] {
    if (!opts_.HealthCheck) return;
    ResetHealthCheckTimer();
    async::Spawn(ex, LoopHealthCheck(shared_from_this()));
  });
}

net::Task<void> Client::LoopHealthCheck(std::shared_ptr<Client> self) {
  // The loop holds the client only while it runs a check; Close ends it.
  std::weak_ptr<Client> weak = self;
  async::Context life = self->life_;
  HealthClock clock = self->opts_.Clock;
  self.reset();
  for (;;) {
    Clock::duration left;
    {
      auto c = weak.lock();
      if (!c || life.Err()) co_return;
      const Clock::time_point due = Clock::time_point(Clock::duration(c->lastArmed_.load())) + kHealthCheckPeriod;
      left = due - c->Now();
    }
    if (left > Clock::duration::zero()) {
      auto sleep = clock.sleep ? clock.sleep(life, left) : async::Sleep(life, left);
      auto slept = co_await std::move(sleep);
      if (!slept) co_return;
      continue;
    }
    auto c = weak.lock();
    if (!c) co_return;
    async::Context checkCtx = async::Context::Background();
    async::CancelFunc cancel;
    std::tie(checkCtx, cancel) = async::WithTimeout(life, kHealthCheckPeriod);
    auto check = c->HealthCheck(checkCtx);
    (void)co_await std::move(check);
    cancel();
  }
}

net::Task<Result<void>> Client::HealthCheck(async::Context ctx) {
  checks_.fetch_add(1);
  auto req = wire::BuildConnectRequest(wire::Flow::kCheck, opts_.Server, {}, opts_.UserAgent, opts_.Username,
                                       opts_.Password);
  auto rt = ToRT(req, std::move(ctx));
  auto trip = rt_->RoundTrip(std::move(rt));
  auto resp = co_await std::move(trip);
  ResetHealthCheckTimer();
  if (!resp) co_return Fail(resp.error());
  resp->Body->Close();
  if (resp->StatusCode != wire::kStatusOK) co_return Fail(StatusError(resp->StatusCode));
  co_return Result<void>{};
}

namespace {

// The exchange of one flow: its outcome goes to the flow and to the waiting
// caller.
net::Task<void> Exchange(http::RoundTripperPtr rt, http::RTRequest req, std::shared_ptr<http::BodyPipe> pipe,
                         std::shared_ptr<TcpConn> conn, std::shared_ptr<Connected> connected,
                         std::function<void()> onEstablished) {
  auto trip = rt->RoundTrip(std::move(req));
  auto resp = co_await std::move(trip);
  if (!resp) {
    connected->Raise(resp.error());
    pipe->CloseWithError(resp.error());
    pipe->Close();
    conn->Setup(nullptr, resp.error());
    co_return;
  }
  // A transport that reports no connection hands the flow out here.
  connected->Raise();
  if (resp->StatusCode == wire::kStatusOK) {
    onEstablished();
    conn->Setup(resp->Body, std::nullopt);
    co_return;
  }
  resp->Body->Close();
  Error err = StatusError(resp->StatusCode);
  pipe->CloseWithError(err);
  pipe->Close();
  conn->Setup(nullptr, err);
}

}  // namespace

net::Task<Result<std::shared_ptr<TcpConn>>> Client::RoundTrip(std::shared_ptr<Client> self, async::Context ctx,
                                                              wire::Flow flow, netip::Destination target) {
  auto ex = co_await boost::asio::this_coro::executor;
  self->Start(ex);
  auto pipe = std::make_shared<http::BodyPipe>();
  self->count_.fetch_add(1);
  async::Context reqCtx = async::Context::Background();
  async::CancelFunc cancel;
  std::tie(reqCtx, cancel) = async::WithCancel(self->life_);
  auto addr = std::make_shared<httputils::NetAddr>();
  auto connected = std::make_shared<Connected>();

  HttpConnParts parts;
  parts.writer = std::make_shared<PipeWriter>(pipe);
  parts.cancelFn = [cancel] { cancel(); };
  parts.closeFn = [weak = std::weak_ptr<Client>(self)] {
    if (auto c = weak.lock()) c->count_.fetch_sub(1);
  };
  parts.addr = addr;
  auto conn = std::make_shared<TcpConn>(ex, std::move(parts));

  httputils::ClientTrace trace;
  trace.GotConn = [connected](const net::Conn&) { connected->Raise(); };
  auto withSignal = async::WithValue(reqCtx, httputils::ClientTraceContextKey, trace);
  auto hooked = httputils::NewAddrContext(addr, withSignal);
  auto req = wire::BuildConnectRequest(flow, self->opts_.Server, target, self->opts_.UserAgent,
                                       self->opts_.Username, self->opts_.Password);
  auto rt = ToRT(req, hooked);
  rt.body = pipe;
  std::function<void()> established = [weak = std::weak_ptr<Client>(self)] {
    if (auto c = weak.lock()) c->ResetHealthCheckTimer();
  };
  async::Spawn(ex, Exchange(self->rt_, std::move(rt), pipe, conn, connected, std::move(established)));

  auto wait = WaitConnected(connected);
  auto bound = async::Bind(ctx, std::move(wait));
  auto got = co_await std::move(bound);
  if (!got) {
    conn->Close();
    co_return Fail(got.error());
  }
  co_return conn;
}

net::Task<Result<net::ConnPtr>> Client::Dial(async::Context ctx, netip::Destination target) {
  auto trip = RoundTrip(shared_from_this(), std::move(ctx), wire::Flow::kTCP, std::move(target));
  auto conn = co_await std::move(trip);
  if (!conn) co_return Fail(conn.error());
  co_return net::ConnPtr(*conn);
}

net::Task<Result<std::shared_ptr<ClientPacketConn>>> Client::ListenPacket(async::Context ctx) {
  auto trip = RoundTrip(shared_from_this(), std::move(ctx), wire::Flow::kUDP, {});
  auto conn = co_await std::move(trip);
  if (!conn) co_return Fail(conn.error());
  co_return ClientPacketConn::New(*conn);
}

void Client::Close() {
  end_();
  rt_->CloseIdleConnections();
  (void)rt_->Close();
}

// ---- pool ----

int PickClient(const std::vector<int64_t>& counts, int maxConnections, int minStreams, int maxStreams) {
  if (counts.empty()) return -1;
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i] < counts[best]) best = i;
  const int64_t count = counts[best];
  if (count == 0) return static_cast<int>(best);
  if (maxConnections >= 1) {
    if (counts.size() >= static_cast<size_t>(maxConnections) || count < minStreams) return static_cast<int>(best);
    return -1;
  }
  if (maxStreams > 0 && count < maxStreams) return static_cast<int>(best);
  return -1;
}

Result<std::shared_ptr<PoolClient>> PoolClient::New(async::Context ctx, ClientOptions options) {
  auto p = std::make_shared<PoolClient>();
  p->maxConnections_ = options.MaxConnections;
  p->minStreams_ = options.MinStreams;
  p->maxStreams_ = options.MaxStreams;
  if (p->maxConnections_ == 0 && p->minStreams_ == 0 && p->maxStreams_ == 0) {
    p->maxConnections_ = kDefaultMaxConnections;
    p->minStreams_ = kDefaultMinStreams;
  }
  p->ctx_ = std::move(ctx);
  p->options_ = std::move(options);
  std::lock_guard lk(p->mu_);
  auto first = p->NewTransportLocked();
  if (!first) return Fail(first.error());
  return p;
}

Result<ClientPtr> PoolClient::NewTransportLocked() {
  auto c = Client::New(ctx_, options_);
  if (!c) return Fail(c.error());
  clients_.push_back(*c);
  return *c;
}

Result<ClientPtr> PoolClient::GetClient() {
  std::lock_guard lk(mu_);
  std::vector<int64_t> counts;
  counts.reserve(clients_.size());
  for (const auto& c : clients_) counts.push_back(c->Count());
  const int i = PickClient(counts, maxConnections_, minStreams_, maxStreams_);
  if (i >= 0) return clients_[static_cast<size_t>(i)];
  return NewTransportLocked();
}

size_t PoolClient::Size() {
  std::lock_guard lk(mu_);
  return clients_.size();
}

net::Task<Result<net::ConnPtr>> PoolClient::Dial(async::Context ctx, netip::Destination target) {
  auto c = GetClient();
  if (!c) co_return Fail(c.error());
  auto dial = (*c)->Dial(std::move(ctx), std::move(target));
  co_return co_await std::move(dial);
}

net::Task<Result<std::shared_ptr<ClientPacketConn>>> PoolClient::ListenPacket(async::Context ctx) {
  auto c = GetClient();
  if (!c) co_return Fail(c.error());
  auto listen = (*c)->ListenPacket(std::move(ctx));
  co_return co_await std::move(listen);
}

std::optional<Error> PoolClient::Close() {
  std::lock_guard lk(mu_);
  for (const auto& c : clients_) c->Close();
  clients_.clear();
  return std::nullopt;
}

}  // namespace zarvo::trusttunnel
