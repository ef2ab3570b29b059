#include "lib/quic/pmtud.h"

#include <algorithm>

namespace zarvo::quic {

PmtuProber::PmtuProber(size_t base, size_t ceiling)
    : ceiling_(std::max(base, ceiling)), low_(base), high_(ceiling_), next_(ceiling_) {}

std::optional<size_t> PmtuProber::NextProbe(Time now) {
  if (outstanding_) return std::nullopt;
  if (!Searching()) {
    if (done_at_ == 0 || now - done_at_ < kRaiseInterval || low_ >= ceiling_) return std::nullopt;
    // Look again from the top: the path may have changed.
    high_ = ceiling_;
    next_ = ceiling_;
    failures_ = 0;
    done_at_ = 0;
  }
  outstanding_ = next_;
  return next_;
}

void PmtuProber::OnProbeAcked(size_t size, Time now) {
  if (outstanding_ == size) outstanding_.reset();
  if (size <= low_) return;
  low_ = size;
  failures_ = 0;
  next_ = Mid();
  if (!Searching()) done_at_ = now;
}

void PmtuProber::OnProbeLost(size_t size, Time now) {
  if (outstanding_ == size) outstanding_.reset();
  if (size <= low_ || size > high_) return;
  // A size counts as too large after kMaxProbes losses in a row.
  if (++failures_ < kMaxProbes) return;
  failures_ = 0;
  high_ = size - 1;
  next_ = Mid();
  if (!Searching()) done_at_ = now;
}

}  // namespace zarvo::quic
