// An HTTP/2 client connection on nghttp2 over any engine stream (normally
// our TLS connection after ALPN chose "h2"). Requests from any thread are
// multiplexed as streams; the session itself lives on the stream's executor.
// Made to be reused by other transports that speak HTTP/2 to a server.
#pragma once

#include <memory>
#include <string>

#include "engine/dns/doh_http.h"

namespace zarvo::dns {

struct H2Options {
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(15);
  size_t maxBody = 64 * 1024;
};

class H2ClientConn {
 public:
  virtual ~H2ClientConn() = default;
  // One request without a body ("GET"); the response is read whole. A
  // request whose ctx ends is reset (RST_STREAM CANCEL); the connection
  // stays.
  virtual Task<Result<HttpResponse>> RoundTrip(Context ctx, std::string method, std::string scheme,
                                               std::string authority, std::string path, HttpHeader header) = 0;
  // False once the connection failed, was closed or the server sent GOAWAY.
  virtual bool CanTakeNewRequest() const = 0;
  // Requests in progress.
  virtual size_t ActiveStreams() const = 0;
  // When the last request ended (or the connection was made).
  virtual std::chrono::steady_clock::time_point IdleSince() const = 0;
  // Closes the stream; requests in progress fail. Any thread.
  virtual void Close() = 0;
};
using H2ClientConnPtr = std::shared_ptr<H2ClientConn>;

// "http2: client connection is closed": the request was not sent, a new
// connection may take it. A stream the server refused (REFUSED_STREAM, as
// after GOAWAY) wraps it too.
const Error& ErrH2Closed();

// Starts the session (preface, settings, the reader and the health check)
// over conn, which is owned from now on.
Result<H2ClientConnPtr> NewH2ClientConn(net::ConnPtr conn, H2Options opts = {});

}  // namespace zarvo::dns
