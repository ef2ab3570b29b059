// The forwarding shared by the outbound wrappers. A stream wrapper sends
// every operation to the wrapped connection and says it passes bytes
// through unchanged, so the relay may go past it. A datagram wrapper frames
// each datagram itself and forwards the rest.
#pragma once

#include "engine/adapter/outbound/base.h"
#include "engine/common/buf/buf.h"

namespace zarvo::outbound::detail {

template <class Ptr>
class ForwardConn : public constant::Conn, public RefHolder {
 public:
  explicit ForwardConn(Ptr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(net::ConstBytes b) override { return c_->Write(b); }
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override { return c_->ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return c_->WriteBuffer(std::move(b)); }
  Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddrString() const override { return c_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return c_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  net::Conn* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t FrontHeadroom() const override { return c_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return c_->RearHeadroom(); }
  size_t PayloadLimit() const override { return c_->PayloadLimit(); }

 protected:
  Ptr c_;
};

// Close, addresses, deadlines and executor of the wrapped packet connection
// pc_; the wrapper writes ReadFrom and WriteTo.
class ForwardPacketConn : public net::PacketConn {
 public:
  explicit ForwardPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }

 protected:
  net::PacketConnPtr pc_;
};

}  // namespace zarvo::outbound::detail
