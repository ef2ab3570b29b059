// Test helpers of the Sudoku stack: a connection that serves fixed input in
// chunks of a chosen size (then end of stream) and records every write.
#pragma once

#include <algorithm>
#include <vector>

#include "engine/common/net/conn.h"
#include "tests/support/coro.h"

namespace zarvo::sudokuobfs::testutil {

class MemConn final : public net::Conn {
 public:
  explicit MemConn(std::vector<uint8_t> in = {}, size_t max_read = 1 << 20)
      : in_(std::move(in)), max_read_(max_read) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min({buf.size(), in_.size() - pos_, max_read_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    out.insert(out.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  void Close() override { closed = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return zarvo::testing::TestRuntime().ExecutorAt(0); }

  size_t consumed() const { return pos_; }

  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> out;
  bool closed = false;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t max_read_;
};

// Reads until the end of the stream or an error; the error is returned
// beside what was read.
inline net::Task<std::pair<std::vector<uint8_t>, std::optional<Error>>> Drain(net::ConnPtr c, size_t chunk) {
  std::vector<uint8_t> got, buf(chunk);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return std::make_pair(got, std::optional<Error>(n.error()));
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace zarvo::sudokuobfs::testutil
