// The traffic sampler's task: a thread that wakes every 15 s and at
// midnight of the statistics zone and hands each wake-up to its owner, who
// samples under the core's main lock. The clock is a parameter, so tests
// drive midnight by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/common/text/time.h"

namespace zarvo::coreadapter::system {

// A sampler task's stop signal: closed once; waits end at once after it.
class TrafficStop {
 public:
  void Close();
  bool Closed() const;
  // Set by the task when it has ended (its thread may be joined at once).
  std::atomic<bool> finished{false};

 private:
  friend class SystemTrafficClock;
  friend class ManualTrafficClock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  // A clock whose waiters do not sleep on cv_ is woken through this.
  std::function<void()> waker_;
};

class TrafficClock {
 public:
  virtual ~TrafficClock() = default;
  virtual text::Time Now() = 0;
  // Until Now() reaches `until` or stop closes; false when it closed.
  virtual bool Wait(TrafficStop& stop, const text::Time& until) = 0;
};

class SystemTrafficClock final : public TrafficClock {
 public:
  text::Time Now() override { return text::Time::Now(); }
  bool Wait(TrafficStop& stop, const text::Time& until) override;
};

// A clock moved by hand (tests).
class ManualTrafficClock final : public TrafficClock {
 public:
  explicit ManualTrafficClock(text::Time now) : now_(now) {}
  text::Time Now() override;
  bool Wait(TrafficStop& stop, const text::Time& until) override;
  void Set(const text::Time& now);
  // Blocks until some task waits for a time after Now() (it has handled
  // everything up to now).
  void AwaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  text::Time now_;
  int idle_ = 0;
};

// What the task asks its owner at each wake-up: (previous sample time, the
// midnight after it) -> the new sample time, or none to end.
using TrafficTick =
    std::function<std::optional<text::Time>(const text::Time& previous, const text::Time& midnight)>;

// Starts the task at first (the first sample time).
std::thread StartTrafficSampler(std::shared_ptr<TrafficClock> clock, std::shared_ptr<TrafficStop> stop,
                                text::Time first, TrafficTick tick);

}  // namespace zarvo::coreadapter::system
