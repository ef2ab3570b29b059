// A socket factory for entries whose ports must be named (mieru): every
// address is bound on loopback with a port of the system's choosing, and
// the hold of unauthenticated clients is the one given.
#pragma once

#include "engine/common/net/tcp.h"
#include "engine/constant/listener.h"
#include "tests/support/coro.h"

namespace zarvo::linbound::inboundtest {

class AnyPortListenConfig final : public constant::InboundListenConfig {
 public:
  explicit AnyPortListenConfig(net::AuthHoldOptions hold = {}) : hold_(hold) {}
  async::Task<Result<std::shared_ptr<net::Listener>>> Listen(async::Context, std::string, std::string) override {
    auto l = net::TcpListener::Listen(zarvo::testing::TestRuntime().ExecutorAt(1),
                                      netip::AddrPort(netip::Addr::V4Loopback(), 0));
    if (!l) co_return Fail(l.error());
    co_return std::shared_ptr<net::Listener>(std::move(*l));
  }
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string, std::string) override {
    co_return Fail(Error("no packets here"));
  }
  net::AuthHoldOptions AuthHold() const override { return hold_; }

 private:
  const net::AuthHoldOptions hold_;
};

}  // namespace zarvo::linbound::inboundtest
