// The route mode, manual group choices and delay tests of a running core
// object, with real peers: nginx serves the test URLs (plain, and HTTPS
// with a certificate of a CA nobody trusts), dnsmasq is the nameserver
// (with a name it answers NXDOMAIN for), a listening socket that never
// answers holds flows and times tests out, a bound port that does not
// listen refuses, dante is a SOCKS5 node.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core-adapter/engine.h"
#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::runningops {
namespace {

using listenertest::RawClient;
using zarvo::testing::WaitUntil;

using Answer = testutil::CoreReply;

std::string Q(std::string_view s) { return value::QuoteJSON(s); }

// A socket that listens and never accepts: the kernel completes the
// handshake, nobody ever answers.
struct Silent {
  int fd = -1;
  uint16_t port = 0;
  Silent() {
    fd = testing::BindLoopback(&port);
    if (fd >= 0) ::listen(fd, 64);
  }
  ~Silent() {
    if (fd >= 0) ::close(fd);
  }
};

class RunningOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("dnsmasq") ||
        !zarvo::testing::FindProgram("openssl"))
      return;
    certs_ = new zarvo::testing::TempDir();
    const std::string d = certs_->path();
    std::ofstream(d + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const bool made =
        pipeline::Shell(
            "cd " + d + " && openssl req -x509" + ec +
            "-days 2 -subj /CN=untrusted-ca -keyout ca.key -out ca.pem" + " && openssl req" + ec +
            "-subj /CN=leaf -keyout key.pem -out leaf.csr" +
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
            " -extfile leaf.ext -out cert.pem 2>/dev/null")
            .exit == 0;
    if (!made) return;
    nginx_ = new listenertest::Nginx();
    https_ = zarvo::testing::FreeTcpPort();
    testutil::StartNginxOrDrop(
        nginx_,
        "  server {\n    listen 127.0.0.1:" + std::to_string(https_) + " ssl;\n    ssl_certificate " + d +
            "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    location / { return 204; }\n  }\n",
        https_);
    if (!nginx_) return;
    dnsmasq_ = testutil::StartDnsmasqPeer({"--address=/bad.test/"}, &dnsmasq_port_);
    if (zarvo::testing::FindProgram("danted")) {
      dante_dir_ = new zarvo::testing::TempDir();
      if (auto d = zarvo::testing::StartDante(dante_dir_->path(), &dante_port_))
        dante_ = new zarvo::testing::Peer(std::move(*d));
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete dnsmasq_;
    dnsmasq_ = nullptr;
    delete certs_;
    certs_ = nullptr;
    delete dante_;
    dante_ = nullptr;
    delete dante_dir_;
    dante_dir_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    const int64_t dns = zarvo::testing::FreeTcpUdpPort();
    Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) +
                           "\",\"nameserver\":[\"127.0.0.1:" + std::to_string(dnsmasq_port_) + "\"]}}}");
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  Answer Call(std::string_view method, std::string_view payload = "{}") {
    return testutil::CallCore(engine_, method, payload);
  }
  value::Value Ok(std::string_view method, std::string_view payload = "{}") {
    Answer r = Call(method, payload);
    EXPECT_TRUE(r.ok) << method << " " << payload << ": " << r.code << " " << r.message;
    return r.data;
  }

  static std::string TestURL() { return nginx_->Url(); }
  // Direct and reject nodes, a node that dials through GLOBAL, and groups
  // of every kind over them.
  static std::string Profile() {
    const std::string url = Q(TestURL());
    return "proxies:\n"
           "  - {name: D1, type: direct}\n"
           "  - {name: D2, type: direct}\n"
           "  - {name: R1, type: reject}\n"

           "  - {name: DV, type: direct, dialer-proxy: GLOBAL}\n"
           "proxy-groups:\n"
           "  - {name: S, type: select, proxies: [D1, D2, R1]}\n"
           "  - {name: F, type: fallback, proxies: [R1, D1, D2], url: " +
           url +
           ", interval: 0}\n"
           "  - {name: U, type: url-test, proxies: [D1, D2], url: " +
           url +
           ", interval: 0}\n"
           "  - {name: L, type: load-balance, proxies: [D1, D2], url: " +
           url +
           ", interval: 0}\n"
           "  - {name: N, type: select, proxies: [S, D2]}\n"
           "  - {name: C, type: select, proxies: [DV, D1]}\n"
           "rules:\n  - MATCH,S\n";
  }
  value::Value Start(const std::string& profile = Profile(), const std::string& more = "") {
    return Ok("core.start", "{\"config\":" + Q(profile) + ",\"port\":" + std::to_string(mixed_) +
                                ",\"profileId\":\"p1\",\"selections\":{\"S\":\"D1\"}" + more + "}");
  }
  // A flow through the mixed port to a socket that never answers.
  std::unique_ptr<RawClient> HeldFlow(const Silent& to) {
    auto c = std::make_unique<RawClient>(static_cast<uint16_t>(mixed_));
    EXPECT_TRUE(c->ok());
    c->Send("CONNECT 127.0.0.1:" + std::to_string(to.port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c->ReadHead().find(" 200 "), std::string::npos);
    return c;
  }
  static std::string GroupNow(const value::Value& snapshot, std::string_view group) {
    for (const auto& g : snapshot["groups"].AsSequence())
      if (g["name"].AsString() == group) return g["now"].AsString();
    return "<none>";
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& rec : engine_.Log().records())
      if (rec.Level == "warning") out.push_back(rec.Message);
    return out;
  }
  std::string SavedMode() { return testing::ReadFile(dir_.path() + "/route-mode.json"); }

  static inline zarvo::testing::TempDir* certs_ = nullptr;
  static inline listenertest::Nginx* nginx_ = nullptr;
  static inline zarvo::testing::Peer* dnsmasq_ = nullptr;
  static inline uint16_t https_ = 0, dnsmasq_port_ = 0;
  static inline zarvo::testing::TempDir* dante_dir_ = nullptr;
  static inline zarvo::testing::Peer* dante_ = nullptr;
  static inline uint16_t dante_port_ = 0;
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(RunningOps, ModeSwitchSavesFirstThenRetiresTheOldModesFlows) {
  std::vector<std::string> retired;
  std::mutex retired_mu;
  engine_.SetRouteSwitchObserver([&](const statistic::TrackerInfoPtr& info) {
    std::lock_guard lock(retired_mu);
    retired.push_back(info->Metadata ? info->Metadata->RemoteAddress() : "");
  });
  value::Value started = Start();
  const std::string revision = started["revision"].AsString();
  Silent silent;
  auto flow = HeldFlow(silent);
  ASSERT_TRUE(WaitUntil([] { return statistic::DefaultManager().Size() >= 1; }));

  // The file cannot be written: nothing changes, the flow lives on.
  std::filesystem::create_directory(dir_.path() + "/route-mode.json");
  Answer refused = Call("core.mode", R"({"mode":"global"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(Ok("core.snapshot")["mode"].AsString(), "rule");
  EXPECT_GE(statistic::DefaultManager().Size(), 1u);
  {
    std::lock_guard lock(retired_mu);
    EXPECT_TRUE(retired.empty());
  }
  std::filesystem::remove(dir_.path() + "/route-mode.json");

  // Now the switch: the file, the tunnel, the flows, the active text.
  value::Value global = Ok("core.mode", R"({"mode":"global","expectedRevision":)" + Q(revision) + "}");
  EXPECT_EQ(global["mode"].AsString(), "global");
  EXPECT_EQ(global["revision"].AsString(), revision);
  EXPECT_EQ(SavedMode(), R"({"mode":"global"})");
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Global);
  EXPECT_TRUE(flow->ClosedByPeer());
  {
    std::lock_guard lock(retired_mu);
    EXPECT_EQ(retired, std::vector<std::string>{"127.0.0.1:" + std::to_string(silent.port)});
  }
  // The retired flow is among the closed recent requests.
  bool listed = false;
  value::Value closed = Ok("core.connectionPage", R"({"tab":"closed","sort":"time","page":0})");
  for (const auto& row : closed["rows"].AsSequence())
    listed |= row["destination"].AsString() == "127.0.0.1:" + std::to_string(silent.port);
  EXPECT_TRUE(listed);
  // The built-in GLOBAL had no choice: its first group that does not lead
  // back to GLOBAL.
  EXPECT_EQ(GroupNow(global, "GLOBAL"), "S");
  // The running text is the one rendered for global mode: starting the same
  // profile in global mode changes nothing.
  Answer same = Call("core.start", "{\"config\":" + Q(Profile()) + ",\"mode\":\"global\",\"port\":" +
                                       std::to_string(mixed_) + ",\"profileId\":\"p1\"}");
  EXPECT_TRUE(same.ok) << same.code << " " << same.message;
  EXPECT_EQ(same.data["generation"].AsUint(), started["generation"].AsUint());
}

