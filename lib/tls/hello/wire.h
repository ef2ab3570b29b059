// Big-endian byte writing and bounds-checked reading for TLS structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zarvo::tlsengine::hello {

using ConstBytes = std::span<const uint8_t>;

class Writer {
 public:
  std::vector<uint8_t>& buf() { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 16));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
  }
  void Raw(ConstBytes b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Raw(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }

  // Writes a length prefix of width bytes (1, 2 or 3) around what f writes.
  template <class F>
  void Block(int width, F&& f) {
    size_t at = buf_.size();
    buf_.insert(buf_.end(), static_cast<size_t>(width), 0);
    f();
    size_t n = buf_.size() - at - static_cast<size_t>(width);
    for (int i = width - 1; i >= 0; --i) {
      buf_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
      n >>= 8;
    }
  }

 private:
  std::vector<uint8_t> buf_;
};

// Reads from a span; every read fails (returns false) instead of running past
// the end, and a failed reader stays failed.
class Reader {
 public:
  explicit Reader(ConstBytes b) : b_(b) {}
  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= b_.size(); }
  size_t remaining() const { return ok_ ? b_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }

  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = b_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t& v) {
    if (!Need(3)) return false;
    v = static_cast<uint32_t>(b_[pos_]) << 16 | static_cast<uint32_t>(b_[pos_ + 1]) << 8 | b_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool Bytes(size_t n, ConstBytes& out) {
    if (!Need(n)) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A length-prefixed block (prefix of width 1, 2 or 3 bytes).
  bool Block(int width, ConstBytes& out) {
    uint32_t n = 0;
    for (int i = 0; i < width; ++i) {
      uint8_t v;
      if (!U8(v)) return false;
      n = n << 8 | v;
    }
    return Bytes(n, out);
  }
  bool Block(int width, Reader& sub) {
    ConstBytes b;
    if (!Block(width, b)) return false;
    sub = Reader(b);
    return true;
  }
  ConstBytes Rest() {
    if (!ok_) return {};
    auto r = b_.subspan(pos_);
    pos_ = b_.size();
    return r;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  ConstBytes b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zarvo::tlsengine::hello
