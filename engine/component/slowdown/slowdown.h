// Exponential back-off with optional jitter, and a gate that lets attempts
// through freely until a run of failures and then makes each attempt wait a
// growing delay until one succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/common/async/context.h"
#include "engine/common/async/timeout.h"
#include "engine/common/errors/errors.h"

namespace zarvo::slowdown {

using Nanoseconds = std::chrono::nanoseconds;

class Backoff {
 public:
  // Zero or negative Min, Max and Factor mean 100 ms, 10 s and 2.
  double Factor = 0;
  bool Jitter = false;
  Nanoseconds Min{0};
  Nanoseconds Max{0};

  Backoff() = default;
  Backoff(double factor, bool jitter, Nanoseconds min, Nanoseconds max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff& o) : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) {
    attempt_.store(o.attempt_.load());
  }

  // The delay for attempt number n (from 0).
  Nanoseconds ForAttempt(double n) const;
  // The delay for the current count; the count goes up by one.
  Nanoseconds Duration();
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  explicit SlowDown(Backoff b) : backoff_(std::move(b)) {}
  // Waits the back-off's next delay or until ctx ends (then ctx's error).
  async::Task<Result<void>> Wait(async::Context ctx);

  int64_t ErrTimes() const { return errTimes_.load(); }
  Backoff& backoff() { return backoff_; }

 private:
  template <class T>
  friend async::Task<Result<T>> Do(std::shared_ptr<SlowDown> s, async::Context ctx,
                                   std::function<async::Task<Result<T>>()> attempt);
  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
};

// A gate of factor 2 with jitter, from 10 ms to 1 s.
std::shared_ptr<SlowDown> New();

// Runs attempt through the gate: after more than 10 consecutive failures
// each attempt first waits; a wait cut short by ctx returns ctx's error
// without running the attempt. A success clears the failure and back-off
// counts.
template <class T>
async::Task<Result<T>> Do(std::shared_ptr<SlowDown> s, async::Context ctx,
                          std::function<async::Task<Result<T>>()> attempt) {
  if (s->errTimes_.load() > 10) {
    auto w = co_await s->Wait(ctx);
    if (!w) co_return Fail(w.error());
  }
  auto r = co_await attempt();
  if (!r) {
    s->errTimes_.fetch_add(1);
  } else {
    s->errTimes_.store(0);
    s->backoff_.Reset();
  }
  co_return r;
}

}  // namespace zarvo::slowdown
