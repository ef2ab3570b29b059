/*
 * Turns outgoing data into numbered segments that are resent until acknowledged, and puts arriving
 * segments back in order. Send cuts data into snd_queue_; Flush numbers what the windows allow,
 * moves it to snd_buf_ and packs it with acks and probes into buffer_ for output_. Input applies
 * the peer's acks to snd_buf_ and sorts its data into rcv_buf_, from where gap-free runs pass to
 * rcv_queue_ for Recv. The caller keeps calling Update with the current time to drive the periodic
 * Flush, and Check tells it when the next call is due.
 */
#include "engine/transport/kcptun/kcp.h"

#include <algorithm>
#include <cstring>

namespace zarvo::kcptun {

namespace {

// Bits of probe_. They stay set through an ack-only Flush and are cleared by the next full one.
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;

// Signed distance that survives wraparound of sequence numbers and clocks: 5 against 0xFFFFFFFB
// gives 10. It holds while the two values are less than 2^31 apart.
int32_t Diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

uint8_t* Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 4;
}

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// Writes the 24 header bytes without the payload, in the order Input reads them. The length comes
// from data, so acks and probes carry 0.
uint8_t* KCP::Segment::Encode(uint8_t* p) const {
  p = Put32(p, conv);
  *p++ = cmd;
  *p++ = frg;
  *p++ = static_cast<uint8_t>(wnd);
  *p++ = static_cast<uint8_t>(wnd >> 8);
  p = Put32(p, ts);
  p = Put32(p, sn);
  p = Put32(p, una);
  return Put32(p, static_cast<uint32_t>(data.size()));
}

KCP::KCP(uint32_t conv, Output output)
    : conv_(conv),
      mtu_(IKCP_MTU_DEF),
      mss_(IKCP_MTU_DEF - IKCP_OVERHEAD),
      buffer_(IKCP_MTU_DEF),
      output_(std::move(output)) {}

bool KCP::ReserveBytes(size_t n) {
  // Keeps mss_ at 1 or more, which Send needs because it divides by it.
  if (n >= mtu_ - IKCP_OVERHEAD) return false;
  reserved_ = n;
  mss_ = mtu_ - static_cast<uint32_t>(IKCP_OVERHEAD + n);
  return true;
}

int KCP::PeekSize() const {
  if (rcv_queue_.empty()) return -1;
  const auto& first = rcv_queue_.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  // frg counts the fragments that follow, so a first segment with frg 2 needs three queued
  // segments before the message is whole.
  if (rcv_queue_.size() < size_t{first.frg} + 1) return -1;
  int length = 0;
  for (const auto& s : rcv_queue_) {
    length += static_cast<int>(s.data.size());
    if (s.frg == 0) break;
  }
  return length;
}

// Stops at the first gap or when rcv_queue_ is full. In the latter case rcv_nxt_ stands still, so
// the peer is not told that the waiting segments were passed on.
void KCP::MoveReady() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

int KCP::Recv(std::span<uint8_t> buf) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (static_cast<size_t>(peek) > buf.size()) return -2;
  // Must be sampled before the loop below empties slots, or a window that had been closed would go
  // unnoticed.
  bool fast_recover = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  while (!rcv_queue_.empty()) {
    auto seg = std::move(rcv_queue_.front());
    rcv_queue_.pop_front();
    std::memcpy(buf.data() + n, seg.data.data(), seg.data.size());
    n += seg.data.size();
    if (seg.frg == 0) break;
  }
  MoveReady();
  // The window opened again: tell the peer at once.
  if (rcv_queue_.size() < rcv_wnd_ && fast_recover) probe_ |= kAskTell;
  return static_cast<int>(n);
}

