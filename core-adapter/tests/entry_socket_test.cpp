// The long-lived core on the user's socket: socat as the client, the lock
// that makes one core per user, stop paths (host.shutdown, --shutdown,
// signals), the line limit and the peer check against other users.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core-adapter/protocol/line_protocol.h"
#include "core-adapter/runtime/tests/held_sockets.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "platform/localipc.h"
#include "platform/platform.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace protocol;

using testing::Background;
using testing::ConnectUnix;
using testing::CoreBinary;
using testing::RunCoreProgram;
using testing::TempDir;
using testing::WaitForSocket;

// One request through socat; its reply line.
std::string Socat(const std::string& path, const std::string& line, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/socat", "-t", "10", "-", "UNIX-CONNECT:" + path});
  return RunCoreProgram(argv, line + "\n", std::chrono::seconds(20)).out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The per-user socket in a runtime folder of the test's own: a core the
// user runs goes on serving beside the tests.
class EntrySocketTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = platform::LocalChannelPath(); }
  // A failed test shows what the core wrote to standard error (a sanitizer
  // report of the core ends up there, and the core then exits at once).
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string err = testing::ReadFile(ErrPath());
    if (!err.empty()) ADD_FAILURE() << "the core's standard error:\n" << err;
  }
  std::string ErrPath() const { return errDir_.path + "/core.stderr"; }
  std::unique_ptr<Background> StartCore(const std::string& err_path = "") {
    auto core = std::make_unique<Background>(std::vector<std::string>{CoreBinary(), "--data-dir", dir_.path},
                                             err_path.empty() ? ErrPath() : err_path);
    EXPECT_TRUE(WaitForSocket(path_, *core));
    return core;
  }
  testing::OwnRuntimeDir runtime_;
  TempDir dir_;
  TempDir errDir_;
  std::string path_;
};

TEST_F(EntrySocketTest, ServesOneCorePerUserAndStopsOnHostShutdown) {
  auto core = StartCore();
  std::string snap = Socat(path_, R"({"id":"a","method":"core.snapshot"})");
  EXPECT_TRUE(snap.starts_with(R"({"id":"a","ok":true,"data":{"coreVersion":)")) << snap;

  // The socket and its folder are the user's own.
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The hand-over methods are served on the socket; nothing runs yet.
  EXPECT_EQ(Socat(path_, R"({"id":"h","method":"host.exportState"})"),
            R"({"id":"h","ok":false,"error":{"code":"NOT_RUNNING","message":"请先选择订阅并连接，再开启虚拟网卡","retryable":false}})"
            "\n");

  TempDir other;
  auto second = RunCoreProgram({CoreBinary(), "--data-dir", other.path}, "", std::chrono::seconds(20));
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;

  std::string bye = Socat(path_, R"({"id":1,"method":"host.shutdown"})");
  EXPECT_EQ(bye, "{\"id\":1,\"ok\":true,\"data\":{\"pid\":" + std::to_string(core->pid) + ",\"stopped\":true}}\n");
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(ConnectUnix(path_), -1);

  auto none = RunCoreProgram({CoreBinary(), "--shutdown"}, "", std::chrono::seconds(20));
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.out, "");
}

TEST_F(EntrySocketTest, ShutdownClientStopsTheRunningCore) {
  auto core = StartCore();
  auto r = RunCoreProgram({CoreBinary(), "--shutdown", "--validate"}, "", std::chrono::seconds(20));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The client returned only after the core's process ended.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(core->pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, core->pid);
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_FALSE(Exists(path_));
}

// The README's first line finds the socket where the core puts it: in the
// runtime folder the environment names, in /run/user/<uid> without one, and
// in /tmp/zarvo-<uid> when the folder named is not there.
TEST_F(EntrySocketTest, TheReadmeSocketLineFindsTheCoresSocket) {
  std::istringstream readme(testing::ReadFile(std::string(zarvo::testing::TestDataDir()) + "/../../README.md"));
  std::string line;
  while (std::getline(readme, line) && !line.starts_with("    $ S=")) {
  }
  ASSERT_TRUE(line.starts_with("    $ S=")) << "the README has no socket line";
  line = line.substr(6);
  const std::optional<std::string> cases[] = {runtime_.dir.path, std::nullopt, runtime_.dir.path + "/absent"};
  for (const auto& runtime : cases) {
    SCOPED_TRACE(runtime.value_or("(unset)"));
    testing::ScopedEnv env;
    if (runtime) {
      env.Set("XDG_RUNTIME_DIR", *runtime);
    } else {
      env.Unset("XDG_RUNTIME_DIR");
    }
    auto found = RunCoreProgram({"/bin/sh", "-c", line + "; printf %s \"$S\""});
    EXPECT_EQ(found.out, platform::LocalChannelPath()) << found.err;
  }
  // And the core listens there.
  auto core = StartCore();
  auto found = RunCoreProgram({"/bin/sh", "-c", line + "; printf %s \"$S\""});
  EXPECT_NE(Socat(found.out, R"({"id":1,"method":"host.shutdown"})").find(R"("stopped":true)"), std::string::npos);
  EXPECT_EQ(core->Wait(), 0);
}

