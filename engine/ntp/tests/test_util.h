// Helpers shared by the tests of this package.
#pragma once

#include <chrono>
#include <cstdint>

#include "engine/ntp/sntp.h"

namespace zarvo::ntp::testutil {

// Seconds from the NTP era (1900) to the Unix epoch.
inline constexpr int64_t kNtpToUnix = 2'208'988'800;

// Big-endian stores, as on the wire.
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

// A time as a 64-bit NTP timestamp (seconds truncated to 32 bits: the era is
// the reader's to find).
inline uint64_t Stamp(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000 + kNtpToUnix;
  uint64_t frac = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return static_cast<uint64_t>(sec) << 32 | frac;
}

}  // namespace zarvo::ntp::testutil
