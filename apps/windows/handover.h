// The elevated TUN hand-over: the running core's state saved, a new core
// started through the system's consent prompt with the switches that make
// it take the user's endpoint over and switch the adapter on, the outcome
// confirmed against the endpoint's serving process, and the state put back
// when it failed. An outcome that cannot be confirmed while the elevated
// process runs is kept and settled before the next core call.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"

namespace zarvo::desktop {

// The process the consent prompt started.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  virtual uint32_t Pid() = 0;
  // Never waits.
  virtual bool Exited() = 0;
  // True once it has ended, false when `timeout` passed first.
  virtual bool WaitExit(std::chrono::milliseconds timeout) = 0;
  // It ended because the user declined (Linux: pkexec's exit status 126).
  virtual bool Declined() = 0;
};

// The system's elevation prompt ("runas" on Windows, pkexec and setpriv on
// Linux). Tests play the consent.
class ElevatedStarter {
 public:
  enum class Outcome { kStarted, kCancelled, kFailed, kNoProcess };
  struct Started {
    Outcome outcome = Outcome::kFailed;
    std::shared_ptr<ElevatedProcess> process;
  };
  virtual ~ElevatedStarter() = default;
  virtual Started Start(const std::filesystem::path& exe, const std::vector<std::string>& args) = 0;
};

// The system's form (Linux: pkexec running setpriv with CAP_NET_ADMIN for
// the user, both by absolute path).
std::unique_ptr<ElevatedStarter> NewElevatedStarter();

struct HandoverOptions {
  std::chrono::milliseconds ready_wait{120000};
  std::chrono::milliseconds abort_wait{5000};
  std::chrono::milliseconds confirm_window{5000};
  int confirm_attempts = 50;
  std::chrono::milliseconds confirm_pause{100};
};

class ElevatedHandover final : public TunHandover {
 public:
  ElevatedHandover(CoreClient& client, HostSystem& sys, ElevatedStarter& starter, HandoverOptions options = {})
      : client_(client), sys_(sys), starter_(starter), options_(options) {}

  std::string ElevateTun(std::string_view payload_text, bool& pending) override;
  std::string ResolvePendingElevation(bool stopping, bool& pending) override;
  std::string RestoreAfterFailedElevation(const std::string& handoff);
  std::string ProbeSnapshot();

 private:
  struct Pending {
    std::shared_ptr<ElevatedProcess> process;
    uint32_t pid = 0;
    std::string handoff;
  };

  CoreClient& client_;
  HostSystem& sys_;
  ElevatedStarter& starter_;
  HandoverOptions options_;
  // Replaced or cleared only under the router's exclusive core lock.
  std::unique_ptr<Pending> pending_;
};

}  // namespace zarvo::desktop
