// The per-user runtime folder of the POSIX side: where the core's socket and
// the named events live. Internal to platform/posix.
#pragma once

#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// /run/user/<uid>/zarvo when the system keeps a folder for the user, else
// /tmp/zarvo-<uid>; computed from the effective uid alone.
std::string LocalFolder();

// Makes the folder when missing; it must be a real folder of this user, and
// is set to mode 0700.
Result<void> PrepareLocalFolder(const std::string& dir);

}  // namespace zarvo::platform
