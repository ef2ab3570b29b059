// The DNS servers a network interface's DHCP server hands out: one DISCOVER
// broadcast on the interface, and the DNS option of the first OFFER of that
// transaction. The DHCP nameserver client calls it under a deadline of its
// own when it needs its interface's servers.
#pragma once

#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"

namespace zarvo::dhcp {

// A DHCP client socket: UDP over IPv4 on 0.0.0.0:68 with address reuse,
// bound to the interface, allowed to broadcast. The dialer's error when it
// cannot be opened.
async::Task<Result<net::PacketConnPtr>> ListenDHCPClient(async::Context ctx, std::string ifaceName);

// The DNS servers (in the offer's order) of the interface's DHCP server.
// Errors: the socket's or the interface lookup's; "could not get random
// number: ..."; the send error; "DHCP not responding" when ctx ends first;
// "DNS option not found" for an offer without servers or a socket that fails
// while waiting. The socket is closed on return.
async::Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(async::Context ctx, std::string ifaceName);

}  // namespace zarvo::dhcp
