// The server end of the enrolment control connection: HTTP/2 with prior
// knowledge on one connection, answering whether a carrier is registered.
#pragma once

#include <memory>
#include <string>

#include "engine/transport/tlsmirror/enrollment.h"

namespace zarvo::tlsmirror {

// Serves conn until it closes or ctx ends (no error then). A bad key closes
// conn and is returned.
Task<Result<void>> ServeEnrollmentControlConnection(Context ctx, net::ConnPtr conn, std::string primaryKey,
                                                    std::shared_ptr<EnrollmentRegistry> registry);

}  // namespace zarvo::tlsmirror
