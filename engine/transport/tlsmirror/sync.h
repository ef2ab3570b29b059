// The waits of the mirror: one-shot events, a bounded queue, and the set of
// things that end a wait (contexts, deadlines) with the error each reports.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/wait.h"
#include "engine/common/net/deadline/deadline.h"

namespace zarvo::tlsmirror {

// A signal fired at most once.
class Event {
 public:
  void Fire() {
    if (!fired_.exchange(true)) changed_.Notify();
  }
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  async::Arm Arm() const;

 private:
  std::atomic<bool> fired_{false};
  async::Notifier changed_;
};

// What ends a wait, each with the error it reports; the first listed that
// has fired wins.
class Stops {
 public:
  Stops& Ctx(async::Context c) {
    ctxs_.push_back(c);
    return *this;
  }
  // A deadline signal; its closing reports "i/o timeout".
  Stops& Deadline(net::deadline::SignalPtr s) {
    deadlines_.push_back(std::move(s));
    return *this;
  }
  std::optional<Error> Fired() const;
  async::Arm Arm() const;

 private:
  std::vector<async::Context> ctxs_;
  std::vector<net::deadline::SignalPtr> deadlines_;
};

// Waits for any of: the event, the stops. True when the event fired.
async::Task<Result<void>> WaitEvent(const Event* e, Stops s);

// A first-in first-out queue of bounded size shared between tasks.
template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap) {}

  bool TryPush(T& v) {
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
    }
    changed_.Notify();
    return true;
  }
  std::optional<T> TryPop() {
    std::optional<T> v;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return v;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    changed_.Notify();
    return v;
  }
  bool Empty() const {
    std::lock_guard lk(mu_);
    return items_.empty();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    items_.clear();
  }
  uint64_t Generation() const { return changed_.Generation(); }
  async::Arm After(uint64_t gen) const { return changed_.After(gen); }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  size_t cap_;
  async::Notifier changed_;
};

// Puts v into c, waiting for room unless a stop fires first.
template <class T>
async::Task<Result<void>> Push(Chan<T>* c, T v, Stops s) {
  for (;;) {
    uint64_t gen = c->Generation();
    if (c->TryPush(v)) co_return Result<void>{};
    if (auto e = s.Fired()) co_return Fail(*e);
    async::Arm arm = async::Either(c->After(gen), s.Arm());
    auto wait = async::WaitFor(std::move(arm));
    bool woke = co_await std::move(wait);
    if (!woke) co_return Fail(errs::Canceled());
  }
}

// Takes the next item; queued items win over stops.
template <class T>
async::Task<Result<T>> Pop(Chan<T>* c, Stops s) {
  for (;;) {
    uint64_t gen = c->Generation();
    if (auto v = c->TryPop()) co_return std::move(*v);
    if (auto e = s.Fired()) co_return Fail(*e);
    async::Arm arm = async::Either(c->After(gen), s.Arm());
    auto wait = async::WaitFor(std::move(arm));
    bool woke = co_await std::move(wait);
    if (!woke) co_return Fail(errs::Canceled());
  }
}

}  // namespace zarvo::tlsmirror
