// The core's local ports: the port rules and the LAN address shown to the
// user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

// The five local ports; 0 means off.
struct PortSettings {
  int64_t mixed = 0;
  int64_t http = 0;
  int64_t socks = 0;
  int64_t redir = 0;
  int64_t tproxy = 0;
};

// The mixed port asked for and the one used instead.
struct PortFallback {
  int64_t requested = 0;
  int64_t actual = 0;
};

// The port rules: each in 0..65535, no nonzero port twice, redir and
// tproxy off (INVALID_PORT, UNSUPPORTED_CAPABILITY).
Result<void> validatePorts(int64_t mixed, int64_t http, int64_t socks, int64_t redir, int64_t tproxy);

// The address of this machine on its LAN: the default route's interface
// (IPv4, then IPv6), else the first up hardware interface; empty when none.
std::string lanAddress();

}  // namespace zarvo::coreadapter
