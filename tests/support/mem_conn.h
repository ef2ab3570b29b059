// An in-memory connection for framing tests, fuzz targets and benchmarks:
// reads serve a fixed input in pieces, then the end of the stream (the peer
// has sent all it had and shut its side); every write is kept. A reader
// that asks for more than the input holds meets the end at once, so a
// harness waits for its handler to end, never for a time.
//
//   auto c = std::make_shared<testing::MemConn>(io.get_executor(), wire, 3);
//   c->FailReadAt(10);   // the read that would start at offset 10 times out
//   ... c->out, c->writes(), c->consumed()
//
// Header only, on the engine's connection interface alone, so fuzz targets
// and benchmarks use it without the test library. A connection belongs to
// its executor like any other; set the faults before it is used.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::testing {

class MemConn final : public net::Conn {
 public:
  // Reads take at most this many bytes (all that is asked for, by default).
  static constexpr size_t kWhole = std::numeric_limits<size_t>::max();
  // Reads take as many bytes as the input byte at the read position says,
  // 1 to 256, so a fuzzer's input places its own read boundaries.
  static constexpr size_t kPiecesFromInput = 0;

  explicit MemConn(net::Executor ex, std::vector<uint8_t> in = {}, size_t piece = kWhole)
      : ex_(std::move(ex)), in_(std::move(in)), piece_(piece) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (closed_ && close_ends_io_) co_return Fail(errs::Closed());
    if (pos_ == fail_at_) {
      fail_at_ = kNever;
      co_return Fail(errs::DeadlineExceeded());
    }
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    const size_t piece = piece_ == kPiecesFromInput ? 1 + size_t{in_[pos_]} : piece_;
    size_t n = std::min({buf.size(), in_.size() - pos_, piece});
    if (fail_at_ > pos_) n = std::min(n, fail_at_ - pos_);
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if ((closed_ && close_ends_io_) || fail_writes_) co_return Fail(errs::Closed());
    if (keep_last_) {
      out.assign(buf.begin(), buf.end());
    } else {
      writes_.emplace_back(buf.begin(), buf.end());
      out.insert(out.end(), buf.begin(), buf.end());
    }
    co_return buf.size();
  }
  // Unsupported (the interface's default) unless set_half_close: then it
  // succeeds and reads go on.
  net::Task<Result<void>> CloseWrite() override {
    if (half_close_) co_return Result<void>{};
    auto unsupported = Conn::CloseWrite();
    co_return co_await std::move(unsupported);
  }
  // Recorded (closed()); reads and writes go on unless set_close_ends_io.
  void Close() override { closed_ = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  // Every write, one entry each.
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  // Everything written, joined (the same as out).
  const std::vector<uint8_t>& Written() const { return out; }
  // Input bytes read so far.
  size_t consumed() const { return pos_; }
  bool closed() const { return closed_; }
  // Writes fail (errs::Closed()) while on.
  void set_fail_writes(bool on) { fail_writes_ = on; }
  // The read that would start at offset `at` fails once with the deadline
  // error; reads before it stop short of it.
  void set_fail_at(size_t at) { fail_at_ = at; }
  // Reads and writes after Close fail with errs::Closed().
  void set_close_ends_io(bool on) { close_ends_io_ = on; }
  // CloseWrite succeeds (a client that shuts its side after sending).
  void set_half_close(bool on) { half_close_ = on; }
  // Only the last write is kept, in out (a benchmark's sink: each write
  // still copies its bytes once, and memory stays flat); writes() stays
  // empty.
  void set_keep_last(bool on) { keep_last_ = on; }

  // Everything written, joined.
  std::vector<uint8_t> out;

 private:
  static constexpr size_t kNever = std::numeric_limits<size_t>::max();
  net::Executor ex_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  const size_t piece_;
  std::vector<std::vector<uint8_t>> writes_;
  bool closed_ = false;
  bool fail_writes_ = false;
  bool keep_last_ = false;
  bool half_close_ = false;
  bool close_ends_io_ = false;
  size_t fail_at_ = kNever;
};

// A fuzz target's stream: the input in pieces whose sizes the input gives,
// then its end; reads and writes after Close fail.
inline std::shared_ptr<MemConn> FuzzStream(net::Executor ex, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  auto c =
      std::make_shared<MemConn>(std::move(ex), std::vector<uint8_t>(p, p + size), MemConn::kPiecesFromInput);
  c->set_close_ends_io(true);
  return c;
}

// n bytes from a fixed seed (xorshift32): the same bytes on every run.
inline std::vector<uint8_t> FillBytes(size_t n, uint32_t seed) {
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

// Runs t on io until io has nothing left to do.
inline void RunAll(net::Task<void> t, boost::asio::io_context& io) {
  boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
  io.run();
}

// Runs t to its end on io and returns its result.
template <class T>
T RunSync(boost::asio::io_context& io, net::Task<T> t) {
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  return f.get();
}

// Reads c in chunks until it fails: every byte read, and the error that
// ended it.
inline net::Task<std::pair<std::vector<uint8_t>, std::optional<Error>>> Drain(net::ConnPtr c, size_t chunk) {
  std::vector<uint8_t> got, buf(chunk);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return std::make_pair(got, std::optional<Error>(n.error()));
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Reads c until it fails; every byte read, as text.
inline net::Task<std::string> DrainText(net::ConnPtr c) {
  auto d = co_await Drain(std::move(c), 4096);
  co_return std::string(d.first.begin(), d.first.end());
}

}  // namespace zarvo::testing
