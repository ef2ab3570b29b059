// Coalesces calls into one unkeyed slot and keeps the outcome for a wait
// time: callers during a run wait for it; callers within `wait` after it get
// the kept outcome; later callers run the function again. Rate-limits the
// interface cache, health checks and the url-test group's member choice.
//
// A fault inside the function (an exception, or its coroutine destroyed)
// reaches the caller that ran it and every caller waiting on that run as an
// error; it is not kept, so the next caller runs again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/once/latch.h"
#include "engine/common/singleflight/singleflight.h"

namespace zarvo::singledo {

using Clock = std::chrono::steady_clock;

template <class T>
struct Result {
  T Val{};
  std::optional<Error> Err;
  bool Shared = false;
};

template <class T>
class Single {
 public:
  using Fn = std::function<zarvo::Result<T>()>;
  using AsyncFn = std::function<async::Task<zarvo::Result<T>>()>;
  using Now = std::function<Clock::time_point()>;

  // `now` replaces the monotonic clock (tests).
  explicit Single(Clock::duration wait, Now now = nullptr) : s_(std::make_shared<State>()) {
    s_->wait = wait;
    s_->now = now ? std::move(now) : Now([] { return Clock::now(); });
  }
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // Blocks the thread while another caller's run is under way.
  Result<T> Do(Fn fn) {
    auto [c, outcome] = Enter();
    if (outcome) return *outcome;
    if (!c.second) {
      c.first->wg.Wait();
      return {c.first->val, c.first->err, true};
    }
    Finisher fin{s_, c.first};
    try {
      c.first->Store(fn());
    } catch (...) {
      c.first->err = singleflight::PanicFromCurrentException();
      c.first->fault = true;
    }
    fin.Finish();
    return {c.first->val, c.first->err, false};
  }

  // The coroutine form: waits for another run without blocking the thread
  // (a cancelled wait gives errs::Canceled()).
  async::Task<Result<T>> DoAsync(AsyncFn fn) {
    auto entered = Enter();
    if (entered.second) co_return *entered.second;
    std::shared_ptr<Call> c = entered.first.first;
    if (!entered.first.second) {
      co_await c->wg.AsyncWait();
      if (!c->wg.Released()) co_return Result<T>{T{}, errs::Canceled(), true};
      co_return Result<T>{c->val, c->err, true};
    }
    co_await Run(s_, c, std::move(fn));
    co_return Result<T>{c->val, c->err, false};
  }

  // Forgets the kept outcome and the run under way (whose waiters still get
  // its outcome; it is not kept).
  void Reset() {
    std::lock_guard lk(s_->mux);
    s_->call.reset();
    s_->result.reset();
  }

 private:
  struct Call {
    once::Latch wg;
    T val{};
    std::optional<Error> err;
    bool fault = false;
    void Store(zarvo::Result<T>&& r) {
      if (r) {
        val = std::move(*r);
      } else {
        err = std::move(r.error());
      }
    }
  };
  struct Kept {
    T Val;
    std::optional<Error> Err;
    Clock::time_point Time;
  };
  struct State {
    std::mutex mux;
    Clock::duration wait{};
    Now now;
    std::shared_ptr<Call> call;
    std::optional<Kept> result;
  };

  struct Finisher {
    std::shared_ptr<State> s;
    std::shared_ptr<Call> c;
    bool done = false;
    void Finish() {
      done = true;
      c->wg.Release();
      std::lock_guard lk(s->mux);
      if (s->call == c) {
        s->call.reset();
        if (!c->fault) s->result = Kept{c->val, c->err, s->now()};
      }
    }
    ~Finisher() {
      if (!done) {
        c->err = singleflight::ErrTaskExit();
        c->fault = true;
        Finish();
      }
    }
  };

  // ((call, this caller runs it), kept outcome when fresh)
  std::pair<std::pair<std::shared_ptr<Call>, bool>, std::optional<Result<T>>> Enter() {
    std::lock_guard lk(s_->mux);
    if (s_->result) {
      // Equal to the wait counts as expired.
      if (s_->now() - s_->result->Time < s_->wait) {
        return {{nullptr, false}, Result<T>{s_->result->Val, s_->result->Err, true}};
      }
      s_->result.reset();
    }
    if (s_->call) return {{s_->call, false}, std::nullopt};
    s_->call = std::make_shared<Call>();
    return {{s_->call, true}, std::nullopt};
  }

  static async::Task<void> Run(std::shared_ptr<State> s, std::shared_ptr<Call> c, AsyncFn fn) {
    Finisher fin{std::move(s), c};
    try {
      auto task = fn();
      c->Store(co_await std::move(task));
    } catch (...) {
      c->err = singleflight::PanicFromCurrentException();
      c->fault = true;
    }
    fin.Finish();
  }

  std::shared_ptr<State> s_;
};

template <class T>
std::unique_ptr<Single<T>> NewSingle(Clock::duration wait) {
  return std::make_unique<Single<T>>(wait);
}

}  // namespace zarvo::singledo
