// An in-memory stream for the Sudoku fuzz targets: reads hand out the input
// in pieces whose sizes come from the input's own bytes, writes are
// swallowed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::sudoku::fuzz {

class FuzzConn final : public net::Conn {
 public:
  FuzzConn(const uint8_t* data, size_t size, net::Executor ex)
      : data_(data, data + size), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes p) override {
    if (closed_) co_return Fail(errs::Closed());
    if (pos_ >= data_.size()) co_return Fail(errs::EOF_());
    size_t piece = 1 + static_cast<size_t>(data_[pos_]) * 7;
    size_t n = std::min({p.size(), data_.size() - pos_, piece});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (closed_) co_return Fail(errs::Closed());
    co_return p.size();
  }
  void Close() override { closed_ = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  bool closed_ = false;
  net::Executor ex_;
};

inline void Run(boost::asio::io_context& io, net::Task<void> t) {
  boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
  io.run();
}

// Reads c until it fails; a read never reports more than the buffer holds.
inline net::Task<void> ReadUntilError(net::ConnPtr c, size_t chunk) {
  std::vector<uint8_t> buf(chunk);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (*n > buf.size() || *n == 0) std::abort();
  }
}

}  // namespace zarvo::sudoku::fuzz
