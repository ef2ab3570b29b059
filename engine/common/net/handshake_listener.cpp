/*
 * Puts a queue between an inner listener and its callers. The first Accept starts one background
 * loop that takes raw connections; each gets a handshake task on its own executor, so a slow peer
 * does not hold up the loop, and the results land in a ready queue that Accept calls drain. All
 * these tasks share one State through shared_ptr, so they can outlive the listener object. A
 * failed handshake closes its connection and is not reported to Accept.
 */
#include "engine/common/net/handshake_listener.h"

#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"

namespace zarvo::net {

namespace asio = boost::asio;

namespace {

class HandleContextListener final : public Listener {
 public:
  HandleContextListener(async::Context ctx, std::shared_ptr<Listener> inner, HandshakeFunc handle, FaultHook fault,
                        std::chrono::milliseconds timeout)
      : st_(std::make_shared<State>()) {
    auto [c, cancel] = async::WithCancel(ctx);
    st_->ctx = c;
    st_->cancel = cancel;
    st_->inner = std::move(inner);
    st_->handle = std::move(handle);
    st_->fault = std::move(fault);
    st_->timeout = timeout;
  }
  ~HandleContextListener() override { Close(); }

  Task<Result<ConnPtr>> Accept() override { return AcceptOn(st_); }
  // Can run more than once, as the destructor calls it too: closed lets just the first call reach
  // inner, and the swap leaves nothing to close twice. Connections are closed after mu is
  // released.
  void Close() override {
    auto st = st_;
    st->cancel();
    std::deque<ConnPtr> left;
    bool close_inner = false;
    {
      std::lock_guard lk(st->mu);
      if (!st->closed) {
        st->closed = true;
        close_inner = true;
        // Once closed is set, a later Accept starts no loop, so without done it would wait
        // forever. A loop already started records its own end when inner's Accept fails.
        if (!st->started) {
          st->err = errs::Closed();
          st->done = true;
        }
      }
      left.swap(st->ready);
    }
    if (close_inner) st->inner->Close();
    for (auto& c : left) c->Close();
    st->ready_changed.Notify();
  }

  netip::AddrPort Addr() const override { return st_->inner->Addr(); }

 private:
  // mu guards ready, err, started, closed and done. The constructor fills in the other settings
  // before any task sees the State, and they are not reassigned afterwards.
  struct State {
    std::mutex mu;
    async::Context ctx = async::Context::Background();
    async::CancelFunc cancel;
    std::shared_ptr<Listener> inner;
    HandshakeFunc handle;
    FaultHook fault;
    std::chrono::milliseconds timeout{};
    std::deque<ConnPtr> ready;
    async::Notifier ready_changed;
    Error err = errs::Closed();
    bool started = false, closed = false, done = false;
  };

  static std::optional<Result<ConnPtr>> TryTake(State& st) {
    std::lock_guard lk(st.mu);
    // The queue is looked at before done: with two connections ready when the loop fails, two
    // Accepts still get them and the third gets err.
    if (!st.ready.empty()) {
      ConnPtr c = std::move(st.ready.front());
      st.ready.pop_front();
      return c;
    }
    if (st.done) return Fail(st.err);
    return std::nullopt;
  }

  static Task<Result<ConnPtr>> AcceptOn(std::shared_ptr<State> st) {
    bool start = false;
    {
      std::lock_guard lk(st->mu);
      if (!st->started && !st->closed) start = st->started = true;
    }
    if (start) {
      auto ex = co_await asio::this_coro::executor;
      async::Spawn(ex, AcceptLoop(st));
    }
    for (;;) {
      // Read before looking at the queue, so that a Notify landing between TryTake and Wait counts
      // as a change instead of being slept through.
      uint64_t gen = st->ready_changed.Generation();
      if (auto r = TryTake(*st)) co_return std::move(*r);
      auto wait = st->ready_changed.Wait(gen);
      bool woke = co_await std::move(wait);
      // A cancelled Accept gives up, also when a change came with the
      // cancellation: what it would take would be lost.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (!woke || cs.cancelled() != asio::cancellation_type::none) co_return Fail(errs::Canceled());
    }
  }

  static Task<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await st->inner->Accept();
      if (!c) {
        {
          std::lock_guard lk(st->mu);
          // The first error is final: started stays true, so no second loop begins, and err is
          // kept for later Accepts.
          st->err = c.error();
          st->done = true;
        }
        st->ready_changed.Notify();
        co_return;
      }
      async::Spawn((*c)->GetExecutor(), Handshake(st, *c));
    }
  }

  // Runs the handshake and turns a fault (an exception) into a report to
  // the fault hook; it must not escape into the races around it.
  static Task<Result<ConnPtr>> Guarded(std::shared_ptr<State> st, ConnPtr raw) {
    static const Error kFault("handshake fault");
    std::string what;
    try {
      // Called inside the try, so a throw from handle before it returns a task is caught too.
      auto op = st->handle(st->ctx, raw);
      co_return co_await std::move(op);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown fault";
    }
    if (st->fault) st->fault(what);
    co_return Fail(kFault);
  }

  static Task<void> Handshake(std::shared_ptr<State> st, ConnPtr raw) {
    // The time limit is a timer on this executor rather than a deadline
    // context: every handshake would otherwise schedule and cancel an entry
    // in the process-wide timer thread.
    auto op = Guarded(st, raw);
    auto bound = async::Bind(st->ctx, std::move(op));
    Result<ConnPtr> r = co_await async::Timeout(st->timeout, std::move(bound));
    // A success that carries a null connection counts as a failure.
    if (!r || !*r) {
      raw->Close();
      co_return;
    }
    bool closed;
    {
      std::lock_guard lk(st->mu);
      // Checked under the same lock as the push: either Close finds the connection in ready, or
      // this task sees closed and closes it itself.
      closed = st->closed;
      if (!closed) st->ready.push_back(*r);
    }
    if (closed) {
      (*r)->Close();
      raw->Close();
      co_return;
    }
    st->ready_changed.Notify();
  }

  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Listener> NewHandleContextListener(async::Context ctx, std::shared_ptr<Listener> inner,
                                                   HandshakeFunc handle, FaultHook fault,
                                                   std::chrono::milliseconds handshake_timeout) {
  return std::make_unique<HandleContextListener>(std::move(ctx), std::move(inner), std::move(handle),
                                                 std::move(fault), handshake_timeout);
}

}  // namespace zarvo::net
