#include "lib/netstack/tcp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lib/netstack/packet.h"

namespace zarvo::netstack {

namespace {

bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool SeqGT(uint32_t a, uint32_t b) { return SeqLT(b, a); }
bool SeqGE(uint32_t a, uint32_t b) { return SeqLE(b, a); }
// seq lies in [start, start + len).
bool InWindow(uint32_t seq, uint32_t start, uint32_t len) { return seq - start < len; }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

constexpr uint8_t kMaxWindowScale = 14;
constexpr size_t kMinMss = 64;

// Compacts a buffer whose first off bytes are consumed once they are a good
// part of it.
void Compact(std::vector<uint8_t>& b, size_t& off) {
  if (off == b.size()) {
    b.clear();
    off = 0;
  } else if (off >= 65536 && off * 2 >= b.size()) {
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(off));
    off = 0;
  }
}

class Reno final : public CongestionControl {
 public:
  using CongestionControl::CongestionControl;
  void OnAck(size_t acked, TcpTime, std::chrono::nanoseconds) override {
    if (cwnd < ssthresh) {
      cwnd += std::min(acked, 2 * mss);
      return;
    }
    acc_ += acked;
    while (acc_ >= cwnd) {
      acc_ -= cwnd;
      cwnd += mss;
    }
  }
  void OnLoss(size_t flight, TcpTime) override {
    ssthresh = std::max(flight / 2, 2 * mss);
    acc_ = 0;
  }
  void OnTimeout(size_t flight, TcpTime now) override {
    OnLoss(flight, now);
    cwnd = mss;
  }

 private:
  size_t acc_ = 0;
};

// CUBIC with its Reno-friendly region, in segments.
class Cubic final : public CongestionControl {
 public:
  using CongestionControl::CongestionControl;
  void OnAck(size_t acked, TcpTime now, std::chrono::nanoseconds srtt) override {
    if (cwnd < ssthresh) {
      cwnd += std::min(acked, 2 * mss);
      return;
    }
    const double w = static_cast<double>(cwnd) / static_cast<double>(mss);
    if (!epoch_) {
      epoch_ = now;
      if (w < w_max_) {
        k_ = std::cbrt((w_max_ - w) / kC);
        origin_ = w_max_;
      } else {
        k_ = 0;
        origin_ = w;
      }
      w_est_ = w;
    }
    const double t = std::chrono::duration<double>(now - *epoch_ + srtt).count();
    double target = origin_ + kC * std::pow(t - k_, 3);
    const double segs = static_cast<double>(acked) / static_cast<double>(mss);
    w_est_ += 3 * (1 - kBeta) / (1 + kBeta) * segs / w;
    target = std::max(target, w_est_);
    target = std::clamp(target, w, 1.5 * w);
    frac_ += (target - w) / w * segs * static_cast<double>(mss);
    if (frac_ >= 1) {
      auto inc = static_cast<size_t>(frac_);
      cwnd += inc;
      frac_ -= static_cast<double>(inc);
    }
  }
  void OnLoss(size_t, TcpTime) override {
    const double w = static_cast<double>(cwnd) / static_cast<double>(mss);
    w_max_ = w < w_max_ ? w * (1 + kBeta) / 2 : w;  // fast convergence
    ssthresh = std::max(static_cast<size_t>(static_cast<double>(cwnd) * kBeta), 2 * mss);
    epoch_.reset();
    frac_ = 0;
  }
  void OnTimeout(size_t flight, TcpTime now) override {
    OnLoss(flight, now);
    cwnd = mss;
  }

 private:
  static constexpr double kC = 0.4, kBeta = 0.7;
  double w_max_ = 0, k_ = 0, origin_ = 0, w_est_ = 0, frac_ = 0;
  std::optional<TcpTime> epoch_;
};

}  // namespace

std::optional<TcpSegment> ParseTcpSegment(std::span<const uint8_t> s) {
  auto h = ParseTCP(s);
  if (!h) return std::nullopt;
  TcpSegment seg;
  seg.seq = h->seq;
  seg.ack = h->ack;
  seg.flags = h->flags;
  seg.window = h->window;
  seg.payload = s.subspan(h->header_len);
  // Options: a bad length ends their reading, the segment stays good.
  std::span<const uint8_t> o = s.subspan(20, h->header_len - 20);
  for (size_t i = 0; i < o.size();) {
    uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size() || o[i + 1] < 2 || i + o[i + 1] > o.size()) break;
    uint8_t len = o[i + 1];
    if (kind == 2 && len == 4) seg.mss = static_cast<uint16_t>(o[i + 2] << 8 | o[i + 3]);
    if (kind == 3 && len == 3) seg.wscale = o[i + 2];
    i += len;
  }
  return seg;
}

