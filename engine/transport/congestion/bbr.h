// The second BBR sender, the engine's default QUIC controller ("bbr",
// "bbr_orvo_v2"): first-generation BBR (STARTUP, DRAIN, PROBE_BW with an
// eight-phase gain cycle, PROBE_RTT; packet-conservation recovery) over a
// delivery-rate sampler with A0 points and a maximum-ack-height tracker,
// tuned by a profile. Sans-I/O: time only as arguments; the PROBE_BW start
// phase comes from the random source the caller hands in.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/transport/congestion/containers.h"
#include "engine/transport/congestion/pacer.h"
#include "lib/quic/congestion.h"

namespace zarvo::congestion {

// Uniform 64-bit values.
using RandomSource = std::function<uint64_t()>;

// BBRv1Sender shares this enum but maps a mode to a window gain only, while BBRSender also keeps a
// pacing gain.
enum class BBRMode : uint8_t { Startup, Drain, ProbeBW, ProbeRTT };
enum class RecoveryState : uint8_t { NotInRecovery, Conservation, Growth };

namespace bbr {

// Shared by both BBR senders.
constexpr double kStartupGrowthTarget = 1.25;
// Ten seconds. In BBRv1Sender a minimum RTT older than this gives way to the next sample even if
// that one is larger, and the expiry is what sets off PROBE_RTT.
constexpr quic::Duration kMinRttExpiry = 10'000 * quic::kMillisecond;
// BBRv1Sender counts this from the moment the bytes in flight have drained to the small window,
// not from the entry into PROBE_RTT.
constexpr quic::Duration kProbeRttTime = 200 * quic::kMillisecond;
// Stands in for the minimum RTT in BBRv1Sender's window target until a first sample exists.
constexpr quic::Duration kDefaultMinRtt = 100 * quic::kMillisecond;

// Packet-conservation recovery: entered on a loss, GROWTH from the next
// round on, left on a loss-free acknowledgement past what had been sent
// at the last loss.
struct Recovery {
  // BBRv1Sender fills this struct by position as state, end_at, window, so the order of the three
  // fields has to stay.
  RecoveryState state = RecoveryState::NotInRecovery;
  int64_t end_at = -1;
  quic::ByteCount window = 0;
  // True when recovery begins: the caller's round then ends at last_sent.
  bool Update(int64_t last_acked, int64_t last_sent, bool has_losses, bool round_start);
  // BBRv1Sender calls this last in every congestion event, also in one that carries only losses.
  // When the event has acknowledgements, Update has run before it.
  void UpdateWindow(quic::ByteCount in_flight, quic::ByteCount acked, quic::ByteCount lost,
                    quic::ByteCount floor, quic::ByteCount datagram);
};

// A snapshot of the running totals, stored with each packet's record. Subtracting it from a later
// total gives the bytes moved in between. A default object has is_valid false, which tells "no
// snapshot" apart from a real one taken while the totals were still zero.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  quic::ByteCount total_bytes_sent = 0;
  quic::ByteCount total_bytes_acked = 0;
  quic::ByteCount total_bytes_lost = 0;
  quic::ByteCount bytes_in_flight = 0;  // including the packet itself
};

// Two such points give a delivery rate: 50,000 bytes acknowledged by 10 ms and 90,000 by 30 ms
// make 40,000 bytes in 20 ms, or 2,000,000 bytes per second.
struct AckPoint {
  quic::Time ack_time = 0;
  quic::ByteCount total_bytes_acked = 0;
};

// MaxAckHeightTracker::Reset fills this by position, with round last. Equality compares all four
// fields, so the same excess seen in two different rounds makes two different events.
struct ExtraAckedEvent {
  quic::ByteCount extra_acked = 0;
  quic::ByteCount bytes_acked = 0;
  quic::Duration time_delta = 0;
  uint64_t round = 0;
  bool operator==(const ExtraAckedEvent&) const = default;
};

struct MoreExtraAcked {
  bool operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    // A tie counts as better, since >= is also true for equal values. That makes this a filter's
    // comparison and not a strict ordering, so it must not be handed to std::sort or an ordered
    // container.
    return a.extra_acked >= b.extra_acked;
  }
};

