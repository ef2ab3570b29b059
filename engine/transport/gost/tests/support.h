// A scripted stream for the relay tests: reads hand out a fixed reply,
// every write is kept as its own piece.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::gost::testutil {

class ScriptConn final : public net::Conn {
 public:
  ScriptConn(std::string reply, net::Executor ex) : reply_(std::move(reply)), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes p) override {
    if (closed) co_return Fail(errs::Closed());
    if (pos_ >= reply_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min(p.size(), reply_.size() - pos_);
    std::memcpy(p.data(), reply_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (closed) co_return Fail(errs::Closed());
    std::lock_guard lk(mu);
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  void Close() override { closed = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::mutex mu;
  std::vector<std::string> writes;
  bool closed = false;
  size_t Consumed() const { return pos_; }

 private:
  std::string reply_;
  size_t pos_ = 0;
  net::Executor ex_;
};

inline std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace zarvo::gost::testutil
