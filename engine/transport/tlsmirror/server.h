// The server half: relays an accepted carrier to the real TLS server it
// mirrors and hands out the hidden connection once its first record came.
#pragma once

#include <memory>

#include "engine/transport/tlsmirror/conn.h"
#include "engine/transport/tlsmirror/enrollment.h"

namespace zarvo::tlsmirror {

// Returns on the first hidden record of the client. A client that never
// sends one (a plain TLS client) talks to the mirrored server through the
// relay for its whole life; the call then fails with the relay's end, or
// with ctx's error when ctx ends first (the relay is then cancelled). A bad
// primary key closes both connections. With enrolment on, carriers are
// registered in registry.
Task<Result<std::shared_ptr<HiddenConn>>> ServeConnReady(Context ctx, net::ConnPtr accepted,
                                                         net::ConnPtr mirrored, Config cfg,
                                                         std::shared_ptr<EnrollmentRegistry> registry);

}  // namespace zarvo::tlsmirror
