/*
 * Turns sent, acknowledged and lost packets into a congestion window and a pacing rate.
 * OnPacketSent stores a record for each retransmittable packet; OnCongestionEventEx consumes the
 * records, losses first, and then updates the estimates, the recovery state, the mode and the
 * window in that order. The bandwidth estimate is computed from the window in force and the target
 * window from that estimate, so the two feed back into each other. Decisions on modes use
 * bytes_in_flight_, which a congestion event does not refresh: it holds what the last CanSend,
 * TimeUntilSend or OnPacketSent call passed in.
 */
#include "engine/transport/congestion/bbr_v1.h"

#include <algorithm>

#include "engine/transport/congestion/arith.h"

namespace zarvo::congestion {

using bbr::kDefaultMinRtt;
using bbr::kMinRttExpiry;
using bbr::kProbeRttTime;
using bbr::kStartupGrowthTarget;
using quic::AckedPacketInfo;
using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::kInfiniteBandwidth;
using quic::LostPacketInfo;
using quic::Time;

namespace {

constexpr double kHighCwndGain = 2.77;
constexpr double kCwndGainConstant = 2.0;

}  // namespace

BBRv1Sender::BBRv1Sender(ByteCount max_datagram_size, ByteCount initial_window,
                         ByteCount initial_recovery_window)
    : max_bandwidth_(10, true),
      max_ack_height_(10, true),
      cwnd_(initial_window),
      initial_cwnd_(initial_window),
      cwnd_gain_(kHighCwndGain),
      pacer_(Pacer::FirstPackage(kInfiniteBandwidth)),
      max_datagram_size_(max_datagram_size) {
  // The mark goes to 0, not to the struct's own -1, in line with the other packet marks of this
  // sender.
  recovery_ = {RecoveryState::NotInRecovery, 0, initial_recovery_window};
}

Bandwidth BBRv1Sender::BandwidthEstimate() const {
  // Infinite doubles as "no estimate"; TargetWindow tests for exactly this value. With a sample, a
  // window of 128,000 bytes over 100 ms gives 1,280,000 bytes per second.
  if (!rtt_ || rtt_->SmoothedRTT() <= 0) return kInfiniteBandwidth;
  return RateOf(Window(), rtt_->SmoothedRTT());
}

// PROBE_RTT wins over recovery. Neither case changes cwnd_, so the earlier window is back as soon
// as the state ends. BandwidthEstimate reads this value too and therefore drops along with it.
ByteCount BBRv1Sender::Window() const {
  if (mode_ == BBRMode::ProbeRTT) return MinWindow();
  if (recovery_.state != RecoveryState::NotInRecovery) return std::min(cwnd_, recovery_.window);
  return cwnd_;
}

// Bandwidth-delay product times gain. With a window of 128,000, a smoothed RTT of 100 ms and a
// minimum of 50 ms, the product is 64,000: gain 2.0 gives 128,000 again and gain 2.77 about
// 177,280. So at gain 2.0 the target exceeds the window while the smoothed RTT is under twice the
// minimum, and falls below it beyond that.
ByteCount BBRv1Sender::TargetWindow(double gain) const {
  const Bandwidth estimate = BandwidthEstimate();
  if (estimate == kInfiniteBandwidth) return MinWindow();
  const ByteCount bdp = BytesAt(estimate, min_rtt_ > 0 ? min_rtt_ : kDefaultMinRtt);
  ByteCount w = Scale(bdp, gain);
  // A tiny rate or RTT can round the product down to 0; the initial window then takes its place.
  if (w == 0) w = Scale(initial_cwnd_, gain);
  return std::max(w, MinWindow());
}



bool BBRv1Sender::CanSend(ByteCount bytes_in_flight) {
  // More than a query: the mode changes of the next congestion event rely on this stored value.
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

Time BBRv1Sender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend(BandwidthEstimate());
}

bool BBRv1Sender::HasPacingBudget(Time now) {
  // One byte less than a full datagram of budget already means no.
  return pacer_.Budget(now, BandwidthEstimate()) >= max_datagram_size_;
}

void BBRv1Sender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, int64_t packet_number,
                               ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes, BandwidthEstimate());
  last_send_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  // Sending with nothing in flight after an app-limited phase is a restart from idle. The flag
  // keeps the next congestion event from entering PROBE_RTT just because the minimum RTT aged
  // during the pause.
  if (bytes_in_flight == 0 && is_app_limited_) exiting_quiescence_ = true;
  if (aggregation_epoch_start_ == 0) aggregation_epoch_start_ = sent_time;
  SamplerOnSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void BBRv1Sender::SamplerOnSent(Time sent_time, int64_t pn, ByteCount bytes, ByteCount in_flight,
                                bool retransmittable) {
  // Packets that are not retransmittable get no record and no share in the totals, so their
  // acknowledgement yields an empty sample.
  if (!retransmittable) return;
  total_bytes_sent_ = SatAdd(total_bytes_sent_, bytes);
  // After idling, both slopes restart at this packet; otherwise the pause would count as transfer
  // time and push the rate down. The packet's own send time then equals the reference, which
  // leaves its send rate infinite and lets the ack rate decide.
  if (in_flight == 0) {
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  if (records_.contains(pn)) return;
  // The snapshot is taken after the packet's bytes were added, so total_bytes_sent includes the
  // packet itself.
  records_.emplace(
      pn, Record{sent_time, bytes, total_bytes_sent_at_last_acked_packet_, last_acked_packet_sent_time_,
                 last_acked_packet_ack_time_,
                 SendState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_}});
}

