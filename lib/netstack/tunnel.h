// The tunnel side of the userspace stack: a stack that owns a tunnel's own
// addresses, dials out and listens on them, and exchanges raw IP packets
// with the tunnel (Read takes what the stack sends, Write hands it what
// came in). Packet-tunnel outbounds build their streams and sockets on it.
//
// TCP is the inbound stack's state machine (tcp.h) with active open and
// keep-alive; UDP sockets are connected (DialUDP) or not (ListenUDP).
// Packets to an address the stack does not own are dropped; a TCP segment
// of no flow gets a reset, a datagram to an unbound port is dropped.
// Outgoing datagrams larger than the MTU leave in fragments, incoming ones
// are reassembled within the bounds of reassembly.h. Raw IP sockets are not
// offered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "lib/netstack/stack.h"

namespace zarvo::netstack {

struct TunnelStackOptions {
  // The tunnel's own addresses (each prefix's address); at least one.
  std::vector<netip::Prefix> addresses;
  // 0 is 1500; outside 68 to 65535 the stack is refused.
  uint32_t mtu = 0;
  // "" (cubic), "cubic", "reno"; another name needs congestion_factory.
  std::string congestion;
  // The TCP controller of every connection, when set (the owner's build of
  // the named one); congestion then only names it.
  CongestionFactory congestion_factory;
  // Keep-alive of every TCP connection; zero idle switches it off.
  std::chrono::milliseconds keepalive_idle{15000}, keepalive_interval{15000};
  int keepalive_count = 9;
  // Where UDP sockets and accepted connections live; dialled connections
  // live on the dialling coroutine's executor.
  std::function<async::Executor()> executors;
  // Empty: SteadyStackClock().
  StackClockPtr clock;
  // Ephemeral ports and initial sequence numbers; empty: random.
  std::optional<uint32_t> seed;
};

class TunnelStack {
 public:
  virtual ~TunnelStack() = default;

  // Packets one Read or Write moves at most.
  virtual size_t BatchSize() const = 0;
  virtual uint32_t MTU() const = 0;
  // Required before the first dial.
  virtual Result<void> Start() = 0;
  // Every flow is reset, every socket fails, Read fails from now on.
  virtual std::optional<Error> Close() = 0;

  // A zero local address picks the first own address of the remote's
  // family; a zero port a random free one. A reset answer fails with
  // "connection refused", the context's end with the context's error.
  virtual async::Task<Result<net::ConnPtr>> DialTCP(async::Context ctx, netip::AddrPort local,
                                                    netip::AddrPort remote) = 0;
  virtual Result<std::shared_ptr<net::Listener>> ListenTCP(netip::AddrPort local) = 0;
  // A socket whose datagrams all go to and come from remote.
  virtual Result<net::PacketConnPtr> DialUDP(netip::AddrPort local, netip::AddrPort remote) = 0;
  // A socket on an own address (zero: any) and port (zero: ephemeral).
  virtual Result<net::PacketConnPtr> ListenUDP(netip::AddrPort local) = 0;

  // Waits for at least one packet the stack sends into the tunnel, then
  // moves up to bufs.size() of them: packet i from bufs[i][offset] on, its
  // length in sizes[i]. A packet that does not fit its buffer is dropped.
  // Fails once the stack is closed.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;
  // Packets from the tunnel, each from its offset on. Fails once closed.
  virtual Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
};

Result<std::unique_ptr<TunnelStack>> NewTunnelStack(TunnelStackOptions options);

}  // namespace zarvo::netstack
