// Races several attempts at one task under one time-out and keeps the first
// success (and the first error, to say why when all fail). The first success
// ends the shared context so the other attempts can give up; Wait still
// waits for every attempt.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/once/latch.h"

namespace zarvo::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
  struct Token {};

 public:
  using Attempt = std::function<async::Task<zarvo::Result<T>>()>;

  Picker(Token, async::Context ctx, async::CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // A picker whose context is a child of parent ending after `timeout`. The
  // attempts take the returned context.
  static std::pair<std::shared_ptr<Picker>, async::Context> WithTimeout(const async::Context& parent,
                                                                        async::Clock::duration timeout) {
    auto [ctx, cancel] = async::WithTimeout(parent, timeout);
    auto p = std::make_shared<Picker>(Token{}, ctx, std::move(cancel));
    return {p, ctx};
  }

  // A picker over a context the caller made (and its cancel function).
  static std::shared_ptr<Picker> New(async::Context ctx, async::CancelFunc cancel) {
    return std::make_shared<Picker>(Token{}, std::move(ctx), std::move(cancel));
  }

  // Starts an attempt in a new coroutine on ex and returns at once. An
  // attempt that throws counts as a failed one.
  void Go(const async::Executor& ex, Attempt fn) {
    {
      std::lock_guard lk(mu_);
      ++running_;
    }
    async::Spawn(ex, RunAttempt(this->shared_from_this(), std::move(fn)));
  }

  // Waits until every started attempt has returned, ends the context, and
  // gives the first success (the zero value when none succeeded).
  async::Task<T> Wait() {
    auto self = this->shared_from_this();
    for (;;) {
      std::shared_ptr<once::Latch> zero;
      {
        std::lock_guard lk(mu_);
        if (running_ == 0) break;
        if (!zero_) zero_ = std::make_shared<once::Latch>();
        zero = zero_;
      }
      co_await zero->AsyncWait();
    }
    Cancel();
    std::lock_guard lk(mu_);
    co_return result_ ? *result_ : T{};
  }

  // The first recorded error (read after Wait).
  std::optional<zarvo::Error> Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Ends the context if that has not happened yet.
  zarvo::Result<void> Close() {
    Cancel();
    return {};
  }

 private:
  static async::Task<void> RunAttempt(std::shared_ptr<Picker> p, Attempt fn) {
    std::optional<zarvo::Result<T>> r;
    try {
      auto task = fn();
      r.emplace(co_await std::move(task));
    } catch (const std::exception& e) {
      r.emplace(Fail(zarvo::Error(e.what())));
    } catch (...) {
      r.emplace(Fail(zarvo::Error("attempt failed")));
    }
    bool won = false;
    std::shared_ptr<once::Latch> zero;
    {
      std::lock_guard lk(p->mu_);
      if (*r) {
        if (!p->result_) {
          p->result_ = std::move(**r);
          won = true;
        }
      } else if (!p->err_) {
        p->err_ = r->error();
      }
      if (--p->running_ == 0 && p->zero_) zero = std::exchange(p->zero_, nullptr);
    }
    if (won) p->Cancel();
    if (zero) zero->Release();
  }

  void Cancel() {
    async::CancelFunc c;
    {
      std::lock_guard lk(mu_);
      if (!cancel_) return;
      c = std::move(*cancel_);
      cancel_.reset();
    }
    c();
  }

  async::Context ctx_;
  mutable std::mutex mu_;
  std::optional<async::CancelFunc> cancel_;
  int running_ = 0;
  std::shared_ptr<once::Latch> zero_;
  std::optional<T> result_;
  std::optional<zarvo::Error> err_;
};

template <class T>
std::pair<std::shared_ptr<Picker<T>>, async::Context> WithTimeout(const async::Context& parent,
                                                                  async::Clock::duration timeout) {
  return Picker<T>::WithTimeout(parent, timeout);
}

}  // namespace zarvo::picker
