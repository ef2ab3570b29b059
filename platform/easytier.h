// The EasyTier mesh node as the EasyTier outbound uses it: a host made
// over the engine's socket, lookup and local-address services, instances
// configured by the daemon's TOML text and run without a TUN device. No
// node library exists for this build: the product's `Library` says so
// from `Available` ("easytier: node library is not available in this
// build") and the outbound fails every flow at once instead of retrying.
//
// The interfaces use only the bottom layer's types: the engine's services
// travel as opaque handles, addresses as text, and a connection made
// inside the overlay as a native socket the node bridges to it (a
// connected stream socket, a bound datagram socket), which the engine
// adopts as its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform::easytier {

// A socket descriptor (a SOCKET on Windows); the caller owns it.
using NativeSocket = std::intptr_t;

// The engine's services for the node (the socket factory, the DNS
// resolver and the connector environment), opaque here.
struct HostServices {
  std::shared_ptr<const void> sockets;
  std::shared_ptr<const void> resolver;
  std::shared_ptr<const void> connector;
};

struct Event {
  std::string kind;  // "peer_added", "peer_removed", ...
  std::string detail;
};

// The node's own view of itself; ipv4 is an address or a prefix, either
// may be empty.
struct NodeInfo {
  std::string hostname;
  std::string ipv4;
};

struct Route {
  std::string hostname;
  std::optional<uint32_t> ipv4;  // most significant byte first
};

// One mesh instance. Blocking calls end early when stop is requested.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual std::string Id() const = 0;
  virtual Result<void> Start(std::stop_token stop) = 0;
  virtual bool Running() const = 0;
  // Whether the instance reports events; without them, Wait tells its end.
  virtual bool HasEvents() const = 0;
  // The next event; nothing once the feed is closed or stop was requested.
  virtual std::optional<Event> NextEvent(std::stop_token stop) = 0;
  // Blocks until the instance ends; the reason it ended.
  virtual Result<void> Wait(std::stop_token stop) = 0;
  // The next packet the instance hands to its host; fails once closed.
  virtual Result<std::vector<uint8_t>> ReceivePacket(std::stop_token stop) = 0;
  virtual Result<NodeInfo> Info() const = 0;
  virtual Result<std::vector<Route>> Routes() const = 0;
  // "tcp4" to "a.b.c.d:port" inside the overlay: a connected stream socket.
  virtual Result<NativeSocket> DialTCP(std::string_view network, std::string_view address) = 0;
  // "udp4" on "host:port" inside the overlay: a bound datagram socket.
  virtual Result<NativeSocket> ListenUDP(std::string_view network, std::string_view address) = 0;
  virtual Result<void> Close() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::shared_ptr<Instance>> NewInstance(std::string name, std::string id, std::string toml) = 0;
  virtual Result<void> Close() = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // Whether nodes can run at all.
  virtual Result<void> Available() const = 0;
  virtual Result<std::shared_ptr<Host>> NewHost(HostServices services) = 0;
};

// The node library of this build.
std::shared_ptr<Library> ProductLibrary();

}  // namespace zarvo::platform::easytier
