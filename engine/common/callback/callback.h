// Wrappers that let the code handing out a connection learn what happens to
// it later: the result of its first write, and its close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/net/conn.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::callback {

using net::ConnPtr;
using net::Task;

// Reports the first write's outcome (nothing on success) exactly once.
class FirstWriteCallBackConn final : public net::ConnWrapper {
 public:
  using Callback = std::function<void(const std::optional<Error>&)>;
  FirstWriteCallBackConn(ConnPtr c, Callback cb) : ConnWrapper(std::move(c)), cb_(std::move(cb)) {}
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // A copy loop may write past this wrapper only once the first write was
  // reported; reads always pass through.
  bool WriterReplaceable() const override { return written_; }
  bool ReaderReplaceable() const override { return true; }

 private:
  Callback cb_;
  bool written_ = false;
};

// Runs a hook once, on the first Close (a concurrent Close waits until it
// has run); every Close reaches the wrapped connection.
class CloseCallbackConn final : public net::TransparentWrapper {
 public:
  CloseCallbackConn(ConnPtr c, std::function<void()> hook)
      : TransparentWrapper(std::move(c)), hook_(std::move(hook)) {}
  void Close() override;

 private:
  std::function<void()> hook_;
  std::once_flag once_;
};

class CloseCallbackPacketConn final : public net::PacketConn {
 public:
  CloseCallbackPacketConn(net::PacketConnPtr c, std::function<void()> hook) : c_(std::move(c)), hook_(std::move(hook)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override { return c_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    return c_->WriteTo(buf, std::move(to));
  }
  void Close() override;
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return c_.get(); }

 private:
  net::PacketConnPtr c_;
  std::function<void()> hook_;
  std::once_flag once_;
};

inline ConnPtr NewFirstWriteCallBackConn(ConnPtr c, FirstWriteCallBackConn::Callback cb) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(c), std::move(cb));
}
inline ConnPtr NewCloseCallbackConn(ConnPtr c, std::function<void()> hook) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(hook));
}
inline net::PacketConnPtr NewCloseCallbackPacketConn(net::PacketConnPtr c, std::function<void()> hook) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(c), std::move(hook));
}

}  // namespace zarvo::callback
