#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "launcher/linux/launcher_linux.h"
#include "tests/support/dirs.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::launcher {
namespace {

namespace fs = std::filesystem;

TEST(LauncherTest, PassThroughSwitchesAndBoxText) {
  struct Row {
    std::vector<std::string> args;
    bool silent;
  };
  const Row rows[] = {
      {{}, false},
      {{"--shutdown"}, true},
      {{"zarvo://x", "--native-test"}, true},
      {{"--verify-update-package", "p", "pub"}, true},
      {{"--Shutdown"}, false},
      {{"--shutdown "}, false},
      {{"-shutdown", "--native"}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(HasPassThroughSwitch(r.args), r.silent) << ::testing::PrintToString(r.args);

  EXPECT_EQ(LaunchErrorText("m", 2, "The system cannot find the file specified."),
            "m\n\n错误代码：0x00000002\nThe system cannot find the file specified.");
  EXPECT_EQ(LaunchErrorText("m", 0xC0000135u, ""), "m\n\n错误代码：0xC0000135");
  LaunchMessages w = MessagesFor("app\\zarvo.exe");
  EXPECT_EQ(w.host_missing, "缺少 app\\zarvo.exe，请重新安装完整程序。");
  EXPECT_EQ(w.host_not_started, "Windows 无法启动 app\\zarvo.exe。");
}

// A run played by a script: what each step answers, and what the run showed.
class ScriptedSystem : public LaunchSystem {
 public:
  bool silent = false;
  bool folder_ok = true;
  Start start;
  Wait wait = Wait::kEnded;
  bool exit_readable = true;
  uint32_t exit_code = 0;
  uint32_t error = 31;
  bool identity_set = false;
  bool waited_for_end = false;
  std::vector<std::string> shown;

  bool HasPassThroughSwitch() override { return silent; }
  void EnsureAppUserModelId() override { identity_set = true; }
  bool FindInstallFolder(uint32_t& e) override {
    e = 122;
    return folder_ok;
  }
  Start StartHost() override { return start; }
  Wait WaitForEnd(uint32_t& e) override {
    waited_for_end = true;
    e = error;
    return wait;
  }
  Wait WaitForUiWindow(uint32_t& e) override {
    e = error;
    return wait;
  }
  bool HostExitCode(uint32_t& code, uint32_t& e) override {
    code = exit_code;
    e = error;
    return exit_readable;
  }
  uint32_t DllNotFoundCode() override { return 0xC0000135u; }
  std::string SystemText(uint32_t code) override { return code == 2 ? "not found" : ""; }
  void ShowError(const std::string& text) override { shown.push_back(text); }
  const LaunchMessages& Messages() override { return messages_; }

 private:
  LaunchMessages messages_ = MessagesFor("app\\zarvo.exe");
};

TEST(LauncherTest, RunsMapEveryOutcomeToItsBoxAndCode) {
  const LaunchMessages m = MessagesFor("app\\zarvo.exe");
  struct Row {
    const char* name;
    std::function<void(ScriptedSystem&)> script;
    int code;
    std::string box;  // "" when none is shown
  };
  const Row rows[] = {
      {"window shown", [](ScriptedSystem& s) { s.wait = LaunchSystem::Wait::kTimedOut; }, 0, ""},
      {"ended with 0", [](ScriptedSystem&) {}, 0, ""},
      {"own path", [](ScriptedSystem& s) { s.folder_ok = false; }, 1, LaunchErrorText(m.no_install_folder, 122, "")},
      {"missing", [](ScriptedSystem& s) { s.start = {2, true}; }, 2, LaunchErrorText(m.host_missing, 2, "not found")},
      {"not started", [](ScriptedSystem& s) { s.start = {5, false}; }, 3, LaunchErrorText(m.host_not_started, 5, "")},
      {"exit code unreadable", [](ScriptedSystem& s) { s.exit_readable = false; }, 4,
       LaunchErrorText(m.no_exit_code, 31, "")},
      {"dll", [](ScriptedSystem& s) { s.exit_code = 0xC0000135u; }, static_cast<int>(0xC0000135u),
       LaunchErrorText(m.dll_missing, 0xC0000135u, "")},
      {"start-up exit", [](ScriptedSystem& s) { s.exit_code = 1; }, 1, LaunchErrorText(m.start_up_exit, 1, "")},
      {"wait failed", [](ScriptedSystem& s) { s.wait = LaunchSystem::Wait::kFailed; }, 4,
       LaunchErrorText(m.wait_failed, 31, "")},
  };
  for (const Row& r : rows) {
    for (bool silent : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (silent ? " (silent)" : ""));
      ScriptedSystem s;
      r.script(s);
      s.silent = silent;
      EXPECT_EQ(LaunchUiHost(s), r.code);
      EXPECT_EQ(s.identity_set, !silent);
      if (silent || r.box.empty())
        EXPECT_TRUE(s.shown.empty());
      else
        EXPECT_EQ(s.shown, std::vector<std::string>{r.box});
    }
  }
  // Silent runs wait for the end, never for a window.
  ScriptedSystem s;
  s.silent = true;
  s.exit_code = 7;
  EXPECT_EQ(LaunchUiHost(s), 7);
  EXPECT_TRUE(s.waited_for_end);
}

struct Outcome {
  int code = -1;
  std::string err;
};

// The real launcher in a scratch install root, its host a stub script.
class LinuxLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarvo-launcher-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::copy_file(fs::path(testing::BuildDir()) / "bin" / "zarvo", root_ / "zarvo");
  }
  void TearDown() override {
    EndStub();
    fs::remove_all(root_);
  }

