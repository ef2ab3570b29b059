/*
 * Grows and cuts one congestion window from per-packet callbacks, by the cubic curve or by the
 * Reno rule. An acknowledgement passes the recovery check and the window-limited check, then takes
 * the slow start, Reno or cubic path. A loss cuts the window, sets the slow start threshold to the
 * result and records the largest packet sent, which opens a recovery period without growth. The
 * window and the smoothed RTT also give the rate handed to the pacer on each call, so pacing
 * follows every window change without further bookkeeping.
 */
#include "engine/transport/congestion/cubic.h"

#include <algorithm>
#include <cmath>

#include "engine/transport/congestion/arith.h"
#include "engine/transport/congestion/containers.h"

namespace zarvo::congestion {

using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::Time;

namespace {

// The curve in units of 1/1024 s and a 1,280-byte reference datagram:
// 2^40 / 410 / 1280, and 410 * 1280.
constexpr int kCubeScale = 40;
constexpr int64_t kCubeFactor = 2'095'105;
constexpr int64_t kCubeWindowStep = 524'800;
constexpr ByteCount kReferenceDatagram = 1280;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
constexpr double kRenoBeta = 0.7;
constexpr int64_t kMaxWindowPackets = 20'000;
constexpr int64_t kBurstPackets = 3;
constexpr uint32_t kHybridMinSamples = 8;
constexpr int64_t kHybridMinThresholdUs = 4'000;
constexpr int64_t kHybridMaxThresholdUs = 16'000;
constexpr ByteCount kHybridLowWindow = 16;

// 3 N^2 (1 - beta) / (1 + beta) with N = 1.
constexpr float kAlpha = 3.0f * (1.0f - kBeta) / (1.0f + kBeta);

}  // namespace

// The pacer starts with a full burst at an infinite rate, since no RTT is known yet. The
// threshold's huge default in the class puts a new sender in slow start.
CubicSender::CubicSender(bool reno, ByteCount max_datagram_size, ByteCount initial_window,
                         ByteCount initial_max_window)
    : pacer_(Pacer::FirstPackage(quic::kInfiniteBandwidth)),
      reno_(reno),
      cwnd_(initial_window),
      initial_cwnd_(initial_window),
      initial_max_cwnd_(initial_max_window),
      max_datagram_size_(max_datagram_size) {}

ByteCount CubicSender::MaxWindow() const {
  return ClampI64(U128{kMaxWindowPackets} * NonNegative(max_datagram_size_));
}
ByteCount CubicSender::MinWindow() const { return ClampI64(U128{2} * NonNegative(max_datagram_size_)); }

Bandwidth CubicSender::BandwidthEstimate() const {
  // Without an RTT sample there is nothing to divide by, so the rate counts as infinite and pacing
  // does not hold back the first packets.
  if (!rtt_ || rtt_->SmoothedRTT() <= 0) return quic::kInfiniteBandwidth;
  return RateOf(cwnd_, rtt_->SmoothedRTT());
}

bool CubicSender::HasPacingBudget(Time now) {
  return pacer_.Budget(now, BandwidthEstimate()) >= max_datagram_size_;
}

void CubicSender::OnPacketSent(Time sent_time, ByteCount, int64_t packet_number, ByteCount bytes,
                               bool is_retransmittable) {
  // The pacer is charged for every packet, but only retransmittable ones move the packet numbers
  // that recovery and hybrid slow start compare against.
  pacer_.SentPacket(sent_time, bytes, BandwidthEstimate());
  if (!is_retransmittable) return;
  largest_sent_ = packet_number;
  hystart_.last_sent_packet_number = packet_number;
}

void CubicSender::OnPacketAcked(int64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                Time event_time) {
  // Recorded before the recovery check, so the first acknowledgement above the last cut's mark
  // ends recovery and already counts towards growth.
  largest_acked_ = std::max(largest_acked_, packet_number);
  if (InRecovery()) return;
  MaybeIncreaseWindow(acked_bytes, prior_in_flight, event_time);
  // The round's last packet has been passed; the next call to HybridShouldExit opens a new round
  // of samples.
  if (InSlowStart() && packet_number > hystart_.end_packet_number) hystart_.started = false;
}

// With a window of 40,000 and datagrams of 1,280, the sender counts as limited from 36,160 bytes
// in flight, three datagrams short of full. In slow start anything above 20,000 is enough.
bool CubicSender::IsWindowLimited(ByteCount prior_in_flight) const {
  if (prior_in_flight >= cwnd_) return true;
  const bool slow_start_limited = cwnd_ < ssthresh_ && prior_in_flight > cwnd_ / 2;
  return slow_start_limited || cwnd_ - prior_in_flight <= kBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseWindow(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time) {
  if (!IsWindowLimited(prior_in_flight)) {
    // The application, not the window, held the sender back: the curve
    // starts over when growth resumes.
    cubic_.epoch = 0;
    return;
  }
  if (cwnd_ >= MaxWindow()) return;
  if (InSlowStart()) {
    cwnd_ = SatAdd(cwnd_, max_datagram_size_);
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    // A window of 12,800 with 1,280-byte datagrams grows by one datagram after 10 acknowledged
    // packets. The size check also keeps the division from a zero divisor.
    if (max_datagram_size_ > 0 && num_acked_packets_ >= cwnd_ / max_datagram_size_) {
      cwnd_ = SatAdd(cwnd_, max_datagram_size_);
      num_acked_packets_ = 0;
    }
    return;
  }
  const Duration min_rtt = rtt_ ? rtt_->MinRTT() : 0;
  cwnd_ = std::min(MaxWindow(), CubicWindowAfterAck(acked_bytes, cwnd_, min_rtt, event_time));
}

// Returns the window for this acknowledgement: the curve's value, held to a limited step, or the
// Reno-friendly estimate if that is larger. An epoch of 0 means the curve has to be anchored anew
// at the current window.
ByteCount CubicSender::CubicWindowAfterAck(ByteCount acked, ByteCount current, Duration min_rtt,
                                           Time event_time) {
  cubic_.acked_bytes_count = SatAdd(cubic_.acked_bytes_count, acked);
  if (cubic_.epoch == 0) {
    cubic_.epoch = event_time;
    cubic_.acked_bytes_count = acked;
    cubic_.estimated_tcp_window = current;
    if (cubic_.last_max_window <= current) {
      cubic_.time_to_origin_point = 0;
      cubic_.origin_point_window = current;
    } else {
      // The cube root gives the time the curve needs to climb back to the last maximum. After a
      // cut from 128,000 to 89,600 the gap is 38,400 bytes and the result 4,316 units, about 4.2
      // s. At t = 0 the curve then yields 128,000 - 38,374 = 89,626, close to the window it
      // started from.
      const double gap =
          static_cast<double>(kCubeFactor) * static_cast<double>(cubic_.last_max_window - current);
      cubic_.time_to_origin_point =
          static_cast<uint32_t>(std::min(SatU64(std::cbrt(gap)), uint64_t{UINT32_MAX}));
      cubic_.origin_point_window = cubic_.last_max_window;
    }
  }
  // Adding the minimum RTT evaluates the curve one round trip ahead. Nanoseconds become
  // microseconds here and 1/1024 s on the next line, so 500,000 us gives t = 512.
  const int64_t elapsed_us = SatSub(SatAdd(event_time, min_rtt), cubic_.epoch) / 1000;
  const int64_t t = ClampI64(static_cast<U128>(NonNegative(elapsed_us)) * 1024 / 1'000'000);
  // The distance to the origin point, on either side of it. Capped to 32 bits, its cube stays
  // below 2^96 and the product with the step below 2^116, which fits 128 bits.
  const uint64_t offset = std::min<uint64_t>(t > cubic_.time_to_origin_point
                                                 ? static_cast<uint64_t>(t) - cubic_.time_to_origin_point
                                                 : cubic_.time_to_origin_point - static_cast<uint64_t>(t),
                                             UINT32_MAX);
  const ByteCount delta =
      ClampI64((static_cast<U128>(kCubeWindowStep) * offset * offset * offset) >> kCubeScale);
  ByteCount target = t > cubic_.time_to_origin_point ? SatAdd(cubic_.origin_point_window, delta)
                                                     : SatSub(cubic_.origin_point_window, delta);
  // Far from the origin the cube can jump, so a single call raises the curve's target by at most
  // half the bytes just acknowledged.
  target = std::min(target, SatAdd(current, cubic_.acked_bytes_count / 2));
  if (cubic_.estimated_tcp_window > 0) {
    // A full window of acknowledged bytes adds about 0.53 x 1,280 = 678 bytes, the pace of a Reno
    // flow with the gentler 0.7 cut.
    const float grow = static_cast<float>(cubic_.acked_bytes_count) *
                       (kAlpha * static_cast<float>(kReferenceDatagram)) /
                       static_cast<float>(cubic_.estimated_tcp_window);
    cubic_.estimated_tcp_window = SatAdd(cubic_.estimated_tcp_window, SatI64(grow));
  }
  cubic_.acked_bytes_count = 0;
  cubic_.last_target_window = target;
  return std::max(target, cubic_.estimated_tcp_window);
}

void CubicSender::OnCongestionEvent(int64_t packet_number, ByteCount, ByteCount) {
  // Packets sent before the last cut belong to the loss event that caused it.
  if (packet_number <= largest_sent_at_last_cutback_) return;
  last_cutback_exited_slow_start_ = InSlowStart();
  if (reno_) {
    cwnd_ = SatI64(static_cast<double>(cwnd_) * kRenoBeta);
  } else {
    const float window = static_cast<float>(cwnd_);
    // A window of 80,000 under a last maximum of 100,000 stores 68,000 instead of 80,000, so the
    // curve flattens earlier and leaves room to other flows.
    if (SatAdd(cwnd_, kReferenceDatagram) < cubic_.last_max_window) {
      // A second loss below the last maximum: the flow's share shrank.
      const float last_max = kBetaLastMax * window;
      cubic_.last_max_window = SatI64(last_max);
    } else {
      cubic_.last_max_window = cwnd_;
    }
    cubic_.epoch = 0;
    const float cut = kBeta * window;
    cwnd_ = SatI64(cut);
  }
  cwnd_ = std::max(cwnd_, MinWindow());
  // Slow start needs a window strictly below the threshold, so making them equal ends it.
  ssthresh_ = cwnd_;
  largest_sent_at_last_cutback_ = largest_sent_;
  num_acked_packets_ = 0;
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rtt_ || max_datagram_size_ <= 0) return;
  if (HybridShouldExit(rtt_->LatestRTT(), rtt_->MinRTT(), cwnd_ / max_datagram_size_)) ssthresh_ = cwnd_;
}

// Samples the RTT over a round and reports whether the queue has started to build. The verdict
// falls on the eighth sample; once found is set, it stays set.
bool CubicSender::HybridShouldExit(Duration latest_rtt, Duration min_rtt, ByteCount window_packets) {
  if (!hystart_.started) {
    hystart_.end_packet_number = hystart_.last_sent_packet_number;
    hystart_.current_min_rtt = 0;
    hystart_.rtt_sample_count = 0;
    hystart_.started = true;
  }
  if (!hystart_.found) {
    ++hystart_.rtt_sample_count;
    if (hystart_.rtt_sample_count <= kHybridMinSamples &&
        (hystart_.current_min_rtt == 0 || hystart_.current_min_rtt > latest_rtt))
      hystart_.current_min_rtt = latest_rtt;
    if (hystart_.rtt_sample_count == kHybridMinSamples) {
      // An eighth of the minimum RTT, kept within 4 to 16 ms. With a minimum of 80 ms the
      // threshold is 10 ms, so the round's lowest sample must exceed 90 ms.
      const int64_t threshold_us =
          std::clamp<int64_t>(min_rtt / 1000 / 8, kHybridMinThresholdUs, kHybridMaxThresholdUs);
      hystart_.found = hystart_.current_min_rtt > SatAdd(min_rtt, threshold_us * 1000);
    }
  }
  // Never out of slow start on a small window, found or not.
  return window_packets >= kHybridLowWindow && hystart_.found;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    DatagramSizeDecreased(max_datagram_size_, size);
  }
  // Must be read before the size changes, as MinWindow depends on it. A window of 2,400 at
  // 1,200-byte datagrams becomes 2,560 at 1,280; a larger window stays as it is.
  const bool at_min = cwnd_ == MinWindow();
  max_datagram_size_ = size;
  if (at_min) cwnd_ = MinWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace zarvo::congestion
