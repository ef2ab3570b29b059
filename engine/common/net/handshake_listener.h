// The listener that runs a server handshake on each accepted connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::net {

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