class MaxAckHeightTracker {
 public:
  // The 10 is a span on the filter's clock, and that clock is the round number, not the time.
  MaxAckHeightTracker() : filter_(10) {}
  quic::ByteCount Get() const { return filter_.Best().extra_acked; }
  quic::ByteCount Update(quic::Bandwidth bandwidth, bool is_new_max, uint64_t round, int64_t last_sent,
                         quic::Time ack_time, quic::ByteCount newly_acked);
  // Replaces the filter's content with one made-up event. No epoch was measured for it, so its
  // byte count and duration are zero, and Get then reports the given value.
  void Reset(quic::ByteCount value, uint64_t round) {
    filter_.Reset(ExtraAckedEvent{value, 0, 0, round}, round);
  }
  // This knob and the next are plain public members, reachable from outside the sampler through
  // Sampler::Tracker().
  double threshold = 1.0;
  bool reduce_extra_acked_on_bandwidth_increase = false;

 private:
  WindowedFilter<ExtraAckedEvent, MoreExtraAcked> filter_;
  quic::Time epoch_start_ = 0;
  quic::ByteCount epoch_bytes_ = 0;
  int64_t last_sent_before_epoch_ = -1;
  uint64_t epochs_ = 0;
};

struct CongestionEventSample {
  quic::Bandwidth max_bandwidth = 0;
  bool max_bandwidth_app_limited = false;
  // The one field here without an initialiser: whoever builds a sample has to set it, because 0
  // would not read as "none".
  quic::Duration min_rtt;  // kInfiniteRtt: none
  quic::ByteCount max_in_flight = 0;
  SendTimeState last_packet_send_state;
  quic::ByteCount extra_acked = 0;
};

class Sampler {
 public:
  Sampler();

  void OnPacketSent(quic::Time sent_time, int64_t pn, quic::ByteCount bytes, quic::ByteCount bytes_in_flight,
                    bool retransmittable);
  CongestionEventSample OnCongestionEvent(quic::Time ack_time, std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost,
                                          quic::Bandwidth estimate, quic::Bandwidth upper_bound,
                                          uint64_t round);
  // Puts the end of the limited phase at the newest packet sent so far. Each call moves the mark
  // on: called after packet 40 and again after packet 55, it leaves the mark at 55.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_sent_packet_;
  }
  void RemoveObsoletePackets(int64_t least_unacked) { records_.RemoveUpTo(least_unacked); }
  void EnableOverestimateAvoidance();
  void ResetMaxAckHeightTracker(quic::ByteCount value, uint64_t round) { tracker_.Reset(value, round); }

  quic::ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  quic::ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  quic::ByteCount MaxAckHeight() const { return tracker_.Get(); }
  bool IsAppLimited() const { return is_app_limited_; }
  bool OverestimateAvoidance() const { return overestimate_avoidance_; }
  size_t TrackedPackets() const { return records_.Present(); }
  MaxAckHeightTracker& Tracker() { return tracker_; }

 private:
  // What has to be remembered about a packet until its acknowledgement. The last_acked fields hold
  // the sender's reference point at the time of sending; BBRv1Sender::SamplerOnAcked shows how the
  // same fields become the starting ends of a send slope and an ack slope.
  struct Record {
    quic::Time send_time = 0;
    quic::ByteCount size = 0;
    quic::ByteCount total_bytes_sent_at_last_acked_packet = 0;
    quic::Time last_acked_packet_sent_time = 0;
    quic::Time last_acked_packet_ack_time = 0;
    SendTimeState state;
  };
  struct Sample {
    quic::Bandwidth bandwidth = 0;
    quic::Duration rtt = 0;
    // Infinite is the neutral start for a minimum: when no send slope can be measured, the smaller
    // of the send rate and the ack rate is simply the ack rate.
    quic::Bandwidth send_rate = quic::kInfiniteBandwidth;
    SendTimeState state_at_send;
  };
  Sample OnPacketAcked(quic::Time ack_time, int64_t pn);
  // The point comes back through out and the return value tells whether there is one, so out must
  // not be used before the result has been checked.
  bool ChooseA0Point(quic::ByteCount total_bytes_acked, AckPoint& out);
  void UpdateRecentAckPoints(quic::Time ack_time, quic::ByteCount total_bytes_acked);
  const AckPoint& LessRecentPoint() const;
  quic::ByteCount OnAckEventEnd(quic::Bandwidth bandwidth, bool is_new_max, uint64_t round);

  quic::ByteCount total_bytes_sent_ = 0;
  quic::ByteCount total_bytes_acked_ = 0;
  quic::ByteCount total_bytes_lost_ = 0;
  quic::ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  quic::Time last_acked_packet_sent_time_ = 0;
  quic::Time last_acked_packet_ack_time_ = 0;
  // Packet numbers begin at 0, so -1 is the "none yet" value for this mark, the next one and
  // end_of_app_limited_phase_; 0 would look like a real packet.
  int64_t last_sent_packet_ = -1;
  int64_t last_acked_packet_ = -1;
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = -1;
  PacketNumberQueue<Record> records_;
  AckPoint recent_ack_points_[2];
  Ring<AckPoint> a0_candidates_;
  MaxAckHeightTracker tracker_;
  quic::ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
};

}  // namespace bbr

