// A one-shot result handed from a task that may outlive its caller to that
// caller: the task sets it once, the caller waits for it or for the end of
// its own context, whichever comes first, and the task never blocks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/async/timeout.h"
#include "engine/common/errors/errors.h"
#include "engine/common/once/latch.h"

namespace zarvo::dns {

template <class T>
class Handoff {
 public:
  // The first value wins; later ones are dropped.
  void Set(Result<T> v) {
    {
      std::lock_guard lk(mu_);
      if (v_) return;
      v_.emplace(std::move(v));
    }
    done_.Release();
  }
  std::optional<Result<T>> TryGet() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  bool Ready() const { return done_.Released(); }

  static async::Task<Result<T>> Wait(std::shared_ptr<Handoff> h) {
    co_await h->done_.AsyncWait();
    std::lock_guard lk(h->mu_);
    if (!h->v_) co_return Fail(errs::Canceled());
    co_return *h->v_;
  }
  // The value, or ctx's error when ctx ends first.
  static async::Task<Result<T>> WaitContext(async::Context ctx, std::shared_ptr<Handoff> h) {
    auto wait = Wait(h);
    co_return co_await async::Bind<T>(std::move(ctx), std::move(wait));
  }

 private:
  once::Latch done_;
  mutable std::mutex mu_;
  std::optional<Result<T>> v_;
};

}  // namespace zarvo::dns
