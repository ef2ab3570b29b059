/*
 * Holds outgoing bytes from Append until they are acknowledged, in a ring whose size is a power of
 * two so that offsets wrap with a mask. base_ is the start of the bytes still held, next_ the
 * first offset never sent and end_ the end of the appended data. Next proposes a chunk without
 * changing state, OnSent records what was really sent, and OnAcked or OnLost later settles it.
 */
#include "lib/quic/send_buffer.h"

#include <algorithm>

namespace zarvo::quic {

// Ranges are half-open and kept disjoint, and touching ones merge: adding [10, 20) to [0, 10) and
// [20, 30) leaves [0, 30).
void RangeSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = r_.upper_bound(start);
  if (it != r_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = r_.erase(prev);
    }
  }
  while (it != r_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = r_.erase(it);
  }
  r_.emplace(start, end);
}

void RangeSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = r_.upper_bound(start);
  if (it != r_.begin()) --it;
  while (it != r_.end() && it->first < end) {
    auto [s, e] = *it;
    if (e <= start) {
      ++it;
      continue;
    }
    // Cutting [10, 20) out of [0, 30) puts back [0, 10) and [20, 30).
    it = r_.erase(it);
    if (s < start) r_.emplace(s, start);
    if (e > end) {
      r_.emplace(end, e);
      break;
    }
  }
}

std::optional<std::pair<uint64_t, uint64_t>> RangeSet::First() const {
  if (r_.empty()) return std::nullopt;
  return *r_.begin();
}

// Looking at one range is enough, since Add leaves no two ranges touching.
bool RangeSet::Covers(uint64_t start, uint64_t end) const {
  auto it = r_.upper_bound(start);
  if (it == r_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

void SendBuffer::Append(ConstBytes data) {
  if (data.empty()) return;
  const size_t held = static_cast<size_t>(end_ - base_);
  if (held + data.size() > buf_.size()) Grow(held + data.size());
  const size_t mask = buf_.size() - 1;
  const size_t at = (head_ + held) & mask;
  const size_t first = std::min(data.size(), buf_.size() - at);
  std::copy_n(data.begin(), first, buf_.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(first), data.end(), buf_.begin());
  end_ += data.size();
}

// Copies the held bytes in order to the start of the new ring, in up to two parts if they wrap.
// Views returned earlier by At become invalid.
void SendBuffer::Grow(size_t need) {
  size_t cap = std::max<size_t>(buf_.size(), 4096);
  while (cap < need) cap *= 2;
  std::vector<uint8_t> next(cap);
  const size_t held = static_cast<size_t>(end_ - base_);
  for (size_t done = 0; done < held;) {
    ConstBytes part = At(base_ + done, held - done);
    std::copy(part.begin(), part.end(), next.begin() + static_cast<std::ptrdiff_t>(done));
    done += part.size();
  }
  buf_ = std::move(next);
  head_ = 0;
}

// Stops at the physical end of the ring, so the result may be shorter than len and the rest needs
// another call.
ConstBytes SendBuffer::At(uint64_t offset, size_t len) const {
  if (buf_.empty()) return {};
  const size_t at = (head_ + static_cast<size_t>(offset - base_)) & (buf_.size() - 1);
  return ConstBytes(buf_.data() + at, std::min(len, buf_.size() - at));
}

std::optional<SendBuffer::Chunk> SendBuffer::Next(size_t max_len, uint64_t new_limit) const {
  if (max_len == 0) return std::nullopt;
  // Lost data goes first and ignores new_limit, which bounds only bytes never sent before.
  if (auto f = lost_.First()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(f->second - f->first, max_len));
    return Chunk{f->first, At(f->first, n), true};
  }
  uint64_t limit = std::min(end_, new_limit);
  if (next_ >= limit) return std::nullopt;
  size_t n = static_cast<size_t>(std::min<uint64_t>(limit - next_, max_len));
  return Chunk{next_, At(next_, n), false};
}

void SendBuffer::OnSent(const Chunk& c, size_t n) {
  if (c.retransmission)
    lost_.Remove(c.offset, c.offset + n);
  else
    next_ = std::max(next_, c.offset + n);
}

void SendBuffer::OnAcked(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  if (end <= base_) return;
  offset = std::max(offset, base_);
  if (!lost_.Empty()) lost_.Remove(offset, end);
  if (offset == base_ && acked_.Empty()) {
    // In order: the prefix grows, no range is kept.
    head_ = (head_ + static_cast<size_t>(end - base_)) & (buf_.size() - 1);
    base_ = end;
    return;
  }
  // An ACK past a gap is remembered here; base_ moves once the range starting at it is filled.
  acked_.Add(offset, end);
  auto f = acked_.First();
  if (f && f->first == base_) {
    acked_.Remove(f->first, f->second);
    head_ = (head_ + static_cast<size_t>(f->second - base_)) & (buf_.size() - 1);
    base_ = f->second;
  }
}

void SendBuffer::OnLost(uint64_t offset, uint64_t len) {
  uint64_t end = std::min(offset + len, next_);
  offset = std::max(offset, base_);
  if (offset >= end) return;
  lost_.Add(offset, end);
  // Parts acknowledged out of order must not be sent again.
  for (const auto& [s, e] : acked_.Ranges()) lost_.Remove(s, e);
}

void SendBuffer::RequeueUnacked() {
  if (base_ < next_) OnLost(base_, next_ - base_);
}

}  // namespace zarvo::quic
