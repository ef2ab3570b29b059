// A connection for byte-exact handshake tests: reads serve a fixed input
// (then end of stream), writes are recorded.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::testing {

class ScriptConn final : public net::Conn {
 public:
  ScriptConn(std::vector<uint8_t> in, netip::AddrPort local, net::Executor ex)
      : in_(std::move(in)), local_(local), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    // Small reads on purpose: the handshakes must cope with short reads.
    size_t n = std::min({buf.size(), in_.size() - pos_, max_read_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    reads_++;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    out_.insert(out_.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  void Close() override { closed_ = true; }
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  const std::vector<uint8_t>& written() const { return out_; }
  size_t consumed() const { return pos_; }
  void set_max_read(size_t n) { max_read_ = n; }

 private:
  std::vector<uint8_t> in_, out_;
  size_t pos_ = 0, reads_ = 0, max_read_ = 3;
  netip::AddrPort local_;
  net::Executor ex_;
  bool closed_ = false;
};

// Runs a coroutine to its end on io (which the test's connections use).
template <class T>
T RunSync(boost::asio::io_context& io, net::Task<T> t) {
  io.restart();
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace zarvo::testing
