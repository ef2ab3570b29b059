// Credentials of the settings (overrides.authentication, "user:password"
// pairs) kept out of core-settings.json: sealed for the current user in a
// file of their own in the data folder, written through writeCoreState.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

inline constexpr std::string_view kProtectedAuthFile = "core-auth.protected";

// The stored entries; none when the file does not exist. An unreadable or
// damaged file is STORAGE_ERROR "读取核心设置失败：…" (retryable).
Result<std::optional<value::Value>> readProtectedAuthentication(const std::string& dataDir);
// Seals and writes the entries, or removes the file when there are none.
Result<void> writeProtectedAuthentication(const std::string& dataDir, const std::optional<value::Value>& entries);

}  // namespace zarvo::coreadapter::settings
