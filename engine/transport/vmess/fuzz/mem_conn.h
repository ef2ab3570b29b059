// An in-memory stream for the fuzz targets: reads hand out the input in
// pieces whose sizes come from the input's own bytes (so frame and head
// boundaries fall anywhere), writes are swallowed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/net/conn.h"

namespace zarvo::vmess::fuzz {

class MemConn final : public net::Conn {
 public:
  MemConn(const uint8_t* data, size_t size, net::Executor ex)
      : data_(data, data + size), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes p) override {
    if (closed_) co_return Fail(errs::Closed());
    if (pos_ >= data_.size()) co_return Fail(errs::EOF_());
    // The piece size: the byte at the read position picks 1..256.
    size_t piece = 1 + static_cast<uint8_t>(data_[pos_]);
    size_t n = std::min({p.size(), data_.size() - pos_, piece});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (closed_) co_return Fail(errs::Closed());
    written += p.size();
    co_return p.size();
  }
  void Close() override { closed_ = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  size_t written = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
  net::Executor ex_;
};

// Runs t to its end on a fresh io_context.
inline void Run(net::Task<void> t, boost::asio::io_context& io) {
  boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
  io.run();
}

// Reads c until it fails; every byte read, appended.
inline net::Task<std::string> Drain(net::ConnPtr c) {
  std::string out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

}  // namespace zarvo::vmess::fuzz
