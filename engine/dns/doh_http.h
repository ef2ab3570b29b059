// The HTTP client side of DNS over HTTPS: GET requests over pooled
// connections to one server, HTTP/1.1 (plain or over TLS) and HTTP/2 over
// TLS when the server picks it by ALPN. HTTP/2 runs on nghttp2 over our own
// TLS stream (engine/component/http/h2client.h), so it rides inside any proxied
// connection the dialer hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::dns {

using async::Context;
using async::Task;

// Opens a stream to "host:port" (network "tcp").
using StreamDialer =
    std::function<Task<Result<net::ConnPtr>>(Context ctx, std::string network, std::string address)>;

// Opens a UDP socket for talking to "IP:port" (network "udp").
using PacketListener =
    std::function<Task<Result<net::PacketConnPtr>>(Context ctx, std::string network, std::string address)>;

using HttpHeader = std::vector<std::pair<std::string, std::string>>;

// A response read whole. bodyError is set when the status and headers
// arrived but the body could not be read to its end (cut short, larger than
// the limit, reset).
struct HttpResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1" or "HTTP/2.0"
  HttpHeader header;
  std::vector<uint8_t> body;
  std::optional<Error> bodyError;
};

struct HttpTransportOptions {
  StreamDialer dial;
  // TLS settings (ServerName, NextProtos and roots filled in); absent: plain
  // HTTP/1.1 without TLS.
  ssl::ConfigPtr tls;
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // Connections unused for this long are closed instead of reused.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(300);
  // HTTP/2 health check: a PING when no frame came for pingInterval; the
  // connection is dropped when nothing answers within pingTimeout.
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(15);
  // Most body bytes read; a longer body is a body error.
  size_t maxBody = 64 * 1024;
  // Idle HTTP/1.1 connections kept.
  size_t maxIdle = 100;
};

// "response body larger than the limit"
const Error& ErrBodyTooLarge();

// One read of a body read whole (n bytes of buf, or the read's error):
// appended to r.body, or r.bodyError set (a read error other than the end,
// or a body past maxBody). False once reading stops.
bool AddBodyChunk(HttpResponse& r, const Result<size_t>& n, net::ConstBytes buf, size_t maxBody);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One GET of target (path and query) at address ("host:port", dialled and
  // sent as the authority). Bounded by ctx; the response is read whole.
  virtual Task<Result<HttpResponse>> Get(Context ctx, std::string address, std::string target,
                                         HttpHeader header) = 0;
  // Closes the connections no request is using.
  virtual void CloseIdleConnections() = 0;
  // Closes every connection, busy HTTP/2 ones included (their requests
  // fail). The transport stays usable; the last reference closes what it
  // holds then.
  virtual void CloseAll() = 0;
  // Connections opened so far; for tests.
  virtual size_t Dials() const = 0;
};
using HttpTransportPtr = std::shared_ptr<HttpTransport>;

HttpTransportPtr NewHttpTransport(HttpTransportOptions opts);

}  // namespace zarvo::dns
