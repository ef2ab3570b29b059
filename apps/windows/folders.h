// Per-user folders and install paths: every per-user file of the host lives
// below <install root>/config/<user SID>. Nothing is cached here; every call
// applies its checks again.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/windows/config_dir.h"
#include "apps/windows/host_system.h"

namespace zarvo::desktop {

// The executable's folder, or its parent when the folder is named "app" (any
// case) and the parent holds a regular launcher (following links). A status
// query that fails other than by absence raises the file-system error.
std::filesystem::path InstallRootFromFolder(const std::filesystem::path& folder);

class Folders {
 public:
  explicit Folders(HostSystem& sys) : sys_(sys) {}

  std::filesystem::path InstallRootDirectory();
  std::string RequireCurrentUserSid();
  // <root>/config/<sid>, created or verified and re-secured. Raises
  // "INVALID_CONFIG_OWNER" (before anything is created) or
  // "APP_CONFIG_PERMISSION".
  std::filesystem::path EnsureSecureConfigDir(const std::filesystem::path& root, std::string_view sid);
  // <config>/core/logs; raises the above and "LOG_DIRECTORY_INVALID".
  std::filesystem::path LogDirectory();
  static std::filesystem::path BundleRootDirectory(const std::filesystem::path& root);

 private:
  HostSystem& sys_;
};

// Lines appended to <config>/core/logs/startup.log ("[warning] " and the
// text, one LF), the folder verified on every line. A line that cannot be
// written is dropped: the log never stops what it reports on.
class FileStartupLog final : public StartupLog {
 public:
  explicit FileStartupLog(HostSystem& sys) : folders_(sys) {}
  void Warning(std::string_view text) override;

 private:
  Folders folders_;
  std::mutex mu_;
};

}  // namespace zarvo::desktop
