// Linux socket tables behind platform/process.h, open to the platform's
// tests: the kernel's tables (sock_diag, /proc/net), the process holding a
// socket and its executable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "platform/process.h"

namespace zarvo::platform::sockettable {

struct SocketEntry {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The socket of the kernel's IPv4 (v6 false) or IPv6 table for proto that
// owns (ip, port) by OwnerRowMatches and is held by a file: the first one
// connected to the far end (remoteIp, remotePort) where that is known
// (OwnerRowPeerMatches), else the first one; nothing when none does. An
// error when the table cannot be read this way.
Result<std::optional<SocketEntry>> FromSockDiag(SocketProtocol proto, bool v6, std::span<const uint8_t> ip,
                                                uint16_t port, std::span<const uint8_t> remoteIp,
                                                uint16_t remotePort);
Result<std::optional<SocketEntry>> FromProcNet(SocketProtocol proto, bool v6, std::span<const uint8_t> ip,
                                               uint16_t port, std::span<const uint8_t> remoteIp,
                                               uint16_t remotePort);
// The same over the text of a /proc/net/{tcp,udp}{,6} file; lines that do
// not read as socket rows are skipped.
std::optional<SocketEntry> FromProcNetText(std::string_view text, SocketProtocol proto,
                                           std::span<const uint8_t> ip, uint16_t port,
                                           std::span<const uint8_t> remoteIp = {}, uint16_t remotePort = 0);

// The first process (in /proc order) with a descriptor for the socket.
Result<int> ProcessHoldingSocket(uint64_t inode);
// The process's executable (/proc/<pid>/exe), without the " (deleted)" mark
// of a replaced file.
Result<std::string> ExecutablePath(int pid);

}  // namespace zarvo::platform::sockettable
