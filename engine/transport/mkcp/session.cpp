#include "engine/transport/mkcp/session.h"

#include <algorithm>

namespace zarvo::mkcp {

namespace {

constexpr uint32_t kHalf = 0x7FFFFFFF;
// a is at or after b on the wrapping clock.
bool NotBefore(uint32_t a, uint32_t b) { return a - b < kHalf; }

}  // namespace

Session::Session(uint16_t conv, const Config& cfg, uint32_t overhead, uint32_t now)
    : d_(Derive(cfg, overhead)),
      congestion_(cfg.Congestion),
      conv_(conv),
      min_rtt_(d_.tti),
      rto_updated_(now),
      state_begin_(now),
      last_incoming_(now),
      last_ping_(now),
      control_window_(d_.send_base) {}

Session::Queued Session::Queue(ConstBytes chunk) {
  if (state_ != State::kOpen) return Queued::kClosed;
  if (send_window_.size() > d_.write_limit) return Queued::kFull;
  DataSegment s;
  s.conv = conv_;
  s.number = send_next_++;
  s.payload.assign(chunk.begin(), chunk.end());
  if (send_window_.empty()) first_unacked_ = s.number;
  send_window_.push_back(std::move(s));
  wakes_.write = true;
  return Queued::kOk;
}

size_t Session::Read(Bytes out) {
  size_t n = 0;
  while (n < out.size() && !read_buf_.empty()) {
    auto& front = read_buf_.front();
    const size_t take = std::min(out.size() - n, front.size() - read_offset_);
    std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(read_offset_), take,
                out.begin() + static_cast<std::ptrdiff_t>(n));
    n += take;
    read_offset_ += take;
    if (read_offset_ == front.size()) {
      read_buf_.pop_front();
      read_offset_ = 0;
    }
  }
  read_size_ -= n;
  return n;
}

bool Session::ReadClosed() const {
  return state_ == State::kLocalClosing || state_ == State::kTerminating || state_ == State::kTerminated;
}

Result<bool> Session::Close(uint32_t now) {
  switch (state_) {
    case State::kOpen:
      SetState(State::kLocalClosing, now);
      return false;
    case State::kPeerClosing:
      SetState(State::kTerminating, now);
      return false;
    case State::kPeerTerminating:
      SetState(State::kTerminated, now);
      return true;
    default:
      return Fail(errs::Closed());
  }
}

void Session::End(uint32_t now) { SetState(State::kTerminated, now); }

void Session::SetState(State s, uint32_t now) {
  if (s == state_) return;
  state_ = s;
  state_begin_ = now;
  switch (s) {
    case State::kOpen:
      break;
    case State::kLocalClosing:
      wakes_.read = wakes_.write = true;
      break;
    case State::kPeerClosing:
      send_window_.clear();
      wakes_.write = true;
      break;
    default:
      send_window_.clear();
      wakes_.read = wakes_.write = true;
      break;
  }
}

void Session::HandleOption(uint8_t option, uint32_t now) {
  if ((option & kOptionClose) == 0) return;
  if (state_ == State::kOpen)
    SetState(State::kPeerClosing, now);
  else if (state_ == State::kLocalClosing)
    SetState(State::kTerminating, now);
}

void Session::UpdateFirstUnacked() {
  const uint32_t old = first_unacked_;
  first_unacked_ = send_window_.empty() ? send_next_ : send_window_.front().number;
  if (first_unacked_ != old) first_unacked_was_updated_ = true;
}

void Session::ProcessReceivingNext(uint32_t n) {
  const size_t before = send_window_.size();
  std::erase_if(send_window_, [n](const DataSegment& s) { return s.number < n; });
  UpdateFirstUnacked();
  if (send_window_.size() != before) wakes_.write = true;
}

bool Session::ProcessAck(uint32_t n) {
  if (n - first_unacked_ > kHalf || n - send_next_ < kHalf) return false;
  auto it = std::find_if(send_window_.begin(), send_window_.end(),
                         [n](const DataSegment& s) { return s.number == n; });
  if (it == send_window_.end()) return false;
  if (total_in_flight_ > 0) --total_in_flight_;
  send_window_.erase(it);
  UpdateFirstUnacked();
  wakes_.write = true;
  return true;
}

void Session::PruneAcks(uint32_t sending_next) {
  const size_t before = ack_list_.size();
  std::erase_if(ack_list_, [sending_next](const AckItem& a) { return a.number < sending_next; });
  if (ack_list_.size() != before) ack_dirty_ = true;
}

