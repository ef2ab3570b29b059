// Setting the machine's wall clock. The engine's NTP service may write the
// time it measured; that needs rights the core normally lacks, so callers
// treat a failure as a reason to stop trying. Tests replace the setter so
// that nothing they run can move this machine's clock.
#pragma once

#include <chrono>
#include <functional>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

using SystemTimeSetter = std::function<Result<void>(std::chrono::system_clock::time_point)>;

// Sets the system clock to t (UTC) through the installed setter.
Result<void> SetSystemTime(std::chrono::system_clock::time_point t);

// The OS's own setter (clock_settime(CLOCK_REALTIME) / SetSystemTime).
Result<void> OSSetSystemTime(std::chrono::system_clock::time_point t);

// Installs setter in place of the current one (an empty function restores
// the OS setter) and returns the previous one.
SystemTimeSetter ReplaceSystemTimeSetter(SystemTimeSetter setter);

}  // namespace zarvo::platform
