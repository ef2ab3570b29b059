// The check a start and the TUN switch make before touching the virtual
// adapter: it needs the right to administer the network.
#pragma once

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::runtime {

// PERMISSION_REQUIRED (not retryable) when this process may not administer
// the network (on Linux: neither effective user 0 nor CAP_NET_ADMIN).
Result<void> preflightTun();

}  // namespace zarvo::coreadapter::runtime
