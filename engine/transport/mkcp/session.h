// The mKCP connection as a state machine without I/O: every call takes the
// current time of the connection's clock (milliseconds, 32 bits, wrapping)
// and returns what to send. The live connection (conn.h) drives it from a
// timer and the socket; tests drive it with a manual clock.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/transport/mkcp/config.h"
#include "engine/transport/mkcp/packet.h"

namespace zarvo::mkcp {

enum class State : uint8_t {
  kOpen = 0,
  kLocalClosing = 1,
  kPeerClosing = 2,
  kTerminating = 3,
  kPeerTerminating = 4,
  kTerminated = 5,
};

class Session {
 public:
  // now: the clock at creation; the timers of the connection start there.
  Session(uint16_t conv, const Config& cfg, uint32_t overhead, uint32_t now);

  enum class Queued { kOk, kFull, kClosed };
  // Queues one chunk of at most Mss() bytes as a new data segment.
  Queued Queue(ConstBytes chunk);
  // Moves buffered stream bytes out; 0 when none are buffered.
  size_t Read(Bytes out);
  // No more bytes will come once the buffer is empty.
  bool ReadClosed() const;
  // Local close: true when the connection has ended by it; the closed-
  // connection error when it was closed already.
  Result<bool> Close(uint32_t now);
  // Ends the connection from outside (the listener closes).
  void End(uint32_t now);

  struct InputResult {
    bool flush = false;  // an early flush round is wanted
    bool ended = false;  // the connection ended
  };
  InputResult Input(std::span<const Segment> segments, uint32_t now);

  struct FlushResult {
    std::vector<Segment> segments;
    bool ended = false;
  };
  FlushResult Flush(uint32_t now);

  // Signals owed to waiting readers and writers since the last call.
  struct Wakes {
    bool read = false, write = false;
  };
  Wakes TakeWakes() {
    Wakes w = wakes_;
    wakes_ = {};
    return w;
  }

  State state() const { return state_; }
  uint16_t conv() const { return conv_; }
  const Derived& derived() const { return d_; }
  uint32_t Mss() const { return d_.mss; }
  uint32_t rto() const { return rto_; }
  uint32_t srtt() const { return srtt_; }
  uint32_t rtt_variation() const { return rtt_variation_; }
  uint32_t control_window() const { return control_window_; }
  uint32_t send_next() const { return send_next_; }
  uint32_t recv_next() const { return recv_next_; }
  uint32_t first_unacked() const { return first_unacked_; }
  size_t send_window_size() const { return send_window_.size(); }
  size_t buffered() const { return read_size_; }
  const std::deque<DataSegment>& send_window() const { return send_window_; }

  // Exposed for tests of the arithmetic.
  void UpdateRTT(uint32_t rtt, uint32_t now);
  void OnPacketLoss(uint32_t rate);
  void SetControlWindow(uint32_t w) { control_window_ = w; }
  void SetRtt(uint32_t srtt, uint32_t variation) {
    srtt_ = srtt;
    rtt_variation_ = variation;
  }

 private:
  struct AckItem {
    uint32_t number = 0;
    uint32_t timestamp = 0;
    uint32_t next_flush = 0;
    bool announced = false;  // next_flush holds a time
  };

  void SetState(State s, uint32_t now);
  void HandleOption(uint8_t option, uint32_t now);
  void ProcessReceivingNext(uint32_t n);
  bool ProcessAck(uint32_t n);
  void UpdateFirstUnacked();
  void PruneAcks(uint32_t sending_next);
  AckSegment NewAckSegment() const;
  CmdOnlySegment NewCmd(uint8_t cmd, uint8_t option) const;
  void FlushAcks(uint32_t now, std::vector<Segment>& out);
  void FlushSend(uint32_t now, std::vector<Segment>& out);

  Derived d_;
  bool congestion_;
  uint16_t conv_;
  uint32_t rto_ = 100;
  uint32_t rtt_variation_ = 0, srtt_ = 0;
  uint32_t min_rtt_;
  uint32_t rto_updated_;
  State state_ = State::kOpen;
  uint32_t state_begin_;
  uint32_t last_incoming_;
  uint32_t last_ping_;
  std::deque<std::vector<uint8_t>> read_buf_;
  size_t read_offset_ = 0, read_size_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> recv_cache_;
  uint32_t recv_next_ = 0;
  std::vector<AckItem> ack_list_;
  bool ack_dirty_ = false;
  std::deque<DataSegment> send_window_;
  uint32_t send_next_ = 0;
  uint32_t first_unacked_ = 0;
  uint32_t remote_recv_win_ = 32;
  uint32_t total_in_flight_ = 0;
  uint32_t control_window_;
  bool first_unacked_was_updated_ = false;
  Wakes wakes_;
};

}  // namespace zarvo::mkcp
