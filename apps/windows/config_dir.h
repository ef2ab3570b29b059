// The per-user configuration folder <root>/config/<SID> on its own: the
// folder routine with the system's protected-folder step, so that programs
// other than the host (the setup helper) take only these two files.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace zarvo::desktop {

// A string SID as the folder check accepts it: "S-1-" then only "S", "-" and
// digits.
bool WellFormedSid(std::string_view sid);

// The system's steps of the protected user folder (linux/, win32/): `user`
// (inside the verified `config`) is created when missing, must be a real
// folder with an accepted owner, and gets the protected access list (Linux:
// mode 0700) on every call. Raises "APP_CONFIG_PERMISSION"; a folder that
// fails the checks is left untouched.
void SecureUserFolder(const std::filesystem::path& user, std::string_view sid);

using SecureFolderStep = std::function<void(const std::filesystem::path& user, std::string_view sid)>;

// <root>/config/<sid>, created or verified and secured by `secure`. Raises
// "INVALID_CONFIG_OWNER" (before anything is created) or
// "APP_CONFIG_PERMISSION".
std::filesystem::path EnsureSecureConfigDir(const std::filesystem::path& root, std::string_view sid,
                                            const SecureFolderStep& secure);

}  // namespace zarvo::desktop
