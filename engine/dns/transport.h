// What the stream and datagram clients share: the server's host and port,
// and one exchange over an open connection.
#pragma once

#include <chrono>
#include <string>

#include "engine/common/net/conn.h"
#include "engine/dns/client.h"

namespace zarvo::dns {

// Writing the query and reading its answer on an open connection.
inline constexpr std::chrono::seconds kExchangeTimeout{5};
inline constexpr size_t kUDPBufSize = 4096;

struct HostPort {
  std::string host, port;
};
// "host:port" split at its last colon (brackets removed); both empty when
// it does not split.
HostPort SplitServer(const std::string& addr);

// One query and its answer on conn (framed when stream), on the
// connection's executor, bounded by kExchangeTimeout only.
Task<Result<Msg>> ExchangeOver(net::ConnPtr conn, Msg query, bool stream);

}  // namespace zarvo::dns