  void Host(const std::string& script, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(root_ / "app");
    std::ofstream(root_ / "app" / "zarvo") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(root_ / "app" / "zarvo", perms);
  }

  // Runs the launcher with `args`, standard error captured, without a
  // display unless one is given; SIGINT ignored when asked.
  Outcome Run(const std::vector<std::string>& args, const std::string& display = "", bool ignore_int = false,
              pid_t* started = nullptr) {
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_text = {(root_ / "zarvo").string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("ASAN_OPTIONS=")) continue;
      // The fixture's own variables win (the first of a name is the one read).
      auto overridden = [&](const std::string& own) { return v.starts_with(own.substr(0, own.find('=') + 1)); };
      if (std::any_of(env_.begin(), env_.end(), overridden)) continue;
      env_text.push_back(v);
    }
    env_text.insert(env_text.end(), env_.begin(), env_.end());
    if (!display.empty()) {
      env_text.push_back("DISPLAY=" + display);
      // GTK keeps what it allocates until the process ends.
      env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err[1], 2);
      if (ignore_int) ::signal(SIGINT, SIG_IGN);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(99);
    }
    ::close(err[1]);
    if (started) *started = pid;
    Outcome o;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) o.err.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    o.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
  }

  std::string Box(const std::string& message, uint32_t code) {
    const char* text = ::strerrordesc_np(static_cast<int>(code));
    return LaunchErrorText(message, code, text ? text : "") + "\n";
  }

  // The stand-in host (launcher/tests/linux/stub_host.cpp) as app/zarvo,
  // told what to do by its stub.txt; its instance socket and the
  // launcher's probe meet in the runtime folder <root>/run.
  void StubHost(const std::string& control) {
    fs::create_directories(root_ / "app");
    fs::copy_file(fs::path(testing::BuildDir()) / "bin" / "zarvo_stub_host", root_ / "app" / "zarvo");
    std::ofstream(root_ / "app" / "stub.txt") << control;
    fs::create_directory(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    env_.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
  }
  std::string StubLog() {
    std::ifstream in(root_ / "app" / "stub.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The stub's pid once it holds its lock ("started <pid>"); 0 before.
  pid_t StubPid() {
    std::string log = StubLog();
    size_t at = log.find("started ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + at + 8));
  }
  // The stub is the launcher's child, not ours: it is ended through a pidfd.
  void EndStub() {
    pid_t pid = StubPid();
    if (pid <= 0) return;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    ::kill(pid, SIGKILL);
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, -1);
    ::close(pidfd);
  }

  fs::path root_;
  std::vector<std::string> env_;
  const LaunchMessages m_ = MessagesFor("app/zarvo");
};

TEST_F(LinuxLauncherTest, StartFailuresAndHostExits) {
  Outcome o = Run({});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, Box(m_.host_missing, ENOENT));
  std::ofstream(root_ / "app") << "a file";
  o = Run({});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, Box(m_.host_missing, ENOTDIR));
  fs::remove(root_ / "app");

  struct Row {
    const char* script;
    int code;
    const std::string* message;
  };
  const Row rows[] = {
      {"exit 0", 0, nullptr},
      {"exit 1", 1, &m_.start_up_exit},
      {"exit 127", 127, &m_.dll_missing},
      {"kill -TERM $$", 128 + SIGTERM, &m_.start_up_exit},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Host(r.script);
    o = Run({});
    EXPECT_EQ(o.code, r.code);
    EXPECT_EQ(o.err, r.message ? Box(*r.message, static_cast<uint32_t>(r.code)) : "");
  }
  Host("exit 0", fs::perms::owner_read | fs::perms::owner_write);
  // root may run anything: give the file no execute bit for anyone.
  o = Run({});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, Box(m_.host_not_started, EACCES));
}

TEST_F(LinuxLauncherTest, ArgumentsPassUnchangedAndSwitchesSilence) {
  fs::path record = root_ / "args.txt";
  Host("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + record.string() + "'");
  const std::vector<std::string> args = {"zarvo://a b", "", "\"q\"", "x\\y", "--Native-Test"};
  Outcome o = Run(args);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "[zarvo://a b]\n[]\n[\"q\"]\n[x\\y]\n[--Native-Test]\n");

  // A pass-through switch anywhere: no message, the host's code comes back.
  Host("exit 1");
  for (std::vector<std::string> silent : std::vector<std::vector<std::string>>{
           {"--native-test"}, {"first", "--shutdown"}, {"--verify-update-package", "p", "pub"}}) {
    o = Run(silent);
    EXPECT_EQ(o.code, 1) << silent[0];
    EXPECT_EQ(o.err, "") << silent[0];
  }
  // The host gets default signal handling, even from a launcher that
  // ignores SIGINT.
  Host("kill -INT $$\nexit 0");
  o = Run({}, "", /*ignore_int=*/true);
  EXPECT_EQ(o.code, 128 + SIGINT);
}

