// The answer of a server to a client that failed to authenticate: none at
// all. Closing at once would tell a prober how many bytes the server read
// before it gave up, so the connection is read and discarded until the
// client closes it or stays silent for as long as an idle client would be
// allowed to, and only then closed. Nothing is ever written.
#pragma once

#include <chrono>
#include <functional>

#include "engine/common/net/conn.h"

namespace zarvo::net {

// Reads and discards from c until its peer closes, a read fails, or idle
// passes without a byte; then closes c. c must enforce read deadlines (a
// socket, or a wrapper that passes them down).
async::Task<void> Drain(ConnPtr c, std::chrono::steady_clock::duration idle);

namespace detail {
// The loop of Drain and of a hold's discard: reads and throws away until a
// read fails or before_wait (run before each wait, to set a deadline)
// answers false; then closes c.
async::Task<void> DiscardReads(ConnPtr c, std::function<bool()> before_wait);
}  // namespace detail

}  // namespace zarvo::net
