// The Linux form of the host's system seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "apps/windows/config_dir.h"
#include "apps/windows/envelope.h"
#include "apps/windows/host_system.h"
#include "platform/localipc.h"
#include "platform/memory.h"
#include "platform/platform.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

class LinuxHostSystem final : public HostSystem {
 public:
  fs::path ExecutablePath() override {
    std::string buf(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) throw HostError("APP_PATH_UNAVAILABLE");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::string UserSid() override { return platform::LocalUserIdentity(); }

  fs::path LegacyDataDirectory() override {
    if (auto x = platform::GetEnv("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
      return fs::path(*x) / "zarvo";
    auto home = platform::UserHomeDir();
    if (!home) throw HostError("APP_USER_UNAVAILABLE");
    return fs::path(*home) / ".config" / "zarvo";
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(::getpid()); }

  std::optional<uint64_t> WorkingSetBytes() override {
    auto m = platform::GetMemoryInfo(platform::CurrentPid());
    if (!m) return std::nullopt;
    return m->RSS;
  }

  void SecureUserFolder(const fs::path& user, std::string_view sid) override { desktop::SecureUserFolder(user, sid); }

  bool TrustedExecutable(const fs::path& exe) override {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  bool StartDetached(const fs::path& exe, const std::vector<std::string>& args) override {
    // Everything the children need is made before fork: after it only
    // async-signal-safe calls run.
    std::string path = exe.string();
    std::string dir = exe.parent_path().string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it (close-on-exec) and the parent reads its end.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    pid_t child = ::fork();
    if (child < 0) {
      ::close(report[0]);
      ::close(report[1]);
      return false;
    }
    if (child == 0) {
      ::close(report[0]);
      // A session of its own, then a second fork: the core is nobody's
      // child here, so it leaves no zombie and outlives the host.
      if (::setsid() < 0) ::_exit(1);
      pid_t grand = ::fork();
      if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
      int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
        int e = errno;
        [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
      // No inherited descriptor: all but the three standard ones close at
      // exec (the report pipe among them).
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      if (::chdir(dir.c_str()) == 0) ::execv(path.c_str(), argv.data());
      int e = errno;
      [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
  }

  Created CreateNewFile(const fs::path& path, std::string_view bytes) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? Created::kExists : Created::kFailed;
    bool ok = true;
    while (ok && !bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) bytes.remove_prefix(static_cast<size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok ? Created::kCreated : Created::kFailed;
  }
};

}  // namespace

std::string_view ExecutableSuffix() { return ""; }

std::unique_ptr<HostSystem> NewHostSystem() { return std::make_unique<LinuxHostSystem>(); }

}  // namespace zarvo::desktop
