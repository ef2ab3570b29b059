// The relay loop every proxied stream flow ends in.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::net {

// Copies src to dst until src ends; a clean end of src is success. Bytes the
// wrappers of src hold back are written first; wrappers that say they have
// become transparent are bypassed (no other; a destination that turns
// transparent while the copy runs is gone past from its next write on), and
// two plain TCP sockets on one executor are joined in the kernel without
// copying through user space.
// Other pairs copy through pooled blocks that carry dst's headroom, so a
// framing writer seals each chunk in place. The copy runs on src's executor
// and writes to dst on dst's.
Task<Result<uint64_t>> Copy(ConnPtr dst, ConnPtr src);

namespace detail {
// How many copies so far moved their bytes socket to socket in the kernel.
uint64_t SpliceCopyCount();
// Moves from a pipe into a socket so far, and the bytes they moved (for
// benchmarks: bytes per move show the pipe size in use); the waits of the
// spliced copies for their source and their destination, the times they let
// the thread's other flows run, and how often one found no pipe and went on
// through blocks.
struct SpliceTotals {
  uint64_t calls = 0, bytes = 0;
  uint64_t read_waits = 0, write_waits = 0, yields = 0, no_pipe = 0;
};
SpliceTotals SpliceMoves();
// How often a copy from a plain socket through blocks waited for its source.
uint64_t SocketCopyWaits();
}  // namespace detail

// How the two ways of a relay ended: what each copy moved or its error, and
// which ended first. A way that fails closes its destination, so the other
// way's error is then the relay's own doing, not the peer's.
struct RelayEnds {
  Result<uint64_t> toRight = 0;  // left's bytes to right
  Result<uint64_t> toLeft = 0;   // right's bytes to left
  bool toLeftFirst = false;      // the way from right ended before the other
};

// Relays both directions until both have ended, then closes left and right.
// A direction that ends cleanly only half-closes its destination, so the
// other direction goes on; a failed one closes its destination. With ends,
// how each way ended is written there.
Task<void> Relay(ConnPtr left, ConnPtr right, RelayEnds* ends = nullptr);

// Relay cut short when ctx ends: then both connections are closed (each on
// its executor) and the context's error is returned.
Task<Result<void>> RelayContext(async::Context ctx, ConnPtr left, ConnPtr right);

// Half-closes the write side of c (through its wrappers); a connection that
// cannot half-close is closed entirely.
Task<void> CloseWrite(ConnPtr c);

}  // namespace zarvo::net
