// What the host's logic asks of the operating system, one form per system
// (linux/, win32/). Tests use the real form on scratch folders, or a form
// of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::desktop {

class HostSystem {
 public:
  virtual ~HostSystem() = default;

  // The running executable's full path; raises "APP_PATH_UNAVAILABLE".
  virtual std::filesystem::path ExecutablePath() = 0;
  // The user's identity text ("S-1-22-1-<uid>" on Linux, the token user's
  // SID on Windows); raises "APP_USER_UNAVAILABLE".
  virtual std::string UserSid() = 0;
  // The earlier layout's per-user data folder (Linux: $XDG_CONFIG_HOME/zarvo,
  // else ~/.config/zarvo, the bare core's default data folder).
  virtual std::filesystem::path LegacyDataDirectory() = 0;
  virtual uint32_t ProcessId() = 0;
  // This process's working-set size; none when it cannot be read.
  virtual std::optional<uint64_t> WorkingSetBytes() = 0;

  // Steps of the protected folder that differ per system: `user` (inside
  // the verified `config`) is created when missing, must be a real folder
  // with an accepted owner, and gets the protected access list (Linux: mode
  // 0700) on every call. Raises "APP_CONFIG_PERMISSION"; a folder that fails
  // the checks is left untouched.
  virtual void SecureUserFolder(const std::filesystem::path& user, std::string_view sid) = 0;

  // Whether a core executable found by the lookup may be started (Linux: a
  // regular file owned by the user or root, not writable by group or
  // others; Windows: a regular file).
  virtual bool TrustedExecutable(const std::filesystem::path& exe) = 0;

  // Starts `exe` with `args` hidden, without a console or inherited handle,
  // in `exe`'s folder, keeping nothing of it (it outlives the host). False
  // when it could not be started.
  virtual bool StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) = 0;

  // Creates `path` only when nothing is there (no link followed), writes
  // `bytes` through to the disk and closes it.
  enum class Created { kCreated, kExists, kFailed };
  virtual Created CreateNewFile(const std::filesystem::path& path, std::string_view bytes) = 0;
};

// Lines of the host's startup.log.
class StartupLog {
 public:
  virtual ~StartupLog() = default;
  virtual void Warning(std::string_view text) = 0;
};

// The systems' names of the launcher and the core ("zarvo", "zarvo-dezoravu";
// ".exe" appended on Windows).
std::string_view ExecutableSuffix();

// The form of this system.
std::unique_ptr<HostSystem> NewHostSystem();

}  // namespace zarvo::desktop
