// The elevated core's take-over of a user's running core: the hand-over
// events the desktop host made, the old core's state read over the user's
// channel, and the take-over steps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core-adapter/runtime/handover.h"
#include "engine/common/errors/errors.h"
#include "platform/localipc.h"

namespace zarvo::coreadapter {

// The operations openElevationReady hands back.
struct ElevationEvents {
  // Moves the latch from working to ready, then sets the ready event.
  std::function<Result<void>()> ready;
  // Fine while the latch is working; an error once it has left it.
  std::function<Result<void>()> working;
  // Stops the abort watcher, waits for it and closes both events; runs once.
  std::function<void()> cleanup;
};

// Checks the identity and the name, opens the ready event for setting and
// the abort event (the name + "-abort") for waiting, and starts the abort
// watcher: every 250 ms while the latch is working, an abort event that is
// set (or a wait that fails) ends the process with exit code 2.
Result<ElevationEvents> openElevationReady(std::string_view owner, std::string_view ready_event);

// This process's identity check: elevated means it may administer the
// network (root or CAP_NET_ADMIN), the user is that of the channel's name.
Result<void> checkElevationIdentity(std::string_view owner, std::string_view ready_event);

// The running core's state through host.exportState, each exchange within
// 5 s. The data folder is accepted and not used: the channel is the user's.
Result<runtime::RuntimeHandoff> exportExistingHost(const std::string& data_dir);

// What the take-over uses, in the order used.
struct TunUpgradeOps {
  std::function<Result<void>()> check_identity;
  std::function<Result<runtime::RuntimeHandoff>()> export_state;
  std::function<Result<void>(const runtime::RuntimeHandoff&)> validate_state;
  std::function<Result<void>()> working;
  std::function<Result<void>()> shutdown_old;
  std::function<Result<std::unique_ptr<platform::LocalListener>>()> listen;
  std::function<Result<void>()> recover_system_proxy;
  // The elevated restore: validated flag on.
  std::function<Result<void>(const runtime::RuntimeHandoff&)> restore;
  std::function<Result<void>()> stop;
  std::function<void(const Error&)> record_failure;
  std::function<Result<void>()> ready;
};

// Takes the user's core over and returns the channel's listener to serve.
// Before the old core is shut down every failure leaves it untouched; after
// that, failures of the restore are recorded (the core's lastError) rather
// than returned, so the new core serves and reports ready.
Result<std::unique_ptr<platform::LocalListener>> runTunUpgrade(const TunUpgradeOps& ops);

}  // namespace zarvo::coreadapter
