// An in-memory connection for byte-exact framing tests and fuzzers: reads
// serve a fixed input in slices of at most max_read bytes (then the end of
// the stream), every write is recorded as one entry.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::sstest {

class MemConn final : public net::Conn {
 public:
  explicit MemConn(net::Executor ex, std::vector<uint8_t> in = {}, size_t max_read = 1 << 20)
      : in_(std::move(in)), max_read_(max_read), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (pos_ == fail_at_) {
      fail_at_ = SIZE_MAX;
      co_return Fail(errs::DeadlineExceeded());
    }
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min({buf.size(), in_.size() - pos_, max_read_});
    if (fail_at_ > pos_) n = std::min(n, fail_at_ - pos_);
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (fail_writes_) co_return Fail(errs::Closed());
    writes_.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  size_t consumed() const { return pos_; }
  void set_fail_writes(bool on) { fail_writes_ = on; }
  // The read that would start at offset `at` fails once with the deadline
  // error (reads stop short of it).
  void set_fail_at(size_t at) { fail_at_ = at; }

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0, max_read_;
  std::vector<std::vector<uint8_t>> writes_;
  bool fail_writes_ = false;
  size_t fail_at_ = SIZE_MAX;
  net::Executor ex_;
};

// Runs a coroutine to its end on io.
template <class T>
T RunSync(boost::asio::io_context& io, net::Task<T> t) {
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace zarvo::sstest
