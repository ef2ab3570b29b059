// The test-only relay server (gost_relay_server.py beside this file, on
// Python 3's standard library): no Debian package serves the relay
// protocol, so the tests carry a small server written from the wire format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace zarvo::testing {

struct GostRelayServerOptions {
  std::vector<std::string> users;  // "name:password"
  std::string forward;             // "host:port" for requests without an address
  int status = -1;                 // answer every request with this status
  bool reply_features = false;     // a feature the client skips in a success reply
  std::string cert, key;           // TLS when set
};

// Starts the server on 127.0.0.1; the port it bound is set in *port once it
// accepts. `root` is the repository's source folder; the port file and the
// server's log (dir + "/gost.log") go into dir.
std::optional<Peer> StartGostRelayServer(const std::string& root, const std::string& dir,
                                         const GostRelayServerOptions& o, uint16_t* port);

}  // namespace zarvo::testing
