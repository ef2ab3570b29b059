/*
 * Lets a QUIC congestion sender drive a TCP connection. Each TCP segment sent gets its own packet
 * number and an entry in the outstanding list; cumulative acknowledgements, losses and timeouts
 * remove entries and reach the sender as batches of those numbers. The adapter is also the
 * sender's RTT source, so its RTT fields are updated before an acknowledgement is reported. The
 * byte count in flight moves together with the list.
 */
#include "engine/transport/congestion/tcp.h"

#include <algorithm>
#include <vector>

#include "engine/transport/congestion/bbr_v1.h"

namespace zarvo::congestion {

namespace {

// Sequence numbers wrap, so the sign of the difference decides: 0xFFFFFFF0 is below 0x10, as the
// difference is -32.
bool Below(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool AtOrBelow(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

}  // namespace

TcpBBR::TcpBBR(std::unique_ptr<quic::CongestionControlEx> sender, size_t m)
    : netstack::CongestionControl(m), sender_(std::move(sender)) {
  // The sender keeps a pointer to this object, so the object must stay at its address while the
  // sender lives.
  sender_->SetRTTStatsProvider(this);
  Sync();
}

quic::Time TcpBBR::Q(netstack::TcpTime t) {
  if (!origin_) origin_ = t;
  // The clock starts at one second, not 0, because the pacer reads a last-sent time of 0 as
  // nothing sent yet.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - *origin_).count() + 1'000'000'000;
}

void TcpBBR::OnSend(uint32_t seq, size_t bytes, netstack::TcpTime now) {
  const uint32_t end = seq + static_cast<uint32_t>(bytes);
  // A retransmission: what it covers and is still out was lost.
  if (!out_.empty() && Below(seq, high_)) {
    // Collects the span from the first to the last entry that overlaps the new segment. It is
    // removed before the new packet is reported, so the bytes in flight no longer include the lost
    // copy.
    size_t first = out_.size(), last = 0;
    for (size_t i = 0; i < out_.size(); ++i) {
      if (Below(out_[i].seq, end) && Below(seq, out_[i].end)) {
        first = std::min(first, i);
        last = i + 1;
      }
    }
    if (first < last) Lose(first, last, now);
  }
  const quic::Time t = Q(now);
  sender_->OnPacketSent(t, in_flight_, next_pn_, static_cast<quic::ByteCount>(bytes), true);
  // A retransmission takes a fresh number too, which keeps packet numbers increasing even where
  // sequence numbers repeat.
  out_.push_back({next_pn_++, seq, end, t});
  if (out_.size() == 1 || Below(high_, end)) high_ = end;
  in_flight_ += static_cast<quic::ByteCount>(bytes);
  Sync();
}

void TcpBBR::OnAckedTo(uint32_t ack, netstack::TcpTime now) {
  const quic::Time t = Q(now);
  // Counts leading entries that are covered completely. With ends at 1000, 2000 and 3000, an
  // acknowledgement of 2500 takes two and leaves the third whole.
  size_t n = 0;
  while (n < out_.size() && AtOrBelow(out_[n].end, ack)) ++n;
  if (n == 0) return;
  const quic::ByteCount prior = in_flight_;
  std::vector<quic::AckedPacketInfo> acked;
  acked.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto bytes = static_cast<quic::ByteCount>(out_[i].end - out_[i].seq);
    acked.push_back({out_[i].pn, bytes, 0});
    in_flight_ -= bytes;
  }
  // The newest packet acknowledged gives the sample.
  latest_ = std::max<quic::Duration>(t - out_[n - 1].sent, 1);
  min_ = min_ ? std::min(min_, latest_) : latest_;
  // One eighth of the new sample: 100 ms smoothed and 180 ms latest give 110 ms.
  srtt_ = srtt_ ? (7 * srtt_ + latest_) / 8 : latest_;
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
  sender_->OnCongestionEventEx(prior, t, acked, {});
  Sync();
}

void TcpBBR::Lose(size_t from, size_t to, netstack::TcpTime now) {
  // The sender is told the bytes in flight before the loss, so this is read ahead of the
  // subtraction below.
  const quic::ByteCount prior = in_flight_;
  std::vector<quic::LostPacketInfo> lost;
  for (size_t i = from; i < to; ++i) {
    const auto bytes = static_cast<quic::ByteCount>(out_[i].end - out_[i].seq);
    lost.push_back({out_[i].pn, bytes});
    in_flight_ -= bytes;
    lost_ += bytes;
  }
  out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(from),
             out_.begin() + static_cast<std::ptrdiff_t>(to));
  sender_->OnCongestionEventEx(prior, Q(now), {}, lost);
  Sync();
}

void TcpBBR::OnLoss(size_t, netstack::TcpTime now) {
  // Three duplicate ACKs: the segment at the cumulative ACK is gone.
  if (!out_.empty()) Lose(0, 1, now);
}

void TcpBBR::OnTimeout(size_t, netstack::TcpTime now) {
  // Everything out is sent again from the cumulative ACK on.
  if (!out_.empty()) Lose(0, out_.size(), now);
}

// An empty result means the segment may go at once. Otherwise the sender's time is turned into an
// offset from now, which undoes the shifted origin of Q.
std::optional<netstack::TcpTime> TcpBBR::SendAt(netstack::TcpTime now) {
  const quic::Time t = Q(now);
  if (sender_->HasPacingBudget(t)) return std::nullopt;
  const quic::Time at = sender_->TimeUntilSend(in_flight_);
  if (at <= t) return std::nullopt;
  return now + std::chrono::nanoseconds(at - t);
}

// The returned factory builds a separate sender for each call. An unknown name yields an empty
// factory, which the caller has to check for.
netstack::CongestionFactory NewTcpCongestion(std::string_view name, RandomSource random) {
  if (name == "bbr")
    return [](size_t mss) -> std::unique_ptr<netstack::CongestionControl> {
      const auto d = static_cast<quic::ByteCount>(mss);
      const auto first = static_cast<quic::ByteCount>(netstack::InitialWindow(mss));
      return std::make_unique<TcpBBR>(std::make_unique<BBRv1Sender>(d, first, 10'000 * d), mss);
    };
  if (name == "bbr3")
    return [random = std::move(random)](size_t mss) -> std::unique_ptr<netstack::CongestionControl> {
      const auto d = static_cast<quic::ByteCount>(mss);
      const auto first = static_cast<quic::ByteCount>(netstack::InitialWindow(mss));
      return std::make_unique<TcpBBR>(std::make_unique<BBRSender>(d, first, 10'000 * d, "", random), mss);
    };
  return nullptr;
}

}  // namespace zarvo::congestion
