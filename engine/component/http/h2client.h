// The engine's HTTP/2 client connection, on nghttp2 over any engine stream
// (normally our TLS connection after ALPN chose "h2"), so it rides inside
// any proxied connection. Every HTTP/2 user of the engine (DNS over HTTPS,
// the gRPC-style and HTTP/2 transports) opens its streams here.
//
// A stream's request and response bodies are streamed both ways: the body
// is written as it comes, each write completing once nghttp2 has taken its
// bytes (flow control may hold a write back; nothing is queued beyond it),
// and the response body is read as it arrives, the window handed back to
// the server only as the reader takes bytes, so an unread body never holds
// more than the stream's window.
//
// Threading: the session lives on the wrapped stream's executor; the
// connection's and the streams' operations may be called from any
// executor (they run there and resume the caller on its own). Close and
// Reset may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/http.h"

namespace zarvo::http {

struct H2ClientOptions {
  // Health check: a PING once no frame came for pingInterval; no frame
  // within pingTimeout after it ends the connection.
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(15);
  // Response body bytes a stream may hold unread (its receive window), and
  // the same for the whole connection.
  uint32_t streamWindow = 4 << 20;
  uint32_t connectionWindow = 16 << 20;
};

// A CONNECT request with an empty scheme and path sends neither (the form
// a tunnel's CONNECT takes).
struct H2Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Header header;  // sent with lower-case names
  // No request body: the HEADERS frame ends the client's side.
  bool endStream = false;
};

struct H2ResponseHead {
  int status = 0;
  Header header;  // as received (lower-case names)
};

class H2ClientStream {
 public:
  virtual ~H2ClientStream() = default;

  virtual int32_t ID() const = 0;
  // Sends body bytes; completes once nghttp2 has taken all of them. Fails
  // when the stream was reset or the connection ended. One write at a time.
  virtual Task<Result<size_t>> Write(net::ConstBytes b) = 0;
  // Ends the request body (END_STREAM behind what was written).
  virtual Task<Result<void>> CloseWrite() = 0;
  // Waits for the response head (interim 1xx answers skipped).
  virtual Task<Result<H2ResponseHead>> ReadHead() = 0;
  // Reads the response body as it arrives; errs::EOF_() at its end. A
  // reset stream fails with "stream error: stream ID <n>; <CODE>".
  virtual Task<Result<size_t>> Read(net::Bytes buf) = 0;
  // Trailers, once Read reported the end.
  virtual Header Trailers() const = 0;
  // Ends the stream: RST_STREAM CANCEL while it is open; waiting and later
  // operations fail with errs::Closed(). Any thread; repeated calls do
  // nothing.
  virtual void Reset() = 0;
};
using H2ClientStreamPtr = std::shared_ptr<H2ClientStream>;

class H2ClientConn {
 public:
  virtual ~H2ClientConn() = default;
  // Opens a stream (HEADERS queued to go out at once). ctx bounds the
  // opening only; the stream then lives until it ends or is Reset. A
  // stream not opened because the connection can take none fails with
  // ErrH2Closed().
  virtual Task<Result<H2ClientStreamPtr>> OpenStream(async::Context ctx, H2Request req) = 0;
  // False once the connection failed, was closed or the server sent GOAWAY.
  virtual bool CanTakeNewRequest() const = 0;
  // Streams open.
  virtual size_t ActiveStreams() const = 0;
  // When the last stream ended (or the connection was made).
  virtual std::chrono::steady_clock::time_point IdleSince() const = 0;
  // Closes the connection; open streams fail. Any thread.
  virtual void Close() = 0;
};
using H2ClientConnPtr = std::shared_ptr<H2ClientConn>;

// "http2: client connection is closed": the request was not sent, a new
// connection may take it. A stream the server refused (REFUSED_STREAM, as
// after GOAWAY) wraps it too.
const Error& ErrH2Closed();

// Starts the session (preface, settings, the reader and the health check)
// over conn, which is owned from now on.
Result<H2ClientConnPtr> NewH2ClientConn(net::ConnPtr conn, H2ClientOptions opts = {});

}  // namespace zarvo::http
