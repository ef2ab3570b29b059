#include "engine/ntp/clock.h"

namespace zarvo::ntp {

namespace {
std::atomic<int64_t> g_offset_ns{0};
}

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset());
}

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(g_offset_ns.load(std::memory_order_relaxed)); }

void SetOffset(std::chrono::nanoseconds offset) { g_offset_ns.store(offset.count(), std::memory_order_relaxed); }

}  // namespace zarvo::ntp
