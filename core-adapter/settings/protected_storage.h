// Credentials of the settings (overrides.authentication, "user:password"
// pairs) kept out of core-settings.json: sealed for the current user in a
// file of their own in the data folder, written through writeCoreState.
//
// The two files are replaced one after the other, so the protected file
// names the settings file it belongs with (the SHA-256 of its bytes) and
// keeps the previous pair until the new settings file is in place: after a
// crash between the two writes the load still finds the entries of the
// settings file on disk, old or new, never a mix. A file of an older
// release (the sealed entries alone) belongs with any settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

inline constexpr std::string_view kProtectedAuthFile = "core-auth.protected";

// The entries stored for the settings file holding settingsBytes (empty
// when there is no settings file); none when the protected file does not
// exist. When no stored pair names those bytes (the settings file was
// edited by hand) the newest entries are given. An unreadable or damaged
// file is STORAGE_ERROR "读取核心设置失败：…" (retryable).
Result<std::optional<value::Value>> readProtectedAuthentication(const std::string& dataDir,
                                                                std::string_view settingsBytes);

// One settings file and the entries that go with it.
struct AuthPair {
  std::string settingsBytes;
  std::optional<value::Value> entries;
};

// Seals and writes `next` (the settings file about to be written), keeping
// `previous` (the one on disk) beside it. The caller writes the settings
// file afterwards.
Result<void> writeProtectedAuthentication(const std::string& dataDir, const AuthPair& next,
                                          const std::optional<AuthPair>& previous);
// Removes the protected file (once a settings file without entries is in
// place).
Result<void> removeProtectedAuthentication(const std::string& dataDir);
bool protectedAuthenticationExists(const std::string& dataDir);

}  // namespace zarvo::coreadapter::settings
