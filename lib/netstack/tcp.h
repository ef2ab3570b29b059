// The userspace TCP of the "gvisor" and "mips" stacks: one connection's
// state machine, sans-I/O. It takes the current time and the segments that
// arrive, and answers with the segments to send (Output) and the time it
// wants to be woken (NextWake); it never reads a clock, a socket or a link,
// so the stack drives it on an executor and the tests on a manual clock.
//
// Passive open (a SYN makes a connection in SYN-RECEIVED) and active open
// (Connect: a SYN with our MSS and window scale, retried with the
// retransmission timeout), for any address and port: the connection knows
// no addresses at all. Keep-alive probes when the options ask. MSS from the
// MTU, window scaling, retransmission timeout after RFC 6298 (Karn's rule,
// backoff), fast retransmit with NewReno recovery, congestion control by
// name ("cubic", "reno") or a controller the owner supplies (the BBRs, with
// pacing), zero-window probes, FIN both ways with TIME-WAIT
// and FIN-WAIT-2 bounded in time, resets acted on only in window (a reset
// or SYN inside the window but not at its edge gets a challenge ACK).
// Buffers are bounded: the send buffer takes what fits (back-pressure on the
// writer), the receive buffer is what the window offers, out-of-order data
// is kept within the window only. No SACK, no timestamps, no urgent data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zarvo::netstack {

using TcpTime = std::chrono::steady_clock::time_point;

// A segment without addresses: the header fields the state machine reads
// and writes, the two options it speaks, and the payload.
struct TcpSegment {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire (unscaled)
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  std::span<const uint8_t> payload;
};

// The segment of a TCP header with options and its payload; nothing for a
// bad length. The checksum is the caller's.
std::optional<TcpSegment> ParseTcpSegment(std::span<const uint8_t> segment);
// The TCP bytes of a segment between two ports, checksum left zero.
std::vector<uint8_t> EncodeTcpSegment(uint16_t src_port, uint16_t dst_port, const TcpSegment& seg);

enum class CongestionKind { kCubic, kReno };
// "cubic" (and the empty text) or "reno"; another name is cubic with
// *unknown set, for the caller's one warning.
CongestionKind ParseCongestion(std::string_view name, bool* unknown);

// The congestion window and slow-start threshold, in bytes, and how they
// move; the connection inflates and deflates cwnd itself during recovery.
class CongestionControl {
 public:
  explicit CongestionControl(size_t mss);
  virtual ~CongestionControl() = default;
  // New data acknowledged outside recovery.
  virtual void OnAck(size_t acked, TcpTime now, std::chrono::nanoseconds srtt) = 0;
  // A loss seen by duplicate acknowledgements: lowers ssthresh (the
  // connection sets cwnd from it).
  virtual void OnLoss(size_t flight, TcpTime now) = 0;
  // A retransmission timeout: ssthresh lowered, cwnd one segment.
  virtual void OnTimeout(size_t flight, TcpTime now) = 0;

  // The per-segment events of a model-based controller (one that keeps
  // cwnd itself through recovery: the connection then neither inflates nor
  // deflates it): every data segment sent, retransmissions included, and
  // every advance of the cumulative ACK, in recovery too.
  virtual bool ModelBased() const { return false; }
  virtual void OnSend(uint32_t /*seq*/, size_t /*bytes*/, TcpTime /*now*/) {}
  virtual void OnAckedTo(uint32_t /*ack*/, TcpTime /*now*/) {}
  // Pacing: the earliest instant the next new segment may leave; nothing
  // (or a time not after now) sends at once.
  virtual std::optional<TcpTime> SendAt(TcpTime /*now*/) { return std::nullopt; }

  size_t cwnd, ssthresh, mss;
};
std::unique_ptr<CongestionControl> NewCongestionControl(CongestionKind kind, size_t mss);
// The first window of every controller: RFC 6928's ten segments, at most
// 14,600 bytes but at least two segments.
size_t InitialWindow(size_t mss);
// Builds a connection's controller for its send MSS.
using CongestionFactory = std::function<std::unique_ptr<CongestionControl>(size_t mss)>;