// The README's session, in its order, with ports chosen here: every claim
// it makes holds (a changed port opens with the confirmed start, the group
// order, the swap in place, the connection page, what core.lan keeps and
// the two requests that put LAN access and the HTTP port back).
TEST_F(EntrySocketTest, TheReadmeSessionHoldsWhatItShows) {
  auto core = StartCore();
  runtime::heldsockets::HeldSockets target;
  const uint16_t targetPort = target.HoldTCP();
  auto connects = [&](int64_t port) {
    listenertest::RawClient flow(static_cast<uint16_t>(port));
    if (!flow.ok()) return false;
    flow.Send("CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return flow.ReadHead().find(" 200 ") != std::string::npos;
  };
  auto json = [](const std::string& line) {
    auto v = value::ParseJSON(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : value::Value();
  };
  const std::string profile =
      R"(proxy-groups: [{name: G, type: select, proxies: [DIRECT, REJECT]}]\nrules: [\"MATCH,G\"])";

  auto got = json(Socat(path_, R"({"id":1,"method":"settings.get"})"));
  EXPECT_TRUE(got["ok"].AsBool());
  EXPECT_FALSE(got["data"]["requiresReconnect"].AsBool());
  got = json(Socat(path_, R"({"id":2,"method":"core.validate","payload":{"config":")" + profile + R"("}})"));
  EXPECT_TRUE(got["data"]["valid"].AsBool());
  EXPECT_EQ(got["data"]["level"].AsString(), "full");
  got = json(Socat(path_, R"({"id":3,"method":"core.snapshot"})"));
  EXPECT_EQ(got["data"]["state"].AsString(), "stopped");

  // The README's ports are the defaults; here they are free ones.
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  const int64_t http = zarvo::testing::FreeTcpPort();
  got = json(Socat(path_, R"({"id":0,"method":"settings.set","payload":{"patch":{"dns":{"listen":"127.0.0.1:0"}}}})"));
  ASSERT_TRUE(got["ok"].AsBool());
  got = json(Socat(path_, R"({"id":4,"method":"core.start","payload":{"config":")" + profile +
                               R"(","selections":{"G":"DIRECT"},"port":)" + std::to_string(mixed) + "}}"));
  ASSERT_EQ(got["data"]["state"].AsString(), "running") << got["error"]["message"].AsString();
  EXPECT_EQ(got["data"]["generation"].AsInt(), 1);
  EXPECT_EQ(got["data"]["ports"]["mixed"].AsInt(), mixed);
  EXPECT_TRUE(connects(mixed));

  got = json(Socat(path_, R"({"id":5,"method":"core.snapshot"})"));
  const auto& groups = got["data"]["groups"].AsSequence();
  ASSERT_GE(groups.size(), 2u);
  // Groups in byte order of their names.
  EXPECT_EQ(groups[0]["source"].AsString(), "subscription");
  EXPECT_EQ(groups[0]["name"].AsString(), "G");
  EXPECT_EQ(groups[0]["type"].AsString(), "Selector");
  EXPECT_EQ(groups[0]["now"].AsString(), "DIRECT");
  EXPECT_EQ(groups[1]["source"].AsString(), "internal");
  EXPECT_EQ(groups[1]["name"].AsString(), "GLOBAL");

  // Global mode with G as GLOBAL's member, a member of G, a delay test (the
  // target holds the test's request unanswered), and back to rule mode.
  got = json(Socat(path_, R"({"id":51,"method":"core.mode","payload":{"mode":"global","group":"G"}})"));
  EXPECT_EQ(got["data"]["mode"].AsString(), "global") << got["error"]["message"].AsString();
  EXPECT_EQ(testing::ReadFile(dir_.path + "/route-mode.json"), R"({"mode":"global"})");
  std::string global_now;
  for (const auto& g : got["data"]["groups"].AsSequence())
    if (g["name"].AsString() == "GLOBAL") global_now = g["now"].AsString();
  EXPECT_EQ(global_now, "G");
  got = json(Socat(
      path_,
      R"({"id":52,"method":"core.select","payload":{"group":"G","name":"DIRECT","selectionOnly":true}})"));
  EXPECT_EQ(got["data"]["now"].AsString(), "DIRECT") << got["error"]["message"].AsString();
  EXPECT_EQ(got["data"]["generation"].AsInt(), 1);
  got = json(Socat(
      path_,
      R"({"id":53,"method":"core.delay","payload":{"name":"G","timeout":1000,"url":"http://127.0.0.1:)" +
          std::to_string(targetPort) + R"(/"}})"));
  EXPECT_EQ(got["error"]["code"].AsString(), "DELAY_TIMEOUT");
  EXPECT_EQ(got["error"]["message"].AsString().rfind("节点 G 测速失败（连接超时）：", 0), 0u)
      << got["error"]["message"].AsString();
  got = json(Socat(path_, R"({"id":54,"method":"core.mode","payload":{"mode":"rule"}})"));
  EXPECT_EQ(got["data"]["mode"].AsString(), "rule");
  EXPECT_TRUE(connects(mixed));

  // A port set now opens only with the confirmed start of the same profile.
  got = json(Socat(path_, R"({"id":6,"method":"settings.set","payload":{"patch":{"ports":{"http":)" +
                               std::to_string(http) + "}}}}"));
  EXPECT_TRUE(got["data"]["requiresReconnect"].AsBool());
  EXPECT_FALSE(connects(http));
  got = json(Socat(path_, R"({"id":7,"method":"core.start","payload":{"config":")" + profile +
                               R"(","selections":{"G":"DIRECT"},"port":)" + std::to_string(mixed) +
                               R"(,"confirmReconnect":true}})"));
  ASSERT_EQ(got["data"]["state"].AsString(), "running") << got["error"]["message"].AsString();
  EXPECT_EQ(got["data"]["generation"].AsInt(), 2);
  EXPECT_EQ(got["data"]["ports"]["http"].AsInt(), http);
  EXPECT_TRUE(connects(http));

  // The swap in place: the generation stays, an open flow stays, and the
  // new profile's rule refuses example.org.
  listenertest::RawClient open(static_cast<uint16_t>(http));
  ASSERT_TRUE(open.ok());
  open.Send("CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(open.ReadHead().find(" 200 "), std::string::npos);
  const std::string swapped =
      R"(proxy-groups: [{name: G, type: select, proxies: [DIRECT, REJECT]}]\nrules: [\"DOMAIN-SUFFIX,example.org,REJECT\", \"MATCH,G\"])";
  const std::string swap = R"({"id":71,"method":"core.start","payload":{"config":")" + swapped +
                           R"(","selections":{"G":"DIRECT"},"port":)" + std::to_string(mixed) +
                           R"(,"switchProfile":true)";
  // Alone, switchProfile changes nothing.
  got = json(Socat(path_, swap + "}}"));
  EXPECT_EQ(got["error"]["code"].AsString(), "RECONNECT_REQUIRED");
  got = json(Socat(path_, swap + R"(,"confirmReconnect":true}})"));
  ASSERT_EQ(got["data"]["state"].AsString(), "running") << got["error"]["message"].AsString();
  EXPECT_EQ(got["data"]["generation"].AsInt(), 2);
  {
    listenertest::RawClient refused(static_cast<uint16_t>(mixed));
    ASSERT_TRUE(refused.ok());
    refused.Send("CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
    refused.ReadHead();
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  // The page needs its sort; the open flow is still live.
  got = json(Socat(path_, R"({"id":72,"method":"core.connectionPage","payload":{"tab":"active","search":"","page":0}})"));
  EXPECT_EQ(got["error"]["code"].AsString(), "INVALID_REQUEST");
  const std::string openSource = "127.0.0.2:" + std::to_string(open.LocalPort());
  std::string page = Socat(path_, R"({"id":72,"method":"core.connectionPage","payload":{"tab":"active","search":")" +
                                      openSource + R"(","sort":"time","descending":true,"page":0}})");
  got = json(page);
  EXPECT_EQ(got["data"]["matched"], value::Value(int64_t{1})) << page;
  EXPECT_EQ(got["data"]["pageSize"], value::Value(int64_t{100})) << page;
  // The closed tab holds the flows of the session's first requests.
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] {
    page = Socat(path_, R"({"id":72,"method":"core.connectionPage","payload":{"tab":"closed","search":"127.0.0.1:)" +
                            std::to_string(targetPort) + R"(","sort":"time","descending":true,"page":0}})");
    const value::Value reply = json(page);
    const value::Value& matched = reply["data"]["matched"];
    return matched.IsInt() && matched.AsInt() >= 1;
  })) << page;

  // core.lan keeps the profile and the settings the engine runs with.
  got = json(Socat(path_, R"({"id":8,"method":"core.lan","payload":{"enabled":true}})"));
  EXPECT_EQ(got["data"]["state"].AsString(), "running");
  EXPECT_EQ(got["data"]["generation"].AsInt(), 3);
  EXPECT_TRUE(got["data"]["allowLan"].AsBool());
  EXPECT_TRUE(connects(http));
  // Open to the LAN without users: the user is told.
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] {
    return testing::ReadFile(dir_.path + "/logs/core.log").find("allow-lan is on without authentication") !=
           std::string::npos;
  }));

  // LAN access off again, and the HTTP port back to none: the port stays
  // until the next start.
  got = json(Socat(path_, R"({"id":81,"method":"core.lan","payload":{"enabled":false}})"));
  EXPECT_EQ(got["data"]["state"].AsString(), "running");
  EXPECT_EQ(got["data"]["generation"].AsInt(), 4);
  EXPECT_FALSE(got["data"]["allowLan"].AsBool());
  got = json(Socat(path_, R"({"id":82,"method":"settings.set","payload":{"patch":{"ports":{"http":0}}}})"));
  EXPECT_TRUE(got["data"]["requiresReconnect"].AsBool());
  EXPECT_TRUE(connects(http));

  got = json(Socat(path_, R"({"id":9,"method":"core.stop"})"));
  EXPECT_EQ(got["data"]["state"].AsString(), "stopped");
  got = json(Socat(path_, R"({"id":4,"method":"core.start","payload":{"config":")" + profile +
                               R"(","selections":{"G":"DIRECT"},"port":)" + std::to_string(mixed) + "}}"));
  ASSERT_EQ(got["data"]["state"].AsString(), "running") << got["error"]["message"].AsString();
  EXPECT_FALSE(got["data"]["allowLan"].AsBool());
  EXPECT_EQ(got["data"]["ports"]["http"].AsInt(), 0);
  EXPECT_FALSE(connects(http));
  got = json(Socat(path_, R"({"id":10,"method":"host.shutdown"})"));
  EXPECT_TRUE(got["data"]["stopped"].AsBool());
  EXPECT_EQ(core->Wait(), 0);
}

