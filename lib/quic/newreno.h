// The transport's default congestion controller: NewReno as RFC 9002
// section 7 describes it, with a pacer (section 7.7).
#pragma once

#include "lib/quic/congestion.h"

namespace zarvo::quic {

class NewReno final : public CongestionControlEx {
 public:
  // initial_window 0: RFC 9002's min(10 * size, max(14720, 2 * size));
  // max_window 0: no cap.
  explicit NewReno(ByteCount max_datagram_size = 1200, ByteCount initial_window = 0,
                   ByteCount max_window = 0);

  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override;
  bool InRecovery() override;
  bool InSlowStart() override;
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketAcked(int64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, int64_t packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rtt_ = provider; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override;
  // The per-packet calls already did the work.
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

  ByteCount SlowStartThreshold() const { return ssthresh_; }
  // The connection moved to a new path: back to the initial window and
  // slow start; losses of packets sent before do not count against the
  // new path.
  void ResetForNewPath();

 private:
  ByteCount MinWindow() const { return 2 * mds_; }
  ByteCount MaxBurst() const { return 10 * mds_; }
  // The pacer's budget at now: what was left after the last packet plus
  // 1.25 windows per smoothed RTT since, capped at a burst.
  ByteCount Budget(Time now) const;

  const RTTStatsProvider* rtt_ = nullptr;
  ByteCount mds_;
  ByteCount initial_cwnd_;
  ByteCount cwnd_;
  ByteCount max_cwnd_;
  ByteCount ssthresh_ = INT64_MAX;
  ByteCount acked_in_ca_ = 0;  // bytes acknowledged toward the next window growth
  int64_t largest_sent_ = -1;
  int64_t largest_acked_ = -1;
  int64_t recovery_end_ = -1;  // packets up to here were sent before the last loss
  ByteCount budget_ = 0;       // pacer budget right after the last sent packet
  Time last_sent_ = 0;
};

}  // namespace zarvo::quic
