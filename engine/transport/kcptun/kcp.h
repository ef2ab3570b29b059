// The KCP ARQ as the kcptun peers speak it, sans-I/O: the caller passes
// the current time in milliseconds and gets the packets to send through the
// output function. Segment: conversation (4), command (1: 81 push, 82 ack,
// 83 window ask, 84 window tell), fragment (1), window (2), timestamp (4),
// sequence (4), unacknowledged (4), length (4), all little-endian, then the
// data; several segments share one packet up to the MTU.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace zarvo::kcptun {

inline constexpr uint32_t IKCP_RTO_NDL = 30;
inline constexpr uint32_t IKCP_RTO_MIN = 100;
inline constexpr uint32_t IKCP_RTO_DEF = 200;
inline constexpr uint32_t IKCP_RTO_MAX = 60000;
inline constexpr uint8_t IKCP_CMD_PUSH = 81;
inline constexpr uint8_t IKCP_CMD_ACK = 82;
inline constexpr uint8_t IKCP_CMD_WASK = 83;
inline constexpr uint8_t IKCP_CMD_WINS = 84;
inline constexpr uint32_t IKCP_WND_SND = 32;
inline constexpr uint32_t IKCP_WND_RCV = 32;
inline constexpr uint32_t IKCP_MTU_DEF = 1400;
inline constexpr uint32_t IKCP_INTERVAL = 100;
inline constexpr size_t IKCP_OVERHEAD = 24;
inline constexpr uint32_t IKCP_DEADLINK = 20;
inline constexpr uint32_t IKCP_THRESH_INIT = 2;
inline constexpr uint32_t IKCP_THRESH_MIN = 2;
inline constexpr uint32_t IKCP_PROBE_INIT = 7000;
inline constexpr uint32_t IKCP_PROBE_LIMIT = 120000;
inline constexpr size_t IKCP_SN_OFFSET = 12;

class KCP {
 public:
  // The packet to send: `reserved` bytes in front (left for the FEC and
  // cipher headers), then the segments.
  using Output = std::function<void(std::span<uint8_t> packet)>;
  KCP(uint32_t conv, Output output);

  // Reserves room in front of every packet; false when it leaves no room.
  bool ReserveBytes(size_t n);
  // Bytes of the next whole message, -1 when none.
  int PeekSize() const;
  // Takes the next message; -1 when none, -2 when buf is too small.
  int Recv(std::span<uint8_t> buf);
  // Queues data (stream mode joins it to the last queued segment).
  int Send(std::span<const uint8_t> data);
  // A received packet (several segments). regular: straight from the wire
  // (not rebuilt by FEC), so its window and time stamps count.
  int Input(std::span<const uint8_t> data, bool regular, bool ack_nodelay, uint32_t now);
  // Sends what is due; returns the ms until the next retransmission is due
  // (at most the interval).
  uint32_t Flush(bool ack_only, uint32_t now);
  void Update(uint32_t now);
  uint32_t Check(uint32_t now) const;

  int SetMtu(int mtu);
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int sndwnd, int rcvwnd);
  void SetStream(bool on) { stream_ = on; }
  int WaitSnd() const { return static_cast<int>(snd_buf_.size() + snd_queue_.size()); }

  uint32_t conv() const { return conv_; }
  uint32_t mss() const { return mss_; }
  uint32_t snd_wnd() const { return snd_wnd_; }
  uint32_t rmt_wnd() const { return rmt_wnd_; }
  uint32_t state() const { return state_; }
  uint32_t interval() const { return interval_; }

 private:
  struct Segment {
    uint32_t conv = 0;
    uint8_t cmd = 0;
    uint8_t frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0, sn = 0, una = 0, rto = 0, xmit = 0, resendts = 0, fastack = 0;
    bool acked = false;
    std::vector<uint8_t> data;
    uint8_t* Encode(uint8_t* p) const;
  };
  struct AckItem {
    uint32_t sn, ts;
  };
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseFastack(uint32_t sn, uint32_t ts);
  int ParseUna(uint32_t una);
  bool ParseData(Segment seg);
  void MoveReady();
  uint16_t WndUnused() const;

  uint32_t conv_, mtu_, mss_, state_ = 0;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = IKCP_THRESH_INIT;
  int32_t rx_rttvar_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = IKCP_RTO_DEF, rx_minrto_ = IKCP_RTO_MIN;
  uint32_t snd_wnd_ = IKCP_WND_SND, rcv_wnd_ = IKCP_WND_RCV, rmt_wnd_ = IKCP_WND_RCV, cwnd_ = 0, probe_ = 0;
  uint32_t interval_ = IKCP_INTERVAL, ts_flush_ = IKCP_INTERVAL;
  uint32_t nodelay_ = 0;
  bool updated_ = false;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  uint32_t dead_link_ = IKCP_DEADLINK, incr_ = 0;
  int32_t fastresend_ = 0;
  bool nocwnd_ = false, stream_ = false;
  std::deque<Segment> snd_queue_, rcv_queue_, snd_buf_, rcv_buf_;
  std::vector<AckItem> acklist_;
  std::vector<uint8_t> buffer_;
  size_t reserved_ = 0;
  Output output_;
};

}  // namespace zarvo::kcptun
