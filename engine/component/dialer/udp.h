// Whether a stream the dialer made is a connected UDP socket of the system,
// whose send errors come from the kernel itself (a lost datagram, not a
// broken path).
#pragma once

#include "engine/common/net/conn.h"

namespace zarvo::dialer {

bool IsSystemUDPConn(const net::Conn* c);

}  // namespace zarvo::dialer
