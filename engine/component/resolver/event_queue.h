// A thread-safe queue with one coroutine consumer: producers (tasks on any
// thread, context callbacks, blocking jobs) push events, the consumer awaits
// them one at a time. Used where a caller waits for whichever of several
// things happens first (racing dials, a blocking lookup or a cancellation),
// without cancelling an operation that might already have delivered.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/common/async/wait.h"

namespace zarvo::resolver::detail {

template <class T>
class EventQueue {
 public:
  // False when the consumer has gone (Close): the producer keeps what it
  // would have delivered and cleans it up itself.
  bool Push(T v) {
    async::Wake wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(v));
      wake = std::move(waiter_);
      waiter_ = async::Wake();
    }
    wake();
    return true;
  }

  // The next event; nothing when the awaiting operation is cancelled (the
  // loser of a race, a time-out around the consumer), in which case no event
  // is taken. The consumer resumes on its own executor.
  async::Task<std::optional<T>> Receive() {
    for (;;) {
      if (auto v = TryPop()) co_return v;
      async::Arm arm = [this](async::Wake wake) -> async::Unregister {
        std::unique_lock lk(mu_);
        if (!items_.empty()) {
          lk.unlock();
          wake();
          return {};
        }
        waiter_ = std::move(wake);
        return [this] {
          std::lock_guard lk(mu_);
          waiter_ = async::Wake();
        };
      };
      auto wait = async::WaitFor(std::move(arm));
      if (!co_await std::move(wait)) co_return std::nullopt;
    }
  }

  // The consumer is done: later pushes fail. Returns what was not taken.
  std::deque<T> Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    return std::exchange(items_, {});
  }

 private:
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  async::Wake waiter_;
};

}  // namespace zarvo::resolver::detail
