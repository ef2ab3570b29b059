// Running the real core program in tests: one-shot runs with their output,
// and a serving core in the background.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child.h"
#include "tests/support/dirs.h"

namespace zarvo::coreadapter::testing {

inline std::string CoreBinary() {
  return std::string(zarvo::testing::BuildDir()) + "/bin/zarvo-dezoravu";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A temporary folder removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zarvo-entry-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Sets variables for the cores this test starts; the old values come back
// at the end.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A runtime folder of the test's own ($XDG_RUNTIME_DIR, which the core
// reads for its socket and named events): the cores the test starts never
// meet the user's own core, nor another test's.
struct OwnRuntimeDir {
  TempDir dir;
  ScopedEnv env;
  OwnRuntimeDir() { env.Set("XDG_RUNTIME_DIR", dir.path); }
};

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] the program) with input on standard input; standard
// error goes through a file.
inline RunResult RunCoreProgram(const std::vector<std::string>& argv, std::string_view input = {},
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  TempDir tmp;
  std::string err_path = tmp.path + "/stderr";
  std::vector<std::string> args{"/bin/sh", "-c", "exec \"$@\" 2>\"$ERRFILE\"", "sh"};
  args.insert(args.end(), argv.begin(), argv.end());
  ::setenv("ERRFILE", err_path.c_str(), 1);
  auto r = platform::RunChild("/bin/sh", args, input, deadline, 64u << 20);
  RunResult out;
  if (r && r->exited) out.code = r->exit_code;
  if (r) out.out = r->output;
  out.err = ReadFile(err_path);
  return out;
}

// A process started in the background.
struct Background {
  pid_t pid = -1;
  // The wait status once WaitForSocket has seen the process end.
  int status = -1;
  explicit Background(const std::vector<std::string>& argv, const std::string& stderr_path = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // The exit code, or -1 when it did not end within the wait (then it is
  // killed).
  int Wait(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (pid < 0) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    ::close(fd);
    if (ready <= 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    if (ready <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends sig to the process; nothing when it is not running (a pid of -1
  // would reach every process this user may signal).
  void Signal(int sig) const {
    if (pid > 0) ::kill(pid, sig);
  }
  ~Background() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A TCP socket bound to 127.0.0.1 on a port the kernel chose (in *port);
// -1 on failure. Not listening: connections to it are refused until the
// caller listens.
inline int BindLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Connects to a Unix socket; -1 on failure.
inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How a process ended, from its wait status.
inline std::string EndOf(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "signal " + (name ? "SIG" + std::string(name) : std::to_string(WTERMSIG(status)));
  }
  return "status " + std::to_string(status);
}

// Waits until a core accepts on path, polling connects (the core signals
// readiness only by accepting).
inline bool WaitForSocket(const std::string& path, Background& core) {
  for (int i = 0; i < 2000; ++i) {
    if (int fd = ConnectUnix(path); fd >= 0) {
      ::close(fd);
      return true;
    }
    if (core.pid > 0 && ::waitpid(core.pid, &core.status, WNOHANG) == core.pid) {
      core.pid = -1;
      return false;
    }
    ::usleep(10'000);
  }
  return false;
}

}  // namespace zarvo::coreadapter::testing
