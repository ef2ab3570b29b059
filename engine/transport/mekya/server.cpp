// The mekya server: HTTP on an accepting listener, one session per
// "X-Session-ID", the sessions as the peers of one mKCP listener.
#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <unordered_map>

#include "engine/common/async/timeout.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/component/http/server.h"
#include "engine/transport/mekya/internal.h"
#include "engine/transport/mkcp/listener.h"

namespace zarvo::mekya {

namespace {

constexpr size_t kSessionQueue = 256;
constexpr size_t kSharedQueue = 16;
// A packet read from a session towards mKCP is cut to this.
constexpr size_t kPacketCut = 2000;
constexpr auto kHTTPTimeout = std::chrono::seconds(240);

// Each session is a peer of the mKCP listener under an address of its own:
// a counter in the IPv6 discard prefix 100::/64, which nothing routes.
netip::AddrPort SyntheticAddr(uint64_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return netip::AddrPort(netip::Addr::V6(b), 1);
}

// The HTTP library's error reply: plain text and a newline.
// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> WriteError(http::ResponseWriter& w, int status, std::string text) {
  w.Headers().emplace_back("Content-Type", "text/plain; charset=utf-8");
  w.Headers().emplace_back("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  text += "\n";
  auto r = co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  (void)r;
}

struct WritingConn {
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
};

class PacketConnImpl;

}  // namespace

// One client session: its packets both ways and its streaming responses.
struct ServerSession {
  ServerSession(std::string id_, netip::AddrPort remote_, netip::AddrPort addr_, const Config& cfg)
      : id(std::move(id_)),
        remote(remote_),
        addr(addr_),
        writer(static_cast<size_t>(std::max(cfg.PacketWritingBuffer, 0))),
        reader(kSessionQueue),
        maxWriteSize(cfg.MaxWriteSize),
        maxWriteDuration(cfg.MaxWriteDurationMs > 0 ? std::chrono::milliseconds(cfg.MaxWriteDurationMs)
                                                    : kDefaultWriteDuration),
        maxSimultaneous(cfg.MaxSimultaneousWriteConnection) {}

  // Ends the session: its queues fail every waiter.
  void Cancel() {
    if (ended.exchange(true)) return;
    writer.Close(errs::Canceled());
    reader.Close(errs::Canceled());
  }
  // A packet from mKCP: queued when there is room, else dropped; the full
  // length is reported either way.
  Result<size_t> Write(net::ConstBytes b) {
    if (ended.load()) return Fail(errs::Canceled());
    std::string p(reinterpret_cast<const char*>(b.data()), b.size());
    (void)writer.TryPush(p);
    return b.size();
  }

  std::shared_ptr<WritingConn> BeginWriting(const async::Context& reqCtx) {
    auto wc = std::make_shared<WritingConn>();
    std::tie(wc->ctx, wc->cancel) = async::WithCancel(reqCtx);
    std::vector<std::shared_ptr<WritingConn>> removed;
    {
      std::lock_guard lk(writingMu);
      writing.push_back(wc);
      if (maxSimultaneous > 0)
        while (writing.size() > static_cast<size_t>(maxSimultaneous)) {
          removed.push_back(std::move(writing.front()));
          writing.pop_front();
        }
    }
    for (auto& r : removed) r->cancel();
    return wc;
  }
  void FinishWriting(const std::shared_ptr<WritingConn>& wc) {
    wc->cancel();
    std::lock_guard lk(writingMu);
    writing.remove(wc);
  }
  size_t Writing() {
    std::lock_guard lk(writingMu);
    return writing.size();
  }

  const std::string id;
  const netip::AddrPort remote;  // of the request that made it; may be unset
  const netip::AddrPort addr;    // towards mKCP
  Queue<std::string> writer, reader;
  const int64_t maxWriteSize;
  const Clock::duration maxWriteDuration;
  const int maxSimultaneous;
  std::atomic<bool> ended{false};
  std::mutex writingMu;
  std::list<std::shared_ptr<WritingConn>> writing;  // oldest first
  // Guarded by the listener's lock.
  size_t inflight = 0;
  Clock::time_point lastActive{};
};
using ServerSessionPtr = std::shared_ptr<ServerSession>;

namespace {

// The packet connection under the mKCP listener: datagrams from every
// session in, datagrams to a session out.
class PacketConnImpl final : public net::PacketConn, public std::enable_shared_from_this<PacketConnImpl> {
 public:
  PacketConnImpl(net::Executor ex, netip::AddrPort local)
      : ex_(std::move(ex)), local_(local), in_(kSharedQueue) {}

