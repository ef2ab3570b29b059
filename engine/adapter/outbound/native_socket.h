// Sockets that a node library bridges to a connection inside its overlay,
// adopted as the engine's own connections.
#pragma once

#include <cstdint>

#include "engine/common/net/conn.h"

namespace zarvo::outbound {

// A connected stream socket of the given family (IPv6 when v6).
Result<net::ConnPtr> AdoptStreamSocket(const net::Executor& ex, std::intptr_t fd, bool v6);
// A bound datagram socket of the given family.
Result<net::PacketConnPtr> AdoptDatagramSocket(const net::Executor& ex, std::intptr_t fd, bool v6);

}  // namespace zarvo::outbound
