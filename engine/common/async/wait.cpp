#include "engine/common/async/wait.h"

#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo::async {

namespace detail {

// One pending wait. Finish may come from the source (any thread) or from the
// cancellation slot (the waiter's executor), possibly both: the first wins.
// The handler is not resumed before arm has returned, so the registration
// it made is always there to be dropped.
struct WaitOp {
  virtual ~WaitOp() = default;

  static void Finish(const std::shared_ptr<WaitOp>& op, bool woke) {
    {
      std::lock_guard lk(op->mu);
      if (op->done) return;
      op->done = true;
      op->woken = woke;
      if (!op->armed) return;
    }
    op->Resume(op, woke);
  }

  // Called once the wait is decided and armed.
  virtual void Resume(std::shared_ptr<WaitOp> self, bool woke) = 0;

  static Wake MakeWake(std::shared_ptr<WaitOp> op) { return Wake(std::move(op)); }

  std::mutex mu;
  bool armed = false;
  bool done = false;
  bool woken = false;
  Unregister unregister;
  // The wait keeps itself until it ends: a source may drop its Wake without
  // calling it (a context that can never end), and the waiter then waits on,
  // cancellable, as a goroutine blocked on such a channel would.
  std::shared_ptr<WaitOp> keep;
};

namespace {

namespace asio = boost::asio;

template <class Handler>
struct WaitOpFor final : WaitOp {
  std::optional<Handler> handler;
  asio::cancellation_slot slot;
  // The waiter's loop, held while another thread posts the wake-up to it.
  LoopRef loop;

  void Resume(std::shared_ptr<WaitOp> self, bool woke) override {
    // Runs once (Finish decides it under the lock); the handler resumes on
    // its own executor, after the registration is gone. A runtime that has
    // begun to end is not touched: the wait stays as its stopped loop left
    // it.
    LoopHold hold = loop.Hold();
    if (!hold) return;
    Handler h = std::move(*handler);
    handler.reset();
    keep.reset();
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [self = std::move(self), h = std::move(h), woke]() mutable {
      auto* me = static_cast<WaitOpFor*>(self.get());
      if (me->slot.is_connected()) me->slot.clear();
      Unregister u;
      {
        std::lock_guard lk(self->mu);
        u = std::move(self->unregister);
      }
      if (u) u();
      u = nullptr;
      std::move(h)(woke);
    });
  }
};

// The initiation holds only a plain pointer: GCC 12 may destroy temporaries
// inside a co_await expression twice, so nothing with a destructor rides in
// the awaited expression.
struct Init {
  Arm* arm;

  template <class Handler>
  void operator()(Handler handler) const {
    auto op = std::make_shared<WaitOpFor<Handler>>();
    op->keep = op;
    op->slot = asio::get_associated_cancellation_slot(handler);
    op->loop = LoopRef::Of(asio::get_associated_executor(handler));
    op->handler.emplace(std::move(handler));
    if (op->slot.is_connected()) {
      // Weak: the slot lives in the waiter's frame, which the op holds.
      std::weak_ptr<WaitOp> weak = op;
      op->slot.assign([weak](asio::cancellation_type) {
        if (auto o = weak.lock()) WaitOp::Finish(o, false);
      });
    }
    Unregister u = (*arm)(WaitOp::MakeWake(op));
    bool decided = false;
    bool woke = false;
    {
      std::lock_guard lk(op->mu);
      op->unregister = std::move(u);
      op->armed = true;
      decided = op->done;
      woke = op->woken;
    }
    if (decided) op->Resume(op, woke);
  }
};

}  // namespace
}  // namespace detail

void Wake::operator()() const {
  if (op_) detail::WaitOp::Finish(op_, true);
}

Arm Either(Arm a, Arm b) {
  return [a = std::move(a), b = std::move(b)](Wake wake) mutable -> Unregister {
    Unregister ua = a(wake);
    Unregister ub = b(std::move(wake));
    if (!ua) return ub;
    if (!ub) return ua;
    return [ua = std::move(ua), ub = std::move(ub)]() mutable {
      ua();
      ub();
    };
  };
}

Task<bool> WaitFor(Arm arm) {
  namespace asio = boost::asio;
  detail::Init init{&arm};
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(init, asio::use_awaitable);
  co_return co_await std::move(wait);
}

}  // namespace zarvo::async