// Every line logged before the process ends is in the log file, the
// engine's own farewell included, whichever way the core is told to stop.
TEST_F(EntrySocketTest, TheLastLineReachesTheLogFileAtEveryShutdown) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto core = StartCore();
    const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
    std::string set =
        Socat(path_, R"({"id":1,"method":"settings.set","payload":{"patch":{"dns":{"listen":"127.0.0.1:0"}}}})");
    ASSERT_NE(set.find("\"ok\":true"), std::string::npos) << set;
    std::string start = Socat(path_, R"({"id":2,"method":"core.start","payload":{"config":"rules: [\"MATCH,DIRECT\"]\n","port":)" +
                                         std::to_string(mixed) + "}}");
    ASSERT_NE(start.find("\"state\":\"running\""), std::string::npos) << start;
    if (round % 2 == 0) {
      Socat(path_, R"({"id":3,"method":"host.shutdown"})");
    } else {
      EXPECT_EQ(RunCoreProgram({CoreBinary(), "--shutdown"}, "", std::chrono::seconds(20)).code, 0);
    }
    ASSERT_EQ(core->Wait(), 0);
    // One farewell per round, in the file when the process has ended.
    std::string log = testing::ReadFile(dir_.path + "/logs/core.log");
    int farewells = 0;
    for (size_t at = log.find("Harlun shutting down"); at != std::string::npos;
         at = log.find("Harlun shutting down", at + 1))
      ++farewells;
    EXPECT_EQ(farewells, round + 1);
  }
}

