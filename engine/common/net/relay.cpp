#include "engine/common/net/relay.h"

#include <atomic>
#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/read_ready.h"
#include "engine/common/net/tcp.h"
#include "engine/common/pool/pool.h"
#include "platform/splice.h"

namespace zarvo::net {

namespace asio = boost::asio;

namespace {

// A TCP source is read until it would block, into a large block that the
// direction holds only while bytes move: it comes from a small per-thread
// cache and goes back when the direction waits, so idle flows hold none.
// Other sources wait inside their read while holding a pooled block, or,
// when they can, before it (ReadReady).
constexpr size_t kBusyBlock = 256 * 1024;
constexpr size_t kBusyBlocksKept = 4;
constexpr size_t kWaitingBlock = 32 * 1024;

class BusyBlock {
 public:
  BusyBlock() {
    auto& idle = Idle();
    if (idle.empty()) {
      // Uninitialised: the bytes are overwritten by every read.
      p_.reset(new uint8_t[kBusyBlock]);
    } else {
      p_ = std::move(idle.back());
      idle.pop_back();
    }
  }
  ~BusyBlock() {
    auto& idle = Idle();
    if (p_ && idle.size() < kBusyBlocksKept) idle.push_back(std::move(p_));
  }
  BusyBlock(const BusyBlock&) = delete;
  BusyBlock& operator=(const BusyBlock&) = delete;

  // An unmanaged buffer over the block: front bytes of headroom, room for
  // payload, rear bytes reserved behind it.
  buf::Buffer View(size_t front, size_t payload, size_t rear) const {
    auto b = buf::Buffer::With(std::span(p_.get(), front + payload + rear));
    b.Reserve(rear);
    b.Reset(front);
    return b;
  }

 private:
  static std::vector<std::unique_ptr<uint8_t[]>>& Idle() {
    thread_local std::vector<std::unique_ptr<uint8_t[]>> idle;
    return idle;
  }
  std::unique_ptr<uint8_t[]> p_;
};

std::atomic<uint64_t> splice_copies{0};
std::atomic<uint64_t> splice_calls{0}, splice_bytes{0};
std::atomic<uint64_t> splice_read_waits{0}, splice_write_waits{0}, splice_yields{0}, splice_no_pipe{0};
std::atomic<uint64_t> socket_copy_waits{0};
// Rounds of single reads while a reader may still become replaceable.
constexpr int kPossiblyReplaceableRounds = 10;
// Splice rounds in a row without waiting before the copy lets other flows
// of this thread run.
constexpr int kSpliceRun = 16;

// Runs t on ex, resuming the caller where it was. Connections are used on
// their own executors only; a relay between two executors hops.
template <class T>
Task<T> On(Executor ex, Task<T> t) {
  auto here = co_await asio::this_coro::executor;
  if (ex == here) co_return co_await std::move(t);
  auto op = zarvo::async::On(ex, std::move(t));
  co_return co_await std::move(op);
}

}  // namespace

Task<void> CloseWrite(ConnPtr c) {
  auto op = On(c->GetExecutor(), c->CloseWrite());
  auto r = co_await std::move(op);
  if (!r && Is(r.error(), ErrCloseWriteUnsupported())) c->Close();
}

namespace {

// The wrappers a copy went past that want to know the bytes it moves
// (counters): told of every chunk, on whichever path it moves.
struct Watchers {
  std::vector<Conn*> read, written;

  void Moved(uint64_t n) const {
    if (n == 0) return;
    for (auto* c : read) c->OnRelayed(Conn::Moved::kRead, n);
    for (auto* c : written) c->OnRelayed(Conn::Moved::kWritten, n);
  }
};

// Where the copy writes: the destination, reached on its own executor.
struct Sink {
  Conn* conn;
  bool foreign;                     // lives on another executor than the copy
  const Watchers* watch = nullptr;  // owned by the copy's frame
  // A wrapper that may let writes through later (a protocol that writes
  // direct once its handshake is over): asked again after every write.
  bool may_turn = false;

  bool Turned() const { return may_turn && conn->WriterReplaceable() && conn->Upstream(); }

