// Operating-system services that portable code needs. Each function has one
// implementation per OS (posix/, windows/); nothing here includes an OS header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// Number of processors available to this process.
unsigned NumCPU();

// An environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(std::string_view name);
// Sets an environment variable of this process (replacing its value).
Result<void> SetEnv(std::string_view name, std::string_view value);

// The per-user runtime folder (sockets, lock files) and config folder.
Result<std::string> UserRuntimeDir();
Result<std::string> UserConfigDir();
// The user's home folder ($HOME; %USERPROFILE% on Windows).
Result<std::string> UserHomeDir();

// The running Windows version as the system itself reports it (not the
// compatibility-shimmed one); nothing on other systems.
struct WindowsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};
std::optional<WindowsVersion> GetWindowsVersion();

// The system's hosts file: /etc/hosts, or drivers\etc\hosts under the
// system folder on Windows.
std::string SystemHostsPath();

// Raises the process's soft limit of open files to its hard limit (every
// relayed flow holds several descriptors) and returns the limit now in
// force; nothing when the system has no such limit (Windows) or it cannot
// be read.
std::optional<uint64_t> RaiseOpenFileLimit();

}  // namespace zarvo::platform
