// nginx as a test peer: one process without workers (it needs no user
// switch when run as root), everything it writes inside the test's folder.
#pragma once

#include <string>

namespace zarvo::testing {

// A whole nginx.conf for a server rooted in dir: the process settings and
// an http block holding `servers` (server blocks, written by the test).
std::string NginxConfig(const std::string& dir, const std::string& servers);

}  // namespace zarvo::testing