TEST_F(EntrySocketTest, SignalsStopTheEngineAndCloseTheListener) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::string err = dir_.path + "/stderr";
    auto core = StartCore(err);
    core->Signal(sig);
    EXPECT_EQ(core->Wait(), 0);
    EXPECT_FALSE(Exists(path_)) << testing::ReadFile(err);
  }
}

TEST_F(EntrySocketTest, TheSocketFolderMustBeTheUsersOwnRealFolder) {
  std::string folder = std::filesystem::path(path_).parent_path().string();
  std::filesystem::create_directories(folder);
  // A wider mode is put back to 0700.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  {
    auto core = StartCore();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    core->Signal(SIGTERM);
    EXPECT_EQ(core->Wait(), 0);
  }
  // A link in its place, or a folder of another user, fails the start.
  std::string aside = folder + ".aside-" + std::to_string(::getpid());
  ASSERT_EQ(::rename(folder.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(aside.c_str(), folder.c_str()), 0);
  auto linked = RunCoreProgram({CoreBinary(), "--data-dir", dir_.path}, "", std::chrono::seconds(20));
  ::unlink(folder.c_str());
  ASSERT_EQ(::rename(aside.c_str(), folder.c_str()), 0);
  EXPECT_EQ(linked.code, 1);
  EXPECT_EQ(linked.err, "local channel folder " + folder + " is not a folder of this user\n");
  if (::geteuid() == 0) {  // only root can hand the folder to another user
    ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0);
    auto foreign = RunCoreProgram({CoreBinary(), "--data-dir", dir_.path}, "", std::chrono::seconds(20));
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(foreign.code, 1);
    EXPECT_NE(foreign.err.find("is not a folder of this user"), std::string::npos) << foreign.err;
  }
}