int KCP::Send(std::span<const uint8_t> data) {
  if (data.empty()) return -1;
  if (stream_ && !snd_queue_.empty()) {
    auto& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      size_t extend = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(extend));
      data = data.subspan(extend);
    }
    if (data.empty()) return 0;
  }
  // With an mss_ of 1376, 3000 bytes make three segments of 1376, 1376 and 248 bytes, with frg 2,
  // 1 and 0 in message mode.
  size_t count = data.size() <= mss_ ? 1 : (data.size() + mss_ - 1) / mss_;
  // frg is a single byte, which bounds the number of fragments.
  if (count > 255) return -2;
  for (size_t i = 0; i < count; ++i) {
    size_t size = std::min<size_t>(data.size(), mss_);
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    seg.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

// Smoothed round trip and its variation, in integer shifts. From srtt 100 and rttvar 50, a sample
// of 180 gives srtt 110, rttvar 57 and, at interval 100, a timeout of 110 + 228 = 338 ms.
void KCP::UpdateAck(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttvar_ = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt_;
    rx_srtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample far below the average also raises delta, so it gets the weight 1/32 instead of 1/4
    // and hardly lengthens the timeout.
    if (rtt < rx_srtt_ - rx_rttvar_) {
      rx_rttvar_ += (delta - rx_rttvar_) >> 5;
    } else {
      rx_rttvar_ += (delta - rx_rttvar_) >> 2;
    }
  }
  uint32_t rto =
      static_cast<uint32_t>(rx_srtt_) + std::max(interval_, static_cast<uint32_t>(rx_rttvar_) << 2);
  rx_rto_ = std::clamp(rto, rx_minrto_, IKCP_RTO_MAX);
}

void KCP::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// The segment stays in snd_buf_ as a marked placeholder with its payload freed; ParseUna removes
// it once the peer's una passes it.
void KCP::ParseAck(uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (sn == seg.sn) {
      seg.acked = true;
      seg.data = {};
      break;
    }
    if (Diff(sn, seg.sn) < 0) break;
  }
}

void KCP::ParseFastack(uint32_t sn, uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (Diff(sn, seg.sn) < 0) break;
    // Counts acks that overtook this segment. The time stamp test leaves out segments sent again
    // after the acknowledged one, as that ack says nothing about the newer copy.
    if (sn != seg.sn && Diff(seg.ts, ts) <= 0) ++seg.fastack;
  }
}

int KCP::ParseUna(uint32_t una) {
  int count = 0;
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) {
    snd_buf_.pop_front();
    ++count;
  }
  return count;
}

bool KCP::ParseData(Segment seg) {
  uint32_t sn = seg.sn;
  if (Diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(sn, rcv_nxt_) < 0) return true;
  bool repeat = false;
  size_t insert = 0;
  // Searches from the back, since new segments mostly belong there. With 5, 7 and 9 held, 8 goes
  // to index 2.
  for (size_t i = rcv_buf_.size(); i-- > 0;) {
    if (rcv_buf_[i].sn == sn) {
      repeat = true;
      break;
    }
    if (Diff(sn, rcv_buf_[i].sn) > 0) {
      insert = i + 1;
      break;
    }
  }
  if (!repeat) rcv_buf_.insert(rcv_buf_.begin() + static_cast<std::ptrdiff_t>(insert), std::move(seg));
  MoveReady();
  return repeat;
}

int KCP::Input(std::span<const uint8_t> data, bool regular, bool ack_nodelay, uint32_t now) {
  uint32_t prev_una = snd_una_;
  if (data.size() < IKCP_OVERHEAD) return -1;
  uint32_t latest = 0;
  bool got_ack = false, window_slides = false;
  while (data.size() >= IKCP_OVERHEAD) {
    const uint8_t* p = data.data();
    uint32_t conv = Get32(p);
    // Checked for every segment. An error part way keeps the effects of the segments before it but
    // skips the round-trip, window and flush steps below.
    if (conv != conv_) return -1;
    uint8_t cmd = p[4], frg = p[5];
    uint16_t wnd = static_cast<uint16_t>(p[6] | (p[7] << 8));
    uint32_t ts = Get32(p + 8), sn = Get32(p + 12), una = Get32(p + 16), length = Get32(p + 20);
    data = data.subspan(IKCP_OVERHEAD);
    if (data.size() < length) return -2;
    if (cmd != IKCP_CMD_PUSH && cmd != IKCP_CMD_ACK && cmd != IKCP_CMD_WASK && cmd != IKCP_CMD_WINS)
      return -3;
    if (regular) rmt_wnd_ = wnd;
    if (ParseUna(una) > 0) window_slides = true;
    ShrinkBuf();
    if (cmd == IKCP_CMD_ACK) {
      ParseAck(sn);
      ParseFastack(sn, ts);
      got_ack = true;
      latest = ts;
    } else if (cmd == IKCP_CMD_PUSH) {
      if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Acknowledged even when already received, because the earlier ack may have been lost and
        // the peer would go on resending.
        acklist_.push_back({sn, ts});
        if (Diff(sn, rcv_nxt_) >= 0) {
          Segment seg;
          seg.conv = conv;
          seg.cmd = cmd;
          seg.frg = frg;
          seg.wnd = wnd;
          seg.ts = ts;
          seg.sn = sn;
          seg.una = una;
          seg.data.assign(data.begin(), data.begin() + length);
          ParseData(std::move(seg));
        }
      }
    } else if (cmd == IKCP_CMD_WASK) {
      probe_ |= kAskTell;
    }
    data = data.subspan(length);
  }
  // An ack echoes the time stamp of our own segment, so the difference is the round trip on our
  // clock; the last ack in the packet supplies it.
  if (got_ack && regular && Diff(now, latest) >= 0) UpdateAck(Diff(now, latest));
  if (!nocwnd_ && Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    uint32_t mss = mss_;
    // Slow start adds one segment per Input call that moved snd_una_, however many segments it
    // confirmed.
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      // Past ssthresh_ the window grows in bytes. At mss 1376 and cwnd_ 4, incr_ goes from 5504 to
      // 5934, and cwnd_ stays 4 until incr_ reaches 6880.
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = mss > 0 ? (incr_ + mss - 1) / mss : incr_ + mss - 1;
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  // A moved window may admit queued data, so a full flush runs at once; it carries the pending
  // acks too.
  if (window_slides) {
    Flush(false, now);
  } else if (ack_nodelay && !acklist_.empty()) {
    Flush(true, now);
  }
  return 0;
}