  Result<void> AddSession(const ServerSessionPtr& s) {
    {
      std::lock_guard lk(mu_);
      if (!sessions_) return Fail(errs::Closed());
      (*sessions_)[s->addr.ToString()] = s;
    }
    async::Spawn(ex_, ReadSession(shared_from_this(), s));
    return {};
  }
  void Remove(const ServerSession& s) {
    std::lock_guard lk(mu_);
    if (!sessions_) return;
    if (auto it = sessions_->find(s.addr.ToString()); it != sessions_->end() && it->second.get() == &s)
      sessions_->erase(it);
  }
  // The request address of the session behind a peer address.
  netip::AddrPort RemoteOf(netip::AddrPort a) {
    std::lock_guard lk(mu_);
    if (!sessions_) return {};
    auto it = sessions_->find(a.ToString());
    return it == sessions_->end() ? netip::AddrPort() : it->second->remote;
  }

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto op = in_.Pop({.deadline = rd_.Wait()});
    auto p = co_await std::move(op);
    if (!p) co_return Fail(p.error());
    const size_t n = std::min(buf.size(), p->second.size());
    std::copy_n(p->second.data(), n, buf.data());
    co_return net::Datagram{n, netip::Destination(p->first)};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    co_return Send(buf, to);
  }
  void Close() override {
    std::optional<std::unordered_map<std::string, ServerSessionPtr>> taken;
    {
      std::lock_guard lk(mu_);
      closed_.store(true);
      taken.swap(sessions_);
    }
    in_.Close(errs::Canceled());
    if (taken)
      for (auto& [k, s] : *taken) s->Cancel();
  }
  netip::AddrPort LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    rd_.Set(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    wd_.Set(d);
    return {};
  }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  Result<size_t> Send(net::ConstBytes buf, const netip::Destination& to) {
    if (closed_.load()) return Fail(errs::Canceled());
    if (wd_.Wait()->Closed()) return Fail(errs::DeadlineExceeded());
    ServerSessionPtr s;
    {
      std::lock_guard lk(mu_);
      if (sessions_ && to.IsIP())
        if (auto it = sessions_->find(to.ToAddrPort().ToString()); it != sessions_->end()) s = it->second;
    }
    if (!s) return Fail(errs::Closed());
    return s->Write(buf);
  }

  // Moves one session's packets into the shared queue, so that a slow
  // session holds only its own requests.
  static Task<void> ReadSession(std::shared_ptr<PacketConnImpl> self, ServerSessionPtr s) {
    for (;;) {
      auto op = s->reader.Pop();
      auto p = co_await std::move(op);
      if (!p) co_return;
      if (p->size() > kPacketCut) p->resize(kPacketCut);
      auto push = self->in_.Push({s->addr, std::move(*p)});
      auto r = co_await std::move(push);
      if (!r) co_return;
    }
  }

  const net::Executor ex_;
  const netip::AddrPort local_;
  std::mutex mu_;
  std::optional<std::unordered_map<std::string, ServerSessionPtr>> sessions_{std::in_place};
  std::atomic<bool> closed_{false};
  Queue<std::pair<netip::AddrPort, std::string>> in_;
  net::deadline::PipeDeadline rd_, wd_;
};

// An accepted mKCP connection named by its session's request address.
class AcceptedConn final : public net::ConnWrapper {
 public:
  AcceptedConn(net::ConnPtr c, netip::AddrPort local, netip::AddrPort remote)
      : ConnWrapper(std::move(c)), local_(local), remote_(remote) {}
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }

