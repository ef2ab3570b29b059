/*
 * Keeps a congestion window in bytes and a pacing budget beside it. Acknowledgements grow the
 * window and a loss halves it, down to a floor; recovery_end_ holds the highest packet number sent
 * at the last reduction and so separates old news from new. The budget drains with each paced
 * packet and refills with time at a rate taken from the window and the smoothed RTT.
 */
#include "lib/quic/newreno.h"

#include <algorithm>

namespace zarvo::quic {

namespace {
// Elapsed time multiplied by the window can overflow 64 bits, for instance after a long idle.
__extension__ typedef __int128 Wide;
}  // namespace

// The default window for 1200-byte datagrams is 12000 bytes; for 1500 it is 14720.
NewReno::NewReno(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window)
    : mds_(max_datagram_size),
      initial_cwnd_(initial_window > 0 ? initial_window
                                       : std::min(10 * max_datagram_size,
                                                  std::max<ByteCount>(14720, 2 * max_datagram_size))),
      cwnd_(initial_cwnd_),
      max_cwnd_(max_window > 0 ? max_window : INT64_MAX),
      budget_(MaxBurst()) {}

void NewReno::ResetForNewPath() {
  cwnd_ = initial_cwnd_;
  ssthresh_ = INT64_MAX;
  acked_in_ca_ = 0;
  // Packets sent on the old path then neither grow nor shrink the new window.
  recovery_end_ = largest_sent_;
  budget_ = MaxBurst();
  last_sent_ = 0;
}

bool NewReno::CanSend(ByteCount bytes_in_flight) { return bytes_in_flight < cwnd_; }

ByteCount NewReno::GetCongestionWindow() { return cwnd_; }

bool NewReno::InRecovery() { return recovery_end_ >= 0 && largest_acked_ <= recovery_end_; }

bool NewReno::InSlowStart() { return cwnd_ < ssthresh_; }

void NewReno::OnCongestionEvent(int64_t packet_number, ByteCount, ByteCount) {
  // One reduction per round trip: losses of packets sent before the last
  // reduction belong to it.
  if (packet_number <= recovery_end_) return;
  // If packet 50 is lost when 80 was the last sent, losses up to 80 change nothing more; 81 can
  // reduce again.
  recovery_end_ = largest_sent_;
  ssthresh_ = std::max(cwnd_ / 2, MinWindow());
  cwnd_ = ssthresh_;
  acked_in_ca_ = 0;
}

void NewReno::OnPacketAcked(int64_t packet_number, ByteCount acked_bytes, ByteCount, Time) {
  largest_acked_ = std::max(largest_acked_, packet_number);
  if (packet_number <= recovery_end_) return;  // sent before the reduction
  if (cwnd_ < ssthresh_) {
    cwnd_ += acked_bytes;
  } else {
    // One datagram per window acknowledged.
    acked_in_ca_ += acked_bytes;
    if (acked_in_ca_ >= cwnd_) {
      // The excess counts towards the next step.
      acked_in_ca_ -= cwnd_;
      cwnd_ += mds_;
    }
  }
  cwnd_ = std::min(cwnd_, max_cwnd_);
}

ByteCount NewReno::Budget(Time now) const {
  Duration srtt = rtt_ ? rtt_->SmoothedRTT() : 0;
  if (srtt <= 0) return MaxBurst();  // no estimate yet: no pacing
  Duration elapsed = std::max<Duration>(0, now - last_sent_);
  // With a window of 12000, an RTT of 100 and 10 elapsed, 1500 bytes are gained.
  auto gained = static_cast<Wide>(elapsed) * cwnd_ * 5 / (static_cast<Wide>(srtt) * 4);
  auto total = std::min<Wide>(budget_ + gained, MaxBurst());
  return static_cast<ByteCount>(total);
}

void NewReno::OnPacketSent(Time sent_time, ByteCount, int64_t packet_number, ByteCount bytes,
                           bool is_retransmittable) {
  largest_sent_ = std::max(largest_sent_, packet_number);
  if (!is_retransmittable) return;  // ACK-only packets are not paced
  // Budget reads last_sent_, so the refill is settled before that moves.
  budget_ = std::max<ByteCount>(0, Budget(sent_time) - bytes);
  last_sent_ = sent_time;
}

bool NewReno::HasPacingBudget(Time now) { return Budget(now) >= mds_; }

Time NewReno::TimeUntilSend(ByteCount) {
  Duration srtt = rtt_ ? rtt_->SmoothedRTT() : 0;
  if (srtt <= 0 || budget_ >= mds_) return 0;
  // Time for the budget to grow back to one datagram at 1.25 windows per RTT.
  auto missing = static_cast<Wide>(mds_ - budget_);
  // Rounded up, so that the budget really covers a datagram at the returned time.
  auto wait = (missing * srtt * 4 + cwnd_ * 5 - 1) / (static_cast<Wide>(cwnd_) * 5);
  return last_sent_ + static_cast<Duration>(wait);
}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  if (size <= mds_) return;  // only upward
  mds_ = size;
  cwnd_ = std::max(cwnd_, MinWindow());
}

}  // namespace zarvo::quic
