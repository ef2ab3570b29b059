// Where a protocol library hands the flows it decodes. A server library
// (Shadowsocks, VMess, the multiplexers, UDP over TCP, ...) reads its wire
// protocol and calls back once for every decoded stream and once for every
// decoded datagram session; the engine's shared protocol-server handler
// implements this interface and turns each call into a tunnel flow. The
// libraries know nothing of the engine beyond it.
#pragma once

#include <string>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/destination.h"

namespace zarvo::net {

// How a protocol library describes a flow: the protocol's display name and
// the two ends. A destination is an IP endpoint or a name with a port.
struct ProtocolMetadata {
  std::string Protocol;
  netip::Destination Source;
  netip::Destination Destination;
};

// The context value under which a library stores the name of the user it
// authenticated for a flow (multi-user servers). The handler turns it into
// the flow's in-user.
inline const async::ContextKey<std::string> kAuthUserKey{"auth-user"};

class FlowHandler {
 public:
  virtual ~FlowHandler() = default;

  // One decoded stream. The call relays the flow to its end before it
  // returns; the connection belongs to the handler from the call on.
  virtual async::Task<Result<void>> NewConnection(async::Context ctx, ConnPtr conn, ProtocolMetadata md) = 0;

  // One decoded datagram session: every datagram read from pc carries its
  // own destination (ReadFrom's `from` is the destination the client asked
  // for); replies are written to pc with their source. Returns when the
  // session ends; pc belongs to the handler from the call on.
  virtual async::Task<Result<void>> NewPacketConnection(async::Context ctx, PacketConnPtr pc,
                                                        ProtocolMetadata md) = 0;

  // An error the library has no caller to return to.
  virtual void NewError(async::Context ctx, const Error& err) = 0;
};

}  // namespace zarvo::net