Session::InputResult Session::Input(std::span<const Segment> segments, uint32_t now) {
  InputResult r;
  if (segments.empty() || state_ == State::kTerminated) return r;
  last_incoming_ = now;
  for (const Segment& seg : segments) {
    if (Conversation(seg) != conv_) break;
    if (const auto* a = std::get_if<AckSegment>(&seg)) {
      HandleOption(a->option, now);
      remote_recv_win_ = std::max(remote_recv_win_, a->receiving_window);
      ProcessReceivingNext(a->receiving_next);
      if (!a->numbers.empty()) {
        uint32_t max_ack = 0;
        bool max_removed = false;
        for (uint32_t n : a->numbers) {
          const bool removed = ProcessAck(n);
          if (n > max_ack) {
            max_ack = n;
            max_removed = removed;
          }
        }
        if (max_removed) {
          // Segments sent before the acknowledged one have likely been
          // lost: bring their retransmission forward.
          if (const uint32_t d = rto_ / 3; d > 0) {
            for (auto& s : send_window_) {
              if (s.number == max_ack || max_ack - s.number > kHalf) break;
              if (s.transmit > 0) s.timeout -= d;
            }
          }
          if (now - a->timestamp < 10000) UpdateRTT(now - a->timestamp, now);
        }
        r.flush = true;
      }
    } else if (const auto* c = std::get_if<CmdOnlySegment>(&seg)) {
      HandleOption(c->option, now);
      if (c->cmd == kCommandTerminate) {
        switch (state_) {
          case State::kOpen:
          case State::kPeerClosing:
            SetState(State::kPeerTerminating, now);
            break;
          case State::kLocalClosing:
            SetState(State::kTerminating, now);
            break;
          case State::kTerminating:
            SetState(State::kTerminated, now);
            r.ended = true;
            break;
          default:
            break;
        }
      }
      ProcessReceivingNext(c->receiving_next);
      PruneAcks(c->sending_next);
      if (c->peer_rto != 0 && now - rto_updated_ >= 3000) {
        rto_ = c->peer_rto;
        rto_updated_ = now;
      }
      if (c->option == kOptionClose || c->cmd == kCommandTerminate) wakes_.read = wakes_.write = true;
    } else {
      const auto& d = std::get<DataSegment>(seg);
      HandleOption(d.option, now);
      PruneAcks(d.sending_next);
      if (d.number - recv_next_ < d_.receive_window_size) {
        ack_list_.push_back({d.number, d.timestamp, 0, false});
        ack_dirty_ = true;
        recv_cache_.try_emplace(d.number, d.payload);
      }
      bool delivered = false;
      for (auto it = recv_cache_.find(recv_next_); it != recv_cache_.end();
           it = recv_cache_.find(recv_next_)) {
        read_size_ += it->second.size();
        if (!it->second.empty()) read_buf_.push_back(std::move(it->second));
        recv_cache_.erase(it);
        ++recv_next_;
        delivered = true;
      }
      if (delivered) wakes_.read = true;
      r.flush = true;
    }
  }
  return r;
}

AckSegment Session::NewAckSegment() const {
  AckSegment a;
  a.conv = conv_;
  a.receiving_next = recv_next_;
  a.receiving_window = recv_next_ + d_.receive_window_size;
  a.option = state_ == State::kLocalClosing ? kOptionClose : 0;
  return a;
}

CmdOnlySegment Session::NewCmd(uint8_t cmd, uint8_t option) const {
  CmdOnlySegment c;
  c.conv = conv_;
  c.cmd = cmd;
  c.option = option;
  c.sending_next = first_unacked_;
  c.receiving_next = recv_next_;
  c.peer_rto = rto_;
  return c;
}

