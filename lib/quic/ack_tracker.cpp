#include "lib/quic/ack_tracker.h"

#include <algorithm>

namespace zarvo::quic {

AckTracker::AckTracker(Duration max_ack_delay, size_t max_ranges)
    : max_ack_delay_(max_ack_delay), max_ranges_(std::max<size_t>(1, max_ranges)) {}

bool AckTracker::IsDuplicate(uint64_t pn) const {
  if (pn < floor_) return true;
  // Ranges are descending: the first one whose smallest is at most pn.
  auto it =
      std::find_if(ranges_.begin(), ranges_.end(), [pn](const AckRange& r) { return r.smallest <= pn; });
  return it != ranges_.end() && pn <= it->largest;
}

void AckTracker::Insert(uint64_t pn) {
  auto it =
      std::find_if(ranges_.begin(), ranges_.end(), [pn](const AckRange& r) { return r.smallest <= pn; });
  // it: the range at or below pn; it - 1: the one above.
  bool joins_below = it != ranges_.end() && it->largest + 1 == pn;
  bool joins_above = it != ranges_.begin() && std::prev(it)->smallest == pn + 1;
  if (joins_below && joins_above) {
    std::prev(it)->smallest = it->smallest;
    ranges_.erase(it);
  } else if (joins_below) {
    it->largest = pn;
  } else if (joins_above) {
    std::prev(it)->smallest = pn;
  } else {
    ranges_.insert(it, AckRange{pn, pn});
  }
  if (ranges_.size() > max_ranges_) {
    ranges_.pop_back();
    floor_ = ranges_.back().smallest;
  }
}

bool AckTracker::OnPacketReceived(uint64_t pn, bool ack_eliciting, Time now) {
  if (IsDuplicate(pn)) return false;
  int64_t largest = Largest();
  // Out of order: below the largest, or past a gap above it.
  bool out_of_order =
      largest >= 0 && (static_cast<int64_t>(pn) < largest || static_cast<int64_t>(pn) > largest + 1);
  Insert(pn);
  if (static_cast<int64_t>(pn) > largest) largest_time_ = now;
  if (!ack_eliciting) return true;
  ++unacked_eliciting_;
  if (max_ack_delay_ == 0 || out_of_order || unacked_eliciting_ >= 2) {
    deadline_ = now;
  } else if (deadline_ == 0) {
    deadline_ = now + max_ack_delay_;
  }
  return true;
}

std::optional<AckFrame> AckTracker::BuildAck(Time now, uint64_t ack_delay_exponent) {
  AckFrame f;
  if (!FillAck(now, ack_delay_exponent, f)) return std::nullopt;
  OnAckSent();
  return f;
}

bool AckTracker::FillAck(Time now, uint64_t ack_delay_exponent, AckFrame& f) const {
  if (ranges_.empty()) return false;
  Duration delay = std::max<Duration>(0, now - largest_time_);
  f.ack_delay = static_cast<uint64_t>(delay / 1000) >> std::min<uint64_t>(ack_delay_exponent, 20);
  f.ranges.assign(ranges_.begin(), ranges_.end());
  f.ecn = false;
  return true;
}

void AckTracker::OnAckSent() {
  unacked_eliciting_ = 0;
  deadline_ = 0;
}

void AckTracker::OnAckAcknowledged(uint64_t largest) {
  // The range holding largest stays (it may still grow); older ones go, and
  // late packets below them then count as duplicates.
  while (ranges_.size() > 1 && ranges_.back().largest < largest) ranges_.pop_back();
  if (!ranges_.empty()) floor_ = std::max(floor_, ranges_.back().smallest);
}

}  // namespace zarvo::quic
