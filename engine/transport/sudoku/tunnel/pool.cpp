#include "engine/transport/sudoku/tunnel/pool.h"

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/text/unicode.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::sudokutunnel {

using Clock = std::chrono::steady_clock;

bool PreconnectLimiter::TryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void PreconnectLimiter::Release() {
  std::lock_guard lk(mu_);
  ++free_;
}

size_t PreconnectLimiter::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

std::shared_ptr<PreconnectLimiter> ProcessPreconnectLimiter() {
  static const auto limiter = std::make_shared<PreconnectLimiter>(kPreconnectSlots);
  return limiter;
}

size_t PreparedConnPool::Ready() const {
  std::lock_guard lk(mu_);
  return ready_.size();
}

size_t PreparedConnPool::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void PreparedConnPool::Fill(const net::Executor& ex, async::Context ctx, int target, Dial dial,
                            std::function<void()> done) {
  if (target <= 0 || !dial) {
    if (done) done();
    return;
  }
  size_t needed = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      if (done) done();
      return;
    }
    const auto have = ready_.size() + pending_;
    if (static_cast<size_t>(target) <= have) {
      if (done) done();
      return;
    }
    needed = static_cast<size_t>(target) - have;
    pending_ += needed;
  }
  changed_.Notify();
  auto left = std::make_shared<int>(static_cast<int>(needed));
  auto fin = std::make_shared<std::function<void()>>(std::move(done));
  for (size_t i = 0; i < needed; ++i) async::Spawn(ex, DialOne(shared_from_this(), ctx, dial, left, fin));
}

Task<void> PreparedConnPool::DialOne(std::shared_ptr<PreparedConnPool> self, async::Context ctx, Dial dial,
                                     std::shared_ptr<int> left, std::shared_ptr<std::function<void()>> done) {
  auto finish = [&] {
    bool last;
    {
      std::lock_guard lk(self->mu_);
      last = --*left == 0;
    }
    if (last && *done) (*done)();
  };
  if (!self->limiter_->TryAcquire()) {
    {
      std::lock_guard lk(self->mu_);
      --self->pending_;
    }
    self->changed_.Notify();
    finish();
    co_return;
  }
  auto c = co_await dial(ctx);
  bool keep = false;
  uint64_t id = 0;
  Clock::time_point at;
  {
    std::lock_guard lk(self->mu_);
    --self->pending_;
    if (c && *c && !self->closed_) {
      keep = true;
      id = self->nextId_++;
      at = Clock::now() + kPreparedExpiry;
      self->ready_.push_back({*c, at, id});
    }
  }
  self->changed_.Notify();
  if (!keep) {
    self->limiter_->Release();
    if (c && *c) (*c)->Close();
  } else {
    async::Spawn((*c)->GetExecutor() ? (*c)->GetExecutor() : co_await boost::asio::this_coro::executor,
                 Expire(self, id, at));
  }
  finish();
}

Task<void> PreparedConnPool::Expire(std::shared_ptr<PreparedConnPool> self, uint64_t id,
                                    Clock::time_point at) {
  const auto bg = async::Context::Background();
  (void)co_await async::Sleep(bg, at - Clock::now());
  net::ConnPtr c;
  {
    std::lock_guard lk(self->mu_);
    for (auto it = self->ready_.begin(); it != self->ready_.end(); ++it) {
      if (it->id != id) continue;
      c = it->conn;
      self->ready_.erase(it);
      break;
    }
  }
  if (!c) co_return;
  self->changed_.Notify();
  self->limiter_->Release();
  c->Close();
}

Task<Result<net::ConnPtr>> PreparedConnPool::Take(async::Context ctx) {
  for (;;) {
    const uint64_t gen = changed_.Generation();
    Prepared p;
    {
      std::lock_guard lk(mu_);
      if (ready_.empty()) {
        if (pending_ == 0 || closed_) co_return net::ConnPtr();
      } else {
        p = std::move(ready_.front());
        ready_.pop_front();
      }
    }
    if (!p.conn) {
      if (auto e = ctx.Err()) co_return Fail(*e);
      auto arm = async::Either(changed_.After(gen), [ctx](async::Wake w) -> async::Unregister {
        auto reg = std::make_shared<async::Context::Registration>(ctx.OnDone([w] { w(); }));
        return [reg] { reg->Release(); };
      });
      (void)co_await async::WaitFor(std::move(arm));
      if (auto e = ctx.Err()) co_return Fail(*e);
      continue;
    }
    changed_.Notify();
    limiter_->Release();
    if (Clock::now() >= p.expiresAt) {
      p.conn->Close();
      continue;
    }
    co_return p.conn;
  }
}

