// Opening real sockets for the dialer (package-internal).
#pragma once

#include <string>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/sockopt/sockopt.h"

namespace zarvo::dialer::detail {

// Opens a socket of the remote's family, prepares it (keep-alive, control
// steps, local address) and connects. network is "tcp..." or "udp...".
async::Task<Result<net::ConnPtr>> DialSocket(async::Context ctx, std::string network, netip::AddrPort remote,
                                             sockopt::SocketDialer d);

// The same for a TCP Fast Open dial: early data goes with the handshake.
async::Task<Result<net::ConnPtr>> DialSocketTFO(async::Context ctx, std::string network, netip::AddrPort remote,
                                                sockopt::SocketDialer d, std::vector<uint8_t> early);

// "tcp4" / "tcp6" / "udp4" / "udp6" for the socket's family.
std::string FamilyNetwork(std::string_view network, bool v6);

}  // namespace zarvo::dialer::detail
