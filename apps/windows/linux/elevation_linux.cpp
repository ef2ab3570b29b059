// The Linux form of the elevation prompt: pkexec (the polkit agent asks the
// user) running setpriv, which starts the core as the same user with
// CAP_NET_ADMIN in its ambient set, so it may open the adapter but is
// otherwise the user's. Both by absolute path.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/windows/handover.h"

namespace zarvo::desktop {

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// pkexec's status when the user dismissed the dialog or was not authorised.
constexpr int kDeclined = 126;

class PkexecProcess final : public ElevatedProcess {
 public:
  explicit PkexecProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PkexecProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
    std::lock_guard lock(mu_);
    // A core that outlives this record is still our child: it is reaped
    // when it ends, not left behind as a zombie.
    if (!status_) std::thread([pid = pid_] { while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
  }
  uint32_t Pid() override { return static_cast<uint32_t>(pid_); }
  bool Exited() override { return Reap(false); }
  bool WaitExit(std::chrono::milliseconds timeout) override {
    if (Reap(false)) return true;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      while (::poll(&p, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
      }
    }
    return Reap(false);
  }
  bool Declined() override {
    std::lock_guard lock(mu_);
    return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == kDeclined;
  }

 private:
  bool Reap(bool block) {
    std::lock_guard lock(mu_);
    if (status_) return true;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = st;
    return status_.has_value();
  }

  pid_t pid_;
  int pidfd_;
  std::mutex mu_;
  std::optional<int> status_;
};

class PkexecStarter final : public ElevatedStarter {
 public:
  Started Start(const std::filesystem::path& exe, const std::vector<std::string>& args) override {
    if (::access(kPkexec, X_OK) != 0 || ::access(kSetpriv, X_OK) != 0) return {Outcome::kFailed, nullptr};
    std::vector<std::string> argv = {kPkexec,
                                     kSetpriv,
                                     "--reuid=" + std::to_string(::getuid()),
                                     "--regid=" + std::to_string(::getgid()),
                                     "--init-groups",
                                     "--inh-caps=+net_admin",
                                     "--ambient-caps=+net_admin",
                                     exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string dir = exe.parent_path().string();
    pid_t pid = ::fork();
    if (pid < 0) return {Outcome::kFailed, nullptr};
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      if (::chdir(dir.c_str()) == 0) ::execv(kPkexec, cargv.data());
      ::_exit(127);
    }
    return {Outcome::kStarted, std::make_shared<PkexecProcess>(pid)};
  }
};

}  // namespace

std::unique_ptr<ElevatedStarter> NewElevatedStarter() { return std::make_unique<PkexecStarter>(); }

}  // namespace zarvo::desktop