  Task<Result<void>> WriteBuffer(buf::Buffer b) const {
    if (!foreign) co_return co_await conn->WriteBuffer(std::move(b));
    auto op = zarvo::async::On(conn->GetExecutor(), conn->WriteBuffer(std::move(b)));
    co_return co_await std::move(op);
  }
  Task<Result<size_t>> Write(ConstBytes p) const {
    if (!foreign) co_return co_await conn->Write(p);
    auto op = zarvo::async::On(conn->GetExecutor(), conn->Write(p));
    co_return co_await std::move(op);
  }
};

// Copies through blocks with room for dst's framing in front and behind,
// in chunks no longer than it frames at once, so a framing writer seals each
// chunk in place.
struct Framing {
  size_t front, rear, payload;
};

Framing FramingOf(const Conn& dst, size_t block) {
  size_t front = dst.FrontHeadroom(), rear = dst.RearHeadroom();
  // Headroom that would leave less than half the block to payload is not
  // offered: such a writer copies instead.
  if (front + rear > block / 2) front = rear = 0;
  size_t payload = block - front - rear;
  if (size_t limit = dst.PayloadLimit(); limit > 0 && limit < payload) payload = limit;
  return {front, rear, payload};
}

// What a copy through blocks moved, and whether it stopped early because
// its destination turned transparent (the source has not ended).
struct Run {
  uint64_t total = 0;
  bool turned = false;
};

Result<Run> CopyEnd(const Error& e, uint64_t total) {
  if (Is(e, errs::EOF_())) return Run{total, false};
  return Fail(e);
}

// A TCP source: read until it would block, then wait holding no block.
Task<Result<Run>> SocketCopy(Sink dst, TcpConn* src) {
  auto f = FramingOf(*dst.conn, kBusyBlock);
  uint64_t total = 0;
  for (;;) {
    {
      BusyBlock block;
      for (;;) {
        auto b = block.View(f.front, f.payload, f.rear);
        auto n = src->TryRead(b.FreeBytes());
        if (!n) co_return CopyEnd(n.error(), total);
        if (*n == 0) break;
        b.Extend(*n);
        auto w = co_await dst.WriteBuffer(std::move(b));
        if (!w) co_return Fail(w.error());
        total += *n;
        if (dst.watch) dst.watch->Moved(*n);
        if (dst.Turned()) co_return Run{total, true};
      }
    }
    socket_copy_waits.fetch_add(1, std::memory_order_relaxed);
    if (auto w = co_await src->WaitReadable(); !w) co_return Fail(w.error());
  }
}

// Any other source waits inside its read, with a pooled block, unless it
// can wait without one (ReadReady): then the block is taken once bytes come.
Task<Result<Run>> BufferCopy(Sink dst, Conn* src) {
  if (auto* tcp = dynamic_cast<TcpConn*>(src)) co_return co_await SocketCopy(dst, tcp);
  auto* ready = dynamic_cast<ReadReady*>(src);
  auto f = FramingOf(*dst.conn, kWaitingBlock);
  uint64_t total = 0;
  for (;;) {
    if (ready) {
      auto w = co_await ready->WaitReadReady();
      if (!w) co_return CopyEnd(w.error(), total);
    }
    auto b = buf::Buffer::NewWithHeadroom(f.front, f.payload, f.rear);
    auto n = co_await src->ReadBuffer(&b);
    if (!n) co_return CopyEnd(n.error(), total);
    auto w = co_await dst.WriteBuffer(std::move(b));
    if (!w) co_return Fail(w.error());
    total += *n;
    if (dst.watch) dst.watch->Moved(*n);
    if (dst.Turned()) co_return Run{total, true};
  }
}

Error SpliceWaitError(const boost::system::error_code& ec, const asio::ip::tcp::socket& s) {
  return MapSocketError(ec, !s.is_open(), false);
}

// Moves bytes socket to socket through a kernel pipe; readiness is awaited
// (by the copy that owns this) with the sockets' own async_wait, so no
// thread blocks, and closing either connection (on this executor) cancels
// the wait. The pipe is held only while bytes move: a direction waiting for
// its source hands it back to the thread's pool. Without a pipe the copy
// goes on through pooled blocks. Plain state moved on by Step between
// waits, so the copy's frame is the only one an idle direction keeps.
class Splice {
 public:
  enum class Next { kRead, kWrite, kYield, kDone, kNoPipe };

