// The program that owns a local socket endpoint. Windows reads the IP
// Helper owner tables (platform/ownertable.h) and the owner's image path;
// Linux reads the kernel's socket tables (sock_diag, else /proc/net), finds
// the process holding that socket and reads its executable link. Both calls
// block: portable code runs them off the I/O threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/common/errors/errors.h"
#include "platform/ownertable.h"

namespace zarvo::platform {

enum class SocketProtocol : uint8_t { TCP, UDP };

struct SocketOwner {
  uint32_t uid = 0;  // the socket's user; always 0 on Windows
  std::string path;  // the owner's executable image
};

// Prepares the lookup once per process (Windows resolves its system
// functions by name); later calls return the first outcome. On failure every
// FindSocketOwner call fails with that error.
Result<void> InitSocketOwnerLookup();

// The owner of the local endpoint (ip, port) by the rule of
// OwnerRowMatches; where the flow's far end (remoteIp, remotePort) is known,
// a socket connected to it goes first (OwnerRowPeerMatches). ip: 4 or 16
// bytes (an IPv4-mapped address counts as IPv4), empty when unknown; the
// same for remoteIp, with port 0 when the far end is unknown. Fails with
// ErrProcessNotFound() when no socket matches, or with the system's error
// when the owner cannot be queried.
Result<SocketOwner> FindSocketOwner(SocketProtocol proto, std::span<const uint8_t> ip, uint16_t port,
                                    std::span<const uint8_t> remoteIp = {}, uint16_t remotePort = 0);

}  // namespace zarvo::platform