TEST_F(EntrySocketTest, ACrashedCoresSocketIsReplaced) {
  auto core = StartCore();
  core->Signal(SIGKILL);
  core->Wait();
  ASSERT_TRUE(Exists(path_));  // left behind
  EXPECT_EQ(ConnectUnix(path_), -1);
  // The stop client reads a refused connect as "no core".
  EXPECT_EQ(RunCoreProgram({CoreBinary(), "--shutdown"}, "", std::chrono::seconds(20)).code, 0);
  auto next = StartCore();
  EXPECT_TRUE(Socat(path_, R"({"id":2,"method":"core.snapshot"})").starts_with(R"({"id":2,"ok":true)"));
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(EntrySocketTest, OverlongLineClosesOnlyItsConnection) {
  auto core = StartCore();
  int silent = ConnectUnix(path_);  // a client that never writes blocks nobody
  ASSERT_GE(silent, 0);
  int fd = ConnectUnix(path_);
  ASSERT_GE(fd, 0);
  std::string chunk(1 << 20, 'x');
  size_t sent = 0;
  while (sent <= kMaxRequestLine) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the core closed its side
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[64];
  ssize_t n;
  std::string got;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "");  // closed without a reply
  ::close(fd);
  EXPECT_TRUE(Socat(path_, R"({"id":3,"method":"core.snapshot"})").starts_with(R"({"id":3,"ok":true)"));
  ::close(silent);
  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(), 0);
}

// Under Debian's default soft limit of 1,024 open files the core raises its
// limit to the hard one and holds thousands of flows at once; its own socket
// still answers.
TEST_F(EntrySocketTest, ManyFlowsPastTheDefaultDescriptorLimit) {
  // The core starts with a soft limit of 1,024 under this machine's hard
  // limit (only a privileged process may raise that). A flow costs it up to
  // four descriptors; this process holds both of each flow's other ends.
  auto hard = platform::RaiseOpenFileLimit();
  const int kFlows = hard && *hard > 9000 ? static_cast<int>(std::min<uint64_t>(5000, (*hard - 1000) / 4)) : 0;
  if (kFlows < 2000) GTEST_SKIP() << "the hard limit of open files is " << hard.value_or(0);
  const std::string limit = std::to_string(*hard);
  std::string err = dir_.path + "/stderr";
  Background core({"/usr/bin/prlimit", "--nofile=1024:" + limit, CoreBinary(), "--data-dir", dir_.path}, err);
  ASSERT_TRUE(WaitForSocket(path_, core));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  std::string set = Socat(path_, R"({"id":1,"method":"settings.set","payload":{"patch":{"dns":{"listen":"127.0.0.1:0"}}}})");
  ASSERT_NE(set.find("\"ok\":true"), std::string::npos) << set;
  std::string start = Socat(path_, R"({"id":2,"method":"core.start","payload":{"config":"rules: [\"MATCH,DIRECT\"]\n","port":)" +
                                       std::to_string(mixed) + "}}");
  ASSERT_NE(start.find("\"state\":\"running\""), std::string::npos) << start;
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] {
    return testing::ReadFile(dir_.path + "/logs/core.log").find("open files limit: " + limit) != std::string::npos;
  }));

  // The flows' far end: accepts and holds everything until the test ends.
  uint16_t targetPort = 0;
  int target = testing::BindLoopback(&targetPort);
  ASSERT_GE(target, 0);
  ASSERT_EQ(::listen(target, 4096), 0);
  std::vector<int> accepted;
  std::thread acceptor([&] {
    for (;;) {
      int fd = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      accepted.push_back(fd);
    }
  });

  std::vector<int> flows;
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kFlows; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in m{};
    m.sin_family = AF_INET;
    m.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m.sin_port = htons(static_cast<uint16_t>(mixed));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&m), sizeof m), 0) << "flow " << i;
    flows.push_back(fd);
    ASSERT_EQ(::write(fd, connect.data(), connect.size()), static_cast<ssize_t>(connect.size()));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    ASSERT_NE(head.find(" 200 "), std::string::npos) << "flow " << i << ": " << head;
  }
  EXPECT_TRUE(Socat(path_, R"({"id":3,"method":"core.snapshot"})").starts_with(R"({"id":3,"ok":true)"));

  for (int fd : flows) ::close(fd);
  ::shutdown(target, SHUT_RDWR);
  acceptor.join();
  ::close(target);
  for (int fd : accepted) ::close(fd);
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);
}

