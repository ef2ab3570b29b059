// The relay loop every proxied stream flow ends in, the binding of a
// connection to a context, and the listener that runs a server handshake on
// each accepted connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::net {

// Copies src to dst until src ends; a clean end of src is success. Bytes the
// wrappers of src hold back are written first; wrappers that say they have
// become transparent are bypassed (no other), and two plain TCP sockets on
// one executor are joined in the kernel without copying through user space.
// Other pairs copy through pooled blocks that carry dst's headroom, so a
// framing writer seals each chunk in place. The copy runs on src's executor
// and writes to dst on dst's.
Task<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src);

namespace detail {
// How many copies so far moved their bytes socket to socket in the kernel.
uint64_t SpliceCopyCount();
// Moves from a pipe into a socket so far, and the bytes they moved (for
// benchmarks: bytes per move show the pipe size in use).
struct SpliceTotals {
  uint64_t calls = 0, bytes = 0;
};
SpliceTotals SpliceMoves();
}  // namespace detail

// Relays both directions until both have ended, then closes left and right.
// A direction that ends cleanly only half-closes its destination, so the
// other direction goes on; a failed one closes its destination.
Task<void> Relay(ConnPtr left, ConnPtr right);

// Relay cut short when ctx ends: then both connections are closed (each on
// its executor) and the context's error is returned.
Task<Result<void>> RelayContext(async::Context ctx, ConnPtr left, ConnPtr right);

// Half-closes the write side of c (through its wrappers); a connection that
// cannot half-close is closed entirely.
Task<void> CloseWrite(ConnPtr c);

// Closes conn (on its executor) when ctx ends while guarded work (a
// handshake) runs. Call the guard once when the work ends: when the context
// cut the work short, the given error is replaced by the context's error.
class ContextGuard {
 public:
  ContextGuard() = default;
  ContextGuard(ContextGuard&&) noexcept = default;
  ContextGuard& operator=(ContextGuard&&) noexcept = default;
  ~ContextGuard();
  void operator()(std::optional<Error>* err = nullptr) {
    if (auto ce = Finish(); ce && err) *err = *ce;
  }
  template <class T>
  void operator()(Result<T>* r) {
    if (auto ce = Finish(); ce && r) *r = Fail(*ce);
  }
  // Unregisters; the context's error when it cut the work short.
  std::optional<Error> Finish();

  struct State;

 private:
  friend ContextGuard SetupContextForConn(async::Context ctx, ConnPtr conn);
  std::shared_ptr<State> st_;
  async::Context ctx_ = async::Context::Background();
};
ContextGuard SetupContextForConn(async::Context ctx, ConnPtr conn);

// A server handshake: the raw connection in, the connection to hand out (or
// an error) back.
using HandshakeFunc = std::function<Task<Result<ConnPtr>>(async::Context, ConnPtr)>;
// Told of a handshake that raised a fault (an exception) instead of failing.
using FaultHook = std::function<void(const std::string&)>;

// Handshakes still running after this are given up, so peers that connect
// and stall cannot pile up.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

// A listener that runs handle on every accepted connection in a task of its
// own and hands out only connections whose handshake succeeded. Close ends
// the running handshakes and closes connections not yet taken.
std::unique_ptr<Listener> NewHandleContextListener(async::Context ctx, std::shared_ptr<Listener> inner,
                                                   HandshakeFunc handle, FaultHook fault = {},
                                                   std::chrono::milliseconds handshake_timeout =
                                                       kDefaultHandshakeTimeout);

}  // namespace zarvo::net
