/*
 * Forwards each call to the instance constant::EngineClock() returns, so this code holds no clock
 * state of its own.
 */
#include "engine/ntp/clock.h"

#include "engine/constant/clock.h"

namespace zarvo::ntp {

std::chrono::system_clock::time_point Now() { return constant::EngineClock()->Now(); }

std::chrono::nanoseconds Offset() { return constant::EngineClock()->Offset(); }

void SetOffset(std::chrono::nanoseconds offset) { constant::EngineClock()->SetOffset(offset); }

}  // namespace zarvo::ntp
