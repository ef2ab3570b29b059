// A stream for the framing tests: reads are served from queued chunks (an
// empty queue is the end of the stream, a queued error fails one read),
// every write is kept so a test sees how the bytes were grouped.
#pragma once

#include <algorithm>
#include <deque>
#include <variant>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::vless::testutil {

class ChunkConn final : public net::Conn {
 public:
  explicit ChunkConn(net::Executor ex) : ex_(std::move(ex)) {}

  void Feed(std::vector<uint8_t> chunk) { in_.emplace_back(std::move(chunk)); }
  void FeedError(Error e) { in_.emplace_back(std::move(e)); }

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (in_.empty()) co_return Fail(errs::EOF_());
    if (auto* e = std::get_if<Error>(&in_.front())) {
      Error err = *e;
      in_.pop_front();
      co_return Fail(err);
    }
    auto& chunk = std::get<std::vector<uint8_t>>(in_.front());
    const size_t n = std::min(buf.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) in_.pop_front();
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  void Close() override { closed = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::vector<std::vector<uint8_t>> writes;
  bool closed = false;

 private:
  std::deque<std::variant<std::vector<uint8_t>, Error>> in_;
  net::Executor ex_;
};

}  // namespace zarvo::vless::testutil