TEST_F(RunningOps, ModeRequestsThatAreStaleOrInvalid) {
  // Stopped: the file and the field change, a group is refused.
  value::Value direct = Ok("core.mode", R"({"mode":"direct"})");
  EXPECT_EQ(direct["mode"].AsString(), "direct");
  EXPECT_EQ(SavedMode(), R"({"mode":"direct"})");
  Start();
  const std::string revision = Ok("core.snapshot")["revision"].AsString();
  struct Case {
    std::string payload, code, message;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"Global"})", "INVALID_MODE", "模式仅支持 rule、global、direct"},
      {R"({"mode":""})", "INVALID_MODE", "模式仅支持 rule、global、direct"},
      {R"({"mode":7})", "INVALID_REQUEST", ""},
      {R"({"mode":"rule","group":"S"})", "INVALID_GLOBAL_GROUP", "仅已连接的全局模式可以指定出口分组"},
      {R"({"mode":"global","group":"D1"})", "INVALID_GLOBAL_GROUP", "当前全局策略组不包含这个订阅分组"},
      {R"({"mode":"global","group":"nowhere"})", "INVALID_GLOBAL_GROUP", "当前全局策略组不包含这个订阅分组"},
      {R"({"mode":"global","group":"C"})", "GLOBAL_GROUP_CYCLE",
       "该出口通过策略组或节点拨号代理引用 GLOBAL，会形成循环，未修改当前选择"},
      {R"({"mode":"global","expectStopped":true})", "PROFILE_CHANGED", "运行配置已改变，未修改出站模式"},
      {R"({"mode":"global","expectedRevision":"other"})", "PROFILE_CHANGED",
       "运行配置已改变，未修改出站模式"},
      {R"({"mode":"global","expectedInstanceId":"other"})", "PROFILE_CHANGED",
       "运行配置已改变，未修改出站模式"},
      {R"({"mode":"global","expectedProfileId":"p2"})", "PROFILE_CHANGED", "运行配置已改变，未修改出站模式"},
  };
  for (const auto& c : cases) {
    Answer r = Call("core.mode", c.payload);
    EXPECT_FALSE(r.ok) << c.payload;
    EXPECT_EQ(r.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
    EXPECT_EQ(r.retryable, c.code == "PROFILE_CHANGED") << c.payload;
    EXPECT_EQ(SavedMode(), R"({"mode":"direct"})") << c.payload;
    EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Direct) << c.payload;
  }
  // Matching expectations and unknown keys pass; a group of GLOBAL is
  // stored as its member.
  value::Value global = Ok("core.mode", R"({"mode":"global","group":"N","expectedRevision":)" + Q(revision) +
                                            R"(,"expectedInstanceId":)" + Q(engine_.InstanceID()) +
                                            R"(,"expectedProfileId":"p1","unknown":[1]})");
  EXPECT_EQ(GroupNow(global, "GLOBAL"), "N");
}