// The per-packet acknowledgement and loss hooks are empty here. Acknowledgements and losses reach
// the model together, in batches, through OnCongestionEventEx; a transport that called just the
// per-packet hooks would leave the estimates where they started.
class BBRSender final : public quic::CongestionControlEx {
 public:
  BBRSender(quic::ByteCount max_datagram_size, quic::ByteCount initial_window, quic::ByteCount max_window,
            std::string_view profile, RandomSource random);

  // The comparison ignores the size of the next packet, so the last one may overshoot: with a
  // window of 12,800 and 12,799 bytes in flight, another full datagram is still allowed.
  bool CanSend(quic::ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::Time now) override;
  // Conservation and Growth both count as recovery.
  bool InRecovery() override { return recovery_.state != RecoveryState::NotInRecovery; }
  bool InSlowStart() override { return mode_ == BBRMode::Startup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(int64_t, quic::ByteCount, quic::ByteCount, quic::Time) override {}
  void OnPacketSent(quic::Time sent_time, quic::ByteCount bytes_in_flight, int64_t packet_number,
                    quic::ByteCount bytes, bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  // Keeps the bare pointer and takes no ownership: the provider has to outlive the sender or be
  // replaced first. Until this call rtt_ is null.
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rtt_ = provider; }
  // The pacer works in bytes per second while PacingRate is in bits, hence the conversion. A rate
  // of 80,000 bits per second would be 10,000 bytes per second, and the pacer is given the floor
  // of 65,536 instead.
  quic::Time TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(BandwidthForPacer()); }
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::Time event_time,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  // The rate the sender paces at (bits per second).
  quic::Bandwidth PacingRate() const;
  // PacingRate in bytes per second, at least 65,536.
  uint64_t BandwidthForPacer() const;
  // The best delivery rate inside the filter's window, so one slow sample does not pull it down.
  // BBRv1Sender's method of the same name divides its window by the smoothed RTT instead.
  quic::Bandwidth BandwidthEstimate() const { return max_bandwidth_.Best(); }

  BBRMode Mode() const { return mode_; }
  RecoveryState Recovery() const { return recovery_.state; }
  const std::string& Profile() const { return profile_; }
  double PacingGain() const { return pacing_gain_; }
  double HighGain() const { return high_gain_; }
  double HighCwndGain() const { return high_cwnd_gain_; }
  double DrainGain() const { return drain_gain_; }
  double CwndGainConstant() const { return cwnd_gain_constant_; }
  int NumStartupRtts() const { return num_startup_rtts_; }
  bool OverestimateAvoidance() const { return sampler_.OverestimateAvoidance(); }
  bool DrainToTarget() const { return drain_to_target_; }
  bool DetectOvershooting() const { return detect_overshooting_; }
  bool AckAggregationDuringStartup() const { return enable_ack_aggregation_during_startup_; }
  size_t CycleOffset() const { return cycle_offset_; }
  quic::ByteCount MinWindow() const { return min_cwnd_; }
  quic::ByteCount MaxWindow() const { return max_cwnd_; }
  quic::ByteCount TargetWindow(double gain) const;
  quic::Duration MinRtt() const { return GetMinRtt(); }
  size_t TrackedPackets() const { return sampler_.TrackedPackets(); }

