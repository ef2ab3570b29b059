// The core's local ports: the port fallback record and the LAN address
// shown to the user. The port rules (validatePorts) live with the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::runtime {

// The mixed port asked for and the one used instead.
struct PortFallback {
  int64_t requested = 0;
  int64_t actual = 0;
};

// The address of this machine on its LAN: the default route's interface
// (IPv4, then IPv6), else the first up hardware interface; empty when none.
std::string lanAddress();

}  // namespace zarvo::coreadapter::runtime
