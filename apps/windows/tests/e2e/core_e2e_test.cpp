// The host's client, routing and exit against the real core program, laid
// out in a fresh install root and started by the client itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/dispatcher.h"
#include "apps/windows/envelope.h"
#include "apps/windows/tests/support.h"
#include "apps/windows/updates.h"
#include "core-adapter/release/version.h"
#include "core-adapter/system/updater/tests/update_server.h"
#include "platform/processwait.h"
#include "tests/support/dirs.h"

namespace zarvo::desktop {
namespace {

using namespace testing;
using nlohmann::json;

std::vector<std::string> CmdLine(uint32_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    size_t z = raw.find('\0', at);
    out.push_back(raw.substr(at, z - at));
    at = z + 1;
  }
  return out;
}

// Field `n` (1-based, after the command) of /proc/<pid>/stat.
long StatField(uint32_t pid, int n) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= n; ++i) in >> f;
  return std::stol(f);
}

uint32_t ServingPid() {
  auto ch = platform::DialLocal(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
  return ch ? (*ch)->PeerProcessId() : 0;
}

class CoreEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The binary's own endpoint folder, legacy folder and key folder.
    static fs::path env = Scratch("desktop-e2e-env");
    for (const char* v : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      fs::create_directories(env / v);
      ::chmod((env / v).c_str(), 0700);
      ::setenv(v, (env / v).c_str(), 1);
    }
  }
  void SetUp() override {
    WriteFile(root / "zarvo", "launcher", 0755);
    fs::create_directories(root / "core");
    fs::path built = fs::path(zarvo::testing::BuildDir()) / "bin" / "zarvo-dezoravu";
    std::error_code ec;
    fs::create_hard_link(built, root / "core" / "zarvo-dezoravu", ec);
    if (ec) fs::copy_file(built, root / "core" / "zarvo-dezoravu");
  }
  void TearDown() override {
    // A core a failed test left behind.
    if (uint32_t pid = ServingPid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    fs::remove_all(root);
  }

  fs::path root = Scratch("desktop-e2e");
  ScratchHost host{root / "app" / "zarvo-host"};
  std::unique_ptr<CoreTransport> transport = NewLocalCoreTransport();
  RecordingLog log;
  std::atomic<uint8_t> exiting{0};
  CoreClient client{host, *transport, log, exiting};
  NoTunHandover handover;
  CoreRouter router{client, host, handover, exiting};
};

TEST_F(CoreEndToEnd, StartsRoutesAndExits) {
  // A descriptor the host holds open without close-on-exec: the core must
  // not inherit it.
  fs::path held = root / "held";
  WriteFile(held, "");
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  std::string snap = router.CoreCall("core.snapshot", "{}");
  ::close(fd);
  auto j = json::parse(snap);
  ASSERT_EQ(j["ok"], true) << snap;
  EXPECT_EQ(host.starts, 1);
  EXPECT_EQ(j["data"]["capabilities"]["tun"], true);
  EXPECT_EQ(j["data"]["capabilities"]["openLogsFolder"], true);
  EXPECT_TRUE(j["data"].contains("applicationMemory"));

  const uint32_t pid = ServingPid();
  ASSERT_NE(pid, 0u);
  fs::path data = root / "config" / host.UserSid() / "core";
  EXPECT_EQ(CmdLine(pid), (std::vector<std::string>{(root / "core" / "zarvo-dezoravu").string(), "--data-dir",
                                                    data.string()}));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(ModeOf(root / "config" / host.UserSid()), 0700u);
  // Its own session, not our child, standard streams on /dev/null, and
  // nothing of ours inherited.
  EXPECT_NE(StatField(pid, 4), static_cast<long>(::getpid()));
  EXPECT_NE(StatField(pid, 6), static_cast<long>(::getsid(0)));
  for (int s = 0; s < 3; ++s)
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(s)), "/dev/null");
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec), held);
  }
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), root / "core");

  // A second request finds the running core.
  EXPECT_EQ(json::parse(router.CoreCall("core.snapshot", "{}"))["ok"], true);
  EXPECT_EQ(host.starts, 1);
  EXPECT_EQ(ServingPid(), pid);
  // Unknown to the host's routing but a core name: the core's own answer.
  auto unknown = json::parse(router.CoreCall("core.noSuchMethod", "{}"));
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"]["code"], "UNKNOWN_METHOD");
  // The TUN decision against the real core's capability.
  auto tun = json::parse(router.CoreCall("core.tun", R"({"enabled":true})"));
  if (j["data"]["capabilities"]["tunRequiresAuthorization"] == true) {
    EXPECT_EQ(tun["error"]["code"], "TUN_AUTHORIZATION_REQUIRED");
  } else {
    EXPECT_EQ(tun["error"]["code"], "NOT_RUNNING");  // elevated, but no engine runs
  }

  // The exit: confirmed by the serving process, which then ends.
  auto wait = platform::ProcessExitWait::Open(pid);
  ASSERT_TRUE(wait);
  EXPECT_TRUE(router.StopCoreForExit());
  EXPECT_TRUE((*wait)->Exited());
  EXPECT_EQ(ServingPid(), 0u);
  EXPECT_EQ(json::parse(router.CoreCall("core.snapshot", "{}"))["error"]["code"], "DESKTOP_EXITING");
  EXPECT_EQ(json::parse(router.CoreCall("core.start", "{}"))["error"]["code"], "DESKTOP_EXITING");
  EXPECT_EQ(host.starts, 1);
}

