// A listener that hands out server TlsConns whose handshake has completed.
#pragma once

#include <chrono>
#include <memory>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::tlsengine {

// Every connection accepted from `inner` runs the server handshake in a task
// of its own, within `handshake_timeout`; failed or late handshakes close
// their connection and are never handed out. Closing the listener (or
// ending ctx) ends the handshakes still running.
std::unique_ptr<net::Listener> NewListener(
    async::Context ctx, std::shared_ptr<net::Listener> inner, ServerConfig cfg,
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30));

}  // namespace zarvo::tlsengine