std::vector<uint8_t> EncodeTcpSegment(uint16_t src_port, uint16_t dst_port, const TcpSegment& seg) {
  size_t opt = (seg.mss ? 4 : 0) + (seg.wscale ? 4 : 0);
  std::vector<uint8_t> b(20 + opt + seg.payload.size());
  uint8_t* p = b.data();
  Put16(p, src_port);
  Put16(p + 2, dst_port);
  Put32(p + 4, seg.seq);
  Put32(p + 8, seg.ack);
  p[12] = static_cast<uint8_t>((20 + opt) / 4 << 4);
  p[13] = seg.flags;
  Put16(p + 14, seg.window);
  uint8_t* o = p + 20;
  if (seg.mss) {
    o[0] = 2;
    o[1] = 4;
    Put16(o + 2, *seg.mss);
    o += 4;
  }
  if (seg.wscale) {
    o[0] = 1;
    o[1] = 3;
    o[2] = 3;
    o[3] = *seg.wscale;
  }
  if (!seg.payload.empty()) std::memcpy(p + 20 + opt, seg.payload.data(), seg.payload.size());
  return b;
}

CongestionKind ParseCongestion(std::string_view name, bool* unknown) {
  if (unknown) *unknown = false;
  if (name == "reno") return CongestionKind::kReno;
  if (name.empty() || name == "cubic") return CongestionKind::kCubic;
  if (unknown) *unknown = true;
  return CongestionKind::kCubic;
}

size_t InitialWindow(size_t m) { return std::min(10 * m, std::max(2 * m, size_t{14600})); }

CongestionControl::CongestionControl(size_t m)
    : cwnd(InitialWindow(m)), ssthresh(std::numeric_limits<size_t>::max() / 4), mss(m) {}

std::unique_ptr<CongestionControl> NewCongestionControl(CongestionKind kind, size_t mss) {
  if (kind == CongestionKind::kReno) return std::make_unique<Reno>(mss);
  return std::make_unique<Cubic>(mss);
}

// ---- the connection -----------------------------------------------------------

std::unique_ptr<TcpConnection> TcpConnection::Accept(const TcpOptions& opts, const TcpSegment& syn,
                                                     uint32_t iss, TcpTime) {
  if ((syn.flags & (kSYN | kACK | kRST | kFIN)) != kSYN) return nullptr;
  std::unique_ptr<TcpConnection> c(new TcpConnection(opts, iss));
  c->TakePeerSyn(syn);
  return c;
}

std::unique_ptr<TcpConnection> TcpConnection::Connect(const TcpOptions& opts, uint32_t iss, TcpTime) {
  std::unique_ptr<TcpConnection> c(new TcpConnection(opts, iss));
  c->state_ = State::kSynSent;
  c->active_ = true;
  // Our scale is offered in the SYN and holds only if the answer offers one.
  while (c->rcv_wscale_ < kMaxWindowScale && (size_t{65535} << c->rcv_wscale_) < opts.receive_buffer)
    ++c->rcv_wscale_;
  c->cc_ = c->MakeCongestion(c->LocalMss());
  return c;
}

TcpConnection::TcpConnection(const TcpOptions& opts, uint32_t iss)
    : opts_(opts), rto_(opts.initial_rto), base_rto_(opts.initial_rto) {
  iss_ = iss;
  snd_una_ = snd_nxt_ = snd_max_ = iss;
  buf_seq_ = iss + 1;
  wl2_ = iss;
}

