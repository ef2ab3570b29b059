#include "lib/quic/reassembly.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zarvo::quic {

ReassemblyBuffer::ReassemblyBuffer(uint64_t window, size_t max_chunks)
    : window_(window), max_chunks_(std::max<size_t>(1, max_chunks)) {}

ReassemblyBuffer::InsertResult ReassemblyBuffer::Insert(uint64_t offset, ConstBytes data) {
  uint64_t end = offset + data.size();
  if (end > read_offset_ + window_) return InsertResult::BeyondWindow;
  // Cut off what was read already.
  if (end <= read_offset_) return InsertResult::Ok;
  if (offset < read_offset_) {
    data = data.subspan(static_cast<size_t>(read_offset_ - offset));
    offset = read_offset_;
  }
  // What is ready already.
  if (end <= ReadyEnd()) return InsertResult::Ok;
  if (offset < ReadyEnd()) {
    data = data.subspan(static_cast<size_t>(ReadyEnd() - offset));
    offset = ReadyEnd();
  }
  // In order: onto the ready bytes (what chunks hold already is skipped).
  if (offset == ReadyEnd()) {
    // Ready bytes count as one chunk; more bytes onto them take none.
    if (ReadyLen() == 0 && Chunks() + 1 > max_chunks_) return InsertResult::TooFragmented;
    highest_ = std::max(highest_, end);
  }
  while (offset == ReadyEnd() && !data.empty()) {
    size_t used = AppendReady(data);
    data = data.subspan(used);
    offset += used;
    if (offset < ReadyEnd()) {
      size_t skip = static_cast<size_t>(std::min<uint64_t>(ReadyEnd() - offset, data.size()));
      data = data.subspan(skip);
      offset += skip;
    }
  }
  if (data.empty()) return InsertResult::Ok;
  // The gaps of [offset, end) not held yet, each kept as its own chunk.
  std::vector<std::pair<uint64_t, ConstBytes>> fresh;
  uint64_t pos = offset;
  auto it = chunks_.upper_bound(offset);
  if (it != chunks_.begin()) {
    auto prev = std::prev(it);
    pos = std::max(pos, prev->first + prev->second.size());
  }
  for (; pos < end; ++it) {
    uint64_t next_start = it == chunks_.end() ? end : std::min(end, it->first);
    if (pos < next_start) fresh.emplace_back(pos, data.subspan(pos - offset, next_start - pos));
    if (it == chunks_.end()) break;
    pos = std::max(pos, it->first + it->second.size());
  }
  // A piece that starts where a held chunk ends grows it, and one that
  // ends where the next starts takes it in: frames following each other
  // past a gap (a lossy path sends hundreds before the gap is filled) make
  // one chunk, so the bound counts gaps, not frames. Refusing them instead
  // would lose data whose packets were acknowledged.
  auto ends_at = [this](uint64_t o) {
    auto next = chunks_.lower_bound(o);
    if (next == chunks_.begin()) return chunks_.end();
    auto prev = std::prev(next);
    return prev->first + prev->second.size() == o ? prev : chunks_.end();
  };
  int64_t added = 0;
  for (auto& [o, b] : fresh) added += 1 - (ends_at(o) != chunks_.end()) - (chunks_.count(o + b.size()) != 0);
  if (static_cast<int64_t>(Chunks()) + added > static_cast<int64_t>(max_chunks_))
    return InsertResult::TooFragmented;
  for (auto& [o, b] : fresh) {
    auto next = chunks_.find(o + b.size());
    auto at = ends_at(o);
    if (at != chunks_.end()) {
      at->second.insert(at->second.end(), b.begin(), b.end());
    } else {
      at = chunks_.emplace(o, std::vector<uint8_t>(b.begin(), b.end())).first;
    }
    if (next != chunks_.end()) {
      at->second.insert(at->second.end(), next->second.begin(), next->second.end());
      chunks_.erase(next);
    }
    buffered_ += b.size();
  }
  highest_ = std::max(highest_, end);
  return InsertResult::Ok;
}

size_t ReassemblyBuffer::AppendReady(ConstBytes data) {
  size_t n = data.size();
  auto it = chunks_.begin();
  if (it != chunks_.end()) n = static_cast<size_t>(std::min<uint64_t>(n, it->first - ReadyEnd()));
  ready_.insert(ready_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
  buffered_ += n;
  // Chunks now adjacent join the ready bytes (they never overlap them).
  while (it != chunks_.end() && it->first == ReadyEnd()) {
    ready_.insert(ready_.end(), it->second.begin(), it->second.end());
    it = chunks_.erase(it);
  }
  return n;
}

size_t ReassemblyBuffer::Readable() const { return ReadyLen(); }

size_t ReassemblyBuffer::Read(MutableBytes out) {
  size_t n = std::min(out.size(), ReadyLen());
  if (n) std::memcpy(out.data(), ready_.data() + head_, n);
  head_ += n;
  read_offset_ += n;
  buffered_ -= n;
  if (head_ == ready_.size()) {
    ready_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= ready_.size()) {
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return n;
}

}  // namespace zarvo::quic
