// The server side: services that take the connections a listener accepted
// and the datagrams a UDP socket read, check and open them, and hand every
// decoded stream and datagram session to a FlowHandler.
//
// A client that fails (wrong key or user, replayed salt, timestamp out of
// range, unreadable header) never gets an answer: its connection is read
// and discarded until it closes or stays idle for the drain time, and only
// then closed, so that a prober learns nothing from when the server gives
// up. Such datagrams are dropped without a reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/flow_handler.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {

struct ServiceOptions {
  std::shared_ptr<net::FlowHandler> handler;
  // A UDP session with no datagram from its client for this long ends.
  std::chrono::steady_clock::duration udp_timeout = std::chrono::seconds(300);
  // How long a failed client may stay silent before its connection closes.
  std::chrono::steady_clock::duration drain_idle = std::chrono::seconds(60);
  // The 2022 timestamps (the system clock when empty).
  Clock now;
  // The age of UDP sessions (the steady clock when empty).
  std::function<std::chrono::steady_clock::time_point()> steady;
};

class Service {
 public:
  virtual ~Service() = default;
  // One accepted connection; md.Source is the client. Returns when the
  // flow ends; the connection is closed by then on failure.
  virtual Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md) = 0;
  // One datagram read from socket; md.Source is the sender. Opens it, finds
  // or starts the sender's session and queues the payload there. Replies go
  // back through socket.
  virtual Task<Result<void>> NewPacket(async::Context ctx, net::PacketConnPtr socket, std::vector<uint8_t> data,
                                       net::ProtocolMetadata md) = 0;
  // Ends the UDP sessions idle past the timeout (NewPacket does it too).
  virtual void Sweep() = 0;
  // Multi-user services: the users' names and passwords (2022: base64 user
  // keys) in two parallel lists, replacing the table.
  virtual Result<void> UpdateUsers(std::vector<std::string> names, std::vector<std::string> passwords) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// "none", an AEAD or a 2022 method with its password (2022: the server
// key).
Result<ServicePtr> NewService(std::string_view method, std::string_view password, ServiceOptions o);
// A multi-user table for an AEAD method (password unused) or a 2022 AES
// method (password: the server's identity key). Other methods fail with
// ErrUsersNotSupported().
Result<ServicePtr> NewMultiUserService(std::string_view method, std::string_view password, ServiceOptions o);

const Error& ErrUsersNotSupported();  // "invalid argument"

}  // namespace zarvo::shadowsocks
