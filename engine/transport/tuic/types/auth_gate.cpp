/*
 * Settles a connection's authentication once and wakes the streams and packets waiting for it,
 * through an atomic state and a notifier.
 */
#include "engine/transport/tuic/types/auth_gate.h"

namespace zarvo::tuic::types {

bool AuthGate::Decide(State s, std::string user) {
  int want = kPending;
  {
    // State and user change under one lock, so a reader that sees kAccepted and then calls User()
    // cannot miss the name.
    std::lock_guard lk(mu_);
    if (!state_.compare_exchange_strong(want, s)) return false;
    user_ = std::move(user);
  }
  decided_.Notify();
  return true;
}

std::string AuthGate::User() const {
  std::lock_guard lk(mu_);
  return user_;
}

async::Task<bool> AuthGate::Wait() {
  for (;;) {
    // The generation is taken before the state, so a decision landing between the two still ends
    // the wait.
    const uint64_t gen = decided_.Generation();
    const int s = state_.load();
    if (s != kPending) co_return s == kAccepted;
    auto w = decided_.Wait(gen);
    if (!co_await std::move(w)) co_return false;
  }
}

async::Task<bool> AuthGate::AdmitPacket(size_t max) {
  if (state_.load() != kPending) co_return Ok();
  if (pending_.fetch_add(1) >= max) {
    --pending_;
    co_return false;
  }
  const bool ok = co_await Wait();
  --pending_;
  co_return ok;
}

}  // namespace zarvo::tuic::types
