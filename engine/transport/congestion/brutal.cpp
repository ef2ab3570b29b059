/*
 * Sends at a configured rate and answers loss by sending more, not less. OnCongestionEventEx works
 * out the share of packets acknowledged over the last seconds, and both the pacer rate and the
 * congestion window are divided by that share. The two kinds differ in datagram size, pacer,
 * choice of RTT and window formula.
 */
#include "engine/transport/congestion/brutal.h"

#include <algorithm>

#include "engine/log/log.h"
#include "engine/transport/congestion/arith.h"

namespace zarvo::congestion {

using quic::ByteCount;
using quic::Time;

namespace {

constexpr ByteCount kNoRttWindow = 10'240;
constexpr uint64_t kMinSampleCount = 50;
// Limits the compensation: the rate is raised by at most 1 / 0.8, or 1.25 times, however heavy the
// loss.
constexpr double kMinAckRate = 0.8;
constexpr int64_t kSlotSeconds = 5;

ByteCount DatagramSizeOf(BrutalKind kind) { return kind == BrutalKind::Hysteria ? 1252 : 1280; }

}  // namespace

BrutalSender::BrutalSender(BrutalKind kind, uint64_t bytes_per_second)
    : kind_(kind),
      bps_(bytes_per_second),
      max_datagram_size_(DatagramSizeOf(kind)),
      pacer_(kind == BrutalKind::Hysteria ? PacerKind::Hysteria : PacerKind::Second,
             10 * DatagramSizeOf(kind), DatagramSizeOf(kind)) {}

uint64_t BrutalSender::PacerRate() const { return SatU64(static_cast<double>(bps_) / ack_rate_); }

ByteCount BrutalSender::GetCongestionWindow() {
  quic::Duration rtt = 0;
  if (rtt_)
    rtt = kind_ == BrutalKind::Hysteria ? std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT())
                                        : rtt_->SmoothedRTT();
  if (rtt <= 0) return kNoRttWindow;
  const double seconds = static_cast<double>(rtt) / 1e9;
  // At 1,000,000 bytes per second, 100 ms and an ack rate of 0.8, this gives 187,500 bytes and the
  // other kind's formula below 250,000.
  if (kind_ == BrutalKind::Hysteria) return SatI64(seconds * static_cast<double>(bps_) * 1.5 / ack_rate_);
  return std::max(SatI64(static_cast<double>(bps_) * seconds * 2 / ack_rate_), max_datagram_size_);
}

bool BrutalSender::CanSend(ByteCount bytes_in_flight) {
  const ByteCount window = GetCongestionWindow();
  // With the window exactly full, Hysteria stops and the other kind may send one more packet.
  return kind_ == BrutalKind::Hysteria ? bytes_in_flight < window : bytes_in_flight <= window;
}

bool BrutalSender::HasPacingBudget(Time now) { return pacer_.Budget(now, PacerRate()) >= max_datagram_size_; }

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time event_time,
                                       std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  // Packets, not bytes, counted per second of the clock over five seconds.
  const int64_t second = event_time / 1'000'000'000;
  // The second modulo keeps the index valid for negative times: second 12 uses slot 2, and second
  // -1 uses slot 4.
  Slot& slot = slots_[static_cast<size_t>(((second % kSlotSeconds) + kSlotSeconds) % kSlotSeconds)];
  if (slot.second == second) {
    slot.acked += acked.size();
    slot.lost += lost.size();
  } else {
    // The slot still holds an older second, so its counts are replaced, not added to.
    slot = {second, acked.size(), lost.size()};
  }
  uint64_t total_acked = 0, total_lost = 0;
  for (const Slot& s : slots_) {
    // Slots not written lately keep old counts, which this check leaves out after a quiet spell.
    if (s.second >= SatSub(second, kSlotSeconds)) {
      total_acked += s.acked;
      total_lost += s.lost;
    }
  }
  const uint64_t total = total_acked + total_lost;
  // Too few packets say little about loss, so nothing is compensated. This also keeps a total of 0
  // out of the division below.
  if (total < kMinSampleCount) {
    ack_rate_ = 1.0;
    return;
  }
  // 90 acknowledged and 10 lost give 0.9; 60 and 40 would give 0.6 and are held at 0.8.
  ack_rate_ = std::max(static_cast<double>(total_acked) / static_cast<double>(total), kMinAckRate);
}

std::unique_ptr<BrutalSender> NewBrutalSender(BrutalKind kind, uint64_t bytes_per_second) {
  // A zero rate would make a sender that never sends, so callers get null and must check for it.
  if (bytes_per_second == 0) {
    log::Warnln("brutal: send rate 0, keeping the transport's congestion controller");
    return nullptr;
  }
  return std::make_unique<BrutalSender>(kind, bytes_per_second);
}

}  // namespace zarvo::congestion
