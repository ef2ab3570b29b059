// The sending side of one byte stream (a STREAM or CRYPTO stream): data
// kept from the first unacknowledged byte on, new data not yet sent, lost
// ranges queued again, acknowledged ranges, so a retransmission always
// resends exactly what the peer may be missing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "lib/quic/wire.h"

namespace zarvo::quic {

// Disjoint, non-adjacent [start, end) ranges.
class RangeSet {
 public:
  void Add(uint64_t start, uint64_t end);
  void Remove(uint64_t start, uint64_t end);
  bool Empty() const { return r_.empty(); }
  // The first range, or nothing.
  std::optional<std::pair<uint64_t, uint64_t>> First() const;
  // Does [start, end) lie inside one range?
  bool Covers(uint64_t start, uint64_t end) const;
  const std::map<uint64_t, uint64_t>& Ranges() const { return r_; }

 private:
  std::map<uint64_t, uint64_t> r_;
};

class SendBuffer {
 public:
  void Append(ConstBytes data);
  // Bytes written so far (the end offset).
  uint64_t End() const { return end_; }
  // The first byte not yet sent once.
  uint64_t NextNew() const { return next_; }
  // Everything below this was acknowledged.
  uint64_t AckedPrefix() const { return base_; }
  // Written but not yet acknowledged (what the buffer holds).
  uint64_t Buffered() const { return end_ - base_; }
  bool HasRetransmission() const { return !lost_.Empty(); }
  bool HasNew() const { return next_ < end_; }

  struct Chunk {
    uint64_t offset = 0;
    ConstBytes data;
    bool retransmission = false;
  };
  // The next bytes to send, at most max_len of them: lost ranges first, then
  // new data below new_limit (flow control). Nothing when there is none.
  // A chunk may be shorter where the bytes wrap around the buffer's end.
  std::optional<Chunk> Next(size_t max_len, uint64_t new_limit) const;
  // The chunk Next returned (or its first n bytes) went out.
  void OnSent(const Chunk& c, size_t n);
  void OnAcked(uint64_t offset, uint64_t len);
  // Queues again what of the range is not acknowledged.
  void OnLost(uint64_t offset, uint64_t len);
  // Every byte sent but not acknowledged goes out again (a probe).
  void RequeueUnacked();
  bool AllAcked() const { return base_ == end_; }

 private:
  // The bytes from offset on, at most len, up to the buffer's end.
  ConstBytes At(uint64_t offset, size_t len) const;
  void Grow(size_t need);

  // A ring (its size a power of two) holding the bytes from base_ on, the
  // byte at base_ at buf_[head_]: acknowledged bytes free room without
  // moving the rest.
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  uint64_t base_ = 0, next_ = 0, end_ = 0;
  RangeSet lost_, acked_;  // acked_: above base_ only
};

}  // namespace zarvo::quic