struct TcpOptions {
  uint32_t mtu = 1500;  // of the link; the MSS is what is left of it
  bool ipv6 = false;
  CongestionKind congestion = CongestionKind::kCubic;
  // When set, replaces congestion.
  CongestionFactory congestion_factory;
  size_t send_buffer = size_t{1} << 20;
  size_t receive_buffer = size_t{1} << 20;
  std::chrono::milliseconds initial_rto{1000}, min_rto{1000}, max_rto{60000};
  std::chrono::milliseconds delayed_ack{20};
  std::chrono::milliseconds time_wait{30000};
  // After a full close, how long a peer that acknowledged our FIN may keep
  // its own.
  std::chrono::milliseconds fin_wait2{60000};
  int syn_retries = 5;
  // Retransmissions (and unanswered window probes) of one segment before
  // the connection is given up.
  int data_retries = 12;
  // Keep-alive: after keepalive_idle without a segment from the peer, a
  // probe every keepalive_interval; keepalive_count unanswered probes end
  // the connection with a reset. Zero idle: no keep-alive.
  std::chrono::milliseconds keepalive_idle{0}, keepalive_interval{0};
  int keepalive_count = 0;
};

class TcpConnection {
 public:
  enum class State {
    kSynSent,
    kSynReceived,
    kEstablished,
    kFinWait1,
    kFinWait2,
    kClosing,
    kTimeWait,
    kCloseWait,
    kLastAck,
    kClosed
  };
  // Why a connection ended other than by the close of both sides.
  enum class Failure { kNone, kReset, kTimedOut, kAborted };

  // The passive open: a SYN (no ACK, RST or FIN) makes a connection in
  // SYN-RECEIVED with its SYN-ACK due; nothing for any other segment.
  static std::unique_ptr<TcpConnection> Accept(const TcpOptions& opts, const TcpSegment& syn, uint32_t iss,
                                               TcpTime now);

  // The active open: a connection in SYN-SENT with its SYN due. A reset
  // answer ends it with Failure::kReset (refused), no answer after
  // syn_retries with kTimedOut.
  static std::unique_ptr<TcpConnection> Connect(const TcpOptions& opts, uint32_t iss, TcpTime now);

  void Input(const TcpSegment& seg, TcpTime now);
  // Acts on the timers that are due at now.
  void OnTimer(TcpTime now);
  // The segments due now, in order. A payload span points into the send
  // buffer and is valid during the call only.
  void Output(TcpTime now, const std::function<void(const TcpSegment&)>& emit);
  // When OnTimer wants to run next; nothing when no timer is set.
  std::optional<TcpTime> NextWake() const;

  // In-order bytes: what a read may take now.
  size_t Readable() const { return rcv_buf_.size() - rcv_off_; }
  size_t Read(std::span<uint8_t> out);
  // The peer's FIN came and every byte before it has been read.
  bool ReadClosed() const { return fin_received_ && Readable() == 0; }
  // Takes what fits into the send buffer; 0 when it is full or the write
  // side is closed.
  size_t Write(std::span<const uint8_t> data);
  size_t WriteRoom() const;
  bool WriteClosed() const { return fin_queued_ || state_ == State::kClosed; }
  // The FIN after the buffered data (a half-close).
  void Shutdown();
  // A full close: the FIN after the buffered data, or a reset when received
  // data was left unread; data arriving afterwards is answered by a reset.
  void Close(TcpTime now);
  // A reset now.
  void Abort();

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  // The handshake completed (the connection may have ended since).
  bool Established() const { return established_; }
  bool Closed() const { return state_ == State::kClosed; }
  // Opened by Connect.
  bool Active() const { return active_; }

  // For tests and the stack's accounting.
  size_t SendMss() const { return snd_mss_; }
  uint8_t ReceiveScale() const { return rcv_wscale_; }
  uint8_t SendScale() const { return snd_wscale_; }
  size_t SendWindow() const { return snd_wnd_; }
  size_t Cwnd() const { return cc_->cwnd; }
  size_t Ssthresh() const { return cc_->ssthresh; }
  std::chrono::nanoseconds Rto() const { return rto_; }
  size_t BytesInFlight() const { return snd_nxt_ - snd_una_; }
  size_t Buffered() const { return snd_buf_.size() - snd_off_; }
  size_t OutOfOrderBytes() const { return ooo_bytes_; }
  uint64_t Retransmits() const { return retransmits_; }

