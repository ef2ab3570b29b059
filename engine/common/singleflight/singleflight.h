// Call coalescing: for one key at most one call of an expensive function runs;
// callers that arrive meanwhile wait for it and get the same outcome. With
// store_result the finished outcome stays and answers later callers until
// the key is forgotten.
//
// Callers may be threads (Do, which blocks) or coroutines (DoAsync, and
// DoChan, which starts the call in a coroutine of its own and hands back a
// handle to await). One call can be joined both ways.
//
// A fault inside the function (an exception thrown, or its coroutine
// destroyed before it returned) is never lost: every waiter of that call
// receives it as an error (PanicError or ErrTaskExit()); nothing is
// rethrown, no waiter is left waiting.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/once/latch.h"

namespace zarvo::singleflight {

// The record behind the error of a fault raised inside a call. The error's
// text is value, a blank line, then the stack text.
struct PanicError {
  std::string value;  // the raised value as text
  std::string stack;  // stack of the thread that ran the call, where known
};

// An error for a raised value: As<PanicError>() finds the record; a raised
// zarvo::Error is kept as the cause, so Is() still reaches it.
Error NewPanicError(std::string value, std::optional<Error> cause = std::nullopt);
// The panic error of the exception being handled (call inside a catch).
Error PanicFromCurrentException();
inline bool IsPanic(const Error& err) { return As<PanicError>(err) != nullptr; }

// "singleflight: call ended without returning": the call's coroutine was
// destroyed before it returned (its executor shut down).
const Error& ErrTaskExit();

template <class T>
struct Result {
  T Val{};
  std::optional<Error> Err;
  bool Shared = false;
};

namespace detail {
template <class T>
struct Call {
  once::Latch wg;
  T val{};
  std::optional<Error> err;
  int dups = 0;                   // guarded by the group's lock
  bool shared_at_finish = false;  // dups > 0 when the call finished

  void Store(zarvo::Result<T>&& r) {
    if (r) {
      val = std::move(*r);
    } else {
      err = std::move(r.error());
    }
  }
};
}  // namespace detail

template <class T>
class Group {
  using CallPtr = std::shared_ptr<detail::Call<T>>;

 public:
  using Fn = std::function<zarvo::Result<T>()>;
  using AsyncFn = std::function<async::Task<zarvo::Result<T>>()>;

