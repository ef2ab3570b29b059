#include "engine/transport/congestion/bbr.h"

#include <algorithm>
#include <array>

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

constexpr std::array<double, 8> kPacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr ByteCount kProbeRttSlack = 1452;  // the largest packet we send
constexpr uint64_t kMinPacerBytesPerSecond = 65'536;
constexpr uint64_t kStartupFullLossCount = 8;
constexpr double kStartupFullLossThreshold = 0.02;
constexpr double kOverestimateAckThreshold = 2.0;

}  // namespace

namespace bbr {

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool is_new_max, uint64_t round, int64_t last_sent,
                                      Time ack_time, ByteCount newly_acked) {
  if (reduce_extra_acked_on_bandwidth_increase && is_new_max) {
    // What was extra at the old rate is partly explained by the new one.
    const ExtraAckedEvent kept[3] = {filter_.Best(), filter_.Second(), filter_.Third()};
    filter_.Reset(ExtraAckedEvent{}, 0);
    for (const auto& e : kept) {
      const ByteCount expected = BytesAt(bandwidth, e.time_delta);
      if (e.bytes_acked > expected) {
        ExtraAckedEvent reduced = e;
        reduced.extra_acked = e.bytes_acked - expected;
        filter_.Update(reduced, e.round);
      }
    }
  }
  auto start_epoch = [&] {
    epoch_bytes_ = newly_acked;
    epoch_start_ = ack_time;
    last_sent_before_epoch_ = last_sent;
    ++epochs_;
  };
  if (epoch_start_ == 0) {
    start_epoch();
    return 0;
  }
  const Duration delta = SatSub(ack_time, epoch_start_);
  const ByteCount expected = BytesAt(bandwidth, delta);
  if (static_cast<double>(epoch_bytes_) <= threshold * static_cast<double>(expected)) {
    start_epoch();
    return 0;
  }
  epoch_bytes_ = SatAdd(epoch_bytes_, newly_acked);
  const ByteCount extra = epoch_bytes_ - expected;
  filter_.Update(ExtraAckedEvent{extra, epoch_bytes_, delta, round}, round);
  return extra;
}

bool Recovery::Update(int64_t last_acked, int64_t last_sent, bool has_losses, bool round_start) {
  if (has_losses) end_at = last_sent;
  switch (state) {
    case RecoveryState::NotInRecovery:
      if (!has_losses) return false;
      state = RecoveryState::Conservation;
      window = 0;
      return true;
    case RecoveryState::Conservation:
      if (round_start) state = RecoveryState::Growth;
      [[fallthrough]];
    case RecoveryState::Growth:
      if (!has_losses && last_acked > end_at) state = RecoveryState::NotInRecovery;
      break;
  }
  return false;
}

void Recovery::UpdateWindow(ByteCount in_flight, ByteCount acked, ByteCount lost, ByteCount floor,
                            ByteCount datagram) {
  if (state == RecoveryState::NotInRecovery) return;
  if (window == 0) {
    window = std::max(SatAdd(in_flight, acked), floor);
    return;
  }
  window = window >= lost ? window - lost : datagram;
  if (state == RecoveryState::Growth) window = SatAdd(window, acked);
  window = std::max({window, SatAdd(in_flight, acked), floor});
}

Sampler::Sampler() : records_(256), a0_candidates_(256) {}

void Sampler::EnableOverestimateAvoidance() {
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  tracker_.threshold = kOverestimateAckThreshold;
}

void Sampler::OnPacketSent(Time sent_time, int64_t pn, ByteCount bytes, ByteCount bytes_in_flight,
                           bool retransmittable) {
  last_sent_packet_ = pn;
  if (!retransmittable) return;
  total_bytes_sent_ = SatAdd(total_bytes_sent_, bytes);
  if (bytes_in_flight == 0) {
    // Nothing in flight: this packet starts a new measurement from here.
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_ack_points_[0] = {};
      recent_ack_points_[1] = {sent_time, total_bytes_acked_};
      a0_candidates_.Clear();
      a0_candidates_.PushBack(recent_ack_points_[1]);
    }
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  Record r;
  r.send_time = sent_time;
  r.size = bytes;
  r.total_bytes_sent_at_last_acked_packet = total_bytes_sent_at_last_acked_packet_;
  r.last_acked_packet_sent_time = last_acked_packet_sent_time_;
  r.last_acked_packet_ack_time = last_acked_packet_ack_time_;
  r.state = {true,
             is_app_limited_,
             total_bytes_sent_,
             total_bytes_acked_,
             total_bytes_lost_,
             SatAdd(bytes_in_flight, bytes)};
  records_.Emplace(pn, r);
}

