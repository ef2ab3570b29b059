// The loss-based sender of "cubic" and "new_reno": one type, two growth
// rules. Reno grows a datagram per window of acknowledged packets, CUBIC
// follows the cubic curve (one emulated connection) with a Reno-friendly
// floor; a loss cuts the window to 0.7 once per recovery period. Slow
// start ends on a loss or on a delay increase (hybrid slow start). Works
// from the per-packet callbacks; pacing at 1.25 x window / smoothed RTT.
#pragma once

#include <cstdint>
#include <span>

#include "engine/transport/congestion/pacer.h"
#include "lib/quic/congestion.h"

namespace zarvo::congestion {

class CubicSender final : public quic::CongestionControlEx {
 public:
  CubicSender(bool reno, quic::ByteCount max_datagram_size, quic::ByteCount initial_window,
              quic::ByteCount initial_max_window);

  bool CanSend(quic::ByteCount bytes_in_flight) override { return bytes_in_flight < cwnd_; }
  quic::ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(quic::Time now) override;
  bool InRecovery() override {
    return largest_acked_ != -1 && largest_acked_ <= largest_sent_at_last_cutback_;
  }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(int64_t packet_number, quic::ByteCount lost_bytes,
                         quic::ByteCount prior_in_flight) override;
  void OnPacketAcked(int64_t packet_number, quic::ByteCount acked_bytes, quic::ByteCount prior_in_flight,
                     quic::Time event_time) override;
  void OnPacketSent(quic::Time sent_time, quic::ByteCount bytes_in_flight, int64_t packet_number,
                    quic::ByteCount bytes, bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rtt_ = provider; }
  quic::Time TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(BandwidthEstimate()); }
  // The per-packet calls already did the work.
  void OnCongestionEventEx(quic::ByteCount, quic::Time, std::span<const quic::AckedPacketInfo>,
                           std::span<const quic::LostPacketInfo>) override {}

  quic::Bandwidth BandwidthEstimate() const;
  quic::ByteCount SlowStartThreshold() const { return ssthresh_; }
  quic::ByteCount LastMaxWindow() const { return cubic_.last_max_window; }
  quic::ByteCount MaxWindow() const;
  quic::ByteCount MinWindow() const;
  bool Reno() const { return reno_; }

 private:
  struct Cubic {
    quic::Time epoch = 0;
    quic::ByteCount last_max_window = 0;
    quic::ByteCount acked_bytes_count = 0;
    quic::ByteCount estimated_tcp_window = 0;
    quic::ByteCount origin_point_window = 0;
    uint32_t time_to_origin_point = 0;  // 1/1024 s
    quic::ByteCount last_target_window = 0;
  };
  struct HybridSlowStart {
    int64_t end_packet_number = -1;
    int64_t last_sent_packet_number = -1;
    bool started = false;
    quic::Duration current_min_rtt = 0;
    uint32_t rtt_sample_count = 0;
    bool found = false;
  };

  bool IsWindowLimited(quic::ByteCount prior_in_flight) const;
  void MaybeIncreaseWindow(quic::ByteCount acked_bytes, quic::ByteCount prior_in_flight,
                           quic::Time event_time);
  quic::ByteCount CubicWindowAfterAck(quic::ByteCount acked, quic::ByteCount current, quic::Duration min_rtt,
                                      quic::Time event_time);
  bool HybridShouldExit(quic::Duration latest_rtt, quic::Duration min_rtt, quic::ByteCount window_packets);

  HybridSlowStart hystart_;
  const quic::RTTStatsProvider* rtt_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  int64_t largest_sent_ = -1;
  int64_t largest_acked_ = -1;
  int64_t largest_sent_at_last_cutback_ = -1;
  bool last_cutback_exited_slow_start_ = false;
  quic::ByteCount cwnd_;
  quic::ByteCount ssthresh_ = (int64_t{1} << 62) - 1;
  quic::ByteCount num_acked_packets_ = 0;
  quic::ByteCount initial_cwnd_;
  quic::ByteCount initial_max_cwnd_;
  quic::ByteCount max_datagram_size_;
};

}  // namespace zarvo::congestion