 private:
  netip::AddrPort local_, remote_;
};

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
  Config cfg;
  ServerOptions opts;
  net::Executor ex;
  std::shared_ptr<net::Listener> outer;
  std::shared_ptr<PacketConnImpl> pc;
  std::shared_ptr<mkcp::Listener> kcp;
  std::shared_ptr<http::Server> server;
  async::Context::Registration watch;
  std::once_flag closeOnce;
  std::atomic<bool> closed{false};
  std::atomic<size_t> responses{0};

  std::mutex mu;
  std::unordered_map<std::string, ServerSessionPtr> sessions;
  uint64_t nextAddr = 0;

  Clock::time_point Now() const { return opts.now ? opts.now() : Clock::now(); }

  // The session of id, made on its first request; counts the request as
  // running until Release.
  Result<ServerSessionPtr> Acquire(const std::string& id, netip::AddrPort remote) {
    ServerSessionPtr s;
    {
      std::lock_guard lk(mu);
      if (auto it = sessions.find(id); it != sessions.end()) {
        s = it->second;
        ++s->inflight;
        s->lastActive = Now();
        return s;
      }
      if (sessions.size() >= opts.maxSessions) return Fail(Error("mekya: too many sessions"));
      s = std::make_shared<ServerSession>(id, remote, SyntheticAddr(++nextAddr), cfg);
      s->inflight = 1;
      s->lastActive = Now();
      sessions.emplace(id, s);
    }
    if (auto r = pc->AddSession(s); !r) {
      s->Cancel();
      Forget(*s);
      return Fail(r.error());
    }
    return s;
  }
  void Release(const ServerSessionPtr& s) {
    std::lock_guard lk(mu);
    --s->inflight;
    s->lastActive = Now();
  }
  void Forget(const ServerSession& s) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(s.id); it != sessions.end() && it->second.get() == &s) sessions.erase(it);
  }
  void CloseSession(const ServerSessionPtr& s) {
    Forget(*s);
    pc->Remove(*s);
    s->Cancel();
  }

  size_t SweepIdle() {
    std::vector<ServerSessionPtr> idle;
    {
      std::lock_guard lk(mu);
      const auto now = Now();
      for (auto& [id, s] : sessions)
        if (s->inflight == 0 && now - s->lastActive >= opts.sessionIdle) idle.push_back(s);
    }
    for (auto& s : idle) CloseSession(s);
    return idle.size();
  }

  void Close() {
    std::call_once(closeOnce, [this] {
      closed.store(true);
      cancel();
      server->Close();
      kcp->Close();
      pc->Close();
      outer->Close();
      std::lock_guard lk(mu);
      sessions.clear();
    });
  }

  static Task<void> ServeHTTP(std::shared_ptr<State> st, http::ServerRequest& req, http::ResponseWriter& w);
  static Task<void> WriteResponse(std::shared_ptr<State> st, ServerSessionPtr s, async::Context reqCtx,
                                  http::ResponseWriter& w);
  static Task<void> ServeLoop(std::shared_ptr<State> st);
  static Task<void> SweepLoop(std::weak_ptr<State> weak, async::Context ctx, Clock::duration every);
};

namespace {
// Releases a request's hold on its session when the handler ends.
struct RequestHold {
  std::shared_ptr<Listener::State> st;
  ServerSessionPtr s;
  ~RequestHold() { st->Release(s); }
};
}  // namespace

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> Listener::State::ServeHTTP(std::shared_ptr<State> st, http::ServerRequest& req,
                                      http::ResponseWriter& w) {  // coroutine-ok: as above
  auto id = text::RawURLEncoding.DecodeString(req.Get("X-Session-ID"));
  if (!id) {
    std::string bad = "invalid session id";
    co_await WriteError(w, 400, std::move(bad));
    co_return;
  }
  netip::AddrPort remote;
  if (auto a = netip::ParseAddrPort(req.RemoteAddr)) remote = netip::AddrPort(a->addr().Unmap(), a->port());
  auto s = st->Acquire(*id, remote);
  if (!s) {
    co_await WriteError(w, 500, s.error().Text());
    co_return;
  }
  RequestHold hold{st, *s};
  // The body is cut into packets as it arrives; the packets before a
  // failure stay queued.
  BundleDecoder dec;
  std::vector<uint8_t> buf(16 << 10);
  std::string p;
  for (;;) {
    auto n = co_await req.ReadBody(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_await WriteError(w, 400, n.error().Text());
      co_return;
    }
    dec.Feed(net::ConstBytes(buf.data(), *n));
    while (dec.Next(p)) {
      auto op = (*s)->reader.Push(std::move(p));
      auto pushed = co_await std::move(op);
      if (!pushed) {
        co_await WriteError(w, 400, pushed.error().Text());
        co_return;
      }
    }
  }
  if (auto e = dec.End()) {
    co_await WriteError(w, 400, e->Text());
    co_return;
  }
  w.WriteHeader(200);
  co_await WriteResponse(st, *s, req.Context(), w);
}

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> Listener::State::WriteResponse(std::shared_ptr<State> st, ServerSessionPtr s,
                                          async::Context reqCtx,
                                          http::ResponseWriter& w) {  // coroutine-ok: as above
  auto wc = s->BeginWriting(reqCtx);
  ++st->responses;
  const auto until = Clock::now() + s->maxWriteDuration;
  // The head goes out at once, so a proxy in between sees a live answer.
  auto head = co_await w.Flush();
  ResponseBudget budget(s->maxWriteSize);
  std::string b;
  while (head) {
    auto op = s->writer.Pop({.ctx = wc->ctx, .until = until});
    auto p = co_await std::move(op);
    if (!p) break;
    b.clear();
    if (!WritePacketBundle(b, net::ConstBytes(reinterpret_cast<const uint8_t*>(p->data()), p->size())))
      continue;
    auto wr = co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    if (!wr) break;
    auto f = co_await w.Flush();
    if (!f) break;
    if (budget.Wrote(p->size())) break;
  }
  s->FinishWriting(wc);
  --st->responses;
}