TEST_F(RunningOps, SavedModeSurvivesARestartOfTheProcess) {
  zarvo::testing::TempDir data;
  auto session = [&](const std::string& lines) {
    return testing::RunCoreProgram({testing::CoreBinary(), "--stdio", "--data-dir", data.path()}, lines);
  };
  auto first = session("{\"id\":1,\"method\":\"core.mode\",\"payload\":{\"mode\":\"direct\"}}\n");
  EXPECT_NE(first.out.find("\"mode\":\"direct\""), std::string::npos) << first.out;
  auto second = session("{\"id\":2,\"method\":\"core.snapshot\"}\n");
  EXPECT_NE(second.out.find("\"mode\":\"direct\""), std::string::npos) << second.out;
  // A folder in the file's place leaves the mode at rule with a warning.
  std::filesystem::remove(data.File("route-mode.json"));
  std::filesystem::create_directory(data.File("route-mode.json"));
  auto r = session("{\"id\":3,\"method\":\"core.snapshot\"}\n{\"id\":4,\"method\":\"logs.get\"}\n");
  EXPECT_NE(r.out.find("\"mode\":\"rule\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("读取上次的出站模式失败："), std::string::npos) << r.out;
}

TEST_F(RunningOps, SelectChangesTheMemberAndRetiresOtherFlows) {
  Start();
  Silent silent;
  auto flow = HeldFlow(silent);
  ASSERT_TRUE(WaitUntil([] { return statistic::DefaultManager().Size() >= 1; }));

  // The same member: nothing to retire.
  const std::string revision = Ok("core.snapshot")["revision"].AsString();
  const std::string same = engine_.Invoke("core.select", R"({"group":"S","name":"D1","selectionOnly":true})");
  EXPECT_NE(same.find(R"("data":{"group":"S","now":"D1","revision":)" + Q(revision) + R"(,"instanceId":)" +
                      Q(engine_.InstanceID()) + R"(,"generation":1})"),
            std::string::npos)
      << same;
  EXPECT_EQ(statistic::DefaultManager().Size(), 1u);

  value::Value snapshot = Ok("core.select", R"({"group":"S","name":"D2"})");
  EXPECT_EQ(GroupNow(snapshot, "S"), "D2");
  EXPECT_TRUE(flow->ClosedByPeer());

  // fixed only for the kinds that have one.
  value::Value urltest = Ok("core.select", R"({"group":"U","name":"D2","selectionOnly":true})");
  EXPECT_EQ(urltest["fixed"].AsString(), "D2");
  EXPECT_EQ(urltest["now"].AsString(), "D2");
  value::Value fallback = Ok("core.select", R"({"group":"F","name":"D1","selectionOnly":true})");
  EXPECT_EQ(fallback["fixed"].AsString(), "D1");

  struct Case {
    std::string payload, code, message;
  };
  const std::vector<Case> cases = {
      {R"({"group":"nowhere","name":"D1"})", "GROUP_NOT_FOUND", "找不到策略组"},
      {R"({"group":"L","name":"D1"})", "GROUP_NOT_SELECTABLE", "此策略组不支持手动选择"},
      {R"({"group":"D1","name":"D1"})", "GROUP_NOT_SELECTABLE", "此策略组不支持手动选择"},
      {R"({"group":"N","name":"D1"})", "NODE_NOT_FOUND", "该出口不是当前策略组的直接成员"},
      {R"({"group":"S","name":""})", "NODE_NOT_FOUND", "该出口不是当前策略组的直接成员"},
      {R"({"group":"GLOBAL","name":"C"})", "GLOBAL_GROUP_CYCLE",
       "该出口通过策略组或节点拨号代理引用 GLOBAL，会形成循环，未修改当前选择"},
      {R"({"group":"GLOBAL","name":"DV"})", "GLOBAL_GROUP_CYCLE",
       "该出口通过策略组或节点拨号代理引用 GLOBAL，会形成循环，未修改当前选择"},
      {R"({"group":"S","name":"D1","expectedRevision":"other"})", "PROFILE_CHANGED",
       "运行配置已改变，未修改策略组选择"},
      {R"({"group":"S","name":true})", "INVALID_REQUEST", ""},
  };
  for (const auto& c : cases) {
    Answer r = Call("core.select", c.payload);
    EXPECT_FALSE(r.ok) << c.payload;
    EXPECT_EQ(r.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
  }

  Ok("core.stop");
  Answer stopped = Call("core.select", R"({"group":"S","name":"D1"})");
  EXPECT_EQ(stopped.code, "NOT_RUNNING");
  EXPECT_EQ(stopped.message, "请先连接");
}

TEST_F(RunningOps, FallbackChoiceThatDoesNotTakeIsRolledBack) {
  Start();
  EXPECT_EQ(Ok("core.select", R"({"group":"F","name":"D2","selectionOnly":true})")["fixed"].AsString(), "D2");
  // R1 fails the group's test URL (the delay test records it for the node).
  Answer failed = Call("core.delay", R"({"name":"R1","url":)" + Q(TestURL()) + "}");
  EXPECT_EQ(failed.code, "DELAY_FAILED") << failed.message;
  // Choosing it does not take: F keeps D2.
  Answer unavailable = Call("core.select", R"({"group":"F","name":"R1","selectionOnly":true})");
  EXPECT_EQ(unavailable.code, "NODE_UNAVAILABLE");
  EXPECT_EQ(unavailable.message, "所选节点不可用，已恢复原选择");
  EXPECT_TRUE(unavailable.retryable);
  value::Value snapshot = Ok("core.snapshot");
  for (const auto& g : snapshot["groups"].AsSequence()) {
    if (g["name"].AsString() != "F") continue;
    EXPECT_EQ(g["fixed"].AsString(), "D2");
    EXPECT_EQ(g["now"].AsString(), "D2");
  }
}

TEST_F(RunningOps, DelayClassesAndChecks) {
  ZARVO_REQUIRE_PROGRAM("danted");
  ASSERT_TRUE(dante_) << "dante did not start";
  // K1 reaches the test URL through dante.
  std::string profile = Profile();
  profile.replace(profile.find("proxy-groups:\n"), 0,
                  "  - {name: K1, type: socks5, server: 127.0.0.1, port: " + std::to_string(dante_port_) + "}\n");
  Start(profile);
  Silent silent;
  uint16_t closed = 0;
  const int closed_fd = testing::BindLoopback(&closed);  // bound, never listening
  ASSERT_GE(closed_fd, 0);
  const std::string plain = TestURL();
  struct Case {
    std::string name, url;
    int64_t timeout;
    std::string code, kind;
  };
  const std::vector<Case> cases = {
      {"D1", plain, 0, "", ""},
      {"S", plain, 45000, "", ""},
      {"K1", plain, 0, "", ""},
      {"D1", "http://bad.test:" + std::to_string(nginx_->port) + "/", 0, "DELAY_FAILED", "DNS 解析失败"},
      {"D1", "https://127.0.0.1:" + std::to_string(https_) + "/", 0, "DELAY_FAILED", "TLS 证书验证失败"},
      {"D1", "http://127.0.0.1:" + std::to_string(silent.port) + "/", 1000, "DELAY_TIMEOUT", "连接超时"},
      {"D1", "http://127.0.0.1:" + std::to_string(closed) + "/", 0, "DELAY_FAILED", "连接或协议错误"},
      // The smallest time-out is taken as given; a peer that never answers
      // makes it run out whatever the machine's speed.
      {"D1", "http://127.0.0.1:" + std::to_string(silent.port) + "/", 1, "DELAY_TIMEOUT", ""},
  };
  for (const auto& c : cases) {
    const std::string payload =
        "{\"name\":" + Q(c.name) + ",\"url\":" + Q(c.url) + ",\"timeout\":" + std::to_string(c.timeout) + "}";
    Answer r = Call("core.delay", payload);
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok) << payload << ": " << r.code << " " << r.message;
      EXPECT_EQ(r.data["name"].AsString(), c.name);
      EXPECT_EQ(r.data["url"].AsString(), c.url);
      EXPECT_GE(r.data["delay"].AsInt(), 1);
      continue;
    }
    EXPECT_EQ(r.code, c.code) << payload << ": " << r.message;
    EXPECT_TRUE(r.retryable) << payload;
    EXPECT_TRUE(r.message.starts_with("节点 " + c.name + " 测速失败（")) << r.message;
    if (!c.kind.empty()) {
      EXPECT_NE(r.message.find("（" + c.kind + "）："), std::string::npos) << r.message;
    }
    auto warnings = Warnings();
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), r.message), warnings.end()) << payload;
  }
  ::close(closed_fd);

  // An empty URL is the settings' test URL, echoed.
  Ok("settings.set", "{\"patch\":{\"testUrl\":" + Q(plain) + "}}");
  EXPECT_EQ(Ok("core.delay", R"({"name":"D2"})")["url"].AsString(), plain);

  struct Refusal {
    std::string payload, code, message;
  };
  const std::string bad_url = "测速地址必须为不含账号密码的 HTTP 或 HTTPS 地址";
  const std::vector<Refusal> refusals = {
      // The URL is checked before the name is looked up.
      {R"({"name":"nowhere","url":"http://user:pw@127.0.0.1/"})", "INVALID_SETTINGS", bad_url},
      {R"({"name":"D1","url":"ftp://127.0.0.1/"})", "INVALID_SETTINGS", bad_url},
      {R"({"name":"D1","url":"http://127.0.0.1/)" + std::string(2049 - 17, 'a') + "\"}", "INVALID_SETTINGS",
       bad_url},
      {R"({"name":"nowhere"})", "NODE_NOT_FOUND", "节点不在当前已应用配置中：nowhere"},
      {R"({"name":"D1","expectedInstanceId":"other"})", "STALE_OPERATION", "测速内核已切换，请刷新节点列表"},
      {R"({"name":"D1","expectedRevision":"other"})", "STALE_OPERATION", "测速配置已切换，请刷新节点列表"},
      {R"({"name":"D1","timeout":"5"})", "INVALID_REQUEST", ""},
      {R"({"name":"D1","url":")" + std::string(10'489'856, 'a') + "\"}", "REQUEST_TOO_LARGE", "请求超过上限"},
  };
  for (const auto& c : refusals) {
    Answer r = Call("core.delay", c.payload);
    EXPECT_FALSE(r.ok) << c.payload;
    EXPECT_EQ(r.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
  }
  auto warnings = Warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "节点不在当前已应用配置中：nowhere"), warnings.end());

  Ok("core.stop");
  Answer stopped = Call("core.delay", R"({"name":"D1"})");
  EXPECT_EQ(stopped.code, "NOT_RUNNING");
  EXPECT_EQ(stopped.message, "请先连接后测速");
}