uint16_t KCP::WndUnused() const {
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

uint32_t KCP::Flush(bool ack_only, uint32_t now) {
  // Header template for acks and probes; its wnd and una are also stamped on the data segments
  // below.
  Segment seg;
  seg.conv = conv_;
  seg.cmd = IKCP_CMD_ACK;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  size_t pos = reserved_;
  auto emit = [&] {
    output_(std::span<uint8_t>(buffer_).first(pos));
    pos = reserved_;
  };
  auto make_space = [&](size_t space) {
    // Sends the packet built so far when the next piece would pass the MTU.
    if (pos + space > mtu_) emit();
  };
  for (size_t i = 0; i < acklist_.size(); ++i) {
    make_space(IKCP_OVERHEAD);
    const auto& ack = acklist_[i];
    // Acks below rcv_nxt are covered by una, but the last one always goes.
    if (Diff(ack.sn, rcv_nxt_) >= 0 || i + 1 == acklist_.size()) {
      seg.sn = ack.sn;
      seg.ts = ack.ts;
      seg.Encode(buffer_.data() + pos);
      pos += IKCP_OVERHEAD;
    }
  }
  acklist_.clear();
  if (ack_only) {
    if (pos > reserved_) emit();
    return interval_;
  }
  // While the peer's window is zero, it is asked again after growing waits: 7000 ms, then 10500,
  // 15750 and so on up to 120000.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = IKCP_PROBE_INIT;
      ts_probe_ = now + probe_wait_;
    } else if (Diff(now, ts_probe_) >= 0) {
      if (probe_wait_ < IKCP_PROBE_INIT) probe_wait_ = IKCP_PROBE_INIT;
      probe_wait_ += probe_wait_ / 2;
      if (probe_wait_ > IKCP_PROBE_LIMIT) probe_wait_ = IKCP_PROBE_LIMIT;
      ts_probe_ = now + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  if (probe_ & kAskSend) {
    seg.cmd = IKCP_CMD_WASK;
    make_space(IKCP_OVERHEAD);
    seg.Encode(buffer_.data() + pos);
    pos += IKCP_OVERHEAD;
  }
  if (probe_ & kAskTell) {
    seg.cmd = IKCP_CMD_WINS;
    make_space(IKCP_OVERHEAD);
    seg.Encode(buffer_.data() + pos);
    pos += IKCP_OVERHEAD;
  }
  probe_ = 0;

  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  int new_segs = 0;
  // Admits new segments while fewer than cwnd sequence numbers are outstanding, counted from
  // snd_una_.
  while (!snd_queue_.empty() && Diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    auto s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.conv = conv_;
    s.cmd = IKCP_CMD_PUSH;
    s.sn = snd_nxt_++;
    snd_buf_.push_back(std::move(s));
    ++new_segs;
  }
  uint32_t resent = fastresend_ > 0 ? static_cast<uint32_t>(fastresend_) : 0xffffffffu;
  bool change = false, lost = false;
  int32_t minrto = static_cast<int32_t>(interval_);
  for (auto& s : snd_buf_) {
    if (s.acked) continue;
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent) {
      needsend = true;
      s.fastack = 0;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
      // With nothing new sent in this flush, few further acks may come to reach the threshold, so
      // one overtaking ack is enough to resend.
      change = true;
    } else if (s.fastack > 0 && new_segs == 0) {
      needsend = true;
      s.fastack = 0;
      s.rto = rx_rto_;
      s.resendts = now + s.rto;
      change = true;
    } else if (Diff(now, s.resendts) >= 0) {
      needsend = true;
      // The wait grows by addition: with rx_rto_ steady at 200 it runs 200, 400, 600, or 200, 300,
      // 400 in nodelay mode.
      s.rto += nodelay_ == 0 ? rx_rto_ : rx_rto_ / 2;
      s.fastack = 0;
      s.resendts = now + s.rto;
      lost = true;
    }
    if (needsend) {
      ++s.xmit;
      s.ts = now;
      s.wnd = seg.wnd;
      s.una = seg.una;
      make_space(IKCP_OVERHEAD + s.data.size());
      s.Encode(buffer_.data() + pos);
      pos += IKCP_OVERHEAD;
      std::memcpy(buffer_.data() + pos, s.data.data(), s.data.size());
      pos += s.data.size();
      // Merely flags the link through state(); sending continues, and acting on it is up to the
      // caller.
      if (s.xmit >= dead_link_) state_ = 0xFFFFFFFFu;
    }
    int32_t rto = Diff(s.resendts, now);
    if (rto > 0 && rto < minrto) minrto = rto;
  }
  if (pos > reserved_) emit();

  if (!nocwnd_) {
    if (change) {
      uint32_t inflight = snd_nxt_ - snd_una_;
      ssthresh_ = std::max(inflight / 2, IKCP_THRESH_MIN);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    // Comes after the fast-resend case so that a timeout overrides it and restarts from one
    // segment.
    if (lost) {
      ssthresh_ = std::max(cwnd / 2, IKCP_THRESH_MIN);
      cwnd_ = 1;
      incr_ = mss_;
    }
    // cwnd_ starts at 0, so under congestion control the first full flush sends no data and opens
    // the window to 1 here.
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return static_cast<uint32_t>(minrto);
}

void KCP::Update(uint32_t now) {
  if (!updated_) {
    updated_ = true;
    ts_flush_ = now;
  }
  int32_t slap = Diff(now, ts_flush_);
  // A clock jump of 10 seconds or more either way restarts the schedule.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = now;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // Missed flushes are dropped, not made up: with interval 100, due at 1000 and called at 1250,
    // the next is at 1350.
    if (Diff(now, ts_flush_) >= 0) ts_flush_ = now + interval_;
    Flush(false, now);
  }
}

// Returns an absolute time, at most one interval ahead, and changes no state.
uint32_t KCP::Check(uint32_t now) const {
  if (!updated_) return now;
  uint32_t ts_flush = ts_flush_;
  if (Diff(now, ts_flush) >= 10000 || Diff(now, ts_flush) < -10000) ts_flush = now;
  if (Diff(now, ts_flush) >= 0) return now;
  int32_t tm_flush = Diff(ts_flush, now);
  int32_t tm_packet = 0x7fffffff;
  for (const auto& s : snd_buf_) {
    int32_t diff = Diff(s.resendts, now);
    if (diff <= 0) return now;
    tm_packet = std::min(tm_packet, diff);
  }
  uint32_t minimal = static_cast<uint32_t>(std::min(tm_packet, tm_flush));
  return now + std::min(minimal, interval_);
}

int KCP::SetMtu(int mtu) {
  if (mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) return -1;
  if (reserved_ >= static_cast<size_t>(mtu) - IKCP_OVERHEAD) return -1;
  mtu_ = static_cast<uint32_t>(mtu);
  mss_ = mtu_ - static_cast<uint32_t>(IKCP_OVERHEAD + reserved_);
  buffer_.assign(mtu_, 0);
  return 0;
}

// A negative argument leaves its setting as it was. A new minimum timeout takes effect at the next
// UpdateAck.
void KCP::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rx_minrto_ = nodelay != 0 ? IKCP_RTO_NDL : IKCP_RTO_MIN;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc != 0;
}

void KCP::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd_ = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) rcv_wnd_ = static_cast<uint32_t>(rcvwnd);
}

}  // namespace zarvo::kcptun
