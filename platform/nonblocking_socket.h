// TCP sockets that are non-blocking from the call that makes them, so that
// no second call (ioctl FIONBIO) switches them.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/socket.h"

namespace zarvo::platform {

// OpenTcpSocket, with the socket non-blocking from the start (in the same
// call where the system allows).
Result<SocketHandle> OpenTcpSocketNonBlocking(bool v6, bool mptcp);

// Takes one pending connection of a non-blocking listening socket, itself
// non-blocking and close-on-exec from the start (accept4 where the system
// has it), with the peer's address in addr (*len bytes of room, set to the
// length used); nothing when none is pending. A connection its peer dropped
// before it was taken is skipped. The caller owns the handle.
Result<std::optional<SocketHandle>> AcceptNonBlocking(SocketHandle listener, void* addr, size_t* len);

}  // namespace zarvo::platform
