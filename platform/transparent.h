// What the redirect and transparent-proxy inbounds need of the system: the
// original destination of a connection redirected by the packet filter, and
// sockets that accept traffic for addresses that are not their own. Linux
// has them (netfilter's REDIRECT and TPROXY); elsewhere every call fails
// with "not supported on current platform".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/common/errors/errors.h"
#include "platform/socket.h"

namespace zarvo::platform {

// "not supported on current platform"
const Error& ErrTransparentUnsupported();

// A socket address as plain bytes: family 4 or 6, the address in network
// order (IPv4 in the first four bytes), the port in host order.
struct RawSockAddr {
  int family = 0;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
};

// The destination a redirected TCP connection was meant for
// (SO_ORIGINAL_DST / IP6T_SO_ORIGINAL_DST).
Result<RawSockAddr> OriginalDst(SocketHandle s, bool v6);
// IP_TRANSPARENT (IPV6_TRANSPARENT) on a socket before it binds.
Result<void> SetTransparent(SocketHandle s, bool v6);
// IP_RECVORIGDSTADDR (IPV6_RECVORIGDSTADDR): each datagram carries where
// it was sent to.
Result<void> SetRecvOrigDst(SocketHandle s, bool v6);

struct TransparentDatagram {
  size_t size = 0;
  RawSockAddr from;
  RawSockAddr to;  // family 0 when the system did not say
};
// Receives one datagram without waiting; nothing when none is queued.
Result<std::optional<TransparentDatagram>> RecvWithOrigDst(SocketHandle s, uint8_t* buf, size_t size);

// A UDP socket bound (transparently, with address reuse) to `from`, for
// answers that must leave from the address the client sent to. The caller
// owns the handle.
Result<SocketHandle> OpenTransparentUdp(const RawSockAddr& from);
// Sends one datagram on such a socket.
Result<size_t> SendTo(SocketHandle s, const uint8_t* data, size_t size, const RawSockAddr& to);

}  // namespace zarvo::platform
