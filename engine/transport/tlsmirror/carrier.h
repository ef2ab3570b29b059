// A relay with its hidden connection, hooks installed and started: the
// common core of the client's Dial and the server's serveConn.
#pragma once

#include <functional>
#include <memory>

#include "engine/transport/tlsmirror/conn.h"

namespace zarvo::tlsmirror {

class EnrollmentRegistry;

struct Carrier {
  std::shared_ptr<MirrorConn> relay;
  std::shared_ptr<HiddenConn> conn;
};

// Client end: local is the side of the local TLS client, network the
// connection to the tunnel server. Relay and connection live on contexts of
// their own (not the dial's).
Result<Carrier> NewClientCarrier(net::ConnPtr local, net::ConnPtr network, Key32 key, const Config& cfg);

// Server end on ctx: accepted is the tunnel client, mirrored the real TLS
// server. ready runs (on the relay's worker, once) when the first hidden
// record arrived. With enrolment on, the carrier is registered in registry
// once its ServerHello passed. On error both connections are closed.
Result<Carrier> NewServerCarrier(Context ctx, net::ConnPtr accepted, net::ConnPtr mirrored, Key32 key,
                                 const Config& cfg, std::function<void(std::shared_ptr<HiddenConn>)> ready,
                                 std::shared_ptr<EnrollmentRegistry> registry = nullptr);

}  // namespace zarvo::tlsmirror
