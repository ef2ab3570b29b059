// TCP/IP stacks over a packet link. A stack reads IP packets from its link,
// turns them into flows with their real source and destination and hands
// each flow to its handler: TCP streams as connections, UDP datagrams one at
// a time with a writer back to their source, echo requests after asking the
// handler what to do with them. The link and the handler know nothing of
// each other, so any packet source (a TUN adapter, a tunnel's inner
// packets) can carry a stack.
//
// Stacks: "system" (TCP terminated by the kernel: a client's segments are
// rewritten to a listener on the link's own address; the kernel must route
// the first address's neighbour into the link), "mixed" (the same here),
// "gvisor" and "mips" (TCP terminated by our own userspace TCP, tcp.h, for
// any address and port). UDP and echo take one path shared by every stack.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/buf/buf.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "lib/netstack/tcp.h"

namespace zarvo::netstack {

// One IP packet per call, no header of the link's own.
class Link {
 public:
  virtual ~Link() = default;
  // Waits for a packet; fails for good once the link is closed.
  virtual Result<size_t> ReadPacket(std::span<uint8_t> buf) = 0;
  // Safe from several threads at once.
  virtual Result<void> WritePacket(std::span<const uint8_t> pkt) = 0;

  // Segmentation offload (offload.h). ReadSegments reads like ReadPacket;
  // from a link with the offload the packet may be a TCP packet beyond the
  // MTU that stands for segments of segment_size payload bytes (0 for a
  // plain packet), so a buffer of 65535 bytes takes any packet.
  virtual Result<size_t> ReadSegments(std::span<uint8_t> buf, size_t& segment_size);
  // A TCP packet that stands for segments of segment_size payload bytes,
  // its TCP checksum unread (each segment gets its own, or the adapter
  // computes it): here cut into them and written one by one; a link with
  // the offload hands it on whole.
  virtual Result<void> WriteSegments(std::span<const uint8_t> pkt, size_t segment_size);
  // The largest packet worth handing to WriteSegments whole; 0: none beyond
  // the MTU, and stacks send plain segments.
  virtual size_t SegmentsLimit() const { return 0; }
};
using LinkPtr = std::shared_ptr<Link>;

// Replies to a UDP flow, written as datagrams back to its source.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // payload leaves as one datagram from `from` to the flow's source.
  virtual Result<void> WritePacket(std::span<const uint8_t> payload, const netip::AddrPort& from) = 0;
  virtual netip::AddrPort Source() const = 0;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// Where the echo requests of a ping flow go when the stack does not answer
// them itself: a socket to the destination.
class PingDestination {
 public:
  virtual ~PingDestination() = default;
  // One echo request (identifier, sequence, data) to the destination.
  virtual Result<void> SendEcho(uint16_t id, uint16_t seq, std::span<const uint8_t> data) = 0;
  // The next echo reply's (identifier, sequence, data); fails once closed
  // or after the timeout without one.
  struct Reply {
    uint16_t id = 0, seq = 0;
    std::vector<uint8_t> data;
  };
  virtual async::Task<Result<Reply>> ReceiveEcho() = 0;
  virtual void Close() = 0;
};
using PingDestinationPtr = std::shared_ptr<PingDestination>;

// The stacks' time: what their connections, fragments and echo flows take
// as now, the userspace connections' timers and their read and write
// deadlines. SteadyStackClock is the real one; a test or a fuzzer passes a
// clock it moves itself, so that a run depends on nothing but its input.
class StackClock {
 public:
  virtual ~StackClock() = default;
  virtual TcpTime Now() const = 0;
  // One pending wake-up at a time, set, replaced and cancelled on its
  // executor only; the callback runs there once Now() has reached the time.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual void SetAt(TcpTime at, std::function<void()> fn) = 0;
    virtual void Cancel() = 0;
  };
  virtual std::unique_ptr<Timer> NewTimer(async::Executor ex) = 0;
  // From any thread: fn runs (on a thread of the clock's) once Now() has
  // reached at, unless Cancel(id) comes first.
  virtual uint64_t Schedule(TcpTime at, std::function<void()> fn) = 0;
  virtual void Cancel(uint64_t id) = 0;
};
using StackClockPtr = std::shared_ptr<StackClock>;

// The steady clock, with Asio timers on the executors and the process's
// timer thread for deadlines.
StackClockPtr SteadyStackClock();

class Handler {
 public:
  virtual ~Handler() = default;
  // One TCP connection; relays to its end before returning.
  virtual async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn,
                                                  netip::AddrPort source, netip::AddrPort destination) = 0;
  // One UDP datagram; the buffer and the writer belong to the callee.
  virtual void NewPacket(netip::AddrPort source, netip::AddrPort destination, buf::Buffer payload,
                         PacketWriterPtr writer) = 0;
  // Before a flow is set up. For "icmp" (an echo flow): nothing means the
  // stack answers the echoes itself; an error drops the flow.
  virtual Result<PingDestinationPtr> PrepareConnection(std::string_view network, netip::AddrPort source,
                                                       netip::AddrPort destination,
                                                       std::chrono::nanoseconds timeout) = 0;
  virtual void NewError(const Error& err) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

struct StackOptions {
  LinkPtr link;
  HandlerPtr handler;
  uint32_t mtu = 9000;
  // The link's own prefixes; the first of each family carries the stack's
  // listener (system TCP) and names the peer address its rewrites use.
  std::vector<netip::Prefix> inet4_address;
  std::vector<netip::Prefix> inet6_address;
  std::chrono::nanoseconds udp_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds icmp_timeout = std::chrono::seconds(10);
  // Picks the executor of each flow and of the stack's own loops.
  std::function<async::Executor()> executors;
  // The userspace TCP's congestion control.
  CongestionKind congestion = CongestionKind::kCubic;
  // Empty: SteadyStackClock().
  StackClockPtr clock;
};

class Stack {
 public:
  virtual ~Stack() = default;
  // Opens the listeners and starts reading the link on a thread of its own.
  virtual Result<void> Start() = 0;
  // Ends every flow and stops reading. The reading thread leaves once the
  // link's read fails (the owner closes the link after the stack).
  virtual std::optional<Error> Close() = 0;
};

// "system", "mixed", "gvisor", "mips"; another name fails with
// "unknown stack: " + name.
Result<std::unique_ptr<Stack>> NewStack(std::string_view name, StackOptions options);

}  // namespace zarvo::netstack