void TcpConnection::TakePeerSyn(const TcpSegment& syn) {
  irs_ = syn.seq;
  rcv_nxt_ = rcv_adv_ = syn.seq + 1;
  size_t peer_mss = syn.mss && *syn.mss > 0 ? *syn.mss : (opts_.ipv6 ? 1220 : 536);
  snd_mss_ = std::max(std::min(LocalMss(), size_t{peer_mss}), kMinMss);
  scaling_ = syn.wscale.has_value();
  if (syn.wscale) {
    snd_wscale_ = std::min(*syn.wscale, kMaxWindowScale);
    while (rcv_wscale_ < kMaxWindowScale && (size_t{65535} << rcv_wscale_) < opts_.receive_buffer)
      ++rcv_wscale_;
  } else {
    snd_wscale_ = rcv_wscale_ = 0;
  }
  snd_wnd_ = snd_wnd_max_ = syn.window;  // a SYN's window is never scaled
  wl1_ = syn.seq;
  cc_ = MakeCongestion(snd_mss_);
}

std::unique_ptr<CongestionControl> TcpConnection::MakeCongestion(size_t mss) const {
  if (opts_.congestion_factory) return opts_.congestion_factory(mss);
  return NewCongestionControl(opts_.congestion, mss);
}

void TcpConnection::BecomeEstablished(TcpTime now) {
  state_ = fin_queued_ ? State::kFinWait1 : State::kEstablished;
  established_ = true;
  if (opts_.keepalive_idle.count() > 0) keepalive_at_ = now + opts_.keepalive_idle;
}

void TcpConnection::InputSynSent(const TcpSegment& seg, TcpTime now) {
  const bool has_ack = (seg.flags & kACK) != 0;
  if (has_ack && (SeqLE(seg.ack, iss_) || SeqGT(seg.ack, snd_max_))) {
    if (!(seg.flags & kRST)) rst_seq_ = seg.ack;
    return;
  }
  if (seg.flags & kRST) {
    // Only a reset that acknowledges our SYN refuses it.
    if (has_ack) Fail(Failure::kReset, false);
    return;
  }
  if (!(seg.flags & kSYN)) return;
  TakePeerSyn(seg);
  if (!has_ack) {
    // Both ends opened at once: our SYN is out, its ACK goes with the next.
    state_ = State::kSynReceived;
    syn_ack_due_ = true;
    return;
  }
  snd_una_ = seg.ack;
  syn_acked_ = true;
  wl2_ = seg.ack;
  if (timing_) {
    timing_ = false;
    RttSample(now - rtt_start_);
  }
  backoffs_ = 0;
  rto_ = base_rto_;
  rtx_at_.reset();
  BecomeEstablished(now);
  // Data on the SYN-ACK is left for the peer to send again.
  SendAckNow();
}

size_t TcpConnection::LocalMss() const {
  size_t hdr = opts_.ipv6 ? 60 : 40;
  return opts_.mtu > hdr + kMinMss ? opts_.mtu - hdr : kMinMss;
}

bool TcpConnection::FinSent() const { return fin_queued_ && snd_nxt_ == DataEnd() + 1; }

bool TcpConnection::Unsent() const { return SeqLT(snd_nxt_, DataEnd()) || (fin_queued_ && !FinSent()); }

uint16_t TcpConnection::WindowField() {
  size_t cap = opts_.receive_buffer;
  size_t room = cap > Readable() ? cap - Readable() : 0;
  // The right edge never moves back.
  if (SeqLT(rcv_nxt_ + static_cast<uint32_t>(room), rcv_adv_)) room = rcv_adv_ - rcv_nxt_;
  if (state_ == State::kSynReceived || state_ == State::kSynSent) {
    room = std::min(room, size_t{65535});
    if (SeqGT(rcv_nxt_ + static_cast<uint32_t>(room), rcv_adv_))
      rcv_adv_ = rcv_nxt_ + static_cast<uint32_t>(room);
    return static_cast<uint16_t>(room);
  }
  size_t scaled = std::min(room >> rcv_wscale_, size_t{65535});
  uint32_t edge = rcv_nxt_ + static_cast<uint32_t>(scaled << rcv_wscale_);
  if (SeqGT(edge, rcv_adv_)) rcv_adv_ = edge;
  return static_cast<uint16_t>(scaled);
}

void TcpConnection::Emit(const std::function<void(const TcpSegment&)>& emit, TcpSegment seg) {
  if (seg.flags & kACK) {
    seg.ack = rcv_nxt_;
    seg.window = WindowField();
  }
  emit(seg);
}

void TcpConnection::ClearTimers() {
  rtx_at_.reset();
  persist_at_.reset();
  delack_at_.reset();
  linger_at_.reset();
  keepalive_at_.reset();
  pace_at_.reset();
}

