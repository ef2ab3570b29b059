// Loss detection and congestion control glue (RFC 9002), sans-I/O: every
// call takes the current time, nothing reads a clock. Tracks sent packets
// per packet-number space, processes ACK frames, estimates the RTT, declares
// packets lost by packet and time thresholds, arms one timer (loss time or
// PTO) and drives the installed congestion controller in the contract's
// order.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "lib/quic/congestion.h"
#include "lib/quic/errors.h"
#include "lib/quic/frames.h"

namespace zarvo::quic {

enum class PacketSpace : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

constexpr Duration kGranularity = kMillisecond;
constexpr Duration kInitialRtt = 333 * kMillisecond;
constexpr uint64_t kPacketThreshold = 3;

class RttStats final : public RTTStatsProvider {
 public:
  // 0 before the first sample, as the contract says.
  Duration SmoothedRTT() const override { return has_sample_ ? smoothed_ : 0; }
  Duration LatestRTT() const override { return latest_; }
  Duration MinRTT() const override { return has_sample_ ? min_ : 0; }
  Duration RttVar() const { return has_sample_ ? rttvar_ : kInitialRtt / 2; }
  bool HasSample() const { return has_sample_; }
  // The estimate the timers use: the initial RTT until there is a sample.
  Duration SmoothedOrInitial() const { return has_sample_ ? smoothed_ : kInitialRtt; }

  // A sample from an ACK; ack_delay is the peer's reported delay, limited to
  // max_ack_delay once the handshake is confirmed (RFC 9002 section 5.3).
  void Update(Duration latest, Duration ack_delay, bool handshake_confirmed, Duration max_ack_delay);

 private:
  bool has_sample_ = false;
  Duration latest_ = 0, smoothed_ = kInitialRtt, rttvar_ = kInitialRtt / 2, min_ = 0;
};

struct SentPacket {
  uint64_t pn = 0;
  Time time_sent = 0;
  ByteCount size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;  // counted in bytes in flight (ack-eliciting or padding)
  uint64_t token = 0;      // the caller's handle on what the packet carried
  bool mtu_probe = false;  // a path MTU probe: its loss is not congestion
};

// What one ACK frame or one timer expiry did.
struct RecoveryEvent {
  std::vector<SentPacket> acked;  // increasing packet numbers
  std::vector<SentPacket> lost;   // increasing packet numbers (MTU probes included)
  bool rtt_updated = false;
  // PTO: send this many ack-eliciting probes (1 or 2) in probe_space; they
  // may exceed the congestion window.
  int probes = 0;
  PacketSpace probe_space = PacketSpace::Initial;
};

class LossRecovery {
 public:
  // The controller starts as NewReno sized for initial_packet_size.
  LossRecovery(bool is_server, ByteCount initial_packet_size = 1200);

  // Installs a controller: its SetRTTStatsProvider comes first. Bytes in
  // flight stay as they are (they are counted here, not in the controller).
  void SetCongestionControl(std::unique_ptr<CongestionControl> cc);
  CongestionControl& Controller() { return *cc_; }
  const RttStats& Rtt() const { return rtt_; }

  void OnPacketSent(PacketSpace space, const SentPacket& p);
  // Processes an ACK frame of space received at now; ack_delay is the
  // decoded delay (the exponent applied). Acknowledging a packet number we
  // never sent is PROTOCOL_VIOLATION.
  expected<RecoveryEvent, TransportError> OnAckReceived(PacketSpace space, const AckFrame& ack,
                                                        Duration ack_delay, Time now);
  // The same into ev (emptied first; its storage is reused).
  expected<void, TransportError> OnAckReceived(PacketSpace space, const AckFrame& ack, Duration ack_delay,
                                               Time now, RecoveryEvent& ev);
  // When to call OnTimeout; 0: no timer.
  Time Deadline() const { return timer_; }
  RecoveryEvent OnTimeout(Time now);

  // Keys of a space were discarded: its packets leave flight uncounted.
  void DiscardSpace(PacketSpace space, Time now);

  // Handshake state that changes how the timers are armed.
  void SetHandshakeConfirmed(Time now);
  void SetHasHandshakeKeys(Time now);
  // A client knows the server validated its address (a Handshake packet
  // was acknowledged, or the handshake is confirmed).
  void SetPeerCompletedAddressValidation(Time now);
  // A server that may not send more before the client's address is
  // validated arms no PTO.
  void SetAmplificationLimited(bool limited, Time now);
  // The peer's max_ack_delay (transport parameter, in nanoseconds here).
  void SetMaxAckDelay(Duration d) { max_ack_delay_ = d; }
  // The path's datagram size grew; passed on upward only (and to a
  // controller installed later).
  void SetMaxDatagramSize(ByteCount size);

  // The connection moved to a new path: the RTT estimate starts over and
  // the default controller goes back to its initial window (the contract
  // has no reset, so another controller keeps its state).
  void ResetForNewPath();
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  int PtoCount() const { return pto_count_; }
  uint64_t PacketsSent() const { return packets_sent_; }
  uint64_t PacketsLost() const { return packets_lost_; }
  // The congestion controller's view for the sender.
  bool CanSend() { return cc_->CanSend(bytes_in_flight_); }
  Time TimeUntilSend() { return cc_->TimeUntilSend(bytes_in_flight_); }
  bool HasPacingBudget(Time now) { return cc_->HasPacingBudget(now); }
  // The PTO period without backoff (smoothed RTT + max(4 rttvar, 1 ms) and,
  // in the application space, max_ack_delay).
  Duration PtoPeriod(bool include_max_ack_delay) const;

 private:
  struct Sent {
    SentPacket p;
    bool live = true;  // false once acknowledged or lost (trimmed off the ends later)
  };
  struct Space {
    std::deque<Sent> sent;  // increasing packet numbers
    int64_t largest_acked = -1;
    int64_t largest_sent = -1;
    Time loss_time = 0;
    Time last_ack_eliciting = 0;
    uint64_t ack_eliciting_in_flight = 0;
  };

  Space& S(PacketSpace s) { return spaces_[static_cast<size_t>(s)]; }
  void Remove(Space& sp, Sent& e);
  static void Trim(Space& sp);
  void DetectLost(PacketSpace space, Time now, std::vector<SentPacket>& lost);
  void ReportLost(const std::vector<SentPacket>& lost, ByteCount prior_in_flight);
  bool PeerCompletedAddressValidation() const {
    return is_server_ || peer_validated_ || handshake_confirmed_;
  }
  bool AnyAckElicitingInFlight() const;
  // RFC 9002 appendix A.8.
  void ArmTimer(Time now);
  std::pair<Time, PacketSpace> EarliestLossTime() const;
  std::pair<Time, PacketSpace> PtoTimeAndSpace(Time now) const;

  bool is_server_;
  ByteCount raised_datagram_size_ = 0;  // the path's datagram size once it grew
  bool handshake_confirmed_ = false;
  bool has_handshake_keys_ = false;
  bool peer_validated_ = false;
  bool amplification_limited_ = false;
  Duration max_ack_delay_ = 25 * kMillisecond;
  RttStats rtt_;
  std::unique_ptr<CongestionControl> cc_;
  CongestionControlEx* cc_ex_ = nullptr;
  std::array<Space, 3> spaces_;
  ByteCount bytes_in_flight_ = 0;
  int pto_count_ = 0;
  Time timer_ = 0;
  uint64_t packets_sent_ = 0;
  uint64_t packets_lost_ = 0;
  std::vector<AckedPacketInfo> acked_info_;  // reused for each ACK
  std::vector<LostPacketInfo> lost_info_;
};

}  // namespace zarvo::quic
