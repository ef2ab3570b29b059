// The upstream side of the engine's DNS: one nameserver client. Every kind
// (plain UDP/TCP, TLS, HTTPS, DHCP-learned, system, fixed answer code and
// the overlay networks' own transports) answers through this interface, and
// the resolver and its wrappers see nothing else of them.
#pragma once

#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::dns {

using async::Context;
using async::Task;
using dnsmsg::Msg;

class Client {
 public:
  virtual ~Client() = default;
  // The server as it appears in log lines ("udp://1.1.1.1:53",
  // "https://dns.example/dns-query", "rcode://refused", ...).
  virtual std::string Address() const = 0;
  // Sends one query and returns the answer; returns at once with the
  // context's error when the context ends first.
  virtual Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) = 0;
  // Drops pooled connections so that the next exchange connects afresh;
  // a client without any does nothing.
  virtual void ResetConnection() {}
};
using ClientPtr = std::shared_ptr<Client>;

// A client that wraps another (per-server options); the factory rebuilds
// a client's wrappers by peeling these off.
class WrappingClient : public Client {
 public:
  virtual ClientPtr Unwrap() const = 0;
};

}  // namespace zarvo::dns
