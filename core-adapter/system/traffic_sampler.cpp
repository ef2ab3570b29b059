/*
 * Runs the sampling thread and the two clocks it sleeps on. The thread works out its next wake-up
 * from the last sample time, waits on the clock, calls the tick and goes on from the time the tick
 * returns. It ends when the stop closes or the tick returns none.
 */
#include "core-adapter/system/traffic_sampler.h"

#include <algorithm>

#include "core-adapter/system/traffic.h"

namespace zarvo::coreadapter::system {

void TrafficStop::Close() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copied under mu_ but called after it is released: the manual clock's waker takes the clock's
    // mutex, and that clock's Wait calls Closed() while holding it, so calling it here could
    // deadlock.
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
}

bool TrafficStop::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool SystemTrafficClock::Wait(TrafficStop& stop, const text::Time& until) {
  std::unique_lock lock(stop.mu_);
  return !stop.cv_.wait_until(lock, until.ToSys(), [&stop] { return stop.closed_; });
}

text::Time ManualTrafficClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualTrafficClock::Set(const text::Time& now) {
  {
    std::lock_guard lock(mu_);
    now_ = now;
    // AwaitIdle must not return until the waiter has looked at the new time.
    idle_ = 0;
  }
  cv_.notify_all();
}

bool ManualTrafficClock::Wait(TrafficStop& stop, const text::Time& until) {
  {
    std::lock_guard stop_lock(stop.mu_);
    stop.waker_ = [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    };
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.Closed()) break;
    if (!now_.Before(until)) break;
    if (idle_ == 0) {
      idle_ = 1;
      cv_.notify_all();
    }
    cv_.wait(lock);
  }
  return !stop.Closed();
}

void ManualTrafficClock::AwaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return idle_ > 0; });
}

std::thread StartTrafficSampler(std::shared_ptr<TrafficClock> clock, std::shared_ptr<TrafficStop> stop,
                                text::Time first, TrafficTick tick) {
  return std::thread(
      [clock = std::move(clock), stop = std::move(stop), t = first, tick = std::move(tick)]() mutable {
        for (;;) {
          const text::Time midnight = NextMidnight(t);
          const text::Time fifteen = t.Add(std::chrono::seconds(15));
          // From 23:59:50 the next wake-up is 00:00:00, not 00:00:05.
          const text::Time fire = midnight.Before(fifteen) ? midnight : fifteen;
          if (!clock->Wait(*stop, fire)) break;
          auto next = tick(t, midnight);
          if (!next) break;
          t = *next;
        }
        stop->finished = true;
      });
}

}  // namespace zarvo::coreadapter::system