void TcpConnection::Fail(Failure f, bool reset) {
  failure_ = f;
  rst_due_ = reset;
  state_ = State::kClosed;
  ClearTimers();
  snd_buf_.clear();
  snd_buf_.shrink_to_fit();
  snd_off_ = 0;
  ooo_.clear();
  ooo_bytes_ = 0;
}

void TcpConnection::EnterTimeWait(TcpTime now) {
  state_ = State::kTimeWait;
  rtx_at_.reset();
  persist_at_.reset();
  keepalive_at_.reset();
  linger_at_ = now + opts_.time_wait;
}

void TcpConnection::RttSample(std::chrono::nanoseconds r) {
  using std::chrono::nanoseconds;
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    nanoseconds diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  nanoseconds rto = *srtt_ + std::max(nanoseconds(std::chrono::milliseconds(1)), 4 * rttvar_);
  base_rto_ = std::clamp<nanoseconds>(rto, opts_.min_rto, opts_.max_rto);
  rto_ = base_rto_;
}

void TcpConnection::Input(const TcpSegment& seg, TcpTime now) {
  if (state_ == State::kClosed) return;
  if (state_ == State::kSynSent) {
    InputSynSent(seg, now);
    return;
  }
  if (state_ == State::kSynReceived && (seg.flags & (kSYN | kACK | kRST)) == kSYN) {
    if (seg.seq == irs_) syn_ack_due_ = true;  // our SYN-ACK was lost
    return;
  }
  const uint32_t len =
      static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & kSYN) ? 1 : 0) + ((seg.flags & kFIN) ? 1 : 0);
  const uint32_t wnd = SeqGT(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  bool ok;
  if (len == 0)
    ok = wnd == 0 ? seg.seq == rcv_nxt_ : InWindow(seg.seq, rcv_nxt_, wnd);
  else
    ok = wnd != 0 && (InWindow(seg.seq, rcv_nxt_, wnd) || InWindow(seg.seq + len - 1, rcv_nxt_, wnd));
  if (!ok) {
    if (seg.flags & kRST) return;
    // The peer's FIN again: our ACK was lost; TIME-WAIT starts over.
    if (state_ == State::kTimeWait && (seg.flags & kFIN)) linger_at_ = now + opts_.time_wait;
    // A closed window still takes the ACK of a segment at its edge.
    if (wnd == 0 && seg.seq == rcv_nxt_ && (seg.flags & kACK) && state_ != State::kSynReceived &&
        state_ != State::kTimeWait)
      (void)ProcessAck(seg, now);
    if (state_ != State::kClosed) SendAckNow();
    return;
  }
  // The peer is alive.
  if (keepalive_at_) {
    keepalive_at_ = now + opts_.keepalive_idle;
    keepalive_probes_ = 0;
  }
  if (seg.flags & kRST) {
    if (seg.seq == rcv_nxt_)
      Fail(Failure::kReset, false);
    else
      SendAckNow();  // challenge ACK
    return;
  }
  if (seg.flags & kSYN) {
    SendAckNow();  // challenge ACK
    return;
  }
  if (!(seg.flags & kACK)) return;
  if (state_ == State::kSynReceived) {
    if (!(SeqGT(seg.ack, snd_una_) && SeqLE(seg.ack, snd_max_))) {
      rst_seq_ = seg.ack;
      return;
    }
    BecomeEstablished(now);
  }
  if (state_ == State::kTimeWait) {
    if (seg.flags & kFIN) {
      SendAckNow();
      linger_at_ = now + opts_.time_wait;
    }
    return;
  }
  if (!ProcessAck(seg, now) || state_ == State::kClosed) return;
  ProcessData(seg, now);
}

