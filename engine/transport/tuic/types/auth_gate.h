// The authentication state of one server connection, shared by both
// versions' handlers: undecided, then accepted, rejected or timed out (the
// first decision counts); streams and packets that came first wait here.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "engine/common/async/notifier.h"
#include "engine/transport/tuic/types/types.h"

namespace zarvo::tuic::types {

class AuthGate {
 public:
  enum State : int { kPending = 0, kAccepted, kRejected, kTimedOut };
  // True for the first decision only; user names the accepted client.
  bool Decide(State s, std::string user);
  bool Ok() const { return state_.load() == kAccepted; }
  std::string User() const;
  // Waits for the decision; true when the client was accepted.
  async::Task<bool> Wait();
  // A packet's wait: false (drop it) when rejected, or when max packets
  // already wait for an undecided client.
  async::Task<bool> AdmitPacket(size_t max);
  // Packets waiting now.
  size_t Pending() const { return pending_.load(); }

 private:
  std::atomic<int> state_{kPending};
  std::atomic<size_t> pending_{0};
  async::Notifier decided_;
  mutable std::mutex mu_;
  std::string user_;
};

}  // namespace zarvo::tuic::types
