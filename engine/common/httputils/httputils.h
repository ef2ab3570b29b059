// Addresses for streams carried inside HTTP requests. The server side takes
// them from the incoming request, the client side from the connection the
// HTTP client actually used, caught through a connection-trace hook in the
// request's context. Also one routine that makes a client transport drop the
// connections it holds.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"

namespace zarvo::httputils {

// The local and remote address of one tunnelled stream. Each field may be
// written by the HTTP client's task while the stream's owner reads it; a
// reader sees the earlier or the new address, never a mix.
class NetAddr {
 public:
  std::optional<netip::AddrPort> RemoteAddr() const;
  std::optional<netip::AddrPort> LocalAddr() const;
  void SetRemoteAddr(netip::AddrPort a);
  void SetLocalAddr(netip::AddrPort a);

 private:
  mutable std::mutex mu_;
  std::optional<netip::AddrPort> remote_, local_;
};

// The HTTP server stores the accepted connection's local address in every
// request's context under this key.
extern const async::ContextKey<netip::AddrPort> LocalAddrContextKey;

// Server side: remote_addr is the request's remote-address text as the
// server filled it in ("host:port"); ctx is the request's context. A text
// that does not parse, or a context without the local address, leaves that
// field as it was. A name instead of an IP gives an address without IP.
void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const async::Context& ctx);

// The trace hooks an HTTP client runs for a request made with a context
// that carries them: GotConn each time it has obtained a connection (new or
// pooled), WroteRequest once the request (head and body) went out or
// writing it failed (nullptr on success), GotFirstResponseByte when the
// first byte of the answer arrived (HTTP/2: its first HEADERS frame).
struct ClientTrace {
  std::function<void(const net::Conn&)> GotConn;
  std::function<void(const Error* err)> WroteRequest;
  std::function<void()> GotFirstResponseByte;
};
extern const async::ContextKey<ClientTrace> ClientTraceContextKey;

// Client side: a child of ctx whose trace hook records the used
// connection's addresses in addr (an earlier hook in ctx still runs).
async::Context NewAddrContext(std::shared_ptr<NetAddr> addr, const async::Context& ctx);
// What an HTTP client calls once it has a connection for a request made
// with ctx.
void TraceGotConn(const async::Context& ctx, const net::Conn& c);
void TraceWroteRequest(const async::Context& ctx, const Error* err);
void TraceGotFirstResponseByte(const async::Context& ctx);

// Optional capabilities of an HTTP client transport.
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2ConnectionsCloser {
 public:
  virtual ~Http2ConnectionsCloser() = default;
  // Closes every HTTP/2 connection, busy or idle.
  virtual void CloseHttp2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual Result<void> Close() = 0;
};

// Base of HTTP client transports, so their capabilities can be found.
class Transport {
 public:
  virtual ~Transport() = default;
};

// Uses each capability the transport has, in this order: idle closing,
// HTTP/2 closing, closing the whole (its error ignored).
void CloseTransport(Transport* t);

}  // namespace zarvo::httputils
