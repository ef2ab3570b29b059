// Package-only: one userspace TCP connection with its executor, timer and
// the net::Conn its user holds, shared by the stacks that terminate TCP
// themselves (the inbound's and the tunnel's). The owner keeps the flow
// table and writes the segments; the endpoint knows nothing of links.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/async/notifier.h"
#include "lib/netstack/stack.h"
#include "lib/netstack/tcp.h"

namespace zarvo::netstack {

struct FlowKey {
  netip::AddrPort src, dst;  // the far end, our end
  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};

struct Endpoint;

class FlowOwner {
 public:
  virtual ~FlowOwner() = default;
  virtual const StackClockPtr& Clock() const = 0;
  // One segment from our end of k to its far end.
  virtual void WriteSegment(const FlowKey& k, const TcpSegment& s) = 0;
  // The connection ended (or is replaced): out of the table.
  virtual void Forget(Endpoint* ep) = 0;
  // The handshake completed; called once, on the endpoint's executor.
  virtual void Established(const std::shared_ptr<Endpoint>& ep) = 0;
  // A SYN on the ends of a connection in TIME-WAIT, after that one left.
  virtual void Redispatch(const FlowKey& k, std::span<const uint8_t> segment) = 0;
};

// Everything but the members marked otherwise is touched on ex only.
struct Endpoint : std::enable_shared_from_this<Endpoint> {
  std::shared_ptr<FlowOwner> st;  // released when the connection leaves the table
  FlowKey key;
  async::Executor ex;
  std::unique_ptr<TcpConnection> tcp;
  async::Notifier changed;  // any thread
  std::unique_ptr<StackClock::Timer> timer;
  std::optional<TcpTime> armed;
  bool handed = false;
  bool gone = false;

  void Deliver(std::vector<uint8_t> segment);
  // Sends what is due, tells the owner and the waiters, sets the timer.
  void Flush();
  void Arm();
};

// The connection of an endpoint: reads and writes on its executor, Close
// and the deadlines from any thread; Close of the last one closes the TCP.
net::ConnPtr NewEndpointConn(std::shared_ptr<Endpoint> ep);

// The error of an operation on a connection that ended.
Error EndedError(const TcpConnection& tcp, bool reading);

}  // namespace zarvo::netstack
