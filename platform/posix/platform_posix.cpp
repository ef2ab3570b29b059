/*
 * Asks the operating system about the process and its user: usable CPUs, environment variables,
 * the open-file limit and the user's folders. In the folder lookups a non-empty variable wins, and
 * a fallback follows only when it is unset or empty. Nothing is cached, so a later SetEnv shows in
 * the next lookup.
 */
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace zarvo::platform {

// Counts the CPUs this process may run on, so one pinned to 2 of 16 gets 2. If the mask cannot be
// read, hardware_concurrency serves, and its 0 for "unknown" becomes 1.
unsigned NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<void> SetEnv(std::string_view name, std::string_view value) {
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "setenv"));
  return {};
}

Result<std::string> UserHomeDir() {
  if (auto h = GetEnv("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return Fail(Error("$HOME is not defined"));
}

std::optional<WindowsVersion> GetWindowsVersion() { return std::nullopt; }

std::string SystemHostsPath() { return "/etc/hosts"; }

// Lifts the soft limit to the hard one, which needs no privilege, and returns the limit then in
// force: soft 1024 under hard 4096 gives 4096, or 1024 if setrlimit fails.
std::optional<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(lim.rlim_cur);
}

Result<std::string> UserRuntimeDir() {
  if (auto d = GetEnv("XDG_RUNTIME_DIR"); d && !d->empty()) return *d;
  // No session runtime folder (root in CI, ssh without logind): a private
  // folder under /tmp, created with mode 0700 and checked to be ours.
  std::string dir = "/tmp/zarvo-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno));
  struct stat st{};
  // lstat does not follow links, so a link under this name fails the folder test below.
  if (lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return Fail(Error(dir + ": runtime folder is not private to this user"));
  return dir;
}

Result<std::string> UserConfigDir() {
  if (auto d = GetEnv("XDG_CONFIG_HOME"); d && !d->empty()) return *d;
  auto home = UserHomeDir();
  if (!home) return Fail(home.error());
  return *home + "/.config";
}

}  // namespace zarvo::platform