// Takes the packet's record out, advances the totals and the reference point that later packets
// will copy, and then measures the rate from the record's old reference point. An unknown or
// already removed packet gives an empty sample: bandwidth 0, infinite RTT, state not valid.
BBRv1Sender::Sample BBRv1Sender::SamplerOnAcked(Time ack_time, int64_t pn) {
  auto it = records_.find(pn);
  if (it == records_.end()) return {};
  // A copy, because erase destroys the map's entry while its fields are still needed below.
  const Record r = it->second;
  records_.erase(it);
  total_bytes_acked_ = SatAdd(total_bytes_acked_, r.size);
  total_bytes_sent_at_last_acked_packet_ = r.state.total_bytes_sent;
  last_acked_packet_sent_time_ = r.send_time;
  last_acked_packet_ack_time_ = ack_time;
  // The limited phase ends with the first acknowledgement of a packet sent after the mark. With
  // the mark at 120, packet 120 keeps it going and 121 ends it.
  if (is_app_limited_ && pn > end_of_app_limited_phase_) is_app_limited_ = false;
  // Without an earlier reference point, or with no time passed since it, there is no slope to
  // divide by. The RTT is given up along with the rate.
  if (r.last_acked_packet_sent_time == 0 || ack_time <= r.last_acked_packet_ack_time) return {};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (r.send_time > r.last_acked_packet_sent_time)
    send_rate = RateOf(r.state.total_bytes_sent - r.total_bytes_sent_at_last_acked_packet,
                       r.send_time - r.last_acked_packet_sent_time);
  // Acknowledgements that arrive bunched together inflate this rate, so the lower of the two
  // counts. 12,000 bytes sent in 10 ms but acknowledged over 20 ms give 600,000 bytes per second,
  // not 1,200,000.
  const Bandwidth ack_rate =
      RateOf(total_bytes_acked_ - r.state.total_bytes_acked, SatSub(ack_time, r.last_acked_packet_ack_time));
  return Sample{std::min(send_rate, ack_rate), SatSub(ack_time, r.send_time), r.state};
}

// A loss adds to the lost total and leaves the reference point alone. The record is gone
// afterwards, so a late acknowledgement of the same packet adds no acknowledged bytes.
void BBRv1Sender::SamplerOnLost(int64_t pn) {
  auto it = records_.find(pn);
  if (it == records_.end()) return;
  total_bytes_lost_ = SatAdd(total_bytes_lost_, it->second.size);
  records_.erase(it);
}

