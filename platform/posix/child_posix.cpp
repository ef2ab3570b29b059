#include "platform/child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace zarvo::platform {
namespace {

Error Sys(const char* op) { return Error::FromCode(std::error_code(errno, std::generic_category()), op); }

struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

uint32_t CurrentProcessID() { return static_cast<uint32_t>(::getpid()); }

Result<std::string> SelfExecutablePath() { return std::string("/proc/self/exe"); }

Result<ChildOutcome> RunChild(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                              std::chrono::milliseconds deadline, size_t max_output,
                              const std::vector<std::string>* env) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(Sys("pipe"));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Sys("pipe"));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  // Nothing but the standard descriptors reaches the child, whatever this
  // process holds open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and default dispositions,
  // whatever this process's watcher thread arranged.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ChildOutcome out;
  if (rc != 0) return out;  // not started
  out.started = true;
  in_r.Reset();
  out_w.Reset();
  Fd pidfd{PidfdOpen(pid)};

  ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) in_w.Reset();
  size_t written = 0;
  bool reaped = false;
  int status = 0;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      out.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_idx = -1, in_idx = -1, pid_idx = -1;
    if (out_r.fd >= 0) fds[out_idx = n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[in_idx = n++] = {in_w.fd, POLLOUT, 0};
    if (out_r.fd < 0 && pidfd.fd >= 0) fds[pid_idx = n++] = {pidfd.fd, POLLIN, 0};
    if (n == 0) {
      // No pidfd (old kernel): the output has ended, wait for the child.
      ::waitpid(pid, &status, 0);
      reaped = true;
      break;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      Error e = Sys("poll");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Fail(e);
    }
    if (in_idx >= 0 && fds[in_idx].revents) {
      ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.Reset();
    }
    if (out_idx >= 0 && fds[out_idx].revents) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) {
        out.output.append(buf, std::min(static_cast<size_t>(r), max_output - std::min(max_output, out.output.size())));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_r.Reset();
        in_w.Reset();
      }
    }
    if (pid_idx >= 0 && fds[pid_idx].revents) {
      ::waitpid(pid, &status, 0);
      reaped = true;
      break;
    }
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (!out.timed_out && WIFEXITED(status)) {
    out.exited = true;
    out.exit_code = WEXITSTATUS(status);
  }
  return out;
}

Result<std::string> MakePrivateTempDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(Sys("mkdtemp"));
  return tmpl;  // mkdtemp makes it 0700
}

Result<ProcessWait> WaitForProcessExit(uint32_t pid, std::chrono::milliseconds wait) {
  Fd fd{PidfdOpen(static_cast<pid_t>(pid))};
  if (fd.fd < 0) {
    if (errno == ESRCH) return ProcessWait::kNoSuchProcess;
    return Fail(Sys("pidfd_open"));
  }
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ProcessWait::kTimeout;
    pollfd p{fd.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return ProcessWait::kEnded;
    if (r < 0 && errno != EINTR) return Fail(Sys("poll"));
  }
}

}  // namespace zarvo::platform
