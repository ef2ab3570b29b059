/*
 * Adds an adjustable offset to the system clock and shares one process-wide instance.
 */
#include "engine/constant/clock.h"

namespace zarvo::constant {

std::chrono::system_clock::time_point OffsetClock::Now() const {
  // The cast truncates toward zero: with 100 ns clock ticks, an offset of 250 ns counts as 200 ns.
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset());
}

std::chrono::nanoseconds OffsetClock::Offset() const {
  // Relaxed order suffices because the offset publishes no other data.
  return std::chrono::nanoseconds(offset_ns_.load(std::memory_order_relaxed));
}

void OffsetClock::SetOffset(std::chrono::nanoseconds offset) {
  offset_ns_.store(offset.count(), std::memory_order_relaxed);
}

const std::shared_ptr<OffsetClock>& EngineClock() {
  static const auto clock = std::make_shared<OffsetClock>();
  return clock;
}

}  // namespace zarvo::constant
