// The one cancellable wait of the engine. Every coroutine that waits for
// something another thread or a callback signals (a context's end, a
// notifier, an event queue, the losing side of a race) waits through
// WaitFor, so all waiters share one rule: the wait ends at the first of the
// wake-up and the cancellation of the awaiting operation, and either way the
// waiter's registration with the source is dropped before the coroutine goes
// on. A source therefore never keeps waiters that have stopped waiting.
#pragma once

#include <functional>
#include <memory>

#include "engine/common/async/runtime.h"

namespace zarvo::async {

namespace detail {
struct WaitOp;
}

// Ends one wait. Safe to call from any thread, any number of times (only the
// first call counts), also after the wait has ended by cancellation.
class Wake {
 public:
  Wake() = default;
  void operator()() const;
  explicit operator bool() const { return op_ != nullptr; }

 private:
  friend struct detail::WaitOp;
  explicit Wake(std::shared_ptr<detail::WaitOp> op) : op_(std::move(op)) {}
  std::shared_ptr<detail::WaitOp> op_;
};

// Removes a registration from its source; empty when there is nothing to
// remove (the source woke the waiter at once).
using Unregister = std::move_only_function<void()>;
// Registers the wake-up with the source. It may call the Wake at once (the
// source has already fired) and then return an empty Unregister.
using Arm = std::move_only_function<Unregister(Wake)>;

// Registers one wake-up with two sources: the wait ends at the first of
// them, and both registrations are dropped when it does. Waiting on both at
// once needs no race of two waits.
Arm Either(Arm a, Arm b);

// Calls arm once, then waits. True when woken, false when the awaiting
// operation was cancelled first. The Unregister that arm returned has run by
// the time this returns, whichever way the wait ended.
Task<bool> WaitFor(Arm arm);

}  // namespace zarvo::async
