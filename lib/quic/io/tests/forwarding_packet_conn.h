// A packet connection over another, for tests that watch or bend its
// traffic: everything not overridden goes to the inner one unchanged.
#pragma once

#include <utility>

#include "engine/common/net/conn.h"

namespace zarvo::quicio::testing {

class ForwardingPacketConn : public net::PacketConn {
 public:
  explicit ForwardingPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override { return inner_->ReadFrom(buf); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
  void Close() override { inner_->Close(); }
  netip::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 protected:
  net::PacketConnPtr inner_;
};

}  // namespace zarvo::quicio::testing
