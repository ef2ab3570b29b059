// Socket-level OS services for the engine's dialer and listeners: options
// that Asio does not model (interface binding, routing mark, keep-alive
// tuning, TCP Fast Open, multipath TCP). Sockets are passed as their native
// handle; nothing here includes an OS header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// A native socket: a file descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;

// SO_REUSEADDR.
Result<void> SetReuseAddr(SocketHandle s);
// SO_REUSEPORT: several sockets on one address share its datagrams (Linux
// spreads them by sender). Fails where the stack has no such option
// (Windows).
Result<void> SetReusePort(SocketHandle s);

// Whether sockets can carry a routing mark here (SO_MARK on Linux); the
// Windows stack has no such thing.
bool RoutingMarkSupported();
Result<void> SetRoutingMark(SocketHandle s, uint32_t mark);

// Keeps the socket's IPv4 / IPv6 traffic on one interface. Windows binds by
// index (IP_UNICAST_IF, IPV6_UNICAST_IF); Linux binds the whole socket to the
// device by name (SO_BINDTODEVICE), so there the two calls do the same.
Result<void> BindToInterface4(SocketHandle s, uint32_t index, std::string_view name);
Result<void> BindToInterface6(SocketHandle s, uint32_t index, std::string_view name);

// The option values of IP_UNICAST_IF (index in network byte order) and
// IPV6_UNICAST_IF (index in host byte order, little-endian on every Windows
// machine), as the 4 bytes handed to setsockopt.
constexpr std::array<uint8_t, 4> UnicastIf4Bytes(uint32_t index) {
  return {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
          static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
}
constexpr std::array<uint8_t, 4> UnicastIf6Bytes(uint32_t index) {
  return {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index >> 16),
          static_cast<uint8_t>(index >> 24)};
}

// TCP keep-alive. Idle and interval in whole seconds, count in probes; a
// negative value leaves that setting as the system has it. enable == false
// switches keep-alive off and ignores the rest.
struct KeepAliveSettings {
  bool enable = true;
  int64_t idle_seconds = -1;
  int64_t interval_seconds = -1;
  int count = -1;
  bool operator==(const KeepAliveSettings&) const = default;
};
Result<void> SetKeepAlive(SocketHandle s, const KeepAliveSettings& ka);
// Whether the keep-alive probe count can be set on this system.
bool TcpKeepAliveCountSupported();

// Opens a TCP socket of the family. With mptcp, multipath TCP is asked for
// and plain TCP used when the system refuses it. The caller owns the handle.
Result<SocketHandle> OpenTcpSocket(bool v6, bool mptcp);
// Whether the socket runs multipath TCP.
bool IsMultipathSocket(SocketHandle s);
void CloseSocket(SocketHandle s);

// Client TCP Fast Open: availability on this system, and the option that
// defers the handshake so the first send carries the SYN with data
// (TCP_FASTOPEN_CONNECT on Linux).
bool FastOpenAvailable();
Result<void> EnableFastOpenConnect(SocketHandle s);
// Server TCP Fast Open on a listening socket, with a queue of qlen pending
// Fast Open requests (TCP_FASTOPEN).
Result<void> SetFastOpenListen(SocketHandle s, int qlen);

// One non-blocking send: the bytes taken, or nothing when the caller must
// wait until the socket is writable and try again (also while a deferred
// handshake is still running).
Result<std::optional<size_t>> SendSome(SocketHandle s, const void* data, size_t size);
// The pending error of a socket (SO_ERROR); success when there is none.
Result<void> TakeSocketError(SocketHandle s);
// Starts connecting a non-blocking socket to the address (a sockaddr of
// len bytes): true when connected at once, false while the handshake runs
// (wait until writable, then TakeSocketError), or the refusal.
Result<bool> StartConnect(SocketHandle s, const void* addr, size_t len);

// TCP Brutal on a connected socket: the kernel's "brutal" congestion
// control, then its send rate (bytes per second) and window gain (tenths).
// Fails where the kernel has no such module (or the system no such thing).
Result<void> SetTcpBrutal(SocketHandle s, uint64_t rate, uint32_t cwndGain);
// Native option values, for tests that read back what was set.
struct SocketOptionsView {
  bool keepalive = false;
  int keepidle = 0, keepintvl = 0, keepcnt = 0;
  uint32_t mark = 0;
  std::string bound_device;
  bool reuseaddr = false;
  bool fastopen_connect = false;
};
Result<SocketOptionsView> ReadSocketOptions(SocketHandle s);

}  // namespace zarvo::platform
