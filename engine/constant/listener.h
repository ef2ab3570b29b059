// What inbound listeners and the per-flow contexts offer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/common/net/auth_hold.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/adapters.h"

namespace zarvo::net {
class BufferedConn;
}

namespace zarvo::constant {

// The settings of one configured inbound.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// A configured inbound.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands flows to the tunnel.
  virtual Result<void> Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The address as configured.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

// Opens the sockets of an inbound.
class InboundListenConfig {
 public:
  virtual ~InboundListenConfig() = default;
  virtual Task<Result<std::shared_ptr<net::Listener>>> Listen(Context ctx, std::string network,
                                                              std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                        std::string address) = 0;
  // How long a protocol server holds a client that has not authenticated,
  // and how many it holds at once per listener.
  virtual net::AuthHoldOptions AuthHold() const { return {}; }
};

// A listener bound to several addresses.
class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<netip::AddrPort> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

// An accepted stream flow.
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The client connection, buffered so its first bytes can be peeked.
  virtual std::shared_ptr<net::BufferedConn> Conn() const = 0;
  virtual utils::UUID ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

}  // namespace zarvo::constant
