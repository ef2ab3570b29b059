// What the server-side TLS camouflage layers share: a listener that runs the
// layer's handshake on every accepted connection in its own task and hands
// out only the connections whose handshake succeeded, with faults logged as
// "<kind> server panic: ..."; and the dial of the cover site, which goes
// through the tunnel as one of the engine's own flows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/net/conn.h"
#include "engine/common/net/handshake_listener.h"
#include "engine/constant/adapters.h"

namespace zarvo::camouflage {

using async::Task;

// Opens a stream to a cover site ("host:port").
using DialFunc = std::function<Task<Result<net::ConnPtr>>(std::string address)>;

// Cover-site streams through the tunnel as INNER flows, with proxy as the
// flow's special proxy when one is named (else the rules decide).
DialFunc TunnelDialer(constant::TunnelPtr tunnel, std::string proxy);

// The fault line of a layer's listener: "<kind> server panic: %s\n%s".
std::string PanicText(std::string_view kind, std::string_view what, std::string_view trace);

// inner's connections after handshake. kind names the layer in the fault
// line ("reality", "tlsmirror", ...); an empty kind logs nothing. A layer
// that relays strangers to its cover site inside the handshake bounds its
// own handshake and passes a long limit here.
std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, net::HandshakeFunc handshake,
                                           std::string kind,
                                           std::chrono::milliseconds limit = net::kDefaultHandshakeTimeout);

}  // namespace zarvo::camouflage