TEST_F(EntrySocketTest, LastingAcceptErrorsBackOffAndReportAtMostOnceASecond) {
  // Few descriptors: silent clients use them up, accept fails with EMFILE
  // while a connection waits in the backlog.
  std::string err = dir_.path + "/stderr";
  Background core({"/usr/bin/prlimit", "--nofile=24:24", CoreBinary(), "--data-dir", dir_.path + "/core"}, err);
  ASSERT_TRUE(WaitForSocket(path_, core));
  std::vector<int> clients;
  auto failures = [&] {
    std::string text = testing::ReadFile(err);
    size_t n = 0;
    for (size_t p = text.find("本地 IPC 接收失败："); p != std::string::npos; p = text.find("本地 IPC 接收失败：", p + 1)) ++n;
    return n;
  };
  // Enough clients to use up the descriptors, then time for the core to
  // meet the error (a loaded machine may take seconds).
  for (int i = 0; i < 1500 && failures() == 0; ++i) {
    if (clients.size() < 60)
      if (int fd = ConnectUnix(path_); fd >= 0) clients.push_back(fd);
    ::usleep(20'000);
  }
  ASSERT_GT(failures(), 0u) << testing::ReadFile(err);
  auto start = std::chrono::steady_clock::now();
  ::usleep(2'000'000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A spinning loop would print thousands of lines here.
  EXPECT_LE(failures(), static_cast<size_t>(seconds) + 3);
  for (int fd : clients) ::close(fd);
  // Once descriptors are free again the core serves.
  EXPECT_TRUE(Socat(path_, R"({"id":9,"method":"core.snapshot"})").starts_with(R"({"id":9,"ok":true)"));
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);
}

// A user that exists for one test. Its uid is new to the test: what an
// earlier holder of the number left in the socket folder goes first, so the
// core's start does not depend on what ran on the machine before.
struct ThrowawayUser {
  std::string name;
  uid_t uid = 0;  // 0 when the user could not be made
  gid_t gid = 0;
  bool made = false;
  explicit ThrowawayUser(const std::string& n) : name(n) {
    std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    made = std::system(("useradd -M -N -s /usr/sbin/nologin " + name).c_str()) == 0;
    if (!made) return;
    if (passwd* pw = ::getpwnam(name.c_str())) uid = pw->pw_uid, gid = pw->pw_gid;
    RemoveFolder();
  }
  ~ThrowawayUser() {
    RemoveFolder();
    if (made) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  }
  std::string Folder() const { return "/tmp/zarvo-" + std::to_string(uid); }
  std::string Socket() const { return Folder() + "/zarvo-S-1-22-1-" + std::to_string(uid); }
  // Never root's folder: a user that was not made has uid 0.
  void RemoveFolder() const {
    if (uid == 0) return;
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
  }
  std::vector<std::string> As() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
  }
  // Why this user cannot use paths (a folder ends in '/'): the first folder
  // on the way it cannot enter, or a file it cannot read. Empty when none.
  std::string Unreachable(const std::vector<std::string>& paths) const {
    std::vector<std::string> argv = As();
    argv.insert(
        argv.end(),
        {"/bin/sh", "-c",
         R"(for p; do case $p in */) [ -x "$p" ] ;; *) [ -r "$p" ] ;; esac || { echo "$p"; exit; }; done)",
         "sh"});
    std::set<std::string> seen;
    auto add = [&](std::string p) {
      if (seen.insert(p).second) argv.push_back(std::move(p));
    };
    for (const std::string& p : paths) {
      for (size_t at = p.find('/', 1); at != std::string::npos && at + 1 < p.size(); at = p.find('/', at + 1))
        add(p.substr(0, at + 1));
      add(p);
    }
    auto r = RunCoreProgram(argv, "", std::chrono::seconds(20));
    std::string blocked = r.out.substr(0, r.out.find('\n'));
    if (blocked.empty()) return r.code == 0 ? "" : "the check as " + name + " did not run: " + r.err;
    std::string why = name + " cannot " + (blocked.back() == '/' ? "enter " : "read ") + blocked;
    struct stat st {};
    if (::stat(blocked.c_str(), &st) != 0) return why + ": " + std::strerror(errno);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return why + " (mode " + mode + ", owner uid " + std::to_string(st.st_uid) +
           "): the core runs as this user, so the libraries it loads, its data folder and every folder "
           "above them must be open to other users";
  }
};

// The libraries the loader finds for the core, as it lists them (with
// shared package libraries, the build folder's own): the core as another
// user reads them with that user's rights. The program's own path does not
// count: setpriv keeps root's capabilities until it starts it.
std::vector<std::string> CoreLibraries() {
  std::vector<std::string> files;
  auto listed = RunCoreProgram({"/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1", CoreBinary()}, "",
                               std::chrono::seconds(20));
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("=> /");
    if (at == std::string::npos) continue;
    at += 3;
    files.push_back(line.substr(at, line.find(" (0x", at) - at));
  }
  return files;
}

