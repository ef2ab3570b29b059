// Wire primitives of QUIC: variable-length integers (RFC 9000 section 16),
// bounded readers and appending writers, connection IDs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::quic {

// std::expected where the standard library offers it to this compiler, the
// engine's equivalent elsewhere (clang's fuzz build).
#if defined(__cpp_lib_expected)
using std::expected;
using std::unexpected;
#endif

using ConstBytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Bytes of the shortest encoding of v (1, 2, 4 or 8); 0 when v exceeds
// kMaxVarint.
size_t VarintLen(uint64_t v);

// Reads from a span; every read checks the bytes left and leaves the
// position unchanged on failure.
class Reader {
 public:
  explicit Reader(ConstBytes b) : b_(b) {}

  bool Varint(uint64_t& v);
  // As Varint, and also reports the encoded length.
  bool Varint(uint64_t& v, size_t& len);
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U32(uint32_t& v);
  bool Bytes(size_t n, ConstBytes& out);
  bool Skip(size_t n);

  size_t Pos() const { return pos_; }
  size_t Left() const { return b_.size() - pos_; }
  bool Empty() const { return pos_ == b_.size(); }
  ConstBytes Rest() const { return b_.subspan(pos_); }

 private:
  ConstBytes b_;
  size_t pos_ = 0;
};

// Appends to a byte vector.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  // The shortest encoding; v must be at most kMaxVarint.
  void Varint(uint64_t v);
  // A fixed-length encoding (len 1, 2, 4 or 8) that v must fit.
  void VarintN(uint64_t v, size_t len);
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void Bytes(ConstBytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// Connection IDs are at most 20 bytes in QUIC versions 1 and 2.
constexpr size_t kMaxConnectionIDLen = 20;

class ConnectionID {
 public:
  ConnectionID() = default;
  // Longer input is cut at kMaxConnectionIDLen; use FromBytes to check.
  explicit ConnectionID(ConstBytes b) : len_(static_cast<uint8_t>(std::min(b.size(), kMaxConnectionIDLen))) {
    std::copy_n(b.begin(), len_, data_.begin());
  }
  static bool FromBytes(ConstBytes b, ConnectionID& out) {
    if (b.size() > kMaxConnectionIDLen) return false;
    out = ConnectionID(b);
    return true;
  }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return data_.data(); }
  ConstBytes Bytes() const { return {data_.data(), len_}; }
  std::string Hex() const;

  friend bool operator==(const ConnectionID& a, const ConnectionID& b) {
    return a.len_ == b.len_ && std::equal(a.data_.begin(), a.data_.begin() + a.len_, b.data_.begin());
  }
  friend bool operator<(const ConnectionID& a, const ConnectionID& b) {
    return std::lexicographical_compare(a.data_.begin(), a.data_.begin() + a.len_, b.data_.begin(),
                                        b.data_.begin() + b.len_);
  }

 private:
  uint8_t len_ = 0;
  std::array<uint8_t, kMaxConnectionIDLen> data_{};
};

}  // namespace zarvo::quic