bool BBRv1Sender::UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked) {
  Duration sample_min_rtt = kInfiniteRtt;
  for (const auto& a : acked) {
    // An entry with zero bytes ends the whole update: the entries after it keep their records, and
    // the minimum RTT stays as it was.
    if (a.BytesAcked == 0) return false;
    Sample s = SamplerOnAcked(now, a.PacketNumber);
    last_sample_is_app_limited_ = s.state.is_app_limited;
    if (s.state.is_valid && !s.state.is_app_limited) has_no_app_limited_sample_ = true;
    if (s.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    // An app-limited sample shows what the application offered, not what the path can carry, so it
    // counts only when it beats the estimate.
    if (!s.state.is_app_limited || s.bandwidth > BandwidthEstimate())
      max_bandwidth_.Update(s.bandwidth, round_trip_count_);
  }
  if (sample_min_rtt == kInfiniteRtt) return false;
  // Still reported after min_rtt_ has been replaced below, because the caller uses it to enter
  // PROBE_RTT.
  const bool expired = min_rtt_ > 0 && now > SatAdd(min_rtt_timestamp_, kMinRttExpiry);
  if (expired || sample_min_rtt < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return expired;
}

// Measures how far acknowledgements run ahead of the best delivery rate within an epoch. At
// 1,000,000 bytes per second and 10 ms into the epoch, 10,000 bytes are expected; with 14,000
// already counted and 3,000 new, the excess is 7,000. Once the earlier count is no longer above
// the expectation, a new epoch begins with the new bytes.
ByteCount BBRv1Sender::UpdateAckAggregation(Time now, ByteCount newly_acked) {
  const ByteCount expected = BytesAt(max_bandwidth_.Best(), SatSub(now, aggregation_epoch_start_));
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_ = now;
    return 0;
  }
  aggregation_epoch_bytes_ = SatAdd(aggregation_epoch_bytes_, newly_acked);
  const ByteCount extra = aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(static_cast<uint64_t>(extra), round_trip_count_);
  return extra;
}

void BBRv1Sender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  // From a remembered 10 Mbit/s, the estimate must reach 12.5 to count as growth. The remembered
  // value starts at 0, so the first check always passes.
  const Bandwidth target = Scale(bandwidth_at_last_round_, kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  // Needs three checked rounds in a row without growth, as any growth resets the counter. The flag
  // is never cleared again, so STARTUP is not re-entered once it is set.
  if (++rounds_without_bandwidth_gain_ >= num_startup_rtts_) is_at_full_bandwidth_ = true;
}

void BBRv1Sender::MaybeExitStartupOrDrain() {
  if (mode_ == BBRMode::Startup && is_at_full_bandwidth_) {
    mode_ = BBRMode::Drain;
    cwnd_gain_ = kHighCwndGain;
  }
  // Not an else: a sender that has just left STARTUP goes straight on to PROBE_BW in the same
  // event if no more than one bandwidth-delay product is in flight.
  if (mode_ == BBRMode::Drain && bytes_in_flight_ <= TargetWindow(1)) {
    mode_ = BBRMode::ProbeBW;
    cwnd_gain_ = kCwndGainConstant;
  }
}

void BBRv1Sender::MaybeEnterOrExitProbeRtt(Time now, bool round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BBRMode::ProbeRTT) {
    mode_ = BBRMode::ProbeRTT;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BBRMode::ProbeRTT) {
    // Renewed on every event in this mode, so that packets sent under the tiny window are marked
    // app-limited and their low rates are not taken for the path's.
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_send_packet_;
    if (exit_probe_rtt_at_ == 0) {
      // 0 means the clock has not started; it starts only when the queue has drained. At 1,280
      // bytes per datagram the limit is 6,400: with 6,000 in flight at 5.0 s, the earliest exit is
      // 5.2 s, and a new round must have begun by then as well.
      if (bytes_in_flight_ < SatAdd(MinWindow(), max_datagram_size_)) {
        exit_probe_rtt_at_ = SatAdd(now, kProbeRttTime);
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // Restarts the ten-second expiry; otherwise the old timestamp could send the sender
        // straight back into PROBE_RTT.
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          mode_ = BBRMode::ProbeBW;
          cwnd_gain_ = kCwndGainConstant;
        } else {
          mode_ = BBRMode::Startup;
          cwnd_gain_ = kHighCwndGain;
        }
      }
    }
  }
  // Cleared on every event, so a restart from idle holds PROBE_RTT off for one event only.
  exiting_quiescence_ = false;
}