Task<void> Listener::State::ServeLoop(std::shared_ptr<State> st) {
  for (;;) {
    auto c = co_await st->outer->Accept();
    if (!c) {
      // A failed serve takes the sessions down with it.
      if (!st->closed.load() && !Is(c.error(), errs::Closed())) {
        st->kcp->Close();
        st->pc->Close();
      }
      co_return;
    }
    auto ex = (*c)->GetExecutor();
    async::Spawn(ex, st->server->ServeConn(std::move(*c)));
  }
}

Task<void> Listener::State::SweepLoop(std::weak_ptr<State> weak, async::Context ctx, Clock::duration every) {
  for (;;) {
    auto slept = co_await async::Sleep(ctx, every);
    if (!slept) co_return;
    auto st = weak.lock();
    if (!st) co_return;
    st->SweepIdle();
  }
}

Result<std::shared_ptr<Listener>> Listener::Listen(async::Context ctx, std::shared_ptr<net::Listener> outer,
                                                   Config cfg, ServerOptions opts) {
  auto st = std::make_shared<State>();
  std::tie(st->ctx, st->cancel) = async::WithCancel(ctx);
  net::Executor where = outer->AcceptExecutor();
  st->ex = where ? where : async::Runtime::Default().NextExecutor();
  st->outer = std::move(outer);
  st->cfg = std::move(cfg);
  st->opts = std::move(opts);
  st->pc = std::make_shared<PacketConnImpl>(st->ex, st->outer->Addr());
  auto kcp = mkcp::Listener::Listen(st->ctx, st->pc, st->cfg.KCP);
  if (!kcp) {
    st->cancel();
    return Fail(kcp.error());
  }
  st->kcp = std::move(*kcp);

  std::weak_ptr<State> weak = st;
  http::Handler handler = [weak](http::ServerRequest& req, http::ResponseWriter& w) -> Task<void> {
    auto self = weak.lock();
    if (!self) return WriteError(w, 503, "mekya: closed");
    return State::ServeHTTP(std::move(self), req, w);
  };
  http::ServerOptions so;
  so.readHeaderTimeout = kHTTPTimeout;
  so.idleTimeout = kHTTPTimeout;
  so.h2c = true;
  st->server = std::make_shared<http::Server>(std::move(handler), so);

  std::shared_ptr<Listener> l(new Listener());
  l->st_ = st;
  if (ctx.Cancellable())
    st->watch = ctx.OnDone(st->ex, [weak] {
      if (auto self = weak.lock()) self->Close();
    });
  async::Spawn(st->ex, State::ServeLoop(st));
  Clock::duration every = st->opts.sweepEvery;
  if (every <= Clock::duration::zero())
    every = std::max<Clock::duration>(st->opts.sessionIdle / 8, std::chrono::seconds(1));
  async::Spawn(st->ex, State::SweepLoop(weak, st->ctx, every));
  return l;
}

Result<std::shared_ptr<Listener>> Listen(async::Context ctx, std::shared_ptr<net::Listener> outer, Config cfg,
                                         ServerOptions opts) {
  return Listener::Listen(std::move(ctx), std::move(outer), std::move(cfg), std::move(opts));
}

Listener::~Listener() {
  if (st_) st_->Close();
}

Task<Result<net::ConnPtr>> Listener::Accept() {
  auto st = st_;
  auto c = co_await st->kcp->Accept();
  if (!c) co_return Fail(errs::Closed());
  const netip::AddrPort remote = st->pc->RemoteOf((*c)->RemoteAddr());
  co_return std::make_shared<AcceptedConn>(std::move(*c), st->outer->Addr(), remote);
}

void Listener::Close() { st_->Close(); }

netip::AddrPort Listener::Addr() const { return st_->outer->Addr(); }

size_t Listener::Sessions() const {
  std::lock_guard lk(st_->mu);
  return st_->sessions.size();
}

size_t Listener::SweepIdle() { return st_->SweepIdle(); }

size_t Listener::Responses() const { return st_->responses.load(); }

}  // namespace zarvo::mekya
