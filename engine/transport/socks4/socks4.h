// The server side of SOCKS4 with the SOCKS4a extension (a host name in place
// of the address). Only CONNECT is served; there is no client side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/component/auth/auth.h"

namespace zarvo::socks4 {

using net::Task;
using auth::AuthenticatorPtr;

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kGranted = 90;
inline constexpr uint8_t kRejected = 93;
// The longest user ID or host name accepted.
inline constexpr size_t kMaxFieldLen = 256;

const Error& ErrVersionMismatched();  // "version code mismatched"
const Error& ErrCommandNotSupported();  // "command not supported"
const Error& ErrIdentRejected();  // "request rejected because the client program and identd report different user-ids"
const Error& ErrDataTooLong();  // "readUntilNull: data too long"

struct ServerHandshakeResult {
  std::string target;  // "host:port"
  uint8_t command = 0;
  std::string user;
  std::optional<Error> err;
};

// Reads one request, checks the user ID (with an empty password) and writes
// the reply. On failure the caller closes the connection.
Task<ServerHandshakeResult> ServerHandshake(net::ConnPtr conn, AuthenticatorPtr auth);

// 0.0.0.1 to 0.0.0.255: the SOCKS4a marker.
bool IsReservedIP(std::array<uint8_t, 4> ip);
// The bytes before the next zero byte, read one byte at a time so nothing
// after the zero is consumed.
Task<Result<std::string>> ReadUntilNull(net::ConnPtr r);

}  // namespace zarvo::socks4