void Sampler::UpdateRecentAckPoints(Time ack_time, ByteCount total_bytes_acked) {
  if (ack_time < recent_ack_points_[1].ack_time) {
    recent_ack_points_[1].ack_time = ack_time;
  } else if (ack_time > recent_ack_points_[1].ack_time) {
    recent_ack_points_[0] = recent_ack_points_[1];
    recent_ack_points_[1].ack_time = ack_time;
  }
  recent_ack_points_[1].total_bytes_acked = total_bytes_acked;
}

const AckPoint& Sampler::LessRecentPoint() const {
  return recent_ack_points_[0].total_bytes_acked != 0 ? recent_ack_points_[0] : recent_ack_points_[1];
}

bool Sampler::ChooseA0Point(ByteCount total_bytes_acked, AckPoint& out) {
  if (a0_candidates_.Empty()) return false;
  if (a0_candidates_.Size() == 1) {
    out = a0_candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0_candidates_.Size(); ++i) {
    if (a0_candidates_.At(i).total_bytes_acked > total_bytes_acked) {
      out = a0_candidates_.At(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0_candidates_.PopFront();
      return true;
    }
  }
  out = a0_candidates_.Back();
  while (a0_candidates_.Size() > 1) a0_candidates_.PopFront();
  return true;
}

Sampler::Sample Sampler::OnPacketAcked(Time ack_time, int64_t pn) {
  last_acked_packet_ = pn;
  Record* r = records_.Get(pn);
  if (!r) return {};
  total_bytes_acked_ = SatAdd(total_bytes_acked_, r->size);
  total_bytes_sent_at_last_acked_packet_ = r->state.total_bytes_sent;
  last_acked_packet_sent_time_ = r->send_time;
  last_acked_packet_ack_time_ = ack_time;
  if (overestimate_avoidance_) UpdateRecentAckPoints(ack_time, total_bytes_acked_);
  if (is_app_limited_ && (end_of_app_limited_phase_ == -1 || pn > end_of_app_limited_phase_))
    is_app_limited_ = false;
  if (r->last_acked_packet_sent_time == 0) return {};
  Bandwidth send_rate = kInfiniteBandwidth;
  if (r->send_time > r->last_acked_packet_sent_time)
    send_rate = RateOf(r->state.total_bytes_sent - r->total_bytes_sent_at_last_acked_packet,
                       r->send_time - r->last_acked_packet_sent_time);
  AckPoint a0;
  if (!overestimate_avoidance_ || !ChooseA0Point(r->state.total_bytes_acked, a0))
    a0 = {r->last_acked_packet_ack_time, r->state.total_bytes_acked};
  if (ack_time <= a0.ack_time) return {};
  const Bandwidth ack_rate = RateOf(total_bytes_acked_ - a0.total_bytes_acked, SatSub(ack_time, a0.ack_time));
  Sample s;
  s.bandwidth = std::min(send_rate, ack_rate);
  s.rtt = SatSub(ack_time, r->send_time);
  s.send_rate = send_rate;
  s.state_at_send = r->state;
  return s;
}

ByteCount Sampler::OnAckEventEnd(Bandwidth bandwidth, bool is_new_max, uint64_t round) {
  const ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  const ByteCount extra = tracker_.Update(bandwidth, is_new_max, round, last_sent_packet_,
                                          last_acked_packet_ack_time_, newly_acked);
  if (overestimate_avoidance_ && extra == 0) a0_candidates_.PushBack(LessRecentPoint());
  return extra;
}

CongestionEventSample Sampler::OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked,
                                                 std::span<const LostPacketInfo> lost, Bandwidth estimate,
                                                 Bandwidth upper_bound, uint64_t round) {
  CongestionEventSample ev;
  ev.min_rtt = kInfiniteRtt;
  SendTimeState last_lost_state;
  for (const auto& l : lost) {
    total_bytes_lost_ = SatAdd(total_bytes_lost_, l.BytesLost);
    if (Record* r = records_.Get(l.PacketNumber)) {
      last_lost_state = r->state;
    }
  }
  if (acked.empty()) {
    ev.last_packet_send_state = last_lost_state;
    return ev;
  }
  SendTimeState last_acked_state;
  int64_t last_acked = -1;
  Bandwidth max_send_rate = 0;
  for (const auto& a : acked) {
    Sample s = OnPacketAcked(ack_time, a.PacketNumber);
    if (!s.state_at_send.is_valid) continue;
    last_acked = a.PacketNumber;
    last_acked_state = s.state_at_send;
    if (s.rtt > 0) ev.min_rtt = std::min(ev.min_rtt, s.rtt);
    if (s.bandwidth > ev.max_bandwidth) {
      ev.max_bandwidth = s.bandwidth;
      ev.max_bandwidth_app_limited = s.state_at_send.is_app_limited;
    }
    if (s.send_rate != kInfiniteBandwidth) max_send_rate = std::max(max_send_rate, s.send_rate);
    ev.max_in_flight = std::max(ev.max_in_flight, total_bytes_acked_ - last_acked_state.total_bytes_acked);
  }
  if (!last_lost_state.is_valid) {
    ev.last_packet_send_state = last_acked_state;
  } else if (!last_acked_state.is_valid) {
    ev.last_packet_send_state = last_lost_state;
  } else {
    ev.last_packet_send_state = lost.back().PacketNumber > last_acked ? last_lost_state : last_acked_state;
  }
  const bool is_new_max = ev.max_bandwidth > estimate;
  const Bandwidth bw = std::min(upper_bound, std::max(estimate, ev.max_bandwidth));
  ev.extra_acked = OnAckEventEnd(bw, is_new_max, round);
  return ev;
}

}  // namespace bbr