// The window wait's Linux form against the host's own socket server: the
// launcher goes on once the socket answers, not before, and the host stays.
TEST_F(LinuxLauncherTest, WaitsForTheInstanceSocketOfItsHost) {
  StubHost("socket fifo\n");
  ASSERT_EQ(::mkfifo((root_ / "app" / "go").c_str(), 0600), 0);
  std::atomic<bool> done{false};
  Outcome o;
  std::thread run([&] {
    o = Run({"zarvo://a"});
    done = true;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return StubPid() > 0; }));
  const pid_t host = StubPid();
  // The host holds its lock but serves no socket yet.
  const instance::InstancePaths paths{root_ / "run" / "zarvo", "S-1-22-1-" + std::to_string(::geteuid())};
  EXPECT_FALSE(InstanceAnswersPing(paths, host, std::chrono::milliseconds(100)));
  EXPECT_FALSE(done.load());
  int go = ::open((root_ / "app" / "go").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(go, 0);
  ASSERT_EQ(::write(go, "g", 1), 1);
  ::close(go);
  run.join();
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(StubLog().find("serving\nping\n"), std::string::npos) << StubLog();
  EXPECT_EQ(::kill(host, 0), 0) << "the host goes on alone";

  // The probe's one try: only the child's own socket counts, and only when
  // it answers the ping.
  EXPECT_TRUE(InstanceAnswersPing(paths, host, std::chrono::milliseconds(1000)));
  EXPECT_FALSE(InstanceAnswersPing(paths, ::getpid(), std::chrono::milliseconds(1000)));
  EXPECT_FALSE(InstanceAnswersPing({root_ / "run" / "none", paths.sid}, host, std::chrono::milliseconds(1000)));
}

TEST(WindowWaitTest, EndsProbesAndTimesOut) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  uint32_t error = 0;
  int calls = 0;
  auto third = [&](int pid) {
    EXPECT_EQ(pid, child);
    return ++calls == 3;
  };
  EXPECT_EQ(WaitForUiWindowOnPidfd(pidfd, child, third, {10000, 10}, error), LaunchSystem::Wait::kTimedOut);
  EXPECT_EQ(calls, 3);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForUiWindowOnPidfd(pidfd, child, nullptr, {200, 20}, error), LaunchSystem::Wait::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ::close(hold[1]);
  EXPECT_EQ(WaitForUiWindowOnPidfd(pidfd, child, [](int) { return false; }, {30000, 100}, error),
            LaunchSystem::Wait::kEnded);
  int st = 0;
  EXPECT_EQ(::waitpid(child, &st, 0), child);
  ::close(pidfd);
}

// The box as a person meets it: a GTK dialog on an X display (a private
// Xvfb), captioned "Zarvo", saved as a screenshot, dismissed with Return.
TEST_F(LinuxLauncherTest, DialogOnADisplay) {
  ZARVO_REQUIRE_PROGRAM("Xvfb");
  ZARVO_REQUIRE_PROGRAM("xdotool");
  ZARVO_REQUIRE_PROGRAM("import");
  int fd[2];
  ASSERT_EQ(::pipe(fd), 0);
  pid_t xvfb = ::fork();
  ASSERT_GE(xvfb, 0);
  if (xvfb == 0) {
    ::close(fd[0]);
    std::string n = std::to_string(fd[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", n.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
            static_cast<char*>(nullptr));
    ::_exit(99);
  }
  ::close(fd[1]);
  std::string number;
  char c;
  while (::read(fd[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fd[0]);
  ASSERT_FALSE(number.empty());
  const std::string display = ":" + number;

  Outcome o;
  std::thread run([&] { o = Run({}, display); });
  std::string window;
  auto find = [&] {
    FILE* p = ::popen(("DISPLAY=" + display + " xdotool search --onlyvisible --name '^Zarvo$' 2>/dev/null").c_str(),
                      "r");
    char line[64] = {};
    bool found = p && std::fgets(line, sizeof line, p) != nullptr;
    if (p) ::pclose(p);
    window = line;
    while (!window.empty() && window.back() == '\n') window.pop_back();
    return found && !window.empty();
  };
  EXPECT_TRUE(testing::WaitUntil(find));
  fs::path shot = fs::path(testing::BuildDir()) / "launcher-box-linux.png";
  EXPECT_EQ(std::system(("DISPLAY=" + display + " import -window " + window + " '" + shot.string() + "'").c_str()), 0);
  EXPECT_EQ(std::system(("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " key Return").c_str()), 0);
  run.join();
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, Box(m_.host_missing, ENOENT));
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
}

}  // namespace
}  // namespace zarvo::launcher
