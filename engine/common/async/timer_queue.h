// A process-wide timer thread for deadlines that are not tied to one
// executor (context deadlines). Callbacks run on the timer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace zarvo::async {

class TimerQueue {
 public:
  static TimerQueue& Default();
  using TimePoint = std::chrono::steady_clock::time_point;
  uint64_t Schedule(TimePoint when, std::function<void()> f);
  // True when the timer was removed before it fired.
  bool Cancel(uint64_t id);

 private:
  TimerQueue();
  struct Impl;
  Impl* impl_;
};

}  // namespace zarvo::async
