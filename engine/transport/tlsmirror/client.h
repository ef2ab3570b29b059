// The client half: a genuine TLS handshake with the carrier's server runs
// through a relay, the traffic generator uses the carrier like a browser,
// and the hidden connection rides inside it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/transport/tlsmirror/conn.h"

namespace zarvo::tlsmirror {

// The hidden connection over conn (a connection to the tunnel server). The
// dial context bounds the handshake, the readiness wait and the enrolment
// check only.
Task<Result<std::shared_ptr<HiddenConn>>> Dial(Context ctx, net::ConnPtr conn, ClientConfig cfg);

// Whether some step declares the hidden connection ready.
bool TrafficGeneratorWaitsForReady(const TrafficGenerator* g);

// The next position after step `at`: (position, jump).
Result<std::pair<int64_t, bool>> ChooseNextTrafficStep(int64_t at, const TrafficStep& step);

// The Host header of a step's host: without port and brackets.
std::string TrafficHostHeader(std::string_view host);

// Runs the generator on the carrier (a TLS client) until the context ends,
// the position leaves the list, a recall-exit step finds the hidden
// connection gone, or a step fails. ready runs at most once.
Task<void> RunTrafficGenerator(Context ctx, net::ConnPtr carrier, std::shared_ptr<const TrafficGenerator> gen,
                               std::string alpn, std::function<void()> ready, std::shared_ptr<Event> recall);

// The generator as Dial runs it: exited fires when it ends.
Task<void> RunGeneratorTask(Context ctx, net::ConnPtr carrier, std::shared_ptr<const TrafficGenerator> gen,
                            std::string alpn, std::shared_ptr<Event> ready, std::shared_ptr<Event> recall,
                            std::shared_ptr<Event> exited);

// Asks the server over a control connection whether this carrier is
// enrolled.
Task<Result<void>> VerifyConnectionEnrollment(Context ctx, std::shared_ptr<HiddenConn> conn,
                                              ClientConfig cfg);

}  // namespace zarvo::tlsmirror
