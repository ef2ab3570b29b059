// Sealing small secrets so that only the current user can open them: the
// user's credentials kept by the core (Windows: DPAPI for the current user;
// elsewhere: an authenticated secret box under a per-user key file).
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// The sealed form of plain; opaque, self-checking.
Result<std::string> ProtectData(std::string_view plain);
// The plain bytes of a sealed form; fails when it was changed, was sealed for
// someone else, or the key is missing or unusable.
Result<std::string> UnprotectData(std::string_view sealed);

// What UnprotectData's error wraps when the sealed form itself cannot be
// opened (changed, sealed for someone else or with a key that is gone), as
// against a key that exists but cannot be used now (its file's mode or
// owner, a failed read).
const Error& ErrSealedUnreadable();

// Where the per-user key lives where a key file is used
// ($XDG_DATA_HOME/zarvo/protect.key, else ~/.local/share/zarvo/protect.key).
// Tests point it elsewhere; an empty path restores the default. Not for use
// while other threads seal or open.
void SetProtectionKeyPath(std::string path);
std::string ProtectionKeyPath();

}  // namespace zarvo::platform
