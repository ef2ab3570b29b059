// The per-user runtime folder of the POSIX side: where the core's socket and
// the named events live. Internal to platform/posix.
#pragma once

#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// <runtime folder>/zarvo when the user's runtime folder ($XDG_RUNTIME_DIR,
// else /run/user/<uid>) is a folder of the effective uid, else
// /tmp/zarvo-<uid>.
std::string LocalFolder();

// Makes the folder when missing; it must be a real folder of this user, and
// is set to mode 0700.
Result<void> PrepareLocalFolder(const std::string& dir);

}  // namespace zarvo::platform