  Splice(TcpConn* dst, TcpConn* src, const Watchers* watch) : dst_(dst), src_(src), watch_(watch) {}

  Result<void> Start() {
    // Connections switch their sockets to non-blocking when they are made;
    // only a socket someone switched back needs it again.
    boost::system::error_code ec;
    if (!src_->Socket().non_blocking()) src_->Socket().native_non_blocking(true, ec);
    if (!ec && !dst_->Socket().non_blocking()) dst_->Socket().native_non_blocking(true, ec);
    if (ec) return Fail(Error::FromCode(ec));
    return {};
  }

  // Moves what it can without waiting; says what to wait for next.
  Result<Next> Step() {
    auto& in = src_->Socket();
    auto& out = dst_->Socket();
    for (;;) {
      if (!in.is_open() || !out.is_open()) return Fail(errs::Closed());
      if (!pipe_) {
        auto p = platform::SplicePipe::Acquire();
        if (!p) return Next::kNoPipe;
        pipe_ = std::move(*p);
      }
      bool would_block = false;
      // Fill the pipe as far as the socket gives, then drain it: fewer,
      // larger moves.
      while (!eof_ && !would_block && pipe_->Buffered() < pipe_->Capacity()) {
        auto r = pipe_->FromSocket(in.native_handle(), pipe_->Capacity() - pipe_->Buffered());
        if (!r) return Fail(r.error());
        if (r->n == 0 && !r->would_block) eof_ = true;
        would_block = r->would_block;
      }
      if (pipe_->Buffered() > 0) {
        auto w = pipe_->ToSocket(out.native_handle());
        if (!w) return Fail(w.error());
        total_ += w->n;
        watch_->Moved(w->n);
        splice_calls.fetch_add(1, std::memory_order_relaxed);
        splice_bytes.fetch_add(w->n, std::memory_order_relaxed);
        if (w->would_block) {
          run_ = 0;
          return Next::kWrite;
        }
        // A stream that never waits still lets the thread's other flows run.
        if (++run_ >= kSpliceRun) {
          run_ = 0;
          return Next::kYield;
        }
        continue;
      }
      platform::SplicePipe::Recycle(std::move(pipe_));
      if (eof_) return Next::kDone;
      if (would_block) {
        run_ = 0;
        return Next::kRead;
      }
    }
  }

  uint64_t total() const { return total_; }