 private:
  TcpConnection(const TcpOptions& opts, uint32_t iss);
  void TakePeerSyn(const TcpSegment& syn);
  void InputSynSent(const TcpSegment& seg, TcpTime now);
  void BecomeEstablished(TcpTime now);

  uint32_t DataEnd() const { return buf_seq_ + static_cast<uint32_t>(Buffered()); }
  bool FinSent() const;
  uint16_t WindowField();
  void SendAckNow() { ack_now_ = true; }
  bool ProcessAck(const TcpSegment& seg, TcpTime now);
  void ProcessData(const TcpSegment& seg, TcpTime now);
  void ReceiveFin(TcpTime now);
  void DrainOutOfOrder();
  void EnterTimeWait(TcpTime now);
  bool Unsent() const;
  void RttSample(std::chrono::nanoseconds rtt);
  void Fail(Failure f, bool reset);
  void ClearTimers();
  size_t LocalMss() const;
  void Emit(const std::function<void(const TcpSegment&)>& emit, TcpSegment seg);
  std::unique_ptr<CongestionControl> MakeCongestion(size_t mss) const;

  TcpOptions opts_;
  State state_ = State::kSynReceived;
  bool active_ = false;  // opened by Connect
  Failure failure_ = Failure::kNone;
  bool established_ = false;

  // Send side. The send buffer holds the bytes from buf_seq_ on (acked
  // bytes leave its front); snd_off_ is where they start in the vector.
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0, buf_seq_ = 0;
  std::vector<uint8_t> snd_buf_;
  size_t snd_off_ = 0;
  size_t snd_wnd_ = 0, snd_wnd_max_ = 0;
  uint32_t wl1_ = 0, wl2_ = 0;
  size_t snd_mss_ = 536;
  uint8_t snd_wscale_ = 0, rcv_wscale_ = 0;
  bool scaling_ = false, syn_acked_ = false;
  bool fin_queued_ = false, app_closed_ = false;
  bool syn_ack_due_ = true;
  bool rst_due_ = false;
  std::optional<uint32_t> rst_seq_;  // a reset for a segment's ACK (SYN-RECEIVED)
  std::unique_ptr<CongestionControl> cc_;
  int dupacks_ = 0;
  bool in_recovery_ = false;
  uint32_t recover_ = 0;
  bool retransmit_una_ = false;  // one segment from snd_una, outside snd_nxt
  uint64_t retransmits_ = 0;

  // RTT and the timers.
  std::optional<std::chrono::nanoseconds> srtt_;
  std::chrono::nanoseconds rttvar_{0}, rto_, base_rto_;
  bool timing_ = false;
  uint32_t rtt_seq_ = 0;
  TcpTime rtt_start_{};
  int backoffs_ = 0;
  std::optional<TcpTime> rtx_at_, persist_at_, delack_at_, linger_at_, keepalive_at_, pace_at_;
  int keepalive_probes_ = 0;
  bool keepalive_due_ = false;
  bool probe_due_ = false;
  int probes_ = 0;
  std::chrono::nanoseconds persist_backoff_{0};

  // Receive side.
  uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_adv_ = 0;
  std::vector<uint8_t> rcv_buf_;
  size_t rcv_off_ = 0;
  // Out-of-order pieces by stream offset (rcv_total_ is rcv_nxt_'s).
  std::map<uint64_t, std::vector<uint8_t>> ooo_;
  uint64_t rcv_total_ = 0;
  size_t ooo_bytes_ = 0;
  std::optional<uint32_t> ooo_fin_;  // a FIN's sequence number seen past a gap
  bool fin_received_ = false;
  bool ack_now_ = false;
  int unacked_segments_ = 0;
};

}  // namespace zarvo::netstack