bool TcpConnection::ProcessAck(const TcpSegment& seg, TcpTime now) {
  if (SeqGT(seg.ack, snd_max_)) {
    SendAckNow();
    return false;
  }
  // A peer that answers its window probes is alive; once we closed, only
  // the probes' own bound keeps the closed connection from waiting for ever
  // on a window that stays shut.
  if (!app_closed_) probes_ = 0;
  const size_t wnd = size_t{seg.window} << snd_wscale_;
  if (SeqGT(seg.ack, snd_una_)) {
    uint32_t acked = seg.ack - snd_una_;
    if (!syn_acked_) {
      syn_acked_ = true;
      --acked;  // the SYN is no data
    }
    snd_una_ = seg.ack;
    if (SeqGT(seg.ack, buf_seq_)) {
      size_t n = std::min<size_t>(seg.ack - buf_seq_, Buffered());
      snd_off_ += n;
      buf_seq_ += static_cast<uint32_t>(n);
      Compact(snd_buf_, snd_off_);
    }
    if (SeqLT(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (timing_ && SeqGE(seg.ack, rtt_seq_)) {
      timing_ = false;
      RttSample(now - rtt_start_);
    }
    backoffs_ = 0;
    rto_ = base_rto_;
    const bool model = cc_->ModelBased();
    if (model) cc_->OnAckedTo(seg.ack, now);
    if (in_recovery_) {
      if (SeqGE(seg.ack, recover_)) {
        in_recovery_ = false;
        dupacks_ = 0;
        if (!model) cc_->cwnd = std::max(cc_->ssthresh, snd_mss_);
      } else {
        // A partial ACK: the next hole goes out at once, the window
        // deflates by what left it.
        retransmit_una_ = true;
        if (!model) cc_->cwnd = (cc_->cwnd > acked ? cc_->cwnd - acked : 0) + snd_mss_;
      }
    } else if (model) {
      dupacks_ = 0;
    } else {
      dupacks_ = 0;
      if (acked) cc_->OnAck(acked, now, srtt_.value_or(std::chrono::nanoseconds(0)));
    }
    if (snd_una_ == snd_max_)
      rtx_at_.reset();
    else
      rtx_at_ = now + rto_;
    if (fin_queued_ && snd_una_ == DataEnd() + 1) {
      switch (state_) {
        case State::kFinWait1:
          state_ = State::kFinWait2;
          if (app_closed_) linger_at_ = now + opts_.fin_wait2;
          break;
        case State::kClosing:
          EnterTimeWait(now);
          break;
        case State::kLastAck:
          state_ = State::kClosed;
          ClearTimers();
          return false;
        default:
          break;
      }
    }
  } else if (seg.ack == snd_una_ && seg.payload.empty() && !(seg.flags & (kSYN | kFIN)) &&
             snd_max_ != snd_una_ && wnd == snd_wnd_) {
    ++dupacks_;
    if (dupacks_ == 3 && !in_recovery_) {
      cc_->OnLoss(snd_max_ - snd_una_, now);
      in_recovery_ = true;
      recover_ = snd_max_;
      retransmit_una_ = true;
      timing_ = false;
      if (!cc_->ModelBased()) cc_->cwnd = cc_->ssthresh + 3 * snd_mss_;
    } else if (dupacks_ > 3 && in_recovery_ && !cc_->ModelBased()) {
      cc_->cwnd += snd_mss_;
    }
  }
  if (SeqLT(wl1_, seg.seq) || (wl1_ == seg.seq && SeqLE(wl2_, seg.ack))) {
    snd_wnd_ = wnd;
    snd_wnd_max_ = std::max(snd_wnd_max_, wnd);
    wl1_ = seg.seq;
    wl2_ = seg.ack;
  }
  if (snd_wnd_ > 0) persist_at_.reset();
  return true;
}

void TcpConnection::ProcessData(const TcpSegment& seg, TcpTime now) {
  const bool receiving =
      state_ == State::kEstablished || state_ == State::kFinWait1 || state_ == State::kFinWait2;
  if (!receiving) return;
  if (!seg.payload.empty()) {
    if (app_closed_) {
      // Nobody will read it.
      Fail(Failure::kAborted, true);
      return;
    }
    std::span<const uint8_t> p = seg.payload;
    int64_t delta = static_cast<int32_t>(seg.seq - rcv_nxt_);
    if (delta < 0) {
      size_t skip = static_cast<size_t>(-delta);
      p = skip >= p.size() ? std::span<const uint8_t>() : p.subspan(skip);
      delta = 0;
    }
    const size_t room = opts_.receive_buffer > Readable() ? opts_.receive_buffer - Readable() : 0;
    const auto off = static_cast<size_t>(delta);
    if (off >= room) p = {};
    if (p.size() > room - std::min(room, off)) p = p.first(room - off);
    if (p.empty()) {
      SendAckNow();
    } else if (off == 0) {
      rcv_buf_.insert(rcv_buf_.end(), p.begin(), p.end());
      rcv_nxt_ += static_cast<uint32_t>(p.size());
      rcv_total_ += p.size();
      const bool filled = !ooo_.empty();
      DrainOutOfOrder();
      // A segment beyond our MSS (a link that joins segments) stands for
      // several: acknowledged at once.
      unacked_segments_ += p.size() > LocalMss() ? 2 : 1;
      if (filled || unacked_segments_ >= 2)
        SendAckNow();
      else if (!delack_at_)
        delack_at_ = now + opts_.delayed_ack;
    } else {
      // Past a gap: kept within the window, answered by a duplicate ACK.
      const uint64_t at = rcv_total_ + off;
      auto it = ooo_.find(at);
      if (ooo_bytes_ + p.size() <= room && (it == ooo_.end() || it->second.size() < p.size())) {
        if (it != ooo_.end()) {
          ooo_bytes_ -= it->second.size();
          ooo_.erase(it);
        }
        ooo_.emplace(at, std::vector<uint8_t>(p.begin(), p.end()));
        ooo_bytes_ += p.size();
      }
      SendAckNow();
    }
  }
  if (seg.flags & kFIN) {
    uint32_t fin = seg.seq + static_cast<uint32_t>(seg.payload.size());
    if (fin == rcv_nxt_)
      ReceiveFin(now);
    else if (SeqGT(fin, rcv_nxt_))
      ooo_fin_ = fin;
  }
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_ && !fin_received_) ReceiveFin(now);
}

void TcpConnection::DrainOutOfOrder() {
  while (!ooo_.empty()) {
    auto it = ooo_.begin();
    if (it->first > rcv_total_) break;
    const uint64_t end = it->first + it->second.size();
    if (end > rcv_total_) {
      size_t skip = static_cast<size_t>(rcv_total_ - it->first);
      rcv_buf_.insert(rcv_buf_.end(), it->second.begin() + static_cast<std::ptrdiff_t>(skip),
                      it->second.end());
      size_t n = it->second.size() - skip;
      rcv_nxt_ += static_cast<uint32_t>(n);
      rcv_total_ += n;
    }
    ooo_bytes_ -= it->second.size();
    ooo_.erase(it);
  }
}

void TcpConnection::ReceiveFin(TcpTime now) {
  rcv_nxt_ += 1;
  fin_received_ = true;
  ooo_.clear();
  ooo_bytes_ = 0;
  ooo_fin_.reset();
  SendAckNow();
  switch (state_) {
    case State::kEstablished:
      state_ = State::kCloseWait;
      break;
    case State::kFinWait1:
      state_ = State::kClosing;
      break;
    case State::kFinWait2:
      EnterTimeWait(now);
      break;
    default:
      break;
  }
}

size_t TcpConnection::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), Readable());
  if (n == 0) return 0;
  const size_t before = opts_.receive_buffer - Readable();
  std::memcpy(out.data(), rcv_buf_.data() + rcv_off_, n);
  rcv_off_ += n;
  Compact(rcv_buf_, rcv_off_);
  // A window that opened by a good part is told at once.
  const bool receiving =
      state_ == State::kEstablished || state_ == State::kFinWait1 || state_ == State::kFinWait2;
  const size_t step = std::min(opts_.receive_buffer / 2, 2 * LocalMss());
  const size_t advertised = SeqGT(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  const size_t now_room = opts_.receive_buffer - Readable();
  if (receiving && !fin_received_ && now_room > advertised &&
      (now_room - advertised >= step || (before < LocalMss() && now_room >= LocalMss())))
    SendAckNow();
  return n;
}

