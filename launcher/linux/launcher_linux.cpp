#include "launcher/linux/launcher_linux.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace zarvo::launcher {

namespace {

using Clock = std::chrono::steady_clock;

// The message dialog through GTK loaded at run time: a missing or broken
// GUI library still leaves the standard-error report.
void ShowDialog(const std::string& text) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) return;
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gtk) return;
  using InitCheck = int (*)(int*, char***);
  using MessageDialogNew = void* (*)(void*, int, int, int, const char*, ...);
  using SetTitle = void (*)(void*, const char*);
  using DialogRun = int (*)(void*);
  using WidgetDestroy = void (*)(void*);
  using EventsPending = int (*)();
  using MainIteration = int (*)();
  auto init = reinterpret_cast<InitCheck>(::dlsym(gtk, "gtk_init_check"));
  auto dialog_new = reinterpret_cast<MessageDialogNew>(::dlsym(gtk, "gtk_message_dialog_new"));
  auto set_title = reinterpret_cast<SetTitle>(::dlsym(gtk, "gtk_window_set_title"));
  auto run = reinterpret_cast<DialogRun>(::dlsym(gtk, "gtk_dialog_run"));
  auto destroy = reinterpret_cast<WidgetDestroy>(::dlsym(gtk, "gtk_widget_destroy"));
  auto pending = reinterpret_cast<EventsPending>(::dlsym(gtk, "gtk_events_pending"));
  auto iterate = reinterpret_cast<MainIteration>(::dlsym(gtk, "gtk_main_iteration"));
  if (!init || !dialog_new || !set_title || !run || !destroy || !pending || !iterate) return;
  if (!init(nullptr, nullptr)) return;
  // GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK.
  void* dialog = dialog_new(nullptr, 1, 3, 1, "%s", text.c_str());
  if (!dialog) return;
  set_title(dialog, "Zarvo");
  run(dialog);
  destroy(dialog);
  while (pending()) iterate();
  // GTK stays loaded: it cannot be unloaded safely.
}

class LinuxLaunchSystem final : public LaunchSystem {
 public:
  LinuxLaunchSystem(std::vector<std::string> args, WindowProbe probe, WindowWaitLimits limits)
      : args_(std::move(args)), probe_(std::move(probe)), limits_(limits), messages_(MessagesFor("app/zarvo")) {}
  ~LinuxLaunchSystem() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  bool HasPassThroughSwitch() override {
    if (args_.empty()) return false;
    return launcher::HasPassThroughSwitch(std::span<const std::string>(args_).subspan(1));
  }

  // No application identity on Linux: the desktop entry names the program.
  void EnsureAppUserModelId() override {}

  bool FindInstallFolder(uint32_t& error) override {
    std::string buf(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) {
      error = static_cast<uint32_t>(errno);
      return false;
    }
    if (static_cast<size_t>(n) >= buf.size()) {
      error = ENAMETOOLONG;
      return false;
    }
    buf.resize(static_cast<size_t>(n));
    target_ = buf.substr(0, buf.rfind('/') + 1) + "app/zarvo";
    return true;
  }

  Start StartHost() override {
    std::vector<std::string> argv_text = args_;
    if (argv_text.empty()) argv_text.emplace_back();
    argv_text[0] = target_;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The host starts with default signal handling and nothing blocked,
    // whatever the launcher was started with.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawn(&pid_, target_.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Start{static_cast<uint32_t>(rc), rc == ENOENT || rc == ENOTDIR};
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return Start{};
  }

  Wait WaitForEnd(uint32_t& error) override {
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, 0);
      if (r == pid_) {
        reaped_ = true;
        return Wait::kEnded;
      }
      if (r < 0 && errno == EINTR) continue;
      error = static_cast<uint32_t>(errno);
      return Wait::kFailed;
    }
  }

  Wait WaitForUiWindow(uint32_t& error) override {
    if (pidfd_ < 0) {
      error = static_cast<uint32_t>(errno);
      return Wait::kFailed;
    }
    return WaitForUiWindowOnPidfd(pidfd_, pid_, probe_, limits_, error);
  }

  bool HostExitCode(uint32_t& code, uint32_t& error) override {
    if (!reaped_) {
      uint32_t e = 0;
      if (WaitForEnd(e) != Wait::kEnded) {
        error = e;
        return false;
      }
    }
    if (WIFEXITED(status_)) {
      code = static_cast<uint32_t>(WEXITSTATUS(status_));
    } else if (WIFSIGNALED(status_)) {
      code = 128u + static_cast<uint32_t>(WTERMSIG(status_));
    } else {
      error = EINVAL;
      return false;
    }
    return true;
  }

  // The loader's status when a library of the program could not be loaded.
  uint32_t DllNotFoundCode() override { return 127; }

  std::string SystemText(uint32_t code) override {
    if (code > INT_MAX) return {};
    const char* text = ::strerrordesc_np(static_cast<int>(code));
    return text ? text : "";
  }

  void ShowError(const std::string& text) override {
    std::string line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ShowDialog(text);
  }

  const LaunchMessages& Messages() override { return messages_; }

 private:
  std::vector<std::string> args_;
  WindowProbe probe_;
  WindowWaitLimits limits_;
  LaunchMessages messages_;
  std::string target_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace

LaunchSystem::Wait WaitForUiWindowOnPidfd(int pidfd, int pid, const WindowProbe& probe, WindowWaitLimits limits,
                                          uint32_t& error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.total_ms);
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, limits.step_ms);
    if (r < 0 && errno != EINTR) {
      error = static_cast<uint32_t>(errno);
      return LaunchSystem::Wait::kFailed;
    }
    if (r > 0) {
      if (p.revents & (POLLERR | POLLNVAL)) {
        error = EBADF;
        return LaunchSystem::Wait::kFailed;
      }
      return LaunchSystem::Wait::kEnded;
    }
    if (probe && probe(pid)) return LaunchSystem::Wait::kTimedOut;
    if (Clock::now() >= deadline) return LaunchSystem::Wait::kTimedOut;
  }
}

bool InstanceAnswersPing(const instance::InstancePaths& paths, int pid, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int error = 0;
  instance::Fd s = instance::Connect(paths.Socket(), error);
  if (!s) return false;
  // Another program's socket, or another user's, is no window of the child.
  auto peer = instance::PeerOf(s.get());
  if (!peer || peer->pid != pid || peer->uid != ::geteuid()) return false;
  auto answer = instance::Exchange(s.get(), instance::frames::EncodeRequest(instance::frames::kPingMessage), deadline);
  return answer == instance::frames::kHandOverTag;
}

std::unique_ptr<LaunchSystem> NewLinuxLaunchSystem(std::vector<std::string> args, WindowProbe probe,
                                                   WindowWaitLimits limits) {
  return std::make_unique<LinuxLaunchSystem>(std::move(args), std::move(probe), limits);
}

}  // namespace zarvo::launcher
