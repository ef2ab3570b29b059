#include "lib/quic/reassembly.h"

#include <algorithm>
#include <cstring>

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
  if (chunks_.size() + fresh.size() > max_chunks_) return InsertResult::TooFragmented;
  for (auto& [o, b] : fresh) {
    chunks_.emplace(o, std::vector<uint8_t>(b.begin(), b.end()));
    buffered_ += b.size();
  }
  highest_ = std::max(highest_, end);
  return InsertResult::Ok;
}

size_t ReassemblyBuffer::Readable() const {
  size_t n = 0;
  uint64_t pos = read_offset_;
  for (auto it = chunks_.find(pos); it != chunks_.end() && it->first == pos; it = chunks_.find(pos)) {
    n += it->second.size();
    pos += it->second.size();
  }
  return n;
}

size_t ReassemblyBuffer::Read(MutableBytes out) {
  size_t n = 0;
  while (n < out.size()) {
    auto it = chunks_.find(read_offset_);
    if (it == chunks_.end()) break;
    auto& chunk = it->second;
    size_t take = std::min(out.size() - n, chunk.size());
    std::memcpy(out.data() + n, chunk.data(), take);
    n += take;
    read_offset_ += take;
    buffered_ -= take;
    if (take == chunk.size()) {
      chunks_.erase(it);
    } else {
      // Keep the rest under its new offset.
      std::vector<uint8_t> rest(chunk.begin() + static_cast<ptrdiff_t>(take), chunk.end());
      chunks_.erase(it);
      chunks_.emplace(read_offset_, std::move(rest));
    }
  }
  return n;
}

}  // namespace zarvo::quic
