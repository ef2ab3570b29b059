/*
 * One detached thread sleeps until the earliest deadline, then runs that timer's callback with the
 * lock released. Schedule files each timer under (time, id) and in an index by id, from which
 * Cancel rebuilds the map key. Both maps change together under one mutex.
 */
#include "engine/common/async/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zarvo::async {

struct TimerQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Ordered by (time, id) so equal times fire in scheduling order.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers;
  std::map<uint64_t, TimePoint> by_id;
  uint64_t next_id = 1;
  std::thread thread;

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      if (timers.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = timers.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        // Copy the time: Cancel may erase the entry while we wait.
        auto when = it->first.first;
        // A notify for an earlier timer or a spurious wake-up also ends this wait, so the loop
        // reads the head afresh.
        cv.wait_until(lk, when);
        continue;
      }
      auto f = std::move(it->second);
      by_id.erase(it->first.second);
      timers.erase(it);
      // The callback may itself call Schedule or Cancel, which lock the same non-recursive mutex.
      lk.unlock();
      f();
      lk.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) {
  impl_->thread = std::thread([this] { impl_->Run(); });
  impl_->thread.detach();
}

TimerQueue& TimerQueue::Default() {
  // Never deleted, because the detached thread goes on using impl_ until the process ends.
  static TimerQueue* q = new TimerQueue();
  return *q;
}

uint64_t TimerQueue::Schedule(TimePoint when, std::function<void()> f) {
  std::lock_guard lk(impl_->mu);
  uint64_t id = impl_->next_id++;
  // With the head at 50 ms, a timer for 30 ms must wake the thread; one for 80 ms need not.
  bool first = impl_->timers.empty() || when < impl_->timers.begin()->first.first;
  impl_->timers.emplace(std::make_pair(when, id), std::move(f));
  impl_->by_id.emplace(id, when);
  if (first) impl_->cv.notify_one();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return false;
  impl_->timers.erase(std::make_pair(it->second, id));
  impl_->by_id.erase(it);
  return true;
}

}  // namespace zarvo::async
