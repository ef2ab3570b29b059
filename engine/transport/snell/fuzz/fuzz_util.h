// Shared by the Snell fuzz targets: runs a coroutine over an in-memory
// stream, and collects what a writer produced.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/vmess/fuzz/mem_conn.h"

namespace zarvo::snell::fuzzutil {

// Keeps every byte written.
class Sink final : public net::Conn {
 public:
  explicit Sink(net::Executor ex) : ex_(std::move(ex)) {}
  net::Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    out.insert(out.end(), p.begin(), p.end());
    co_return p.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  std::vector<uint8_t> out;

 private:
  net::Executor ex_;
};

// Writes data through w in pieces whose sizes (1 + byte * step) and kinds
// (odd byte: one packet frame, even: a stream write) come from the data,
// then the zero-length end.
template <class C>
net::Task<void> WriteAll(std::shared_ptr<C> w, std::vector<uint8_t> data, size_t step) {
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = std::min<size_t>(data.size() - at, 1 + data[at] * step);
    net::ConstBytes piece(data.data() + at, n);
    if (data[at] & 1) {
      (void)co_await w->WritePacketFrame(piece);
    } else {
      (void)co_await w->Write(piece);
    }
    at += n;
  }
  (void)co_await w->Write(net::ConstBytes{});
}

inline void Run(boost::asio::io_context& io, net::Task<void> t) {
  boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
  io.run();
}

}  // namespace zarvo::snell::fuzzutil
