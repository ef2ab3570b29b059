// Package-only: one userspace TCP connection with its executor, timer and
// the net::Conn its user holds, shared by the stacks that terminate TCP
// themselves (the inbound's and the tunnel's). The owner keeps the flow
// table and writes the segments; the endpoint knows nothing of links.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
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
  // The segments of one output of k's connection, in order; their payloads
  // stay valid during the call. An owner whose link joins segments
  // (offload.h) may send runs of them as one packet.
  virtual void WriteBurst(const FlowKey& k, std::span<const TcpSegment> burst) {
    for (const TcpSegment& s : burst) WriteSegment(k, s);
  }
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

// A read or write deadline: when it passes, the endpoint's notifier wakes
// the waits, which then see it passed. Thread-safe.
class ConnDeadline {
 public:
  explicit ConnDeadline(StackClockPtr clock) : clock_(std::move(clock)) {}
  ~ConnDeadline() {
    std::lock_guard lock(mu_);
    if (timer_) clock_->Cancel(timer_);
  }
  void Set(net::Deadline d, async::Notifier n) {
    {
      std::lock_guard lock(mu_);
      if (timer_) clock_->Cancel(timer_);
      timer_ = 0;
      at_ = d;
      if (d && *d > clock_->Now()) timer_ = clock_->Schedule(*d, [n] { n.Notify(); });
    }
    n.Notify();
  }
  bool Passed() const {
    std::lock_guard lock(mu_);
    return at_ && *at_ <= clock_->Now();
  }

 private:
  StackClockPtr clock_;
  mutable std::mutex mu_;
  net::Deadline at_;
  uint64_t timer_ = 0;
};

// The connection of an endpoint: reads and writes on its executor, Close
// and the deadlines from any thread; Close of the last one closes the TCP.
net::ConnPtr NewEndpointConn(std::shared_ptr<Endpoint> ep);

using FlowTable = std::map<FlowKey, std::shared_ptr<Endpoint>>;

// Takes ep out of the table when it is still the one there (a replaced
// flow's endpoint is not); whether it was.
bool EraseFlow(FlowTable& flows, const Endpoint* ep);

// One segment of flow k (its TCP bytes): to its connection in the table,
// else to the connection open_syn makes for a SYN (called under mu, it
// adds it to the table; nullptr drops the SYN, nothing resets it), else a
// reset unless it is one.
void DispatchSegment(
    FlowOwner& owner, std::mutex& mu, const FlowTable& flows, const FlowKey& k, std::span<const uint8_t> bytes,
    const std::function<std::optional<std::shared_ptr<Endpoint>>(const TcpSegment& syn)>& open_syn);

// The error of an operation on a connection that ended.
Error EndedError(const TcpConnection& tcp, bool reading);

}  // namespace zarvo::netstack
