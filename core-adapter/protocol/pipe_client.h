// The client side of the per-user channel that the core itself uses: the
// stop client of --shutdown.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::protocol {

// Asks the user's running core to stop and waits for its process to end,
// all within one 5 s deadline. Success when no core runs.
Result<void> shutdownExistingHost();

// Waits until process pid has ended, up to the deadline.
Result<void> waitForHostExit(std::chrono::steady_clock::time_point deadline, uint32_t pid);

}  // namespace zarvo::coreadapter::protocol