// The core started as user A, as root starts it; user B is another user.
class EntryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(a_.uid, 0u) << "could not make the user " << a_.name;
    ASSERT_NE(b_.uid, 0u) << "could not make the user " << b_.name;
    ASSERT_EQ(::chown(dir_.path.c_str(), a_.uid, a_.gid), 0);
    // A sanitizer that cannot read the suppressions file its options name
    // ends the program before main, and the file lies in the source tree,
    // which other users may not reach (a clone under /root): the core gets
    // a copy in user A's folder.
    for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      std::string options = std::getenv(var) ? std::getenv(var) : "";
      size_t at = options.find("suppressions=");
      if (at == std::string::npos) continue;
      at += 13;
      const size_t end = std::min(options.find(':', at), options.size());
      const std::string copy = dir_.path + "/" + var + ".supp";
      std::error_code ec;
      std::filesystem::copy_file(options.substr(at, end - at), copy, ec);
      ASSERT_FALSE(ec) << options.substr(at, end - at) << ": " << ec.message();
      ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
      env_.push_back(std::string(var) + "=" + options.replace(at, end - at, copy));
    }
    std::vector<std::string> needs = CoreLibraries();
    needs.push_back(dir_.path + "/");
    if (std::string why = a_.Unreachable(needs); !why.empty()) {
      if (zarvo::testing::InCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  std::vector<std::string> CoreAsA() const {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    for (const std::string& a : a_.As()) argv.push_back(a);
    argv.insert(argv.end(), {CoreBinary(), "--data-dir", dir_.path + "/core"});
    return argv;
  }
  std::string ErrPath() const { return errs_.path + "/stderr"; }
  // For a start that did not come up: how the core ended and what it said.
  std::string NotServing(const Background& core) const {
    return "the core as " + a_.name + " (uid " + std::to_string(a_.uid) + ") " +
           (core.pid > 0 ? "did not accept in time"
                         : "ended before serving (" + testing::EndOf(core.status) + ")") +
           "; its standard error: " + testing::ReadFile(ErrPath());
  }
  ThrowawayUser a_{"zarvo-ta-" + std::to_string(::getpid())};
  ThrowawayUser b_{"zarvo-tb-" + std::to_string(::getpid())};
  TempDir dir_;                   // user A's
  TempDir errs_;                  // root's
  std::vector<std::string> env_;  // the sanitizer options the core gets
};

TEST_F(EntryPeerTest, OnlyTheCoresOwnUserIsServed) {
  Background core(CoreAsA(), ErrPath());
  const std::string path = a_.Socket();
  ASSERT_TRUE(WaitForSocket(path, core)) << NotServing(core);

  // Root gets past the folder's mode; only the peer check stands, and it
  // closes the connection before reading or writing anything.
  int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  std::string req = "{\"id\":1,\"method\":\"core.snapshot\"}\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[256];
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);

  // User B does not get through the folder.
  EXPECT_EQ(Socat(path, R"({"id":2,"method":"core.snapshot"})", b_.As()), "");
  // User A is served.
  EXPECT_TRUE(
      Socat(path, R"({"id":3,"method":"core.snapshot"})", a_.As()).starts_with(R"({"id":3,"ok":true)"));

  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);
}

// A socket folder of another user in the place of the user's own stops the
// start with one line that says so, whether or not its mode lets the user
// look inside.
TEST_F(EntryPeerTest, AnotherUsersFolderStopsTheStartWithALineThatSaysSo) {
  const std::pair<mode_t, const char*> modes[] = {{0700, "0700"}, {0755, "0755"}};
  for (const auto& [mode, text] : modes) {
    SCOPED_TRACE(text);
    ASSERT_EQ(::mkdir(a_.Folder().c_str(), mode), 0);
    ASSERT_EQ(::chmod(a_.Folder().c_str(), mode), 0);
    ASSERT_EQ(::chown(a_.Folder().c_str(), b_.uid, b_.gid), 0);
    auto r = RunCoreProgram(CoreAsA(), "", std::chrono::seconds(20));
    a_.RemoveFolder();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "local channel folder " + a_.Folder() + " is not a folder of this user\n");
  }
}

// Under a process limit the validation child cannot start the threads its
// set-up needs: it says so on its reply line and exits 0, never aborts.
TEST_F(EntryPeerTest, ValidationChildUnderAProcessLimitRepliesWithTheFailure) {
  std::vector<std::string> argv = CoreAsA();
  const auto core = std::find(argv.begin(), argv.end(), CoreBinary());
  ASSERT_NE(core, argv.end());
  // User A runs nothing else, so a limit of one process leaves no thread.
  argv.insert(core, {"/usr/bin/prlimit", "--nproc=1"});
  argv.push_back("--validate");
  auto r = RunCoreProgram(argv, "proxies: []\n", std::chrono::seconds(20));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"ok":false,"error":{"code":"VALIDATION_FAILED","message":"隔离配置校验进程失败：Resource temporarily unavailable","retryable":true}})"
            "\n")
      << r.err;
}

}  // namespace
}  // namespace zarvo::coreadapter

