/*
 * Keeps a generation counter and a map of pending wakes in one mutex-guarded state: Notify bumps
 * the counter and empties the map, and After compares counters before it registers.
 */
#include "engine/common/async/notifier.h"

#include <map>
#include <mutex>

namespace zarvo::async {

struct Notifier::State {
  std::mutex mu;
  uint64_t gen = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, Wake> waiters;
};

Notifier::Notifier() : st_(std::make_shared<State>()) {}

uint64_t Notifier::Generation() const {
  std::lock_guard lk(st_->mu);
  return st_->gen;
}

void Notifier::Notify() const {
  std::map<uint64_t, Wake> ws;
  {
    std::lock_guard lk(st_->mu);
    ++st_->gen;
    ws.swap(st_->waiters);
  }
  // Called outside mu, so a wake that comes back into the notifier does not deadlock.
  for (auto& [id, wake] : ws) wake();
}

// The registration keeps the state alive until the wait has ended.
Arm Notifier::After(uint64_t gen) const {
  return [st = st_, gen](Wake wake) -> Unregister {
    std::unique_lock lk(st->mu);
    // With gen 4 and the counter at 5 the Notify has already come, so wake at once.
    if (st->gen != gen) {
      lk.unlock();
      wake();
      return {};
    }
    uint64_t id = st->next_id++;
    st->waiters.emplace(id, std::move(wake));
    return [st, id] {
      std::lock_guard lk(st->mu);
      // Ids are not reused, so this erases nothing once Notify has taken the entry.
      st->waiters.erase(id);
    };
  };
}

Task<bool> Notifier::Wait(uint64_t gen) const { return WaitFor(After(gen)); }

size_t Notifier::Waiters() const {
  std::lock_guard lk(st_->mu);
  return st_->waiters.size();
}

}  // namespace zarvo::async