 private:
  TcpConn* dst_;
  TcpConn* src_;
  const Watchers* watch_;
  std::unique_ptr<platform::SplicePipe> pipe_;
  uint64_t total_ = 0;
  bool eof_ = false;
  int run_ = 0;
};

// What a copy settles before its long run: the bytes moved so far, the
// connections it ends up between, and the wrappers it went past.
struct Plan {
  uint64_t total = 0;
  Conn* src = nullptr;
  Sink out{nullptr, false};
  Watchers watch;
};

// Goes past the wrappers of the destination that let writes through.
void PassWriters(Plan* plan) {
  Conn* d = plan->out.conn;
  while (d->WriterReplaceable() && d->Upstream()) {
    if (d->WatchesRelay()) plan->watch.written.push_back(d);
    d = d->Upstream();
  }
  plan->out.conn = d;
  plan->out.may_turn = d->Upstream() != nullptr;
}

// Moves held bytes and the first reads of a source that may still become
// replaceable, then goes past every wrapper it may (on the executor of
// src). Its frame is gone before the copy's long run, so an idle flow keeps
// only the frames of the run itself.
Task<Result<void>> Prepare(ConnPtr dst, ConnPtr src, Plan* plan) {
  auto here = co_await asio::this_coro::executor;
  Conn* s = src.get();
  Sink out{dst.get(), dst->GetExecutor() != here};
  int rounds = 0;
  std::optional<pool::Block> one;
  // Until the destination is bypassed below, only wrappers of the source
  // that were gone past are told.
  Watchers& watch = plan->watch;
  for (;;) {
    auto held = s->ReadCached();
    if (!held.empty()) {
      auto w = co_await out.Write(held);
      if (!w) co_return Fail(w.error());
      plan->total += held.size();
      watch.Moved(held.size());
      continue;
    }
    if (s->ReaderPossiblyReplaceable() && rounds < kPossiblyReplaceableRounds) {
      ++rounds;
      if (!one) one.emplace(kWaitingBlock);
      auto n = co_await s->Read(one->span());
      if (!n) {
        if (!Is(n.error(), errs::EOF_())) co_return Fail(n.error());
        plan->src = nullptr;  // ended cleanly: nothing left to run
        co_return Result<void>{};
      }
      auto w = co_await out.Write(ConstBytes(one->data(), *n));
      if (!w) co_return Fail(w.error());
      plan->total += *n;
      watch.Moved(*n);
      continue;
    }
    if (s->ReaderReplaceable() && s->Upstream()) {
      if (s->WatchesRelay()) watch.read.push_back(s);
      s = s->Upstream();
      continue;
    }
    break;
  }
  out.watch = &watch;
  plan->src = s;
  plan->out = out;
  PassWriters(plan);
  co_return Result<void>{};
}

// Joins two plain sockets of this executor in the kernel until the source
// ends; without a pipe the rest goes through blocks. Returns the bytes moved.
Task<Result<uint64_t>> SpliceCopy(TcpConn* td, TcpConn* ts, const Watchers* watch) {
  splice_copies.fetch_add(1, std::memory_order_relaxed);
  Splice sp(td, ts, watch);
  if (auto started = sp.Start(); !started) co_return Fail(started.error());
  for (;;) {
    auto next = sp.Step();
    if (!next) co_return Fail(next.error());
    if (*next == Splice::Next::kDone) co_return sp.total();
    if (*next == Splice::Next::kNoPipe) {
      splice_no_pipe.fetch_add(1, std::memory_order_relaxed);
      Sink sink{td, false, watch};
      auto rest = co_await BufferCopy(sink, ts);
      if (!rest) co_return Fail(rest.error());
      co_return sp.total() + rest->total;
    }
    if (*next == Splice::Next::kYield) {
      splice_yields.fetch_add(1, std::memory_order_relaxed);
      co_await asio::post(asio::use_awaitable);
      continue;
    }
    const bool reading = *next == Splice::Next::kRead;
    (reading ? splice_read_waits : splice_write_waits).fetch_add(1, std::memory_order_relaxed);
    auto& s = reading ? ts->Socket() : td->Socket();
    auto what = reading ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    auto [wec] = co_await s.async_wait(what, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Fail(SpliceWaitError(wec, s));
  }
}

// The copy's long run, on the executor of src (where its reads belong).
// Splicing joins two plain sockets, which is safe only on the executor that
// owns them both; anything else copies through blocks, until the source
// ends or the destination turns transparent, which settles the
// destination again (and may let the rest be spliced).
Task<Result<uint64_t>> LongRun(Plan* plan, Executor here) {
  for (;;) {
    auto* ts = dynamic_cast<TcpConn*>(plan->src);
    auto* td = dynamic_cast<TcpConn*>(plan->out.conn);
    if (ts && td && !plan->out.foreign && td->GetExecutor() == here) {
      auto n = co_await SpliceCopy(td, ts, &plan->watch);
      if (!n) co_return Fail(n.error());
      co_return plan->total + *n;
    }
    auto run = co_await BufferCopy(plan->out, plan->src);
    if (!run) co_return Fail(run.error());
    plan->total += run->total;
    if (!run->turned) co_return plan->total;
    PassWriters(plan);
  }
}

// With finish, a copy that failed closes dst and one that ended cleanly
// half-closes it (a relay's direction): one frame for the whole direction
// while it idles.
Task<Result<uint64_t>> CopyHere(ConnPtr dst, ConnPtr src, bool finish) {
  Plan plan;
  Result<uint64_t> r = 0;
  auto prepared = co_await Prepare(dst, src, &plan);
  if (!prepared) {
    r = Fail(prepared.error());
  } else if (!plan.src) {
    r = plan.total;
  } else {
    auto here = src->GetExecutor();
    auto run = co_await LongRun(&plan, here);
    r = std::move(run);
  }
  if (finish) {
    if (!r)
      dst->Close();
    else
      co_await CloseWrite(dst);
  }
  co_return r;
}

}  // namespace

uint64_t detail::SpliceCopyCount() { return splice_copies.load(std::memory_order_relaxed); }

detail::SpliceTotals detail::SpliceMoves() {
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {get(splice_calls),       get(splice_bytes),  get(splice_read_waits),
          get(splice_write_waits), get(splice_yields), get(splice_no_pipe)};
}

uint64_t detail::SocketCopyWaits() { return socket_copy_waits.load(std::memory_order_relaxed); }

Task<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src) {
  auto ex = src->GetExecutor();
  return On(ex, CopyHere(std::move(dst), std::move(src), false));
}

namespace {

// A direction across executors: the copy hops to where src reads.
Task<Result<uint64_t>> Hop(ConnPtr dst, ConnPtr src) {
  auto r = co_await Copy(dst, src);
  if (!r)
    dst->Close();
  else
    co_await CloseWrite(dst);
  co_return r;
}

// One direction of a relay run on here: straight to the copy when src
// reads here already.
Task<Result<uint64_t>> Direction(ConnPtr dst, ConnPtr src, const Executor& here) {
  if (src->GetExecutor() == here) return CopyHere(std::move(dst), std::move(src), true);
  return Hop(std::move(dst), std::move(src));
}

// The end of a direction that runs as a task of its own, awaited by the
// relay. Smaller than a parallel group, which costs an idle flow some
// kilobytes of spawn frames and cancellation slots.
struct Joined {
  explicit Joined(Executor e) : ex(std::move(e)) {}
  const Executor ex;  // the relay's, where the waiter resumes
  std::mutex mu;
  bool done = false;
  Result<uint64_t> result = 0;  // the direction's, once done
  std::move_only_function<void()> waiter;

