// A wake-up signal for coroutines on any thread (a condition variable
// without the lock): a waiter reads Generation() while it checks its
// condition, then waits for a Notify() that comes after that reading, so no
// wake-up between the check and the wait is lost. Cancelling the waiting
// operation (the loser of a race, a closed context) resumes it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/common/async/wait.h"
#include "engine/common/net/conn.h"

namespace zarvo::net {

class Notifier {
 public:
  uint64_t Generation() const {
    std::lock_guard lk(st_->mu);
    return st_->gen;
  }

  // Wakes every waiter.
  void Notify() {
    std::map<uint64_t, async::Wake> ws;
    {
      std::lock_guard lk(st_->mu);
      ++st_->gen;
      ws.swap(st_->waiters);
    }
    for (auto& [id, wake] : ws) wake();
  }

  // Resumes after a Notify() later than gen, or when cancelled.
  Task<void> Wait(uint64_t gen) { return WaitOn(st_, gen); }

 private:
  struct State {
    std::mutex mu;
    uint64_t gen = 0;
    uint64_t next_id = 1;
    std::map<uint64_t, async::Wake> waiters;
  };

  // The waiting frame keeps the state alive until the wait has ended.
  static Task<void> WaitOn(std::shared_ptr<State> st, uint64_t gen) {
    async::Arm arm = [st, gen](async::Wake wake) -> async::Unregister {
      std::unique_lock lk(st->mu);
      if (st->gen != gen) {
        lk.unlock();
        wake();
        return {};
      }
      uint64_t id = st->next_id++;
      st->waiters.emplace(id, std::move(wake));
      return [st, id] {
        std::lock_guard lk(st->mu);
        st->waiters.erase(id);
      };
    };
    auto wait = async::WaitFor(std::move(arm));
    co_await std::move(wait);
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zarvo::net