size_t TcpConnection::WriteRoom() const {
  if (WriteClosed() || app_closed_) return 0;
  if (state_ != State::kEstablished && state_ != State::kCloseWait && state_ != State::kSynReceived &&
      state_ != State::kSynSent)
    return 0;
  return opts_.send_buffer > Buffered() ? opts_.send_buffer - Buffered() : 0;
}

size_t TcpConnection::Write(std::span<const uint8_t> data) {
  size_t n = std::min(data.size(), WriteRoom());
  if (n) snd_buf_.insert(snd_buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void TcpConnection::Shutdown() {
  if (fin_queued_) return;
  switch (state_) {
    case State::kSynSent:
    case State::kSynReceived:
      break;  // FIN-WAIT-1 once the handshake completes
    case State::kEstablished:
      state_ = State::kFinWait1;
      break;
    case State::kCloseWait:
      state_ = State::kLastAck;
      break;
    default:
      return;
  }
  fin_queued_ = true;
}

void TcpConnection::Close(TcpTime now) {
  if (state_ == State::kClosed || app_closed_) return;
  app_closed_ = true;
  if (state_ == State::kSynSent) {
    Fail(Failure::kAborted, false);  // nothing to reset yet
    return;
  }
  if (Readable() > 0 || state_ == State::kSynReceived) {
    Fail(Failure::kAborted, true);
    return;
  }
  Shutdown();
  if (state_ == State::kFinWait2) linger_at_ = now + opts_.fin_wait2;
}

void TcpConnection::Abort() {
  if (state_ == State::kClosed) return;
  app_closed_ = true;
  Fail(Failure::kAborted, state_ != State::kSynSent);
}

void TcpConnection::OnTimer(TcpTime now) {
  if (state_ == State::kClosed) return;
  if (linger_at_ && now >= *linger_at_) {
    state_ = State::kClosed;
    ClearTimers();
    return;
  }
  if (delack_at_ && now >= *delack_at_) {
    delack_at_.reset();
    SendAckNow();
  }
  if (pace_at_ && now >= *pace_at_) pace_at_.reset();  // Output sends what it held back
  if (rtx_at_ && now >= *rtx_at_) {
    rtx_at_.reset();
    if (state_ == State::kSynReceived || state_ == State::kSynSent) {
      if (++backoffs_ > opts_.syn_retries) {
        Fail(Failure::kTimedOut, false);
        return;
      }
      syn_ack_due_ = true;
    } else if (snd_una_ != snd_max_) {
      if (++backoffs_ > opts_.data_retries) {
        Fail(Failure::kTimedOut, true);
        return;
      }
      cc_->OnTimeout(snd_nxt_ - snd_una_, now);
      in_recovery_ = false;
      dupacks_ = 0;
      timing_ = false;
      snd_nxt_ = snd_una_;
      retransmit_una_ = true;
    }
    rto_ = std::min<std::chrono::nanoseconds>(rto_ * 2, opts_.max_rto);
  }
  if (persist_at_ && now >= *persist_at_) {
    if (++probes_ > opts_.data_retries) {
      Fail(Failure::kTimedOut, true);
      return;
    }
    probe_due_ = true;
    persist_backoff_ = std::min<std::chrono::nanoseconds>(persist_backoff_ * 2, opts_.max_rto);
    persist_at_ = now + persist_backoff_;
  }
  if (keepalive_at_ && now >= *keepalive_at_) {
    if (snd_una_ != snd_max_ || Unsent()) {
      // The retransmission timer watches a peer that owes us an ACK.
      keepalive_at_ = now + opts_.keepalive_idle;
    } else if (keepalive_probes_ >= opts_.keepalive_count) {
      Fail(Failure::kTimedOut, true);
      return;
    } else {
      ++keepalive_probes_;
      keepalive_due_ = true;
      keepalive_at_ = now + opts_.keepalive_interval;
    }
  }
}

std::optional<TcpTime> TcpConnection::NextWake() const {
  std::optional<TcpTime> w;
  for (const auto* t : {&rtx_at_, &persist_at_, &delack_at_, &linger_at_, &keepalive_at_, &pace_at_})
    if (*t && (!w || **t < *w)) w = **t;
  return w;
}

void TcpConnection::Output(TcpTime now, const std::function<void(const TcpSegment&)>& emit) {
  if (rst_seq_) {
    TcpSegment r;
    r.seq = *rst_seq_;
    r.flags = kRST;
    rst_seq_.reset();
    emit(r);
  }
  if (rst_due_) {
    rst_due_ = false;
    TcpSegment r;
    r.seq = snd_max_;
    r.ack = rcv_nxt_;
    r.flags = kRST | kACK;
    emit(r);
    return;
  }
  if (state_ == State::kClosed) return;
  if (state_ == State::kSynReceived || state_ == State::kSynSent) {
    if (syn_ack_due_) {
      syn_ack_due_ = false;
      const bool active = state_ == State::kSynSent;
      TcpSegment s;
      s.seq = iss_;
      s.flags = active ? kSYN : kSYN | kACK;
      s.mss = static_cast<uint16_t>(std::min(LocalMss(), size_t{65535}));
      // Offered in a SYN, answered in a SYN-ACK only when the peer offered it.
      if (active || scaling_) s.wscale = rcv_wscale_;
      if (active) s.window = WindowField();
      Emit(emit, s);
      snd_nxt_ = iss_ + 1;
      if (SeqGT(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (!rtx_at_) rtx_at_ = now + rto_;
      if (backoffs_ == 0) {
        timing_ = true;
        rtt_seq_ = snd_nxt_;
        rtt_start_ = now;
      } else {
        timing_ = false;
      }
      ack_now_ = false;
    }
    return;
  }
  bool sent = false;
  auto data = [this](uint32_t seq, size_t n) {
    return std::span<const uint8_t>(snd_buf_).subspan(snd_off_ + (seq - buf_seq_), n);
  };
  if (retransmit_una_) {
    retransmit_una_ = false;
    if (SeqLT(snd_una_, DataEnd()) && SeqGE(snd_una_, buf_seq_)) {
      size_t n = std::min<size_t>(snd_mss_, DataEnd() - snd_una_);
      TcpSegment s;
      s.seq = snd_una_;
      s.flags = kACK | kPSH;
      s.payload = data(snd_una_, n);
      cc_->OnSend(snd_una_, n, now);
      Emit(emit, s);
      ++retransmits_;
      if (snd_nxt_ == snd_una_) snd_nxt_ += static_cast<uint32_t>(n);
      rtx_at_ = now + rto_;
      sent = true;
    }
  }
  for (;;) {
    const uint32_t end = DataEnd();
    if (!SeqLT(snd_nxt_, end)) break;
    const size_t flight = snd_nxt_ - snd_una_;
    const size_t wnd = std::min(cc_->cwnd, snd_wnd_);
    if (flight >= wnd) break;
    const size_t unsent = end - snd_nxt_;
    const size_t n = std::min({snd_mss_, unsent, wnd - flight});
    // No silly small segments while others are out.
    if (n < snd_mss_ && n < unsent && n < snd_wnd_max_ / 2 && flight > 0) break;
    if (auto at = cc_->SendAt(now); at && *at > now) {
      pace_at_ = *at;
      break;
    }
    pace_at_.reset();
    const bool again = SeqLT(snd_nxt_, snd_max_);
    TcpSegment s;
    s.seq = snd_nxt_;
    s.flags = static_cast<uint8_t>(kACK | (n == unsent ? kPSH : 0));
    s.payload = data(snd_nxt_, n);
    cc_->OnSend(snd_nxt_, n, now);
    Emit(emit, s);
    if (again) {
      ++retransmits_;
    } else if (!timing_) {
      timing_ = true;
      rtt_seq_ = snd_nxt_ + static_cast<uint32_t>(n);
      rtt_start_ = now;
    }
    snd_nxt_ += static_cast<uint32_t>(n);
    if (SeqGT(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (!rtx_at_) rtx_at_ = now + rto_;
    sent = true;
  }
  if (fin_queued_ && snd_nxt_ == DataEnd() &&
      (state_ == State::kFinWait1 || state_ == State::kClosing || state_ == State::kLastAck)) {
    TcpSegment s;
    s.seq = snd_nxt_;
    s.flags = kFIN | kACK;
    Emit(emit, s);
    if (SeqLT(snd_nxt_, snd_max_)) ++retransmits_;
    snd_nxt_ += 1;
    if (SeqGT(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (!rtx_at_) rtx_at_ = now + rto_;
    sent = true;
  }
  if (probe_due_ || keepalive_due_) {
    probe_due_ = keepalive_due_ = false;
    TcpSegment s;
    s.seq = snd_una_ - 1;
    s.flags = kACK;
    Emit(emit, s);
    sent = true;
  }
  if (ack_now_ && !sent) {
    TcpSegment s;
    s.seq = snd_nxt_;
    s.flags = kACK;
    Emit(emit, s);
    sent = true;
  }
  if (sent) {
    ack_now_ = false;
    unacked_segments_ = 0;
    delack_at_.reset();
  }
  // A closed window with data waiting: probe it.
  if (snd_wnd_ == 0 && Unsent() && snd_nxt_ == snd_una_ && !persist_at_ && !rtx_at_) {
    persist_backoff_ = rto_;
    persist_at_ = now + persist_backoff_;
  }
}

}  // namespace zarvo::netstack
