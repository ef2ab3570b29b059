// The HTTP/3 client transport: one connection per authority, opened by a
// dial hook of the caller's (it picks the socket, TLS and QUIC settings),
// shared by every request to that authority and replaced once it ends.
// A round trip may be restricted to an already open connection; GET and
// HEAD requests may go out as 0-RTT early data on an early connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "lib/h3/conn.h"

namespace zarvo::h3 {

// Opens the QUIC connection for an authority ("host:port"). It may return
// an early connection (handshake still running, 0-RTT usable).
using QuicDialer = std::function<net::Task<Result<std::shared_ptr<quicio::Connection>>>(
    async::Context ctx, std::string authority)>;

// What a request got: the QUIC connection and whether it was open already.
struct GotConnInfo {
  std::shared_ptr<quicio::Connection> conn;
  bool reused = false;
};

// Per-request trace hook.
struct ClientTrace {
  std::function<void(const GotConnInfo&)> GotConn;
};

struct RoundTripOpt {
  // Use a connection that is open already; "no cached connection" otherwise.
  bool onlyCachedConn = false;
  // GET/HEAD only: send without waiting for the handshake to complete, as
  // 0-RTT early data where the connection allows it.
  bool early = false;
  std::shared_ptr<const ClientTrace> trace;
  // A new connection completes its handshake before HTTP/3 starts on it
  // (nothing goes out as early data).
  bool noEarlyConn = false;
};

// A response whose body is still to be read from stream (which keeps the
// request counted as active on its connection while it lives).
struct RoundTripResponse {
  Response resp;
  std::shared_ptr<ClientStream> stream;
};

// "http3: no cached connection was available"
const Error& ErrNoCachedConn();

struct TransportConfig {
  QuicDialer dial;
  Config h3;
};

class RoundTripper : public std::enable_shared_from_this<RoundTripper> {
 public:
  static std::shared_ptr<RoundTripper> New(TransportConfig cfg);
  ~RoundTripper();

  // Opens a request stream with the request's header section sent; the
  // caller streams the body (WriteBody, Finish) and reads the response.
  net::Task<Result<std::shared_ptr<ClientStream>>> OpenRequest(async::Context ctx, Request req,
                                                               RoundTripOpt opt);
  // A whole request (body may be empty) and the response's header section.
  // A request sent early that the server refused ("0-RTT rejected") is
  // repeated once on a new connection.
  net::Task<Result<RoundTripResponse>> RoundTrip(async::Context ctx, Request req, std::vector<uint8_t> body,
                                                 RoundTripOpt opt);
  // Closes the connections no request is using.
  void CloseIdleConnections();
  // Closes every connection; later requests fail with errs::Closed().
  Result<void> Close();
  // Connections dialled so far; for tests.
  size_t Dials() const;

 private:
  struct Entry;
  explicit RoundTripper(TransportConfig cfg) : cfg_(std::move(cfg)) {}
  std::shared_ptr<Entry> Cached(const std::string& authority);
  // Drops the connection from the cache and closes it.
  void Forget(const std::shared_ptr<quicio::Connection>& qc);
  static net::Task<Result<RoundTripResponse>> RoundTripOnce(std::shared_ptr<RoundTripper> self,
                                                            async::Context ctx, Request req,
                                                            std::vector<uint8_t> body, RoundTripOpt opt);
  net::Task<Result<std::pair<std::shared_ptr<Entry>, bool>>> GetConn(async::Context ctx,
                                                                     std::string authority, bool onlyCached,
                                                                     bool handshakeFirst);

  TransportConfig cfg_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> conns_;
  bool closed_ = false;
  size_t dials_ = 0;
  async::Mutex dialMu_;
};

}  // namespace zarvo::h3
