// The engine's HTTP server: the one that the protocol servers' WebSocket,
// gRPC and other HTTP-borne transports run their handlers in.
//
// One accepted connection is served by ServeConn: HTTP/1.1 with keep-alive,
// or HTTP/2 when the connection opens with the cleartext prior-knowledge
// preface or is a TLS connection whose handshake chose "h2". TLS itself is
// the caller's (the server shell secures the connection first).
//
// Handlers see a ServerRequest and a ResponseWriter. Request bodies are
// streamed; responses are full duplex: a handler may read the body and
// write (and flush) the response in any order, as gRPC-style streams need.
// An HTTP/1.1 handler may take the raw connection over (Hijack), as a
// WebSocket upgrade does; an HTTP/2 one cannot.
//
// Threading: a handler runs on the connection's executor; the request and
// the writer belong to that executor and live until the handler's task
// ends. Close() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/http.h"

namespace zarvo::http {

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;

  std::string Method;      // "GET", "POST", ...
  std::string Proto;       // "HTTP/1.1" or "HTTP/2.0"
  int ProtoMajor = 1;
  std::string Host;        // the Host header, or HTTP/2's :authority
  std::string RequestURI;  // the request target as sent (path and query)
  std::string Path;        // the target's path, percent-escapes kept
  std::string RawQuery;    // the target's query without '?', "" when none
  Header Headers;          // canonical names; Host is in Host, not here
  int64_t ContentLength = -1;  // -1 when not known (chunked, HTTP/2 stream)
  bool TLS = false;
  std::string RemoteAddr;  // the client's end as text

  // The first value of a header (any letter case), "" when absent.
  std::string Get(std::string_view name) const;

  // Ends when the client goes away (connection closed, stream reset) or the
  // handler has returned.
  virtual async::Context Context() const = 0;
  // Reads the body as it arrives; errs::EOF_() at its end.
  virtual Task<Result<size_t>> ReadBody(net::Bytes buf) = 0;
};

// What a handler gets when it takes an HTTP/1.1 connection over.
struct Hijacked {
  // The raw connection (TLS included when the server got a TLS one); the
  // caller owns it from now on.
  net::ConnPtr conn;
  // Bytes the server had read past the request, to be read before conn.
  std::vector<uint8_t> buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers sent with the status; changes after the head went out are
  // ignored.
  virtual Header& Headers() = 0;
  // Sets the status; the head goes out with the first Write or Flush (or
  // when the handler returns). Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (the head first, with 200 when no status was set).
  virtual Task<Result<size_t>> Write(net::ConstBytes b) = 0;
  // Sends everything written so far, the head included.
  virtual Task<Result<void>> Flush() = 0;
  // Whether Hijack is possible (HTTP/1.1 only; "false" on HTTP/2).
  virtual bool CanHijack() const = 0;
  // Takes the connection over. The server writes nothing more on it and
  // stops serving it; what was written and not flushed is sent first.
  virtual Task<Result<Hijacked>> Hijack() = 0;

  // Fields sent after the body once the handler returns (gRPC's status
  // goes there): on HTTP/2 as the stream's closing HEADERS frame, on
  // HTTP/1.1 after the last chunk of a chunked body. A body of known
  // length, a response without a body and HTTP/3 carry none.
  Header& Trailers() { return trailers_; }

 protected:
  Header trailers_;
};

// The server keeps req and w alive until the handler's task ends, so a
// handler coroutine may take them by reference.
using Handler = std::function<Task<void>(ServerRequest& req, ResponseWriter& w)>;

struct ServerOptions {
  // Longest request head (request line and headers) taken.
  size_t maxHeaderBytes = 1 << 20;
  // A client that sends no complete head within this time is dropped.
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(30);
  // Idle time between keep-alive requests (HTTP/1.1) or streams (HTTP/2).
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  // Accept the cleartext HTTP/2 prior-knowledge preface.
  bool h2c = true;
  // HTTP/1.1, zero for none: reading a request, head and body, ends this
  // long after its head began (a read past it, the server's own watch for
  // a client that left included, ends the request); writing its response
  // ends this long after its head was read.
  std::chrono::steady_clock::duration readTimeout{};
  std::chrono::steady_clock::duration writeTimeout{};
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one accepted connection until it ends, is taken over, or the
  // server is closed.
  Task<void> ServeConn(net::ConnPtr conn);
  // Accepts and serves until the listener fails or the server is closed.
  Task<void> Serve(std::shared_ptr<net::Listener> listener);
  // Closes every connection being served; later ServeConn calls close their
  // connection at once. Any thread.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::http