namespace zarvo::coreadapter {
namespace {

using namespace protocol;
using namespace runtime;

// SIGTERM while the engine runs: the engine is stopped the user's way (its
// flows closed, the stop logged) and the process ends with 0.
TEST_F(EntrySocketTest, SignalStopsARunningEngine) {
  auto core = StartCore();
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  heldsockets::HeldSockets target;
  const uint16_t targetPort = target.HoldTCP();
  std::string set = Socat(path_, R"({"id":1,"method":"settings.set","payload":{"patch":{"dns":{"listen":"127.0.0.1:0"}}}})");
  ASSERT_NE(set.find("\"ok\":true"), std::string::npos) << set;
  std::string start = Socat(path_, R"({"id":2,"method":"core.start","payload":{"config":"rules: [\"MATCH,DIRECT\"]\n","port":)" +
                                       std::to_string(mixed) + "}}");
  ASSERT_NE(start.find("\"state\":\"running\""), std::string::npos) << start;

  listenertest::RawClient flow(static_cast<uint16_t>(mixed));
  ASSERT_TRUE(flow.ok());
  flow.Send("CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(flow.ReadHead().find(" 200 "), std::string::npos);

  core->Signal(SIGTERM);
  EXPECT_EQ(core->Wait(), 0);
  EXPECT_TRUE(flow.ClosedByPeer());
  EXPECT_NE(testing::ReadFile(dir_.path + "/logs/core.log").find("用户已断开连接"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::coreadapter

namespace zarvo::coreadapter {
namespace {

// Writes bytes whole or fails (the core closed the connection).
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Twelve clients each send 15 MiB of one unfinished line at once: the core
// holds at most four such lines together and closes the connections that
// do not fit, saying so in its log; it goes on serving.
TEST_F(EntrySocketTest, UnfinishedLinesOfAllConnectionsStayUnderOneBound) {
  auto core = StartCore();
  constexpr int kClients = 12;
  const std::string line(15u << 20, 'x');
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(ConnectUnix(path_));
  std::atomic<int> whole{0}, refused{0};
  std::vector<std::thread> writers;
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    writers.emplace_back([&, fd] { (SendAll(fd, line) ? whole : refused)++; });
  }
  for (auto& t : writers) t.join();
  // A line sent whole sits in the core, less what the socket buffers hold:
  // five of them would not fit the 64 MiB.
  EXPECT_LE(whole.load(), 4);
  EXPECT_GE(refused.load(), kClients - 4);
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] {
    return testing::ReadFile(dir_.path + "/logs/core.log")
               .find(
                   "local socket: connection closed, the request lines of all connections hold 67108864 "
                   "bytes") != std::string::npos;
  }));
  EXPECT_TRUE(Socat(path_, R"({"id":1,"method":"core.snapshot"})").starts_with(R"({"id":1,"ok":true)"));
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(Socat(path_, R"({"id":2,"method":"host.shutdown"})").find("\"stopped\":true") !=
              std::string::npos);
  EXPECT_EQ(core->Wait(), 0);
}

// One reply line from fd, waiting at most a minute.
std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (out.empty() || out.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0 || ::read(fd, &c, 1) != 1) break;
    out += c;
  }
  return out;
}

// While a start holds the core's lock (its rule provider's download hangs
// on a server of this test), 50 clients send core.validate and close. None
// of those validations runs: the next live client's reply comes without a
// single validation folder made.
TEST_F(EntrySocketTest, RequestsOfClientsThatHaveGoneAreSkipped) {
  auto core = StartCore();
  ASSERT_NE(
      Socat(path_, R"({"id":0,"method":"settings.set","payload":{"patch":{"dns":{"listen":"127.0.0.1:0"}}}})")
          .find("\"ok\":true"),
      std::string::npos);
  // The provider's server: it takes the request and never answers.
  uint16_t serverPort = 0;
  int server = testing::BindLoopback(&serverPort);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::listen(server, 8), 0);
  const std::string profile =
      "rule-providers:\n  held: {type: http, behavior: classical, format: text, url: "
      "\"http://127.0.0.1:" +
      std::to_string(serverPort) +
      "/r\", path: ./held.txt, interval: 0}\nrules:\n  - RULE-SET,held,DIRECT\n  - MATCH,DIRECT\n";
  int starter = ConnectUnix(path_);
  ASSERT_GE(starter, 0);
  ASSERT_TRUE(SendAll(starter, R"({"id":"start","method":"core.start","payload":{"port":0,"config":)" +
                                   value::QuoteJSON(profile) + "}}\n"));
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the provider's download never came";
  int held = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);

  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(::inotify_add_watch(watch, dir_.path.c_str(), IN_CREATE), 0);
  for (int i = 0; i < 50; ++i) {
    int fd = ConnectUnix(path_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        SendAll(fd, R"({"id":)" + std::to_string(i) +
                        R"(,"method":"core.validate","payload":{"config":"rules: [\"MATCH,DIRECT\"]\n"}})"
                        "\n"));
    ::close(fd);
  }
  int live = ConnectUnix(path_);
  ASSERT_GE(live, 0);
  ASSERT_TRUE(SendAll(live, "{\"id\":\"next\",\"method\":\"core.snapshot\"}\n"));
  ::close(held);  // the download fails, the start ends, the lock is free
  ::close(server);
  std::string next = ReadLine(live);
  EXPECT_TRUE(next.starts_with(R"({"id":"next","ok":true)")) << next;
  int validations = 0;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->len && std::string_view(ev->name).starts_with("validate-")) ++validations;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  EXPECT_EQ(validations, 0);
  EXPECT_TRUE(ReadLine(starter).starts_with(R"({"id":"start","ok":false)"));
  ::close(watch);
  ::close(live);
  ::close(starter);
  EXPECT_TRUE(Socat(path_, R"({"id":2,"method":"host.shutdown"})").find("\"stopped\":true") !=
              std::string::npos);
  EXPECT_EQ(core->Wait(), 0);
}

}  // namespace
}  // namespace zarvo::coreadapter
