// The congestion-controller contract of the transport: every controller
// (the built-in NewReno here, the engine's BBR, CUBIC and Brutal senders)
// implements CongestionControl and is called only from its connection's
// sending machinery, so it needs no locks.
//
// Units: byte counts and packet numbers are signed 64-bit; instants are
// signed 64-bit monotonic nanoseconds supplied by the transport (0: unset);
// durations are signed 64-bit nanoseconds; bandwidth is unsigned bits per
// second (all ones: infinite).
#pragma once

#include <cstdint>
#include <span>

namespace zarvo::quic {

using ByteCount = int64_t;
using Time = int64_t;
using Duration = int64_t;
using Bandwidth = uint64_t;

constexpr Bandwidth kInfiniteBandwidth = ~uint64_t{0};
constexpr Duration kMillisecond = 1'000'000;

// bytes * 1e9 / duration (unsigned integer division), then * 8.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration d);

// Read access to the connection's RTT estimate; every value is 0 until the
// first sample.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MinRTT() const = 0;
};

struct AckedPacketInfo {
  int64_t PacketNumber = 0;
  ByteCount BytesAcked = 0;
  Time ReceivedTime = 0;  // the transport passes 0
};

struct LostPacketInfo {
  int64_t PacketNumber = 0;
  ByteCount BytesLost = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  // May another packet be sent with this many bytes in flight (window test)?
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  // True when the pacer's budget at now is at least one maximum datagram.
  virtual bool HasPacingBudget(Time now) = 0;
  // Kept in the interface; the transport never calls them.
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  // Called after each RTT update from an incoming ACK.
  virtual void MaybeExitSlowStart() = 0;
  // One lost packet.
  virtual void OnCongestionEvent(int64_t packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) = 0;
  // One newly acknowledged packet.
  virtual void OnPacketAcked(int64_t packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  // Every sent packet; ACK- and padding-only packets are not retransmittable.
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, int64_t packet_number, ByteCount bytes,
                            bool is_retransmittable) = 0;
  // Kept in the interface; never called.
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // The path's datagram size grew.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
  // Earliest instant the pacer allows the next packet; 0 means at once.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

// The optional extension: once per ACK frame, after the per-packet calls,
// with every newly acknowledged and lost packet in increasing packet-number
// order; once per loss-timer expiry with lost packets only.
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                   std::span<const AckedPacketInfo> acked_packets,
                                   std::span<const LostPacketInfo> lost_packets) = 0;
};

}  // namespace zarvo::quic
