/*
 * Turns an attempt count into a capped, optionally jittered delay: a wait takes the next number
 * from an atomic counter, computes its delay and sleeps for it, bounded by the context.
 */
#include "engine/component/slowdown/slowdown.h"

#include <cmath>
#include <mutex>
#include <random>

namespace zarvo::slowdown {

namespace {

// The process-wide random source: a uniform number in [0, 1) of 53 bits.
double Random53() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

Nanoseconds Backoff::ForAttempt(double n) const {
  Nanoseconds min = Min > Nanoseconds::zero() ? Min : std::chrono::milliseconds(100);
  Nanoseconds max = Max > Nanoseconds::zero() ? Max : std::chrono::seconds(10);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, n);
  // Jitter draws uniformly between min and d: with min 10 ms, factor 2 and n = 3, from 10 ms up to
  // 80 ms. At n = 0 the span is zero, so the result is min.
  if (Jitter) d = Random53() * (d - minf) + minf;
  // Beyond what a 64-bit count of nanoseconds holds (2^63 - 1024, the
  // largest double below 2^63): the cap.
  if (!(d <= 9.223372036854775e18)) return max;
  Nanoseconds out(static_cast<int64_t>(d));
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

Nanoseconds Backoff::Duration() {
  // fetch_add returns the old count, so the first delay is that of attempt 0.
  uint64_t n = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(n));
}

async::Task<Result<void>> SlowDown::Wait(async::Context ctx) {
  Nanoseconds d = backoff_.Duration();
  co_return co_await async::Sleep(ctx, std::chrono::duration_cast<async::Clock::duration>(d));
}

std::shared_ptr<SlowDown> New() {
  return std::make_shared<SlowDown>(Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
}

}  // namespace zarvo::slowdown
