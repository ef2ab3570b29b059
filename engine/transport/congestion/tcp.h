// The BBR senders under the user-space TCP (lib/netstack): an adapter from
// the TCP sender's events to the QUIC controller contract. Each segment
// becomes a packet with a number of its own; a cumulative ACK acknowledges
// the packets wholly below it; a fast retransmit, a retransmission over a
// packet still out and a timeout report the packets they replace as lost.
// The RTT the controller reads comes from the packets' own send times.
#pragma once

#include <deque>
#include <memory>
#include <string_view>

#include "engine/transport/congestion/bbr.h"
#include "lib/netstack/tcp.h"
#include "lib/quic/congestion.h"

namespace zarvo::congestion {

class TcpBBR final : public netstack::CongestionControl, private quic::RTTStatsProvider {
 public:
  // Takes the controller; mss is the connection's send MSS.
  TcpBBR(std::unique_ptr<quic::CongestionControlEx> sender, size_t mss);

  bool ModelBased() const override { return true; }
  void OnAck(size_t, netstack::TcpTime, std::chrono::nanoseconds) override {}
  void OnAckedTo(uint32_t ack, netstack::TcpTime now) override;
  void OnSend(uint32_t seq, size_t bytes, netstack::TcpTime now) override;
  void OnLoss(size_t flight, netstack::TcpTime now) override;
  void OnTimeout(size_t flight, netstack::TcpTime now) override;
  std::optional<netstack::TcpTime> SendAt(netstack::TcpTime now) override;

  quic::CongestionControlEx& Sender() { return *sender_; }
  // Bytes of the packets out, and of all reported lost.
  quic::ByteCount InFlight() const { return in_flight_; }
  quic::ByteCount Lost() const { return lost_; }

 private:
  struct Packet {
    int64_t pn;
    uint32_t seq, end;
    quic::Time sent;
  };
  quic::Duration SmoothedRTT() const override { return srtt_; }
  quic::Duration LatestRTT() const override { return latest_; }
  quic::Duration MinRTT() const override { return min_; }

  // Nanoseconds from the first event on, plus a second: the contract's 0
  // is "unset".
  quic::Time Q(netstack::TcpTime t);
  // Reports the packets at [from, to) of the queue lost and drops them.
  void Lose(size_t from, size_t to, netstack::TcpTime now);
  void Sync() { cwnd = static_cast<size_t>(sender_->GetCongestionWindow()); }

  std::unique_ptr<quic::CongestionControlEx> sender_;
  std::deque<Packet> out_;  // in sending order
  uint32_t high_ = 0;       // the end of the highest packet out
  quic::ByteCount in_flight_ = 0, lost_ = 0;
  int64_t next_pn_ = 0;
  std::optional<netstack::TcpTime> origin_;
  quic::Duration srtt_ = 0, latest_ = 0, min_ = 0;
};

// The controller factory of a TCP congestion name: "bbr" (the first BBR
// sender, bbr_v1.h) or "bbr3" (the second, bbr.h, standard profile);
// empty for any other name. random feeds the second sender's PROBE_BW start.
netstack::CongestionFactory NewTcpCongestion(std::string_view name, RandomSource random);

}  // namespace zarvo::congestion
