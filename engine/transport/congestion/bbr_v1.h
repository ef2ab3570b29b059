// The first BBR sender ("bbr_orvo_v1"): the same model as BBRSender with
// a simpler sampler and decisions of its own. Its bandwidth estimate is the
// window over the smoothed RTT (the windowed maximum of delivery rates
// only measures ack aggregation), modes change only the window gain (2.77
// in STARTUP and DRAIN, 2.0 in PROBE_BW), recovery runs in every mode and
// the window is capped at 10,000 datagrams.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "engine/transport/congestion/arith.h"
#include "engine/transport/congestion/bbr.h"
#include "engine/transport/congestion/containers.h"
#include "engine/transport/congestion/pacer.h"
#include "lib/quic/congestion.h"

namespace zarvo::congestion {

// Keeps its own sampler in plain members instead of using bbr::Sampler, and shares just the modes,
// the constants and bbr::Recovery with BBRSender. State moves through OnPacketSent and
// OnCongestionEventEx; the per-packet hooks for acknowledgements, losses and timeouts are empty.
class BBRv1Sender final : public quic::CongestionControlEx {
 public:
  BBRv1Sender(quic::ByteCount max_datagram_size, quic::ByteCount initial_window,
              quic::ByteCount initial_recovery_window);

  // Like TimeUntilSend, this also stores the bytes in flight, so the transport has to pass the
  // current figure even when it only wants the answer.
  bool CanSend(quic::ByteCount bytes_in_flight) override;
  quic::ByteCount GetCongestionWindow() override { return Window(); }
  bool HasPacingBudget(quic::Time now) override;
  bool InRecovery() override { return recovery_.state != RecoveryState::NotInRecovery; }
  bool InSlowStart() override { return mode_ == BBRMode::Startup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(int64_t, quic::ByteCount, quic::ByteCount, quic::Time) override {}
  void OnPacketSent(quic::Time sent_time, quic::ByteCount bytes_in_flight, int64_t packet_number,
                    quic::ByteCount bytes, bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  // Not owned, so the provider must stay alive while it is set. Without one the bandwidth estimate
  // is infinite and TargetWindow falls back to the floor.
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rtt_ = provider; }
  quic::Time TimeUntilSend(quic::ByteCount bytes_in_flight) override;
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::Time event_time,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  // The window in force (GetCongestionWindow) over the smoothed RTT;
  // infinite before the first RTT sample.
  quic::Bandwidth BandwidthEstimate() const;
  BBRMode Mode() const { return mode_; }
  RecoveryState Recovery() const { return recovery_.state; }
  double CwndGain() const { return cwnd_gain_; }
  // Four datagrams: the window's floor, PROBE_RTT's window and the least
  // recovery window.
  quic::ByteCount MinWindow() const { return ClampI64(U128{4} * NonNegative(max_datagram_size_)); }
  quic::ByteCount MaxWindow() const { return ClampI64(U128{10'000} * NonNegative(max_datagram_size_)); }
  quic::ByteCount TargetWindow(double gain) const;
  quic::ByteCount RecoveryWindow() const { return recovery_.window; }
  size_t TrackedPackets() const { return records_.size(); }
  quic::ByteCount MaxAckHeight() const { return max_ack_height_.Best(); }
  quic::Bandwidth MaxDeliveryRate() const { return max_bandwidth_.Best(); }

 private:
  struct More {
    // True for equal values too, so it suits the filters but is no strict ordering for sorting.
    bool operator()(uint64_t a, uint64_t b) const { return a >= b; }
  };
  // Totals as they stood when a packet left. is_valid is false in a default object, which is how a
  // sample without a record is recognised.
  struct SendState {
    bool is_valid = false;
    bool is_app_limited = false;
    quic::ByteCount total_bytes_sent = 0, total_bytes_acked = 0, total_bytes_lost = 0;
  };
  // SamplerOnSent fills this by position, so a new or moved field has to be matched there. The
  // last_acked fields are the reference point from which the packet's send and ack slopes are
  // measured.
  struct Record {
    quic::Time send_time = 0;
    quic::ByteCount size = 0;
    quic::ByteCount total_bytes_sent_at_last_acked_packet = 0;
    quic::Time last_acked_packet_sent_time = 0;
    quic::Time last_acked_packet_ack_time = 0;
    SendState state;
  };
  struct Sample {
    quic::Bandwidth bandwidth = 0;
    // Infinite, so that an empty sample cannot lower the minimum taken over a batch.
    quic::Duration rtt = kInfiniteRtt;
    SendState state;
  };

  quic::ByteCount Window() const;
  void SamplerOnSent(quic::Time sent_time, int64_t pn, quic::ByteCount bytes, quic::ByteCount in_flight,
                     bool retransmittable);
  Sample SamplerOnAcked(quic::Time ack_time, int64_t pn);
  void SamplerOnLost(int64_t pn);
  bool UpdateBandwidthAndMinRtt(quic::Time now, std::span<const quic::AckedPacketInfo> acked);
  quic::ByteCount UpdateAckAggregation(quic::Time now, quic::ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain();
  void MaybeEnterOrExitProbeRtt(quic::Time now, bool round_start, bool min_rtt_expired);
  void CalculateCongestionWindow(quic::ByteCount bytes_acked, quic::ByteCount excess_acked);

  const quic::RTTStatsProvider* rtt_ = nullptr;
  BBRMode mode_ = BBRMode::Startup;
  // As of the transport's last call to CanSend, TimeUntilSend or OnPacketSent, so it can lag
  // behind the acknowledgements of the event being handled.
  quic::ByteCount bytes_in_flight_ = 0;
  // The sampler.
  quic::ByteCount total_bytes_sent_ = 0, total_bytes_acked_ = 0, total_bytes_lost_ = 0;
  quic::ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  quic::Time last_acked_packet_sent_time_ = 0, last_acked_packet_ack_time_ = 0;
  bool is_app_limited_ = false;
  // Newest packet sent when the limited phase was last renewed; an acknowledgement above it ends
  // the phase.
  int64_t end_of_app_limited_phase_ = 0;
  // An entry leaves the map when its packet is acknowledged or lost, whichever comes first, and
  // the other report then finds nothing.
  std::unordered_map<int64_t, Record> records_;

  uint64_t round_trip_count_ = 0;
  int64_t last_send_packet_ = 0;
  // 0 means no round yet, so the first acknowledgement starts one. The start of recovery also
  // moves this mark to the newest packet sent.
  int64_t current_round_trip_end_ = 0;
  // This filter and the next use round_trip_count_ as their clock, so their maxima age with rounds
  // and not with time.
  WindowedFilter<uint64_t, More> max_bandwidth_;
  WindowedFilter<uint64_t, More> max_ack_height_;
  // 0 means not started; the first packet sent sets it.
  quic::Time aggregation_epoch_start_ = 0;
  quic::ByteCount aggregation_epoch_bytes_ = 0;
  // 0 means no sample yet, which also keeps the expiry check from firing.
  quic::Duration min_rtt_ = 0;
  quic::Time min_rtt_timestamp_ = 0;
  quic::ByteCount cwnd_;
  quic::ByteCount initial_cwnd_;
  // Belongs to mode_: the two must be changed together, as the mode switches do.
  double cwnd_gain_;
  int num_startup_rtts_ = 3;
  // Goes from false to true once and decides whether PROBE_RTT returns to PROBE_BW or to STARTUP.
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  quic::Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  // 0 while the sender still waits for the bytes in flight to drain; afterwards the earliest time
  // at which PROBE_RTT may end.
  quic::Time exit_probe_rtt_at_ = 0;
  bool probe_rtt_round_passed_ = false;
  // The last acknowledgement of a batch decides, as each one overwrites it.
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  bbr::Recovery recovery_;
  Pacer pacer_;
  quic::ByteCount max_datagram_size_;
};

}  // namespace zarvo::congestion
