// The socket factory of the inbounds: listen addresses are never resolved,
// the inbound socket switches (TCP Fast Open, multipath TCP, keep-alive of
// accepted connections) and the routing mark apply to every socket.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/constant/listener.h"
#include "platform/socket.h"

namespace zarvo::inbound {

// The address a listen really uses: "localhost" becomes the loopback of the
// network's family, an empty host or an IP literal stays, any other name
// fails with "invalid network address: %s". Networks other than the tcp,
// udp and ip families are left alone.
Result<std::string> PreResolve(std::string_view network, std::string_view address);

// The endpoint to bind: an empty host is every interface (both families
// for "tcp"/"udp", one for the numbered networks).
Result<netip::AddrPort> ListenEndpoint(std::string_view network, std::string_view address);

class ListenConfig final : public constant::InboundListenConfig {
 public:
  explicit ListenConfig(int routeMark = 0, net::AuthHoldOptions hold = {}) : routeMark_(routeMark), hold_(hold) {}

  async::Task<Result<std::shared_ptr<net::Listener>>> Listen(async::Context ctx, std::string network,
                                                             std::string address) override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network,
                                                       std::string address) override;
  // The same without a coroutine frame, for callers on plain threads. With
  // spread, a TCP listener is a group of sockets, one per runtime thread
  // (net::TcpListenerGroup): only for a caller that runs an accept loop on
  // each executor of net::AcceptExecutorsOf (the listener shell).
  Result<std::shared_ptr<net::Listener>> ListenNow(std::string_view network, std::string_view address,
                                                   bool spread = false);
  Result<net::PacketConnPtr> ListenPacketNow(std::string_view network, std::string_view address);

  void SetRouteMark(int mark) { routeMark_.store(mark); }
  int RouteMark() const { return routeMark_.load(); }
  net::AuthHoldOptions AuthHold() const override { return hold_; }

 private:
  std::atomic<int> routeMark_;
  const net::AuthHoldOptions hold_;
};

// The socket under a packet connection of ListenPacket (for reads that
// go to the socket itself); any other connection as it is.
net::PacketConnPtr PacketSocket(const net::PacketConnPtr& pc);

// Waits until ex has run everything posted to it so far (a socket's
// close, which runs on its executor), so a closed address can be bound
// again at once. For plain threads (on ex's own thread it returns at once);
// bounded to 2 s.
void WaitPosted(const net::Executor& ex);

// Keep-alive of the engine's settings on an accepted connection (a plain
// TCP connection; others are left alone).
void ApplyAcceptedKeepAlive(net::Conn& c);
// The keep-alive settings accepted connections get now (the engine's
// keep-alive configuration).
platform::KeepAliveSettings AcceptedKeepAlive();

}  // namespace zarvo::inbound
