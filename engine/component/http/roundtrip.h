// Client round trippers with streamed bodies: one interface over the pooled
// HTTP/1.1 client (keep-alive, idle connections dropped after a while), the
// HTTP/2 client (one connection, a stream per request) and the HTTP/3 one. The HTTP-borne
// transports (XHTTP, the Sudoku tunnel) send their requests through it.
//
// A request body is read as the request goes out and a response body is
// read as it arrives, so a request may stream both ways at once. The
// connection-obtained hook of the request's context (httputils::TraceGotConn)
// runs once the request has its connection, new or pooled.
//
// Threading: RoundTrip may be called from any executor; a response body is
// read on the executor the round trip ran on. CloseTransport may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/httputils/httputils.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/http.h"

namespace zarvo::quicio {
class Connection;
}

namespace zarvo::http {

// One direction of a body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At least one byte, or an error; errs::EOF_() at the end.
  virtual Task<Result<size_t>> Read(net::Bytes b) = 0;
  // Any thread; a pending read ends with an error.
  virtual void Close() = 0;
  // Starts the body again from its first byte, for a request sent once more
  // on a fresh connection. False when the body cannot be replayed.
  virtual bool Rewind() { return false; }
  // The trailer fields that followed a chunked body, once it has ended
  // (empty before, and for other bodies).
  virtual Header Trailer() const { return {}; }
};
using BodyReaderPtr = std::shared_ptr<BodyReader>;

// A body held in memory (replayable).
BodyReaderPtr BytesBody(std::string data);
// Reads and discards the rest of a body, then closes it.
Task<void> DrainAndClose(BodyReaderPtr body);

struct RTRequest {
  // Bounds the whole exchange: ending it aborts the request and the reads of
  // its response body.
  async::Context ctx = async::Context::Background();
  std::string method = "GET";
  std::string host;            // the Host header / :authority
  std::string target = "/";    // path and query as sent; empty with CONNECT: the classic form
  Header header;               // canonical names; Host, Content-Length and framing are the client's
  BodyReaderPtr body;          // none: no body
  int64_t contentLength = -1;  // with a body: its size, or -1 when not known
};

struct RTResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  BodyReaderPtr Body;  // never null; the caller closes it
};

class RoundTripper : public httputils::Transport,
                     public httputils::IdleConnectionsCloser,
                     public httputils::TransportCloser {
 public:
  // The response once its head arrived; the body streams on.
  virtual Task<Result<RTResponse>> RoundTrip(RTRequest req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Opens the stream a connection runs on (TCP, then TLS when wanted).
using DialFunc = std::function<Task<Result<net::ConnPtr>>(async::Context)>;

struct H1TransportOptions {
  // Idle keep-alive connections are dropped after this.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(300);
  // Idle connections kept at most.
  size_t maxIdle = 64;
  // Longest response head taken.
  size_t maxHeaderBytes = 64 << 10;
  // Asked each time a connection would go into the pool: the hold it
  // returns is kept while the connection stays there (a budget shared with
  // other transports); null closes the connection instead. None: pooled
  // up to maxIdle alone.
  std::function<std::shared_ptr<void>()> idleHold;
};
// HTTP/1.1 with a keep-alive pool: a connection goes back to the pool once
// both the request body and the response body ended cleanly. A request with
// a body of unknown size is sent chunked. A pooled connection that fails
// before any answer byte is replaced by a fresh one when the body replays.
RoundTripperPtr NewH1Transport(DialFunc dial, H1TransportOptions opts = {});

struct H2TransportOptions {
  // A health-check PING after this long without frames; zero or less: none.
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(45);
  // A connection without streams for this long is closed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(300);
};
// HTTP/2 straight over what dial returns (no negotiation of its own): new
// streams go to the newest connection that takes them; a new one is dialled
// when none does.
RoundTripperPtr NewH2Transport(DialFunc dial, H2TransportOptions opts = {});

// Opens the QUIC connection an HTTP/3 client runs on (socket, TLS with ALPN
// "h3" and QUIC settings are the caller's).
using QuicDialFunc = std::function<Task<Result<std::shared_ptr<quicio::Connection>>>(async::Context)>;
// HTTP/3 over what dial returns: one connection per request host, each
// request a stream on it; a new one is dialled once it has ended. Closing
// the transport closes its connections.
RoundTripperPtr NewH3Transport(QuicDialFunc dial);

// "200 OK" for 200, "404 Not Found" for 404 (the code alone when unknown).
std::string StatusLine(int code);

}  // namespace zarvo::http
