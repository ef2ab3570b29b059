/*
 * Reads and writes the basic big-endian fields that packets and parameters are made of. Reader
 * checks the bytes left before it moves, so a failed read keeps its position; Writer appends to a
 * vector.
 */
#include "lib/quic/wire.h"

namespace zarvo::quic {

size_t VarintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

bool Reader::Varint(uint64_t& v) {
  size_t len;
  return Varint(v, len);
}

bool Reader::Varint(uint64_t& v, size_t& len) {
  if (Empty()) return false;
  // The top two bits are the power of two: 0x40 gives 1 << 1, so 2 bytes.
  len = size_t{1} << (b_[pos_] >> 6);
  if (Left() < len) return false;
  uint64_t x = b_[pos_] & 0x3f;
  for (size_t i = 1; i < len; ++i) x = x << 8 | b_[pos_ + i];
  pos_ += len;
  v = x;
  return true;
}

bool Reader::U8(uint8_t& v) {
  if (Left() < 1) return false;
  v = b_[pos_++];
  return true;
}

bool Reader::U16(uint16_t& v) {
  if (Left() < 2) return false;
  v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool Reader::U32(uint32_t& v) {
  if (Left() < 4) return false;
  v = uint32_t{b_[pos_]} << 24 | uint32_t{b_[pos_ + 1]} << 16 | uint32_t{b_[pos_ + 2]} << 8 | b_[pos_ + 3];
  pos_ += 4;
  return true;
}

bool Reader::Bytes(size_t n, ConstBytes& out) {
  if (Left() < n) return false;
  // A slice of the input and not a copy, so the input must outlive it.
  out = b_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::Skip(size_t n) {
  if (Left() < n) return false;
  pos_ += n;
  return true;
}

void Writer::Varint(uint64_t v) { VarintN(v, VarintLen(v)); }

// len must be 1, 2, 4 or 8 and large enough for v, since the top two bits are overwritten. Writing
// 37 in 2 bytes gives 00 25, and the prefix turns it into 40 25.
void Writer::VarintN(uint64_t v, size_t len) {
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  uint8_t b[8];
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (len - 1 - i)));
  b[0] = static_cast<uint8_t>((b[0] & 0x3f) | kPrefix[len]);
  out_.insert(out_.end(), b, b + len);
}

void Writer::U16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::U32(uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

std::string ConnectionID::Hex() const {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len_; ++i) {
    s.push_back(d[data_[i] >> 4]);
    s.push_back(d[data_[i] & 15]);
  }
  return s;
}

}  // namespace zarvo::quic
