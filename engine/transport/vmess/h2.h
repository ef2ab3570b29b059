// The HTTP/2 transport of the VMess and VLESS outbounds (network "h2"): the
// proxied stream is the body of one long HTTP/2 PUT request and of its
// response, over a stream the caller already secured (TLS with ALPN "h2").
#pragma once

#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::vmess {

struct H2Config {
  // One is chosen at random per connection.
  std::vector<std::string> Hosts;
  std::string Path;
};

// Opens the HTTP/2 client connection over conn (its preface and settings
// go out) but sends no request: the first read or write makes the one PUT
// request of the connection and waits for the response head. Writes go
// into the request body unbuffered (done once HTTP/2 took the bytes);
// reads come from the response body. Close ends the request body, then
// the connection. The returned stream owns conn; on failure the caller
// closes conn. An empty Hosts fails the first read or write with "hosts is
// empty".
async::Task<Result<net::ConnPtr>> StreamH2Conn(async::Context ctx, net::ConnPtr conn, H2Config cfg);

}  // namespace zarvo::vmess
