#include "lib/quic/reassembly.h"

#include <algorithm>
#include <cstring>

namespace zarvo::quic {

ReassemblyBuffer::ReassemblyBuffer(uint64_t window, size_t max_pieces)
    : window_(window), max_pieces_(std::max<size_t>(1, max_pieces)) {}

ReassemblyBuffer::InsertResult ReassemblyBuffer::Insert(uint64_t offset, ConstBytes data) {
  uint64_t end = offset + data.size();
  if (end > read_offset_ + window_) return InsertResult::BeyondWindow;
  // Cut off what was read already.
  if (end <= read_offset_) return InsertResult::Ok;
  if (offset < read_offset_) {
    data = data.subspan(static_cast<size_t>(read_offset_ - offset));
    offset = read_offset_;
  }
  // The gaps of [offset, end) not held yet, each kept as its own piece.
  std::vector<std::pair<uint64_t, ConstBytes>> fresh;
  uint64_t pos = offset;
  auto it = pieces_.upper_bound(offset);
  if (it != pieces_.begin()) {
    auto prev = std::prev(it);
    pos = std::max(pos, prev->first + prev->second.size());
  }
  for (; pos < end; ++it) {
    uint64_t next_start = it == pieces_.end() ? end : std::min(end, it->first);
    if (pos < next_start) fresh.emplace_back(pos, data.subspan(pos - offset, next_start - pos));
    if (it == pieces_.end()) break;
    pos = std::max(pos, it->first + it->second.size());
  }
  if (pieces_.size() + fresh.size() > max_pieces_) return InsertResult::TooFragmented;
  for (auto& [o, b] : fresh) {
    pieces_.emplace(o, std::vector<uint8_t>(b.begin(), b.end()));
    buffered_ += b.size();
  }
  highest_ = std::max(highest_, end);
  return InsertResult::Ok;
}

size_t ReassemblyBuffer::Readable() const {
  size_t n = 0;
  uint64_t pos = read_offset_;
  for (auto it = pieces_.find(pos); it != pieces_.end() && it->first == pos; it = pieces_.find(pos)) {
    n += it->second.size();
    pos += it->second.size();
  }
  return n;
}

size_t ReassemblyBuffer::Read(MutableBytes out) {
  size_t n = 0;
  while (n < out.size()) {
    auto it = pieces_.find(read_offset_);
    if (it == pieces_.end()) break;
    auto& piece = it->second;
    size_t take = std::min(out.size() - n, piece.size());
    std::memcpy(out.data() + n, piece.data(), take);
    n += take;
    read_offset_ += take;
    buffered_ -= take;
    if (take == piece.size()) {
      pieces_.erase(it);
    } else {
      // Keep the rest under its new offset.
      std::vector<uint8_t> rest(piece.begin() + static_cast<ptrdiff_t>(take), piece.end());
      pieces_.erase(it);
      pieces_.emplace(read_offset_, std::move(rest));
    }
  }
  return n;
}

}  // namespace zarvo::quic
