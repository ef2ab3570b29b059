// The test-only ShadowsocksR server (ssr_server.py beside this file, on
// Python 3 and python3-cryptography): no Debian package serves the
// protocol, so the tests carry a small server of their own, written from
// the wire format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {

struct SsrServerOptions {
  std::string password;
  std::string method;
  std::string obfs;
  std::string obfs_param;
  std::string protocol;
  std::string protocol_param;
  bool udp = false;
};

// Starts the server on 127.0.0.1 (TCP, and UDP on the same port with
// `udp`); the port it bound is set in *port once it accepts. `root` is the
// repository's source folder; the port file and the server's log go into
// dir.
std::optional<Peer> StartSsrServer(const std::string& root, const std::string& dir, const SsrServerOptions& o,
                                   uint16_t* port);

}  // namespace zarvo::testing
