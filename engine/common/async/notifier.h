// A wake-up signal for coroutines on any thread (a condition variable
// without the lock): a waiter reads Generation() while it checks its
// condition, then waits for a Notify() that comes after that reading, so no
// wake-up between the check and the wait is lost. Cancelling the waiting
// operation (the loser of a race, a closed context) resumes it at once.
// Copies share one signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/common/async/wait.h"

namespace zarvo::async {

class Notifier {
 public:
  Notifier();

  uint64_t Generation() const;

  // Wakes every waiter.
  void Notify() const;

  // The registration of a wait for a Notify() later than gen, for WaitFor
  // (alone, or with another source through Either).
  Arm After(uint64_t gen) const;

  // Resumes after a Notify() later than gen (true), or when the awaiting
  // operation is cancelled first (false).
  Task<bool> Wait(uint64_t gen) const;

  // Waits registered now; for tests and leak checks.
  size_t Waiters() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace zarvo::async
