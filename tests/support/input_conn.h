// The client's side of a connection as a fuzz target's server meets it: the
// input in reads of at most `piece` bytes, then the end of the stream (the
// client has sent all it had and shut its side); what the server writes is
// kept. A server that asks for more than the input holds reads the end at
// once, so a harness waits for the handler to end, never for a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::testing {

class InputConn final : public net::Conn {
 public:
  InputConn(net::Executor ex, std::vector<uint8_t> in, size_t piece = std::numeric_limits<size_t>::max())
      : ex_(std::move(ex)), in_(std::move(in)), piece_(std::max<size_t>(piece, 1)) {}
  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (closed_) co_return Fail(errs::Closed());
    if (off_ >= in_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min({buf.size(), piece_, in_.size() - off_});
    std::copy_n(in_.data() + off_, n, buf.data());
    off_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_) co_return Fail(errs::Closed());
    out.insert(out.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  net::Task<Result<void>> CloseWrite() override { co_return Result<void>{}; }
  void Close() override { closed_ = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::string out;

 private:
  net::Executor ex_;
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  const size_t piece_;
  bool closed_ = false;
};

}  // namespace zarvo::testing