  void Finish(Result<uint64_t> r) {
    std::move_only_function<void()> resume;
    {
      std::lock_guard lk(mu);
      done = true;
      result = std::move(r);
      resume.swap(waiter);
    }
    if (resume) asio::post(ex, std::move(resume));
  }

  static Task<void> Wait(std::shared_ptr<Joined> self) {
    auto start = [self](auto handler) {
      std::move_only_function<void()> resume = [h = std::move(handler)]() mutable { std::move(h)(); };
      {
        std::lock_guard lk(self->mu);
        if (!self->done) {
          self->waiter = std::move(resume);
          return;
        }
      }
      asio::post(self->ex, std::move(resume));
    };
    auto op =
        asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
    co_await std::move(op);
  }
};

}  // namespace

// Both directions run at once: the way to right on a task of its own, the
// way to left on the caller's. A direction that fails closes its
// destination, which ends the other direction's read, so cancelling the
// caller (which reaches the way to left) ends the whole relay.
Task<void> Relay(ConnPtr left, ConnPtr right, RelayEnds* ends) {
  auto ex = co_await asio::this_coro::executor;
  auto joined = std::make_shared<Joined>(ex);
  asio::co_spawn(ex, Direction(right, left, ex),
                 [joined](std::exception_ptr, Result<uint64_t> r) { joined->Finish(std::move(r)); });
  auto toLeft = co_await Direction(left, right, ex);
  bool toLeftFirst = false;
  if (ends) {
    std::lock_guard lk(joined->mu);
    toLeftFirst = !joined->done;
  }
  co_await Joined::Wait(joined);
  left->Close();
  right->Close();
  if (ends) {
    std::lock_guard lk(joined->mu);
    ends->toLeft = std::move(toLeft);
    ends->toRight = std::move(joined->result);
    ends->toLeftFirst = toLeftFirst;
  }
}

Task<Result<void>> RelayContext(async::Context ctx, ConnPtr left, ConnPtr right) {
  std::vector<ConnPtr> ends{left, right};
  auto guard = SetupContextForConns(std::move(ctx), std::move(ends));
  co_await Relay(left, right);
  Result<void> r;
  guard(&r);
  co_return r;
}

}  // namespace zarvo::net