// The merged table holds provider nodes too.
TEST_F(RunningOps, DelayFindsANodeThatOnlyAProviderHas) {
  // nginx serves the provider's node list (its /big location).
  std::ofstream(nginx_->dir.File("big"), std::ios::trunc) << "proxies:\n  - {name: PD, type: direct}\n";
  Start(Profile() + "proxy-providers:\n  P: {type: http, url: " + Q(nginx_->Url("127.0.0.1", "/big")) +
        ", interval: 0}\n");
  value::Value tested = Ok("core.delay", R"({"name":"PD","url":)" + Q(TestURL()) + "}");
  EXPECT_EQ(tested["name"].AsString(), "PD");
  EXPECT_GE(tested["delay"].AsInt(), 1);
}

TEST_F(RunningOps, DelayRunsOutsideTheLockAndARestartMakesItStale) {
  Start();
  Silent silent;
  const std::string held = Q("http://127.0.0.1:" + std::to_string(silent.port) + "/");
  std::atomic<bool> done{false};
  Answer stale;
  std::thread test([&] {
    stale = Call("core.delay", R"({"name":"D1","timeout":10000,"url":)" + held + "}");
    done = true;
  });
  // The test has dialled the silent socket: its connection waits in the
  // accept queue.
  pollfd queued{silent.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 10000), 1);
  // Meanwhile the locked methods are served, and a restart replaces the
  // engine under the test.
  EXPECT_EQ(Ok("core.snapshot")["state"].AsString(), "running");
  Ok("core.stop");
  Start();
  test.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(stale.code, "STALE_OPERATION");
  EXPECT_EQ(stale.message, "测速期间连接配置发生变化，请重新测速");
}

}  // namespace
}  // namespace zarvo::coreadapter::runningops
