// nginx as a test peer: one process without workers (it needs no user
// switch when run as root), everything it writes inside the test's folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {

// A whole nginx.conf for a server rooted in dir: the process settings and
// an http block holding `servers` (server blocks, written by the test).
std::string NginxConfig(const std::string& dir, const std::string& servers);

// nginx serving the files of root on 127.0.0.1 with a port chosen here (set
// in *port), its configuration and logs in dir; waits until it accepts
// connections (a port taken meanwhile is retried).
std::optional<Peer> StartNginx(const std::string& dir, const std::string& root, uint16_t* port);

// nginx with the server blocks that `servers` writes for a port chosen here
// (set in *port), its configuration and logs in dir; waits until it accepts
// connections (a port taken meanwhile is retried with another).
std::optional<Peer> StartNginxServers(const std::string& dir,
                                      const std::function<std::string(uint16_t)>& servers, uint16_t* port);

}  // namespace zarvo::testing