  explicit Group(bool store_result = false) : s_(std::make_shared<State>(store_result)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn in this thread unless a call of key is in flight (or kept), in
  // which case it blocks until that call's outcome. Do not use on an I/O
  // thread: coroutines use DoAsync.
  Result<T> Do(const std::string& key, Fn fn) {
    auto [c, joined] = Join(key);
    if (joined) {
      c->wg.Wait();
      return Joined(*c);
    }
    Finisher fin{s_, c, key};
    try {
      c->Store(fn());
    } catch (...) {
      c->err = PanicFromCurrentException();
    }
    fin.Finish();
    return Own(*c);
  }

  // The coroutine form of Do: a new call runs in the awaiting coroutine; a
  // joiner waits without blocking its thread. A joiner whose wait is
  // cancelled gets errs::Canceled() and the call goes on for the others.
  async::Task<Result<T>> DoAsync(std::string key, AsyncFn fn) {
    auto joined = Join(key);
    CallPtr c = std::move(joined.first);
    if (joined.second) {
      co_await c->wg.AsyncWait();
      if (!c->wg.Released()) co_return Result<T>{T{}, errs::Canceled(), true};
      co_return Joined(*c);
    }
    co_await Run(s_, c, key, std::move(fn));
    co_return Own(*c);
  }

  // A handle on the outcome of a call started or joined by DoChan.
  class Pending {
   public:
    // The outcome, awaited without blocking the thread. A cancelled wait
    // (the loser of a race with the caller's context) gives errs::Canceled().
    async::Task<Result<T>> Wait() const { return WaitFor(c_, joined_); }
    // The outcome; blocks the thread until it is there.
    Result<T> Get() const {
      c_->wg.Wait();
      return Outcome(*c_, joined_);
    }
    bool Ready() const { return c_->wg.Released(); }

   private:
    friend class Group;
    Pending(CallPtr c, bool joined) : c_(std::move(c)), joined_(joined) {}
    static Result<T> Outcome(const detail::Call<T>& c, bool joined) {
      return {c.val, c.err, joined || c.shared_at_finish};
    }
    static async::Task<Result<T>> WaitFor(CallPtr c, bool joined) {
      co_await c->wg.AsyncWait();
      if (!c->wg.Released()) co_return Result<T>{T{}, errs::Canceled(), joined};
      co_return Outcome(*c, joined);
    }
    CallPtr c_;
    bool joined_;
  };

  // Joins the call of key, or starts fn in a new coroutine on ex, without
  // waiting. The call's outcome reaches the handle exactly once.
  Pending DoChan(const async::Executor& ex, std::string key, AsyncFn fn) {
    auto [c, joined] = Join(key);
    if (!joined) async::Spawn(ex, Run(s_, c, key, std::move(fn)));
    return Pending(c, joined);
  }

  // Drops the entry of key (in flight or kept); its waiters still get its
  // outcome, and the next call of key runs fn again.
  void Forget(const std::string& key) {
    std::lock_guard lk(s_->mu);
    s_->m.erase(key);
  }

  // How many callers joined the entry of key (0 when there is none).
  int Joiners(const std::string& key) const {
    std::lock_guard lk(s_->mu);
    auto it = s_->m.find(key);
    return it == s_->m.end() ? 0 : it->second->dups;
  }

  // Whether key has an entry (in flight or kept).
  bool Has(const std::string& key) const {
    std::lock_guard lk(s_->mu);
    return s_->m.contains(key);
  }

  // Forget for every key.
  void Reset() {
    std::lock_guard lk(s_->mu);
    s_->m.clear();
  }

 private:
  struct State {
    explicit State(bool store) : store_result(store) {}
    std::mutex mu;
    std::unordered_map<std::string, CallPtr> m;
    const bool store_result;
  };

  // Ends a run on every way out: an exception is caught before, so only a
  // destroyed coroutine leaves without Finish (the task-exit case).
  struct Finisher {
    std::shared_ptr<State> s;
    CallPtr c;
    std::string key;
    bool done = false;

    void Finish() {
      done = true;
      std::lock_guard lk(s->mu);
      c->shared_at_finish = c->dups > 0;
      c->wg.Release();
      if (!s->store_result) {
        auto it = s->m.find(key);
        if (it != s->m.end() && it->second == c) s->m.erase(it);
      }
    }
    ~Finisher() {
      if (!done) {
        c->err = ErrTaskExit();
        Finish();
      }
    }
  };

  std::pair<CallPtr, bool> Join(const std::string& key) {
    std::lock_guard lk(s_->mu);
    auto it = s_->m.find(key);
    if (it != s_->m.end()) {
      ++it->second->dups;
      return {it->second, true};
    }
    auto c = std::make_shared<detail::Call<T>>();
    s_->m.emplace(key, c);
    return {c, false};
  }

  static async::Task<void> Run(std::shared_ptr<State> s, CallPtr c, std::string key, AsyncFn fn) {
    Finisher fin{std::move(s), c, std::move(key)};
    try {
      auto task = fn();
      c->Store(co_await std::move(task));
    } catch (...) {
      c->err = PanicFromCurrentException();
    }
    fin.Finish();
  }

  static Result<T> Joined(const detail::Call<T>& c) { return {c.val, c.err, true}; }
  static Result<T> Own(const detail::Call<T>& c) { return {c.val, c.err, c.shared_at_finish}; }

  std::shared_ptr<State> s_;
};

}  // namespace zarvo::singleflight
