// Datagram packetization layer path MTU discovery (RFC 8899 as QUIC uses
// it, RFC 9000 section 14.3): probe packets (PING and PADDING) of growing
// sizes between the base (1200) and a ceiling (1452 by default); a probe's
// loss only narrows the search and is never a congestion signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/quic/congestion.h"

namespace zarvo::quic {

class PmtuProber {
 public:
  PmtuProber(size_t base = 1200, size_t ceiling = 1452);

  // The size of the probe to send now, if one is due (none while one is
  // outstanding, and none once the search is over until it is raised again).
  std::optional<size_t> NextProbe(Time now);
  void OnProbeAcked(size_t size, Time now);
  void OnProbeLost(size_t size, Time now);

  // The largest datagram size confirmed on the path.
  size_t Current() const { return low_; }
  bool Searching() const { return high_ - low_ >= kMinStep; }

  static constexpr int kMaxProbes = 3;
  static constexpr size_t kMinStep = 20;
  // A finished search looks again after this long.
  static constexpr Duration kRaiseInterval = 600'000 * kMillisecond;

 private:
  size_t ceiling_;
  size_t low_;   // confirmed
  size_t high_;  // largest size not yet known to fail
  size_t Mid() const { return (low_ + high_ + 1) / 2; }
  size_t next_;  // the size to probe next
  std::optional<size_t> outstanding_;
  int failures_ = 0;  // losses of next_ so far
  Time done_at_ = 0;
};

}  // namespace zarvo::quic