void BBRv1Sender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  (void)excess_acked;  // the window adds the tracked maximum, not this event's excess
  if (mode_ == BBRMode::ProbeRTT) return;
  ByteCount target = TargetWindow(cwnd_gain_);
  if (is_at_full_bandwidth_)
    target = SatAdd(target, static_cast<ByteCount>(std::min<uint64_t>(max_ack_height_.Best(), kMaxI64)));
  if (is_at_full_bandwidth_) {
    // At full bandwidth the window climbs by the acknowledged bytes but drops to a lower target at
    // once: from 40,000 with 3,000 acknowledged, a target of 50,000 gives 43,000 and a target of
    // 38,000 gives 38,000. Before that point, a window above its target is left as it is.
    cwnd_ = std::min(target, SatAdd(cwnd_, bytes_acked));
  } else if (cwnd_ < target || total_bytes_acked_ < initial_cwnd_) {
    cwnd_ = SatAdd(cwnd_, bytes_acked);
  }
  cwnd_ = std::clamp(cwnd_, MinWindow(), MaxWindow());
}

void BBRv1Sender::OnCongestionEventEx(ByteCount, Time event_time, std::span<const AckedPacketInfo> acked,
                                      std::span<const LostPacketInfo> lost) {
  // The acknowledged bytes are the growth of this total, so they cover tracked packets only and
  // not what the entries claim.
  const ByteCount acked_before = total_bytes_acked_;
  ByteCount lost_bytes = 0;
  for (const auto& l : lost) {
    SamplerOnLost(l.PacketNumber);
    lost_bytes = SatAdd(lost_bytes, l.BytesLost);
  }
  bool round_start = false, min_rtt_expired = false;
  ByteCount excess_acked = 0;
  // An event with losses alone starts no round and cannot begin recovery, but the modes and
  // windows below are still recomputed.
  if (!acked.empty()) {
    // Relies on the highest packet number being last in the batch.
    const int64_t last_acked = acked.back().PacketNumber;
    // A round lasts until something sent after its start is acknowledged: if packet 50 was the
    // newest at the start, the acknowledgement of 51 opens the next one. 0 means no round has been
    // set yet.
    if (current_round_trip_end_ == 0 || last_acked > current_round_trip_end_) {
      round_start = true;
      ++round_trip_count_;
      current_round_trip_end_ = last_send_packet_;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    // Unlike the second sender, in every mode.
    if (recovery_.Update(last_acked, last_send_packet_, !lost.empty(), round_start))
      current_round_trip_end_ = last_send_packet_;
    // Comes after the bandwidth update, because the expected bytes are based on the filter's
    // newest maximum.
    excess_acked = UpdateAckAggregation(event_time, total_bytes_acked_ - acked_before);
  }
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain();
  MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired);
  const ByteCount bytes_acked = total_bytes_acked_ - acked_before;
  CalculateCongestionWindow(bytes_acked, excess_acked);
  recovery_.UpdateWindow(bytes_in_flight_, bytes_acked, lost_bytes, MinWindow(), max_datagram_size_);
}

void BBRv1Sender::SetMaxDatagramSize(ByteCount size) {
  // Has to run before the assignment below, while the old size is still at hand.
  if (size < max_datagram_size_) {
    DatagramSizeDecreased(max_datagram_size_, size);
  }
  // The floor moves with the size; a window (or recovery window) at the
  // old floor, or now below the new one, goes to the new floor.
  max_datagram_size_ = size;
  // MinWindow reads the size just stored. Going from 1,280 to 1,452 lifts the floor from 5,120 to
  // 5,808, while a smaller size lowers neither window here.
  cwnd_ = std::max(cwnd_, MinWindow());
  recovery_.window = std::max(recovery_.window, MinWindow());
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace zarvo::congestion
