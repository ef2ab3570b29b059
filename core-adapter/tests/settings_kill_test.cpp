// A settings change is durable as one unit: the real core is killed
// (SIGKILL) at many points of settings.set, and the settings a restarted
// core reads back are entirely the old or entirely the new ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core-adapter/settings/protected_storage.h"
#include "core-adapter/settings/settings.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter {
namespace {

using testing::CoreBinary;
using testing::RunCoreProgram;
using testing::TempDir;

// A --stdio core whose standard input the test writes.
struct KillableCore {
  pid_t pid = -1;
  int in = -1;
  explicit KillableCore(const std::string& data_dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string bin = CoreBinary();
    std::vector<char*> argv{bin.data(), const_cast<char*>("--stdio"), const_cast<char*>("--data-dir"),
                            const_cast<char*>(data_dir.c_str()), nullptr};
    if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    in = fds[1];
  }
  void Send(const std::string& line) {
    EXPECT_EQ(::write(in, line.data(), line.size()), ssize_t(line.size()));
  }
  void Kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~KillableCore() {
    Kill();
    if (in >= 0) ::close(in);
  }
};

// What a fresh core reads back: "<testTimeout> <authentication JSON>".
std::string ReadBack(const std::string& data_dir) {
  auto r =
      RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", data_dir}, R"({"id":1,"method":"settings.get"})"
                                                                        "\n");
  auto v = value::ParseJSON(r.out);
  if (!v || !(*v)["ok"].AsBool()) return "unreadable: " + r.out + r.err;
  const value::Value& d = (*v)["data"];
  const value::Value* auth = d["overrides"].Find(std::string_view("authentication"));
  return std::to_string(d["testTimeout"].AsInt()) + " " +
         (auth ? value::ToJSON(*auth).value_or("?") : "none");
}

std::string Patch(int timeout, const std::string& user) {
  return R"({"id":1,"method":"settings.set","payload":{"patch":{"testTimeout":)" + std::to_string(timeout) +
         R"(,"overrides":{"authentication":[")" + user + R"(:secret-)" + user + "\"]}}}}\n";
}

TEST(SettingsKillTest, ARestartSeesTheOldOrTheNewSettingsNeverAMix) {
  TempDir data;
  const std::string old_state = R"(3000 ["a:secret-a"])", new_state = R"(4000 ["b:secret-b"])";
  auto complete = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", data.path}, Patch(3000, "a"));
  ASSERT_EQ(ReadBack(data.path), old_state) << complete.out << complete.err;

  std::string current = old_state;
  int changed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool to_b = current == old_state;
    const std::string wanted = to_b ? new_state : old_state;
    // Kill points are the change's own file events in the data folder: even
    // rounds right after the protected file was replaced (the moment between
    // the two writes), odd rounds after the first, second, third or fourth
    // event (created, written, renamed in) of the two files or their
    // temporary copies.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, data.path.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    KillableCore core(data.path);
    ASSERT_GT(core.pid, 0);
    core.Send(to_b ? Patch(4000, "b") : Patch(3000, "a"));
    const int nth = round / 2 % 4 + 1;
    int events = 0;
    bool reached = false;
    alignas(inotify_event) char buf[4096];
    // A change that ends with fewer events is killed after it (bounded wait).
    for (int i = 0; i < 100 && !reached; ++i) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t off = 0; off < n && !reached;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        const std::string_view name = ev->len ? ev->name : "";
        if (round % 2 == 0)
          reached = (ev->mask & IN_MOVED_TO) && name == settings::kProtectedAuthFile;
        else if (name.find(settings::kProtectedAuthFile) != name.npos || name.find(settings::kSettingsFile) != name.npos)
          reached = ++events == nth;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    core.Kill();
    ::close(watch);
    std::string back = ReadBack(data.path);
    ASSERT_TRUE(back == current || back == wanted) << back;
    changed += back == wanted;
    current = back;
  }
  // Some kills came too late to stop the change: both outcomes were seen.
  RecordProperty("changed", changed);
}

}  // namespace
}  // namespace zarvo::coreadapter
