/*
 * Frames capsules and HTTP datagrams, and moves received datagrams from the connection to whoever
 * reads a request stream. Dispatch turns the leading varint into a stream id, finds that stream's
 * queue and pushes the remaining bytes, which Pop later hands out. The demultiplexer and each
 * queue have their own mutex, and a queue is called only after the demultiplexer's lock is
 * released. CapsuleParser takes no lock; its caller alternates Feed with Next until Next yields
 * nothing, then calls End.
 */
#include "lib/h3/datagram.h"

#include "lib/h3/errors.h"
#include "lib/quic/wire.h"

namespace zarvo::h3 {

std::vector<uint8_t> EncodeCapsule(uint64_t type, net::ConstBytes value) {
  std::vector<uint8_t> out;
  quic::Writer w(out);
  w.Varint(type);
  w.Varint(value.size());
  w.Bytes(value);
  return out;
}

void CapsuleParser::Feed(net::ConstBytes data) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

// Parses from pos_ but advances it only for a whole capsule, so an incomplete one is parsed again
// from its type after the next Feed. A refused length leaves pos_ in place too, so further calls
// fail the same way.
Result<std::optional<Capsule>> CapsuleParser::Next() {
  quic::Reader r(net::ConstBytes(buf_).subspan(pos_));
  uint64_t type = 0, len = 0;
  if (!r.Varint(type) || !r.Varint(len)) return std::optional<Capsule>{};
  if (len > kMaxCapsuleLength) return Fail(StreamError(kDatagramError, "capsule too long"));
  net::ConstBytes value;
  if (!r.Bytes(static_cast<size_t>(len), value)) return std::optional<Capsule>{};
  Capsule c{type, {value.begin(), value.end()}};
  pos_ += r.Pos();
  // Keep the buffer from growing with what was already parsed.
  if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return std::optional<Capsule>(std::move(c));
}

Result<void> CapsuleParser::End() const {
  // Whole capsules not yet taken by Next also count as leftovers, so drain the parser first.
  if (pos_ != buf_.size()) return Fail(StreamError(kDatagramError, "stream ended inside a capsule"));
  return {};
}

void DatagramQueue::Push(std::vector<uint8_t> d) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    q_.push_back(std::move(d));
    // With limit_ 256, the 257th waiting datagram pushes out the first.
    if (q_.size() > limit_) {
      q_.pop_front();
      ++overflowed_;
    }
  }
  changed_.Notify();
}

void DatagramQueue::Close(Error why) {
  {
    std::lock_guard lk(mu_);
    // The first reason wins; datagrams already queued stay readable.
    if (!closed_) closed_ = std::move(why);
  }
  changed_.Notify();
}

uint64_t DatagramQueue::Overflowed() const {
  std::lock_guard lk(mu_);
  return overflowed_;
}

async::Task<Result<std::vector<uint8_t>>> DatagramQueue::Pop() {
  for (;;) {
    // Read before the queue is checked: a Push or Close landing between the check and the Wait
    // then still counts as a change.
    const auto gen = changed_.Generation();
    {
      std::lock_guard lk(mu_);
      if (!q_.empty()) {
        auto d = std::move(q_.front());
        q_.pop_front();
        co_return d;
      }
      if (closed_) co_return Fail(*closed_);
    }
    auto w = changed_.Wait(gen);
    if (!co_await std::move(w)) co_return Fail(errs::Canceled());
  }
}

async::Task<Result<std::vector<uint8_t>>> DatagramQueue::Pop(async::Context ctx) {
  auto op = Pop();
  co_return co_await async::Bind<std::vector<uint8_t>>(ctx, std::move(op));
}

std::vector<uint8_t> EncodeHTTPDatagram(uint64_t stream_id, net::ConstBytes payload) {
  std::vector<uint8_t> out;
  quic::Writer w(out);
  w.Varint(stream_id / 4);
  w.Bytes(payload);
  return out;
}

void DatagramDemux::Register(uint64_t stream_id, std::shared_ptr<DatagramQueue> q) {
  std::lock_guard lk(mu_);
  streams_[stream_id] = std::move(q);
  // Unregister never lowers this, so a late datagram for a closed stream is dropped, not a
  // connection error.
  if (!highest_ || stream_id > *highest_) highest_ = stream_id;
}

void DatagramDemux::Unregister(uint64_t stream_id) {
  std::shared_ptr<DatagramQueue> q;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return;
    q = std::move(it->second);
    streams_.erase(it);
  }
  q->Close(errs::Closed());
}

Result<void> DatagramDemux::Dispatch(net::ConstBytes datagram, uint64_t client_streams) {
  quic::Reader r(datagram);
  uint64_t quarter = 0;
  if (!r.Varint(quarter)) return Fail(ConnError(kDatagramError, "HTTP datagram without a quarter stream id"));
  if (quarter > kMaxQuarterStreamID) return Fail(ConnError(kDatagramError, "quarter stream id out of range"));
  // The quarter stream id is the index of a client bidirectional stream.
  if (server_ && quarter >= client_streams)
    return Fail(ConnError(kIdError, "HTTP datagram for a stream beyond the client's stream limit"));
  // Quarter 3 gives stream 12; the range check above keeps the product below 2^62.
  const uint64_t id = quarter * 4;
  std::shared_ptr<DatagramQueue> q;
  {
    std::lock_guard lk(mu_);
    if (!server_ && (!highest_ || id > *highest_))
      return Fail(ConnError(kIdError, "HTTP datagram for a request stream never opened"));
    auto it = streams_.find(id);
    if (it == streams_.end()) {
      ++dropped_;
      return {};
    }
    // The copied pointer keeps the queue alive if Unregister runs before the Push.
    q = it->second;
  }
  auto rest = r.Rest();
  q->Push({rest.begin(), rest.end()});
  return {};
}

uint64_t DatagramDemux::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void DatagramDemux::CloseAll(const Error& why) {
  std::map<uint64_t, std::shared_ptr<DatagramQueue>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(streams_);
  }
  for (auto& [id, q] : all) q->Close(why);
}

}  // namespace zarvo::h3
