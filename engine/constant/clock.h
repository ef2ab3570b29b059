// Wall clocks for the checks that depend on the date (certificate validity).
// Components take a Clock rather than asking the NTP service, which sits
// above them; the engine's own clock is the NTP-corrected one below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zarvo::constant {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
using ClockPtr = std::shared_ptr<const Clock>;

// The local clock plus an offset. Never fails, lock-free.
class OffsetClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::nanoseconds Offset() const;
  void SetOffset(std::chrono::nanoseconds offset);

 private:
  std::atomic<int64_t> offset_ns_{0};
};

// The engine clock: the local clock plus the offset the NTP service last
// measured (zero before any measurement or while NTP is off). ntp::Now and
// ntp::SetOffset read and set this one instance.
const std::shared_ptr<OffsetClock>& EngineClock();

}  // namespace zarvo::constant
