/*
 * Turns bytes over a time span into bits per second, scaling in 128 bits so the factor 1e9 cannot
 * overflow.
 */
#include "lib/quic/congestion.h"

namespace zarvo::quic {

namespace {
__extension__ typedef unsigned __int128 WideUnsigned;
}  // namespace

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration d) {
  if (d <= 0) return kInfiniteBandwidth;
  auto per_second = static_cast<WideUnsigned>(bytes) * 1'000'000'000u / static_cast<uint64_t>(d);
  return static_cast<Bandwidth>(per_second * 8);
}

}  // namespace zarvo::quic
