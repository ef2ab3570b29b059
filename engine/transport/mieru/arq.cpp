#include "engine/transport/mieru/arq.h"

#include <algorithm>

namespace zarvo::mieru {

namespace {

bool Sequenced(ProtocolType t) {
  switch (t) {
    case ProtocolType::kOpenSessionRequest:
    case ProtocolType::kOpenSessionResponse:
    case ProtocolType::kCloseSessionRequest:
    case ProtocolType::kCloseSessionResponse:
    case ProtocolType::kDataClientToServer:
    case ProtocolType::kDataServerToClient:
      return true;
    default:
      return false;
  }
}

// Acknowledgements asking again for one item after which it is sent again
// at once.
constexpr int kDupAcks = 3;

// Sequence a comes before b, with wrap-around.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

Arq::Arq(uint32_t sessionID, bool client, ArqOptions o)
    : id_(sessionID), client_(client), o_(o), peerWindow_(o.window) {}

void Arq::Queue(ProtocolType t, std::vector<uint8_t> payload) {
  Segment s;
  s.md.type = t;
  s.md.sessionID = id_;
  s.md.seq = sendNext_++;
  s.payload = std::move(payload);
  queue_.push_back(std::move(s));
}

void Arq::SendOpen(std::vector<uint8_t> payload) {
  Queue(client_ ? ProtocolType::kOpenSessionRequest : ProtocolType::kOpenSessionResponse, std::move(payload));
}

void Arq::Write(ConstBytes data) {
  const size_t n = (data.size() + o_.mss - 1) / o_.mss;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = i * o_.mss;
    const size_t len = std::min(o_.mss, data.size() - at);
    Queue(client_ ? ProtocolType::kDataClientToServer : ProtocolType::kDataServerToClient,
          std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                               data.begin() + static_cast<std::ptrdiff_t>(at + len)));
    // The fragments still to come after this one, as the peer counts them.
    queue_.back().md.fragment = static_cast<uint8_t>(std::min<size_t>(n - 1 - i, 255));
  }
}

void Arq::SendClose() { Queue(ProtocolType::kCloseSessionRequest, {}); }

size_t Arq::FreeWindow() const {
  const size_t used = reorder_.size() + delivered_.size() + backlog_;
  return o_.window - std::min(used, o_.window);
}

void Arq::Stamp(Metadata& md) const {
  md.unAckSeq = recvNext_;
  md.window = static_cast<uint16_t>(std::min<size_t>(FreeWindow(), 0xffff));
}

bool Arq::SetBacklog(size_t items) {
  const size_t before = FreeWindow();
  backlog_ = items;
  // A peer told of a nearly closed window waits for the next item's
  // acknowledgement; say at once that there is room again.
  if (before < o_.window / 4 && FreeWindow() >= o_.window / 2) ackOwed_ = true;
  return ackOwed_;
}

void Arq::Input(const Segment& s, Millis now) {
  // Every segment tells what the peer has: drop what it acknowledged.
  const bool carriesAck = IsDataType(s.md.type);
  if (carriesAck) {
    bool advanced = false;
    for (auto it = unacked_.begin(); it != unacked_.end();) {
      if (Before(it->first, s.md.unAckSeq)) {
        it = unacked_.erase(it);
        advanced = true;
      } else {
        ++it;
      }
    }
    peerWindow_ = s.md.window;
    // The peer keeps asking for the same item while later ones arrive: it
    // was lost, so it goes again now instead of when its timer runs out.
    if (advanced || s.md.unAckSeq != lastAck_) {
      lastAck_ = s.md.unAckSeq;
      dupAcks_ = 0;
    } else if (auto it = unacked_.find(s.md.unAckSeq); it != unacked_.end() && ++dupAcks_ == kDupAcks) {
      it->second.sentAt = now - it->second.rto;
    }
  }
  if (!Sequenced(s.md.type)) return;
  ackOwed_ = true;
  if (Before(s.md.seq, recvNext_)) return;        // a copy of what was delivered
  if (s.md.seq - recvNext_ >= o_.window) return;  // beyond the window: dropped
  reorder_.emplace(s.md.seq, s);
  for (auto it = reorder_.find(recvNext_); it != reorder_.end(); it = reorder_.find(recvNext_)) {
    delivered_.push_back(std::move(it->second));
    reorder_.erase(it);
    ++recvNext_;
  }
}

std::vector<Segment> Arq::Output(Millis now) {
  std::vector<Segment> out;
  if (failed_) return out;
  // Items whose timer ran out go first.
  for (auto& [seq, p] : unacked_) {
    if (now < p.sentAt + p.rto) continue;
    if (p.sends > o_.maxRetries) {
      failed_ = true;
      return {};
    }
    p.sentAt = now;
    p.rto = std::min(p.rto * 2, o_.maxRto);
    ++p.sends;
    Segment s = p.seg;
    Stamp(s.md);
    out.push_back(std::move(s));
  }
  // A peer that announces no room still gets one item: its answer reopens
  // the window.
  const size_t limit = std::max<size_t>(std::min(o_.window, peerWindow_), 1);
  while (!queue_.empty() && unacked_.size() < limit) {
    Segment s = std::move(queue_.front());
    queue_.pop_front();
    Stamp(s.md);
    unacked_[s.md.seq] = Pending{s, now, o_.rto, 1};
    out.push_back(std::move(s));
  }
  const bool carried =
      std::any_of(out.begin(), out.end(), [](const Segment& s) { return IsDataType(s.md.type); });
  if (ackOwed_ && !carried) {
    Segment ack;
    ack.md.type = client_ ? ProtocolType::kAckClientToServer : ProtocolType::kAckServerToClient;
    ack.md.sessionID = id_;
    ack.md.seq = sendNext_;
    Stamp(ack.md);
    out.push_back(std::move(ack));
  }
  ackOwed_ = false;
  return out;
}

std::optional<Millis> Arq::NextWake() const {
  if (failed_) return std::nullopt;
  std::optional<Millis> at;
  for (const auto& [seq, p] : unacked_) {
    const Millis t = p.sentAt + p.rto;
    if (!at || t < *at) at = t;
  }
  return at;
}

std::vector<Segment> Arq::Receive() {
  std::vector<Segment> out;
  out.swap(delivered_);
  return out;
}

}  // namespace zarvo::mieru