TEST_F(CoreEndToEnd, DispatcherReachesTheCore) {
  ScriptedShell shell;
  auto updates = NewUpdatePlatform();
  std::atomic<int> installs{0};
  Dispatcher d{host, router, shell, *updates, installs};
  // Every name the dispatcher passes on is one the real core knows.
  for (const char* m : {"core.snapshot", "diagnostics.get", "logs.get", "records.get", "settings.get", "resources.list",
                        "startup.get", "traffic.get", "mitm.get", "dns.records", "updates.progress"}) {
    auto r = json::parse(d.Invoke(m, "{}"));
    EXPECT_TRUE(r.contains("id")) << m << ": " << r.dump();  // the core's own reply
    if (r["ok"] == false) {
      EXPECT_NE(r["error"]["code"], "UNKNOWN_METHOD") << m;
    }
  }
  EXPECT_EQ(host.starts, 1);
  // The exit is the tray's: refused here, the core still serves.
  EXPECT_EQ(json::parse(d.Invoke("core.desktopExit", "{}"))["error"]["code"], "UNSUPPORTED_METHOD");
  EXPECT_NE(ServingPid(), 0u);
  EXPECT_TRUE(router.StopCoreForExit());
}

// The core stages a real package from the update server (a test publisher
// the core trusts through its test door, nginx over TLS); the host then
// checks what the core staged and, having no installer here, stops.
TEST_F(CoreEndToEnd, InstallsWhatTheCoreStaged) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  namespace ut = coreadapter::updater::testing;
  ut::UpdateServer server;
  ASSERT_TRUE(server.Running());
  ut::Publisher pub;
  ASSERT_TRUE(release::Init());
  std::string bytes(200000, 'z');
  for (size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i / 997);
  server.Put("pkg.tar.gz", bytes);
  const std::string sha = ut::Sha256Hex(server.WWW("pkg.tar.gz"));
  server.Put("stable/linux-amd64.json",
             pub.Envelope(ut::Manifest(server.URL("/pkg.tar.gz"), 200000, sha, release::Build() + 1).dump()));
  // The core the client starts inherits these.
  ::setenv("ZARVO_TEST_UPDATE_TRUST", pub.Trust(server.URL("/stable/linux-amd64.json")).c_str(), 1);
  ::setenv("SSL_CERT_FILE", server.CAFile().c_str(), 1);
  struct Unset {
    ~Unset() {
      ::unsetenv("ZARVO_TEST_UPDATE_TRUST");
      ::unsetenv("SSL_CERT_FILE");
    }
  } unset;

  ScriptedShell shell;
  auto updates = NewUpdatePlatform();
  std::atomic<int> installs{0};
  Dispatcher d{host, router, shell, *updates, installs};
  auto check = json::parse(d.Invoke("updates.check", "{}"));
  ASSERT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(check["data"]["available"], true);
  auto got = json::parse(d.Invoke("updates.download", R"({"id":"desk-1"})"));
  ASSERT_EQ(got["ok"], true) << got.dump();
  const fs::path pkg = root / "config" / host.UserSid() / "core" / "updates" / (sha + ".tar.gz");
  ASSERT_EQ(got["data"]["path"], pkg.string());
  ASSERT_EQ(ReadFile(pkg), bytes);

  struct Case {
    const char* name;
    std::function<void()> change;  // done to the staged package first
    const char* params;
    const char* code;
    const char* message;
  };
  std::string flipped = bytes;
  flipped[100] ^= 1;
  const Case cases[] = {
      {"as staged", [] {}, "{}", "UPDATE_INSTALL_FAILED", "无法启动安装器，当前版本保持运行。"},
      {"automatic", [] {}, R"({"automatic":true})", "UPDATE_INSTALL_FAILED", "无法启动安装器，当前版本保持运行。"},
      // The core's own check refuses first; its answer is passed on.
      {"a byte changed", [&] { WriteFile(pkg, flipped); }, "{}", "UPDATE_FAILED", "安装前更新包校验失败"},
      {"removed", [&] { fs::remove(pkg); }, R"({"automatic":true})", "UPDATE_FAILED", "更新文件已变化，必须重新下载"},
  };
  for (const auto& c : cases) {
    c.change();
    auto r = json::parse(d.Invoke("updates.install", c.params));
    EXPECT_EQ(r["ok"], false) << c.name;
    EXPECT_EQ(r["error"]["code"], c.code) << c.name << ": " << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << c.name;
    EXPECT_EQ(installs.load(), 0) << c.name;
  }
  EXPECT_EQ(host.starts, 1);
  EXPECT_EQ(server.Count("/pkg.tar.gz 200"), 1);
  EXPECT_TRUE(router.StopCoreForExit());
}

TEST_F(CoreEndToEnd, NoCoreBinary) {
  fs::remove_all(root / "core");
  auto r = json::parse(router.CoreCall("core.snapshot", "{}"));
  EXPECT_EQ(r["error"]["code"], "CORE_UNAVAILABLE");
  EXPECT_EQ(r["error"]["message"], text::kCoreNotStarted);
  // Quitting with no core confirms at once and starts nothing.
  EXPECT_TRUE(router.StopCoreForExit());
  EXPECT_EQ(ServingPid(), 0u);
}

}  // namespace
}  // namespace zarvo::desktop
