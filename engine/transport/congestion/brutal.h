// Brutal: a fixed-rate sender that ignores losses and scales its window
// and pacing rate by the inverse of the recent acknowledgement ratio, so
// the delivered rate stays at the target. Two members with their own
// constants: the Hysteria transport's and the second package's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/transport/congestion/pacer.h"
#include "lib/quic/congestion.h"

namespace zarvo::congestion {

enum class BrutalKind : uint8_t {
  Hysteria,  // 1,252-byte datagrams, window RTT x rate x 1.5, CanSend strict
  Second,    // 1,280-byte datagrams, window RTT x rate x 2, CanSend not strict
};

class BrutalSender final : public quic::CongestionControlEx {
 public:
  // bytes_per_second > 0; NewBrutalSender refuses 0.
  BrutalSender(BrutalKind kind, uint64_t bytes_per_second);

  bool CanSend(quic::ByteCount bytes_in_flight) override;
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::Time now) override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, quic::ByteCount, quic::ByteCount) override {}
  void OnPacketAcked(int64_t, quic::ByteCount, quic::ByteCount, quic::Time) override {}
  void OnPacketSent(quic::Time sent_time, quic::ByteCount, int64_t, quic::ByteCount bytes, bool) override {
    pacer_.SentPacket(sent_time, bytes, PacerRate());
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rtt_ = provider; }
  quic::Time TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(PacerRate()); }
  void OnCongestionEventEx(quic::ByteCount prior_in_flight, quic::Time event_time,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  double AckRate() const { return ack_rate_; }
  // bytes per second / ack rate, truncated.
  uint64_t PacerRate() const;
  uint64_t BytesPerSecond() const { return bps_; }
  BrutalKind Kind() const { return kind_; }

 private:
  struct Slot {
    int64_t second = 0;
    uint64_t acked = 0;
    uint64_t lost = 0;
  };

  BrutalKind kind_;
  const quic::RTTStatsProvider* rtt_ = nullptr;
  uint64_t bps_;
  quic::ByteCount max_datagram_size_;
  Pacer pacer_;
  std::array<Slot, 5> slots_{};
  double ack_rate_ = 1.0;
};

// A Brutal sender at the given rate, or null for a rate of 0 (which
// would stall the pacer for good): the caller keeps its controller. The
// refusal is logged once per call.
std::unique_ptr<BrutalSender> NewBrutalSender(BrutalKind kind, uint64_t bytes_per_second);

}  // namespace zarvo::congestion
