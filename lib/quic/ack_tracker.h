// The receive side of acknowledgements (RFC 9000 section 13.2) for one
// packet-number space: which packet numbers arrived, duplicate detection,
// when an ACK is due and the ACK frame itself. The ranges kept are bounded;
// packets below the oldest kept range count as duplicates.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/quic/congestion.h"
#include "lib/quic/frames.h"

namespace zarvo::quic {

class AckTracker {
 public:
  // max_ack_delay 0 acknowledges every ack-eliciting packet at once (the
  // Initial and Handshake spaces); the application space passes ours.
  explicit AckTracker(Duration max_ack_delay = 0, size_t max_ranges = kMaxAckRanges);

  // Records a packet that decrypted; false for a duplicate (already seen,
  // or below what we still track), which must not be processed again.
  bool OnPacketReceived(uint64_t pn, bool ack_eliciting, Time now);
  bool IsDuplicate(uint64_t pn) const;

  // When an ACK frame should go out: now for one due at once, 0 for none.
  Time AckDeadline() const { return deadline_; }
  // Something to acknowledge (an ACK may ride along with other frames).
  bool HasRanges() const { return !ranges_.empty(); }

  // The ACK frame for now, its delay encoded with ack_delay_exponent;
  // clears the due ACK. Empty when nothing was received.
  std::optional<AckFrame> BuildAck(Time now, uint64_t ack_delay_exponent);
  // The same in two steps, reusing f's storage: FillAck writes the frame
  // (false when nothing was received) and changes nothing; OnAckSent then
  // clears the due ACK once the frame went into a packet.
  bool FillAck(Time now, uint64_t ack_delay_exponent, AckFrame& f) const;
  void OnAckSent();
  // A packet carrying our ACK up to largest was acknowledged: ranges up to
  // there need not be repeated.
  void OnAckAcknowledged(uint64_t largest);

  int64_t Largest() const { return ranges_.empty() ? -1 : static_cast<int64_t>(ranges_.front().largest); }

 private:
  void Insert(uint64_t pn);

  Duration max_ack_delay_;
  size_t max_ranges_;
  std::vector<AckRange> ranges_;  // descending, disjoint, not adjacent
  uint64_t floor_ = 0;            // packets below are duplicates (the oldest kept range starts here)
  Time largest_time_ = 0;         // when the largest packet arrived
  int unacked_eliciting_ = 0;
  Time deadline_ = 0;
};

}  // namespace zarvo::quic
