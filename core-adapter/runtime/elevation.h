// The elevated core's checks before it takes a user's core over: who it
// runs as, the private name of the desktop host's ready event, and the
// latch that lets a ready report and an abort exclude each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::runtime {

// elevated: the process may administer the network; user: the identity of
// the process's user (its error is returned); owner: the identity the
// desktop host named; ready_event: the ready event's name, "Local\zarvo-uac-"
// + user + "-" + at least 32 of "0123456789abcdefABCDEF-{}", at most 240
// bytes. The first failure wins.
Result<void> validateElevationIdentity(bool elevated, const Result<std::string>& user, std::string_view owner,
                                       std::string_view ready_event);

// working -> ready | aborted, once.
class ElevationLatch {
 public:
  enum State : uint32_t { kWorking = 0, kReady = 1, kAborted = 2 };
  // True for the call that moved the latch from working.
  bool ToReady() { return Leave(kReady); }
  bool ToAborted() { return Leave(kAborted); }
  State Load() const { return static_cast<State>(state_.load()); }

 private:
  bool Leave(State to) {
    uint32_t expected = kWorking;
    return state_.compare_exchange_strong(expected, to);
  }
  std::atomic<uint32_t> state_{kWorking};
};

}  // namespace zarvo::coreadapter::runtime