void Session::FlushAcks(uint32_t now, std::vector<Segment>& out) {
  if (ack_list_.empty()) return;
  AckSegment seg = NewAckSegment();
  bool has_ts = false;
  std::vector<uint32_t> waiting;
  for (AckItem& item : ack_list_) {
    const bool due = !item.announced || NotBefore(now, item.next_flush);
    if (!due) {
      if (waiting.size() < AckSegment::kMaxNumbers) waiting.push_back(item.number);
      continue;
    }
    seg.numbers.push_back(item.number);
    // Echo the latest timestamp (wrap-aware); the first one is always taken
    // so a clock past 2^31 ms still gets its samples back.
    if (!has_ts || item.timestamp - seg.timestamp < kHalf) {
      seg.timestamp = item.timestamp;
      has_ts = true;
    }
    item.next_flush = now + std::max<uint32_t>(20, rto_ / 2);
    item.announced = true;
    if (seg.numbers.size() == AckSegment::kMaxNumbers) {
      out.emplace_back(std::move(seg));
      seg = NewAckSegment();
      has_ts = false;
      ack_dirty_ = false;
    }
  }
  if (!ack_dirty_ && seg.numbers.empty()) return;
  for (size_t i = 0; i < waiting.size() && seg.numbers.size() < AckSegment::kMaxNumbers; ++i)
    seg.numbers.push_back(waiting[i]);
  out.emplace_back(std::move(seg));
  ack_dirty_ = false;
}

void Session::FlushSend(uint32_t now, std::vector<Segment>& out) {
  if (send_window_.empty()) {
    if (first_unacked_was_updated_) {
      first_unacked_was_updated_ = false;
      out.emplace_back(NewCmd(kCommandPing, state_ == State::kLocalClosing ? kOptionClose : 0));
      last_ping_ = now;
    }
    return;
  }
  uint32_t w = std::min(d_.send_base, remote_recv_win_ - first_unacked_);
  if (congestion_ && control_window_ < w) w = control_window_;
  const uint64_t limit = uint64_t{20} * w;
  uint64_t sent = 0;
  uint32_t lost = 0;
  const uint8_t option = state_ == State::kLocalClosing ? kOptionClose : 0;
  for (DataSegment& s : send_window_) {
    if (sent >= limit) break;
    // A segment never sent is due whatever the clock reads.
    if (s.transmit != 0 && !NotBefore(now, s.timeout)) continue;
    if (s.transmit == 0)
      ++total_in_flight_;
    else
      ++lost;
    s.conv = conv_;
    s.timestamp = now;
    s.sending_next = first_unacked_;
    s.option = option;
    ++s.transmit;
    s.timeout = now + std::max(rto_, d_.tti);
    out.emplace_back(s);
    ++sent;
  }
  if (congestion_ && sent > 0 && total_in_flight_ > 0)
    OnPacketLoss(static_cast<uint32_t>(uint64_t{lost} * 100 / total_in_flight_));
  first_unacked_was_updated_ = false;
}

Session::FlushResult Session::Flush(uint32_t now) {
  FlushResult r;
  if (state_ == State::kTerminated) return r;
  if (state_ == State::kOpen && now - last_incoming_ >= 30000) SetState(State::kLocalClosing, now);
  if (state_ == State::kLocalClosing && send_window_.empty()) SetState(State::kTerminating, now);
  if (state_ == State::kTerminating) {
    r.segments.emplace_back(NewCmd(kCommandTerminate, 0));
    last_ping_ = now;
    if (now - state_begin_ > 8000) {
      SetState(State::kTerminated, now);
      r.ended = true;
    }
    return r;
  }
  if ((state_ == State::kPeerTerminating && now - state_begin_ > 4000) ||
      (state_ == State::kLocalClosing && now - state_begin_ > 15000))
    SetState(State::kTerminating, now);
  FlushAcks(now, r.segments);
  FlushSend(now, r.segments);
  if (now - last_ping_ >= 3000) {
    r.segments.emplace_back(NewCmd(kCommandPing, state_ == State::kLocalClosing ? kOptionClose : 0));
    last_ping_ = now;
  }
  return r;
}

void Session::UpdateRTT(uint32_t rtt, uint32_t now) {
  if (rtt > kHalf) return;
  if (srtt_ == 0) {
    srtt_ = rtt;
    rtt_variation_ = rtt / 2;
  } else {
    const uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rtt_variation_ = (3 * rtt_variation_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
    if (srtt_ < min_rtt_) srtt_ = min_rtt_;
  }
  const uint32_t d = min_rtt_ < 4 * rtt_variation_ ? 4 * rtt_variation_ : rtt_variation_;
  rto_ = std::min<uint32_t>(srtt_ + d, 10000) * 5 / 4;
  rto_updated_ = now;
}

void Session::OnPacketLoss(uint32_t rate) {
  if (rate >= 15)
    control_window_ = control_window_ * 3 / 4;
  else if (rate <= 5)
    control_window_ += control_window_ / 4;
  control_window_ = std::clamp<uint32_t>(control_window_, 16, std::max<uint32_t>(16, 2 * d_.send_base));
}

}  // namespace zarvo::mkcp
