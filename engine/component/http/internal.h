// The download helper's own pieces (package-internal). Boost.Beast stays
// inside exchange.cpp, the only object that parses or writes HTTP: the
// call's redirects, its connections and gzip (http.cpp) see only these
// declarations. Other packages use http.h.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/url/url.h"
#include "engine/component/http/http.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::http {

using async::Clock;

// ---- header values and the 100-continue wait (http.cpp) ----

// The first value of key (any letter case), "" when absent.
std::string FirstValue(const Header& h, std::string_view key);

// How long a body with "Expect: 100-continue" waits for the go-ahead.
std::chrono::milliseconds ExpectContinueWait();

// ---- one call's connections (http.cpp) ----

// The stream and read buffer an exchange runs over, opaque outside
// exchange.cpp.
struct Wire;
struct WireDelete {
  void operator()(Wire* w) const;
};
using WirePtr = std::unique_ptr<Wire, WireDelete>;
WirePtr NewWire(net::ConnPtr conn);

// One connection to a server (TLS already done for https), with the bytes
// read past the last response.
struct PersistConn {
  ~PersistConn() {
    if (conn) conn->Close();
  }
  std::string key;  // scheme://host:port
  net::ConnPtr conn;
  WirePtr wire;
  Context::Registration on_cancel;  // closes the connection when the call's context ends
  Clock::time_point idle_since;
  bool reused = false;
};

// The connections of one call. Lives as long as the call follows redirects;
// the final response owns its connection.
struct Transport {
  Context ctx;
  option opt;
  ssl::ConfigPtr tls;
  std::deque<std::unique_ptr<PersistConn>> idle;  // oldest first

  std::unique_ptr<PersistConn> TakeIdle(const std::string& key);
  void PutIdle(std::unique_ptr<PersistConn> pc);
};

// A new connection to host:port; for https with the TLS handshake done,
// bounded by its own time limit.
Task<Result<std::unique_ptr<PersistConn>>> Connect(Transport* t, std::string key, bool https,
                                                   std::string host, std::string port);

// ---- requests and responses (exchange.cpp) ----

// One request, on a kept-alive connection to the same place when there is
// one; the response with its body unread.
Task<Result<ResponsePtr>> RoundTrip(Transport* t, url::URL u, std::string method, Header header,
                                    std::string body);
// Done with a redirect's response: a short body is read to its end so that
// the connection can carry the next hop.
Task<void> Release(Transport* t, ResponsePtr resp);
// The body as it comes over the wire.
Task<Result<size_t>> ReadRaw(Response::Impl* im, net::Bytes buf);

}  // namespace zarvo::http