 private:
  struct MoreBandwidth {
    // Ties count as better, as in MoreExtraAcked.
    bool operator()(quic::Bandwidth a, quic::Bandwidth b) const { return a >= b; }
  };

  void ApplyProfile();
  quic::Duration GetMinRtt() const;
  void EnterStartup();
  void EnterProbeBW(quic::Time now);
  bool UpdateRoundTripCounter(int64_t last_acked);
  void UpdateRecoveryState(int64_t last_acked, bool has_losses, bool round_start);
  void UpdateGainCyclePhase(quic::Time now, quic::ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const bbr::SendTimeState& last_state);
  void MaybeExitStartupOrDrain(quic::Time now);
  void MaybeEnterOrExitProbeRtt(quic::Time now, bool round_start, bool min_rtt_expired);
  void CalculatePacingRate(quic::ByteCount bytes_lost);
  void CalculateCongestionWindow(quic::ByteCount bytes_acked, quic::ByteCount excess_acked);
  void CalculateRecoveryWindow(quic::ByteCount bytes_acked, quic::ByteCount bytes_lost);

  const quic::RTTStatsProvider* rtt_ = nullptr;
  RandomSource random_;
  Pacer pacer_;
  BBRMode mode_ = BBRMode::Startup;
  bbr::Sampler sampler_;
  uint64_t round_trip_count_ = 0;
  int64_t last_sent_packet_ = -1;
  // Starts at -1 like last_sent_packet_, so packet 0 already lies past the end of the round.
  // BBRv1Sender starts its marks at 0 and treats that as "no round yet".
  int64_t current_round_trip_end_ = -1;
  uint64_t num_loss_events_in_round_ = 0;
  quic::ByteCount bytes_lost_in_round_ = 0;
  WindowedFilter<quic::Bandwidth, MoreBandwidth> max_bandwidth_;
  quic::Duration min_rtt_ = 0;
  quic::Time min_rtt_timestamp_ = 0;
  // The four window fields have no initialiser, so the constructor has to set each of them before
  // a window is asked for.
  quic::ByteCount cwnd_;
  quic::ByteCount initial_cwnd_;
  quic::ByteCount max_cwnd_;
  quic::ByteCount min_cwnd_;
  // An own copy: the constructor receives a string_view, whose characters need not live as long as
  // the sender.
  std::string profile_;
  double high_gain_ = 2.885;
  double high_cwnd_gain_ = 2.0;
  // The inverse of the startup gain, about 0.347, so that draining undoes the queue that startup
  // built at 2.885. It is a value of its own and does not follow later changes to high_gain_.
  double drain_gain_ = 1 / 2.885;
  quic::Bandwidth pacing_rate_ = 0;
  double pacing_gain_ = 1;
  double cwnd_gain_ = 1;
  double cwnd_gain_constant_ = 2.0;
  int num_startup_rtts_ = 3;
  // Position in the eight-phase gain cycle of PROBE_BW.
  size_t cycle_offset_ = 0;
  quic::Time last_cycle_start_ = 0;
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  quic::Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  quic::Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  bbr::Recovery recovery_;
  bool enable_ack_aggregation_during_startup_ = false;
  bool expire_ack_aggregation_in_startup_ = false;
  bool drain_to_target_ = false;
  bool detect_overshooting_ = false;
  quic::ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  uint8_t bytes_lost_multiplier_ = 2;
  quic::ByteCount cwnd_to_calculate_min_pacing_rate_;
  quic::ByteCount max_cwnd_with_network_parameters_adjusted_;
  quic::ByteCount max_datagram_size_;
  quic::ByteCount bytes_in_flight_ = 0;
};

}  // namespace zarvo::congestion