BBRSender::BBRSender(ByteCount max_datagram_size, ByteCount initial_window, ByteCount max_window,
                     std::string_view profile, RandomSource random)
    : random_(std::move(random)),
      pacer_(PacerKind::Second, 12'800, 1280),
      max_bandwidth_(10),
      cwnd_(initial_window),
      initial_cwnd_(initial_window),
      max_cwnd_(max_window),
      min_cwnd_(4 * max_datagram_size),
      profile_(profile),
      cwnd_to_calculate_min_pacing_rate_(initial_window),
      max_cwnd_with_network_parameters_adjusted_(max_window),
      max_datagram_size_(max_datagram_size) {
  recovery_.window = max_window;
  ApplyProfile();
  EnterStartup();
}

void BBRSender::ApplyProfile() {
  if (profile_ == "aggressive") {
    high_gain_ = 3.0;
    high_cwnd_gain_ = 2.25;
    cwnd_gain_constant_ = 2.5;
    num_startup_rtts_ = 4;
    enable_ack_aggregation_during_startup_ = true;
    expire_ack_aggregation_in_startup_ = true;
  } else if (profile_ == "conservative") {
    high_gain_ = 2.25;
    high_cwnd_gain_ = 1.75;
    cwnd_gain_constant_ = 1.75;
    num_startup_rtts_ = 2;
    drain_to_target_ = true;
    detect_overshooting_ = true;
    bytes_lost_multiplier_ = 1;
    sampler_.EnableOverestimateAvoidance();
    sampler_.Tracker().reduce_extra_acked_on_bandwidth_increase = true;
  }
  drain_gain_ = 1 / high_gain_;
}

void BBRSender::EnterStartup() {
  mode_ = BBRMode::Startup;
  pacing_gain_ = high_gain_;
  cwnd_gain_ = high_cwnd_gain_;
}

Duration BBRSender::GetMinRtt() const {
  if (min_rtt_ != 0) return min_rtt_;
  if (rtt_ && rtt_->MinRTT() > 0) return rtt_->MinRTT();
  return kDefaultMinRtt;
}

ByteCount BBRSender::TargetWindow(double gain) const {
  const ByteCount bdp = BytesAt(BandwidthEstimate(), GetMinRtt());
  ByteCount w = Scale(bdp, gain);
  if (w == 0) w = Scale(initial_cwnd_, gain);
  return std::max(w, min_cwnd_);
}

ByteCount BBRSender::GetCongestionWindow() {
  if (mode_ == BBRMode::ProbeRTT) return min_cwnd_;
  if (InRecovery()) return std::min(cwnd_, recovery_.window);
  return cwnd_;
}

Bandwidth BBRSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return Scale(RateOf(initial_cwnd_, GetMinRtt()), high_gain_);
}

uint64_t BBRSender::BandwidthForPacer() const {
  return std::max<uint64_t>(PacingRate() / 8, kMinPacerBytesPerSecond);
}

bool BBRSender::HasPacingBudget(Time now) {
  return pacer_.Budget(now, BandwidthForPacer()) >= max_datagram_size_;
}

void BBRSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, int64_t packet_number,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes, BandwidthForPacer());
  last_sent_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void BBRSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    DatagramSizeDecreased(max_datagram_size_, size);
  }
  if (size == max_datagram_size_ || max_datagram_size_ <= 0) {
    max_datagram_size_ = size;
    pacer_.SetMaxDatagramSize(size);
    return;
  }
  const ByteCount old = max_datagram_size_;
  auto rescale = [&](ByteCount v) {
    return ClampI64(static_cast<U128>(NonNegative(v)) * NonNegative(size) / NonNegative(old));
  };
  const ByteCount old_min = min_cwnd_, old_initial = initial_cwnd_;
  initial_cwnd_ = rescale(initial_cwnd_);
  max_cwnd_ = rescale(max_cwnd_);
  cwnd_to_calculate_min_pacing_rate_ = rescale(cwnd_to_calculate_min_pacing_rate_);
  max_cwnd_with_network_parameters_adjusted_ = rescale(max_cwnd_with_network_parameters_adjusted_);
  min_cwnd_ = ClampI64(static_cast<U128>(4) * NonNegative(size));
  if (cwnd_ == old_min) {
    cwnd_ = min_cwnd_;
  } else if (cwnd_ == old_initial) {
    cwnd_ = initial_cwnd_;
  } else {
    cwnd_ = std::clamp(cwnd_, min_cwnd_, std::max(min_cwnd_, max_cwnd_));
  }
  recovery_.window = std::clamp(recovery_.window, min_cwnd_, std::max(min_cwnd_, max_cwnd_));
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

bool BBRSender::UpdateRoundTripCounter(int64_t last_acked) {
  if (current_round_trip_end_ == -1 || last_acked > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    return true;
  }
  return false;
}

void BBRSender::UpdateRecoveryState(int64_t last_acked, bool has_losses, bool round_start) {
  if (!is_at_full_bandwidth_) return;
  if (recovery_.Update(last_acked, last_sent_packet_, has_losses, round_start))
    current_round_trip_end_ = last_sent_packet_;
}

void BBRSender::EnterProbeBW(Time now) {
  mode_ = BBRMode::ProbeBW;
  cwnd_gain_ = cwnd_gain_constant_;
  // Any phase but the 0.75 one: starting there would drain a queue that
  // was never built.
  cycle_offset_ = static_cast<size_t>((random_ ? random_() % 10'000 : 0) % (kPacingGain.size() - 1));
  if (cycle_offset_ >= 1) ++cycle_offset_;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_offset_];
}

void BBRSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool advance = now > SatAdd(last_cycle_start_, GetMinRtt());
  if (pacing_gain_ > 1 && !has_losses && prior_in_flight < TargetWindow(pacing_gain_)) advance = false;
  if (pacing_gain_ < 1 && bytes_in_flight_ <= TargetWindow(1)) advance = true;
  if (!advance) return;
  cycle_offset_ = (cycle_offset_ + 1) % kPacingGain.size();
  last_cycle_start_ = now;
  if (drain_to_target_ && pacing_gain_ < 1 && kPacingGain[cycle_offset_] == 1 &&
      bytes_in_flight_ > TargetWindow(1))
    return;
  pacing_gain_ = kPacingGain[cycle_offset_];
}

void BBRSender::CheckIfFullBandwidthReached(const bbr::SendTimeState& last_state) {
  if (last_sample_is_app_limited_) return;
  const Bandwidth target = Scale(bandwidth_at_last_round_, kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    if (expire_ack_aggregation_in_startup_) sampler_.ResetMaxAckHeightTracker(0, round_trip_count_);
    return;
  }
  ++rounds_without_bandwidth_gain_;
  bool lossy = false;
  if (num_loss_events_in_round_ >= kStartupFullLossCount && last_state.is_valid) {
    const ByteCount in_flight = last_state.bytes_in_flight;
    lossy = in_flight > 0 && bytes_lost_in_round_ > 0 &&
            bytes_lost_in_round_ > Scale(in_flight, kStartupFullLossThreshold);
  }
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ || lossy) is_at_full_bandwidth_ = true;
}

void BBRSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == BBRMode::Startup && is_at_full_bandwidth_) {
    mode_ = BBRMode::Drain;
    pacing_gain_ = drain_gain_;
    cwnd_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BBRMode::Drain && bytes_in_flight_ <= TargetWindow(1)) EnterProbeBW(now);
}

void BBRSender::MaybeEnterOrExitProbeRtt(Time now, bool round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BBRMode::ProbeRTT) {
    mode_ = BBRMode::ProbeRTT;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = 0;
  }
  if (mode_ == BBRMode::ProbeRTT) {
    sampler_.OnAppLimited();
    if (exit_probe_rtt_at_ == 0) {
      if (bytes_in_flight_ < SatAdd(min_cwnd_, kProbeRttSlack)) {
        exit_probe_rtt_at_ = SatAdd(now, kProbeRttTime);
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (round_start) probe_rtt_round_passed_ = true;
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (is_at_full_bandwidth_) {
          EnterProbeBW(now);
        } else {
          EnterStartup();
        }
      }
    }
  }
  exiting_quiescence_ = false;
}

