// The token-bucket pacer the controllers share. Three members differ only
// in the rate's unit, the burst interval and how a wait is rounded; the
// owner passes its rate on every call, so the pacer keeps three numbers.
#pragma once

#include <cstdint>

#include "lib/quic/congestion.h"

namespace zarvo::congestion {

enum class PacerKind : uint8_t {
  Hysteria,  // bytes per second, 2 ms bursts, waits rounded up in floating point
  First,     // the owner's bits per second paced at 1.25 times, 2 ms bursts
  Second,    // bytes per second, 4 ms bursts, integer ceiling division
};

class Pacer {
 public:
  Pacer(PacerKind kind, quic::ByteCount initial_budget, quic::ByteCount max_datagram_size)
      : kind_(kind), budget_at_last_sent_(initial_budget), max_datagram_size_(max_datagram_size) {}
  // The first-package pacer: 1,252-byte datagrams, a full burst at the
  // owner's rate at creation.
  static Pacer FirstPackage(uint64_t owner_rate);

  // owner_rate: bytes per second, or bits per second for the first-package
  // member (all ones: infinite).
  quic::ByteCount Budget(quic::Time now, uint64_t owner_rate) const;
  void SentPacket(quic::Time sent_time, quic::ByteCount size, uint64_t owner_rate);
  // 0: now.
  quic::Time TimeUntilSend(uint64_t owner_rate) const;
  void SetMaxDatagramSize(quic::ByteCount size) { max_datagram_size_ = size; }

  quic::ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  quic::ByteCount MaxBurst(uint64_t owner_rate) const;

 private:
  uint64_t BytesPerSecond(uint64_t owner_rate) const;

  PacerKind kind_;
  quic::ByteCount budget_at_last_sent_;
  quic::ByteCount max_datagram_size_;
  quic::Time last_sent_time_ = 0;
};

}  // namespace zarvo::congestion
