// Files, clipboard, browser and configuration backups: the invoke methods
// through which the UI reaches the user's files and the desktop.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "apps/windows/host_system.h"
#include "apps/windows/shell.h"

namespace zarvo::desktop {

inline constexpr uintmax_t kSubscriptionFileLimit = 10485760;
inline constexpr uintmax_t kScriptFileLimit = 131072;
inline constexpr size_t kBackupLimit = 16777216;

// Each returns a reply envelope; raised failures are the invoke worker's.
std::string PickFile(DesktopShell& shell, bool script);
std::string BackupFile(HostSystem& sys, DesktopShell& shell, std::string_view method, const nlohmann::json& params);
std::string CopyText(DesktopShell& shell, const nlohmann::json& params);
std::string OpenUrl(DesktopShell& shell, const nlohmann::json& params);
std::string OpenLogsFolder(DesktopShell& shell, const std::filesystem::path& logs);

// The UTF-16 length of UTF-8 text (a code point above U+FFFF counts two).
size_t Utf16Length(std::string_view utf8);

}  // namespace zarvo::desktop
