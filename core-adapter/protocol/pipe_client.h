// The client side of the per-user channel that the core itself uses: the
// stop client of --shutdown and the state export of the elevated take-over.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core-adapter/protocol/envelope.h"
#include "engine/common/errors/errors.h"

namespace zarvo::platform {
class ByteChannel;
}

namespace zarvo::coreadapter::protocol {

// Asks the user's running core to stop and waits for its process to end,
// all within one 5 s deadline. Success when no core runs.
Result<void> shutdownExistingHost();

// Writes one request line and reads one reply on ch (the error record
// when the reply carries a readable one); the write, read and decode errors
// unchanged.
Result<ReplyEnvelope> exchangeLine(platform::ByteChannel& ch, std::string_view line);

// Waits until process pid has ended, up to the deadline.
Result<void> waitForHostExit(std::chrono::steady_clock::time_point deadline, uint32_t pid);

}  // namespace zarvo::coreadapter::protocol
