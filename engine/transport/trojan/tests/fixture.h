// A scripted stream for the framing tests: reads serve a fixed input in
// small pieces (then end of stream), every write is kept apart so a test
// sees how many writes a datagram took.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::trojan::testutil {

class ScriptConn final : public net::Conn {
 public:
  ScriptConn(std::vector<uint8_t> in, net::Executor ex) : in_(std::move(in)), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min({buf.size(), in_.size() - pos_, max_read});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (fail_write_at && writes.size() + 1 == *fail_write_at) co_return Fail(errs::Closed());
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  size_t consumed() const { return pos_; }

  std::vector<std::vector<uint8_t>> writes;
  size_t max_read = 7;
  std::optional<size_t> fail_write_at;  // 1-based

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  net::Executor ex_;
};

}  // namespace zarvo::trojan::testutil