void BBRSender::CalculatePacingRate(ByteCount bytes_lost) {
  if (BandwidthEstimate() == 0) return;
  const Bandwidth target = Scale(BandwidthEstimate(), pacing_gain_);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  if (pacing_rate_ == 0 && rtt_ && rtt_->MinRTT() > 0) {
    pacing_rate_ = RateOf(initial_cwnd_, rtt_->MinRTT());
    return;
  }
  if (detect_overshooting_) {
    bytes_lost_while_detecting_overshooting_ = SatAdd(bytes_lost_while_detecting_overshooting_, bytes_lost);
    if (pacing_rate_ > target && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ || SatI64(static_cast<double>(bytes_lost_while_detecting_overshooting_) *
                                              bytes_lost_multiplier_) > initial_cwnd_)) {
      // Losses while pacing above the estimate: STARTUP overshot, slow down.
      const Duration min_rtt = rtt_ ? rtt_->MinRTT() : 0;
      pacing_rate_ = std::max(target, RateOf(cwnd_to_calculate_min_pacing_rate_, min_rtt));
      bytes_lost_while_detecting_overshooting_ = 0;
      detect_overshooting_ = false;
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BBRSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  if (mode_ == BBRMode::ProbeRTT) return;
  ByteCount target = TargetWindow(cwnd_gain_);
  if (is_at_full_bandwidth_) {
    target = SatAdd(target, sampler_.MaxAckHeight());
  } else if (enable_ack_aggregation_during_startup_) {
    target = SatAdd(target, excess_acked);
  }
  if (is_at_full_bandwidth_) {
    cwnd_ = std::min(target, SatAdd(cwnd_, bytes_acked));
  } else if (cwnd_ < target || sampler_.TotalBytesAcked() < initial_cwnd_) {
    cwnd_ = SatAdd(cwnd_, bytes_acked);
  }
  cwnd_ = std::max(cwnd_, min_cwnd_);
  cwnd_ = std::min(cwnd_, std::max(max_cwnd_, min_cwnd_));
}

void BBRSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  recovery_.UpdateWindow(bytes_in_flight_, bytes_acked, bytes_lost, min_cwnd_, max_datagram_size_);
}

void BBRSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  const ByteCount acked_before = sampler_.TotalBytesAcked();
  const ByteCount lost_before = sampler_.TotalBytesLost();
  if (prior_in_flight < TargetWindow(1)) sampler_.OnAppLimited();
  ByteCount in_flight = prior_in_flight;
  for (const auto& a : acked) in_flight = SatSub(in_flight, a.BytesAcked);
  for (const auto& l : lost) in_flight = SatSub(in_flight, l.BytesLost);
  bytes_in_flight_ = std::max<ByteCount>(in_flight, 0);

  bool round_start = false;
  int64_t last_acked = -1;
  if (!acked.empty()) {
    last_acked = acked.back().PacketNumber;
    round_start = UpdateRoundTripCounter(last_acked);
    UpdateRecoveryState(last_acked, !lost.empty(), round_start);
  }
  const auto sample = sampler_.OnCongestionEvent(event_time, acked, lost, BandwidthEstimate(),
                                                 kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  const ByteCount bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (bytes_acked > 0 && (!sample.max_bandwidth_app_limited || sample.max_bandwidth > BandwidthEstimate()))
    max_bandwidth_.Update(sample.max_bandwidth, round_trip_count_);
  bool min_rtt_expired = false;
  if (sample.min_rtt != kInfiniteRtt) {
    min_rtt_expired = min_rtt_ != 0 && event_time > SatAdd(min_rtt_timestamp_, kMinRttExpiry);
    if (min_rtt_expired || sample.min_rtt < min_rtt_ || min_rtt_ == 0) {
      min_rtt_ = sample.min_rtt;
      min_rtt_timestamp_ = event_time;
    }
  }
  if (!lost.empty()) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ = SatAdd(bytes_lost_in_round_, bytes_lost);
  }
  if (mode_ == BBRMode::ProbeBW) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached(sample.last_packet_send_state);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, round_start, min_rtt_expired);
  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(last_acked - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().PacketNumber + 1);
  }
  if (round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

}  // namespace zarvo::congestion
