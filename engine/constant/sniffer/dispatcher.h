// The sniffer dispatcher as the tunnel calls it. The tunnel holds one and the
// sniffer package implements it, so neither of the two needs the other.
#pragma once

#include <memory>

#include "engine/common/async/context.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"

namespace zarvo::net {
class BufferedConn;
}

namespace zarvo::constant::sniffer {

class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // True when a sniffed name changed the metadata. Only peeks into the
  // connection's read buffer: every byte stays for the relay.
  virtual async::Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, MetadataPtr metadata) = 0;
  // The sender a new UDP session is to use: the given one, or a wrapper
  // that sniffs the session's first datagrams (QUIC) on their way out.
  virtual PacketSenderPtr UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

}  // namespace zarvo::constant::sniffer
