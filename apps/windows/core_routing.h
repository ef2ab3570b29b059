// The one entry through which the host forwards a UI method to the core:
// the exit gate, the core lock, the TUN decision, the settling of an
// unfinished hand-over, the host's capability flags; and the desktop exit.
// Lock order, always: exit gate, then core lock, then the core start mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "apps/windows/core_client.h"
#include "apps/windows/host_system.h"

namespace zarvo::desktop {

// The elevated TUN hand-over, as routing calls it. Both run under the
// exclusive core lock; `pending` is the router's flag of an unconfirmed
// hand-over, changed only there.
class TunHandover {
 public:
  virtual ~TunHandover() = default;
  virtual std::string ElevateTun(std::string_view payload_text, bool& pending) = 0;
  // Empty: settled (the flag cleared), the call goes on; else the reply
  // returned in place of the call. `stopping`: the call stops the core, so
  // a failed hand-over is dropped without a roll-back.
  virtual std::string ResolvePendingElevation(bool stopping, bool& pending) = 0;
};

// A host that cannot ask for elevation: every attempt fails as a failed
// elevated start would.
class NoTunHandover final : public TunHandover {
 public:
  std::string ElevateTun(std::string_view payload_text, bool& pending) override;
  std::string ResolvePendingElevation(bool stopping, bool& pending) override;
};

class CoreRouter {
 public:
  CoreRouter(CoreClient& client, HostSystem& sys, TunHandover& handover, std::atomic<uint8_t>& exiting)
      : client_(client), sys_(sys), handover_(handover), exiting_(exiting) {}

  std::string CoreCall(std::string_view method, std::string_view payload_text);
  std::string RunUnderCoreLock(bool exclusive, const std::function<std::string()>& call,
                               const std::function<std::string()>& settle);
  // The host's flags merged into a snapshot-shaped reply; every other reply
  // comes back as it was. Bytes the merge does not set are kept exactly.
  std::string MergeHostCapabilities(std::string_view reply);
  static std::string DesktopExitingReply();
  static bool StateChanging(std::string_view method);

  // The desktop exit: true when the core confirmed its stop or none ran.
  // Never raises.
  bool StopCoreForExit();
  bool BeginDesktopExit(const std::function<bool()>& work);

  // For the hand-over and tests: whether a hand-over is unconfirmed (read
  // under the core lock).
  bool PendingHandoverForTest();

 private:
  std::string SettlePendingHandoff(const std::function<std::string()>& settle);
  std::string InnerCall(std::string_view method, std::string_view payload_text, bool state_changing, bool tun_on,
                        bool allow_elevation);

  CoreClient& client_;
  HostSystem& sys_;
  TunHandover& handover_;
  std::atomic<uint8_t>& exiting_;
  std::shared_mutex exit_gate_;
  std::shared_mutex core_lock_;
  bool pending_ = false;  // guarded by core_lock_ (written exclusively)
};

// Whether a reply's `data` describes a running engine (`ok` true and
// `data.state` "running").
bool SnapshotIsRunning(std::string_view reply);

}  // namespace zarvo::desktop
