// The engine clock: the local clock plus the offset the NTP service last
// measured (zero before any measurement or while NTP is off). Every TLS
// settings record checks certificate validity against it. These are thin
// accessors over the one instance, constant::EngineClock(), which the
// components below the NTP service are handed instead.
#pragma once

#include <atomic>
#include <chrono>

namespace zarvo::ntp {

// Local clock + offset. Never fails, lock-free.
std::chrono::system_clock::time_point Now();
std::chrono::nanoseconds Offset();
// Set by the NTP service after each measurement (zero when it stops).
void SetOffset(std::chrono::nanoseconds offset);

}  // namespace zarvo::ntp