void PreparedConnPool::Empty(bool closeForGood) {
  std::deque<Prepared> all;
  {
    std::lock_guard lk(mu_);
    if (closeForGood) {
      if (closed_) return;
      closed_ = true;
    }
    all.swap(ready_);
  }
  changed_.Notify();
  for (auto& p : all) {
    limiter_->Release();
    p.conn->Close();
  }
}

void PreparedConnPool::Close() { Empty(true); }
void PreparedConnPool::ClearIdle() { Empty(false); }

std::function<void()> PreconnectDialer::Preconnect(const net::Executor& ex, const async::Context& ctx,
                                                   int n) {
  auto deadline = Clock::now() + kPreparedExpiry;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  // Only the deadline is taken over: the caller's cancellation does not
  // reach the dials, the returned function does.
  auto made = async::WithDeadline(async::Context::Background(), deadline);
  async::Context pctx = made.first;
  async::CancelFunc cancel = made.second;
  auto self = shared_from_this();
  pool_->Fill(
      ex, pctx, n, [self](async::Context c) { return self->DialFresh(std::move(c)); },
      [cancel] { cancel(); });
  return [cancel] { cancel(); };
}

Task<Result<net::ConnPtr>> PreconnectDialer::Dial(async::Context ctx) {
  auto t = co_await pool_->Take(ctx);
  if (!t) co_return Fail(t.error());
  if (*t) co_return *t;
  co_return co_await DialFresh(std::move(ctx));
}

Task<Result<net::ConnPtr>> PreconnectDialer::DialFresh(async::Context ctx) {
  if (!dial_) co_return Fail(Error("httpmask: DialContext is nil"));
  if (!tls_) {
    auto c = co_await dial_(ctx, "tcp", dialAddr_);
    if (!c) co_return Fail(DialError(c.error()));
    co_return *c;
  }
  auto [tctx, cancel] = async::WithTimeout(ctx, kTLSHandshakeTimeout);
  auto c = co_await dial_(tctx, "tcp", dialAddr_);
  if (!c) {
    cancel();
    co_return Fail(DialError(c.error()));
  }
  auto cfg = std::make_shared<ssl::Config>(*tls_);
  auto t = ssl::Client(*c, cfg);
  if (!t) {
    cancel();
    (*c)->Close();
    co_return Fail(t.error());
  }
  auto hs = co_await (*t)->HandshakeContext(tctx);
  cancel();
  if (!hs) {
    (*c)->Close();
    co_return Fail(hs.error());
  }
  co_return net::ConnPtr(*t);
}

namespace {

struct DialMark {};

}  // namespace

Error NewHTTPStatusError(int code, std::string status) {
  std::string text = status.empty() ? std::string("bad status") : "bad status: " + status;
  return Error::WithPayload(std::move(text), HTTPStatusError{code, std::move(status)});
}

Error DialError(Error e) {
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), DialMark{}, {std::move(e)});
}

bool IsDialError(const Error& e) { return As<DialMark>(e) != nullptr; }

bool IsRetryableHTTPTransportError(const Error& e) {
  if (Is(e, errs::Canceled()) || Is(e, errs::ContextDeadline())) return false;
  if (const auto* s = As<HTTPStatusError>(e)) return s->code == 408 || s->code == 429 || s->code >= 500;
  if (Is(e, errs::EOF_()) || Is(e, errs::UnexpectedEOF()) || Is(e, net::deadline::ErrClosedPipe()) ||
      Is(e, errs::Closed()) || Is(e, std::errc::broken_pipe) || Is(e, std::errc::connection_reset) ||
      Is(e, std::errc::connection_aborted))
    return true;
  if (text::AsciiToLower(e.Text()).find("server closed idle connection") != std::string::npos) return true;
  if (Is(e, errs::DeadlineExceeded()) || Is(e, std::errc::timed_out)) return true;
  return false;
}

Task<Result<void>> WaitRetry(async::Context stop, std::function<Error()> stopErr, Clock::duration delay) {
  if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
  auto s = co_await async::Sleep(stop, delay);
  if (s) co_return Result<void>{};
  co_return Fail(stopErr ? stopErr() : net::deadline::ErrClosedPipe());
}

Task<Result<void>> RetryPersistent(async::Context stop, std::function<Error()> stopErr,
                                   Clock::duration initial, Clock::duration max,
                                   std::function<Task<Result<void>>()> op) {
  if (initial < Clock::duration::zero()) initial = Clock::duration::zero();
  if (max < initial) max = initial;
  Clock::duration delay = initial;
  for (;;) {
    auto r = co_await op();
    if (r) co_return r;
    if (!IsDialError(r.error()) && !IsRetryableHTTPTransportError(r.error())) co_return r;
    if (auto w = co_await WaitRetry(stop, stopErr, delay); !w) co_return w;
    delay = std::min(delay * 2, max);
  }
}

}  // namespace zarvo::sudokutunnel
