// ShadowsocksR obfs plugins: disguises of the bytes on the wire, below the
// stream cipher. A registry maps the names to constructors; an instance
// belongs to one proxy and wraps each of its TCP connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/ssr/tools/tools.h"

namespace zarvo::ssr::obfs {

// Parameters shared by an obfs instance and all its connections.
struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;
  int IVSize = 0;
  std::string Param;
  tools::SourcesPtr Rand;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  // c in this disguise; the result owns c.
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

// The plugin of name (exact) and its registered overhead; "Obfs %s not
// supported" for an unknown name.
Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, Base b);

// The HTTP response head cut: the offset just past the first CR LF CR LF,
// or nothing when the bytes hold none.
std::optional<size_t> ResponseHeadEnd(net::ConstBytes b);

// The tls1.2_ticket_auth checks of a server answer against the 10-byte
// HMAC-SHA1 under key (Key || client id): "tls1.2_ticket_auth too short
// data" or "tls1.2_ticket_auth hmac verifying failed".
Result<void> CheckTicketAnswer(net::ConstBytes key, net::ConstBytes answer);

// The application-data records of the TLS ticket plugin: whole records move
// from under to decoded; "tls1.2_ticket_auth incorrect magic number" (and
// under emptied) for a record not starting 17 03 03.
Result<void> UnpackTicketRecords(tools::ByteQueue& under, tools::ByteQueue& decoded);

}  // namespace zarvo::ssr::obfs
