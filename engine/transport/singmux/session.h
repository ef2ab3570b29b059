// One multiplexed carrier as both ends see it, whatever the protocol: smux
// (version 1, no keep-alive), yamux, or h2mux (HTTP/2 over the carrier,
// each stream one CONNECT request whose bodies carry the bytes).
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "engine/transport/singmux/protocol.h"

namespace zarvo::singmux {

class Session {
 public:
  virtual ~Session() = default;
  virtual Task<Result<net::ConnPtr>> Open() = 0;
  virtual Task<Result<net::ConnPtr>> Accept() = 0;
  virtual size_t NumStreams() const = 0;
  // False once the session failed, was closed or takes no new streams.
  virtual bool CanTakeNewRequest() const = 0;
  virtual bool IsClosed() const = 0;
  // Closes every stream and the carrier. Any thread.
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

Result<SessionPtr> NewClientSession(net::ConnPtr conn, Protocol p);
// The h2mux server starts serving the carrier at once.
Result<SessionPtr> NewServerSession(net::ConnPtr conn, Protocol p);

}  // namespace zarvo::singmux
