// Switching the profile of a running engine in place: the real core over
// --stdio keeps a download through its mixed port and its DNS listener's
// socket across the switch; a core object in this process shows the roads
// that cannot switch in place and the roll-back of a failed switch. nginx
// serves the pages and the rule set, curl, dig and a raw client are the
// clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core-adapter/engine.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;
using listenertest::Nginx;
using listenertest::RawClient;

constexpr size_t kBigSize = 8 << 20;

std::string Quote(std::string_view s) { return value::QuoteJSON(s); }

class HotReload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl")) return;
    nginx_ = new Nginx();
    std::ofstream(nginx_->dir.File("rules.txt")) << "DOMAIN-SUFFIX,blocked.test\n";
    std::string big(kBigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::ofstream(nginx_->dir.File("big"), std::ios::binary) << big;
    rules_port_ = zarvo::testing::FreeTcpPort();
    testutil::StartNginxOrDrop(nginx_,
                               "  server {\n    listen 127.0.0.1:" + std::to_string(rules_port_) +
                                   ";\n    location = /rules { alias " + nginx_->dir.File("rules.txt") +
                                   "; }\n    location / { return 404; }\n  }\n",
                               rules_port_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("dig");
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }

  // A select group over DIRECT and REJECT, the rule set from nginx at
  // rulesPath, one host name and the rules.
  static std::string Profile(std::string_view hostIP, std::string_view rules = "  - MATCH,G\n",
                             std::string_view rulesPath = "/rules") {
    return "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
           "hosts:\n  page.test: 127.0.0.1\n  reload.test: " +
           std::string(hostIP) +
           "\nrule-providers:\n  blocked: {type: http, behavior: classical, format: text, url: "
           "\"http://127.0.0.1:" +
           std::to_string(rules_port_) + std::string(rulesPath) +
           "\", path: ./blocked.txt, interval: 0}\n"
           "rules:\n  - RULE-SET,blocked,REJECT\n" +
           std::string(rules);
  }
  std::string StartPayload(const std::string& profile, const std::string& more = "") const {
    return "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed_) + more + "}";
  }
  std::string SettingsPatch() const {
    return "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns_port_) + "\"}}}";
  }
  std::string Dig(const std::string& args) const {
    return zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(dns_port_) +
                                       " +time=5 +tries=1 +short " + args);
  }
  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(mixed_); }

  // A download of the big file through the mixed port, left unread after
  // its first bytes so that it stays open.
  struct Download {
    RawClient conn;
    size_t got = 0;
    Download(uint16_t mixed, uint16_t origin, const std::string& host = "127.0.0.1")
        : conn(mixed, "127.0.0.1") {
      const std::string at = host + ":" + std::to_string(origin);
      conn.Send("GET http://" + at + "/big HTTP/1.1\r\nHost: " + at + "\r\n\r\n");
      std::string head = conn.ReadHead();
      if (head.find(" 200 ") == std::string::npos) {
        ADD_FAILURE() << "download: " << head;
        return;
      }
      got = conn.Read(64 << 10).size();
    }
    // The rest of the body; true when every byte arrived.
    bool Finish() {
      got += conn.Read(kBigSize - got).size();
      return got == kBigSize;
    }
  };

  static inline Nginx* nginx_ = nullptr;
  static inline uint16_t rules_port_ = 0;
  zarvo::testing::TempDir dir_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
  uint16_t dns_port_ = zarvo::testing::FreeTcpUdpPort();
};

value::Value Data(const value::Value& reply) {
  EXPECT_TRUE(reply["ok"].AsBool()) << value::ToJSON(reply).value_or("?");
  return reply["data"];
}

TEST_F(HotReload, SwitchKeepsFlowsPortsAndDNSListener) {
  testing::StdioCore core(dir_.path());
  Data(core.Call("settings.set", SettingsPatch()));
  value::Value first =
      Data(core.Call("core.start", StartPayload(Profile("192.0.2.1"), ",\"revision\":\"r1\"")));
  ASSERT_EQ(first["state"].AsString(), "running");
  EXPECT_TRUE(first["capabilities"]["profileHotReload"].AsBool());
  EXPECT_EQ(Dig("reload.test A"), "192.0.2.1\n");
  Download flow(static_cast<uint16_t>(mixed_), nginx_->port);
  ASSERT_EQ(flow.got, size_t{64 << 10});

  // The new profile sends everything through G, which it starts at REJECT.
  value::Value second =
      Data(core.Call("core.start", StartPayload(Profile("192.0.2.2"),
                                                ",\"switchProfile\":true,\"confirmReconnect\":true,"
                                                "\"revision\":\"r2\",\"selections\":{\"G\":\"REJECT\"}")));
  EXPECT_EQ(second["state"].AsString(), "running");
  EXPECT_EQ(second["revision"].AsString(), "r2");
  EXPECT_EQ(second["generation"].AsUint(), first["generation"].AsUint());
  EXPECT_EQ(second["startedAt"].AsString(), first["startedAt"].AsString());

  // The open download goes on to its end; new flows follow the new profile
  // on the same port; the DNS listener's socket answers from the new hosts.
  EXPECT_TRUE(flow.Finish()) << flow.got;
  EXPECT_NE(pipeline::Curl({"-x", Proxy(), nginx_->Url()}).out, kBody);
  EXPECT_EQ(Dig("reload.test A"), "192.0.2.2\n");
  EXPECT_EQ(Dig("+tcp reload.test A"), "192.0.2.2\n");
  Data(core.Call("core.select", "{\"group\":\"G\",\"name\":\"DIRECT\"}"));
  EXPECT_EQ(pipeline::Curl({"-x", Proxy(), nginx_->Url()}).out, kBody);

  // Only a hot reload asked for, to a profile that can take it.
  value::Value third = Data(core.Call(
      "core.start", StartPayload(Profile("192.0.2.3"), ",\"switchProfile\":true,\"hotReloadOnly\":true")));
  EXPECT_EQ(third["generation"].AsUint(), first["generation"].AsUint());
  EXPECT_EQ(third["revision"].AsString().size(), 64u);  // the hash, for a start without revision
  EXPECT_EQ(Dig("reload.test A"), "192.0.2.3\n");
  Data(core.Call("core.stop"));

  // Subscriptions download whether the engine runs or not.
  value::Value doc = Data(core.Call("core.subscriptionDownload", "{\"url\":" + Quote(nginx_->Url()) +
                                                                     ",\"route\":\"direct\",\"timeout\":0}"));
  EXPECT_EQ(doc["status"].AsInt(), 200);
  EXPECT_EQ(doc["text"].AsString(), kBody);
}

// A subscription through tinyproxy as the system proxy of the core's
// environment (loopback taken off the bypass list so that the page on
// loopback goes through it), next to the direct download.
TEST_F(HotReload, SubscriptionDownloadDirectAndThroughTinyproxy) {
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  zarvo::testing::TempDir peers;
  uint16_t tiny_port = 0;
  auto tiny = zarvo::testing::StartTinyproxy(peers.path(), &tiny_port);
  ASSERT_TRUE(tiny) << "tinyproxy did not start";
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tiny_port);
  testing::StdioCore core(dir_.path(), testing::CoreBinary(),
                          {"all_proxy=" + proxy, "http_proxy=" + proxy, "https_proxy=" + proxy,
                           "no_proxy=<-loopback>", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY="});
  const std::string url = nginx_->Url();
  for (const char* route : {"direct", "system-proxy"}) {
    SCOPED_TRACE(route);
    value::Value doc = Data(
        core.Call("core.subscriptionDownload", "{\"url\":" + Quote(url) + ",\"route\":\"" + route + "\"}"));
    EXPECT_EQ(doc["status"].AsInt(), 200);
    EXPECT_EQ(doc["text"].AsString(), kBody);
  }
  // Only the second went through tinyproxy, which logged its request.
  std::ifstream f(peers.File("tinyproxy.log"));
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  size_t seen = 0;
  for (size_t at = log.find(url); at != std::string::npos; at = log.find(url, at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << log;
}

// The same roads on a core object in this process, where the log and the
// state can be read directly.
class HotReloadRoads : public HotReload {
 protected:
  void SetUp() override {
    HotReload::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    Ok("settings.set", SettingsPatch());
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }
  testutil::CoreReply Call(std::string_view method, std::string_view payload = "{}") {
    return testutil::CallCore(engine_, method, payload);
  }
  value::Value Ok(std::string_view method, std::string_view payload = "{}") {
    testutil::CoreReply r = Call(method, payload);
    EXPECT_TRUE(r.ok) << method << ": " << r.code << " " << r.message;
    return r.data;
  }
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& rec : engine_.Log().records()) n += rec.Message == message;
    return n;
  }

  Engine engine_;
};

TEST_F(HotReloadRoads, SwitchThatCannotBeDoneInPlace) {
  Ok("core.start", StartPayload(Profile("192.0.2.1"), ",\"revision\":\"r1\""));
  const std::string next = Profile("192.0.2.2");
  // Each of these changes what the running ports or listeners are.
  struct Case {
    const char* what;
    std::string more;
  };
  const int64_t other_port = zarvo::testing::FreeTcpUdpPort();
  for (const Case& c :
       {Case{"mode", ",\"mode\":\"global\""}, Case{"mixed port", ",\"port\":" + std::to_string(other_port)},
        Case{"tun asked for", ",\"tun\":true"}}) {
    std::string payload = StartPayload(next, ",\"switchProfile\":true,\"hotReloadOnly\":true" + c.more);
    testutil::CoreReply r = Call("core.start", payload);
    EXPECT_EQ(r.code, "HOT_RELOAD_UNAVAILABLE") << c.what;
    EXPECT_EQ(r.message, "当前运行配置无法原地切换，需要重新建立连接") << c.what;
  }
  // Another DNS listen address: the reconnect road (a new generation).
  const uint16_t other_dns = zarvo::testing::FreeTcpUdpPort();
  Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(other_dns) + "\"}}}");
  value::Value s = Ok("core.start", StartPayload(next, ",\"switchProfile\":true,\"confirmReconnect\":true"));
  EXPECT_EQ(s["generation"].AsUint(), 2u);
  EXPECT_EQ(Count("已热切换订阅，配置版本 " + s["revision"].AsString()), 0);
}

TEST_F(HotReloadRoads, ListenerSwitchedOffStaysOff) {
  // Port 0 switches the DNS listener off; with none running the switch is
  // done in place.
  Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:0\"}}}");
  Ok("core.start", StartPayload(Profile("192.0.2.1")));
  value::Value s = Ok("core.start", StartPayload(Profile("192.0.2.2"),
                                                 ",\"switchProfile\":true,\"hotReloadOnly\":true,"
                                                 "\"revision\":\"r2\""));
  EXPECT_EQ(s["generation"].AsUint(), 1u);
  EXPECT_EQ(Count("已热切换订阅，配置版本 r2"), 1);
}

TEST_F(HotReloadRoads, FailedSwitchPutsThePreviousProfileBack) {
  // page.test goes through G, which starts at REJECT; the rest goes direct.
  const std::string rules = "  - DOMAIN,page.test,G\n  - MATCH,DIRECT\n";
  Ok("core.start",
     StartPayload(Profile("192.0.2.1", rules), ",\"revision\":\"r1\",\"selections\":{\"G\":\"REJECT\"}"));
  const std::string page = nginx_->Url("page.test");
  EXPECT_NE(pipeline::Curl({"-x", Proxy(), page}).out, kBody);
  Download flow(static_cast<uint16_t>(mixed_), nginx_->port);
  ASSERT_EQ(flow.got, size_t{64 << 10});
  // The new profile's rule set cannot load.
  testutil::CoreReply r = Call(
      "core.start", StartPayload(Profile("192.0.2.2", "  - MATCH,DIRECT\n", "/missing"),
                                 ",\"switchProfile\":true,\"confirmReconnect\":true,\"revision\":\"r2\""));
  EXPECT_EQ(r.code, "RELOAD_FAILED");
  EXPECT_TRUE(r.retryable);
  EXPECT_EQ(r.message.rfind("订阅切换失败，已恢复原配置：规则集合 blocked 加载失败：", 0), 0u) << r.message;

  value::Value s = Ok("core.snapshot");
  EXPECT_EQ(s["state"].AsString(), "running");
  EXPECT_EQ(s["revision"].AsString(), "r1");
  EXPECT_EQ(s["generation"].AsUint(), 1u);
  // The previous rules and selection are in force, the open flow goes on.
  EXPECT_NE(pipeline::Curl({"-x", Proxy(), page}).out, kBody);
  EXPECT_EQ(pipeline::Curl({"-x", Proxy(), nginx_->Url()}).out, kBody);
  EXPECT_EQ(Dig("reload.test A"), "192.0.2.1\n");
  EXPECT_TRUE(flow.Finish()) << flow.got;
}

// Quitting the desktop: what was on is kept for the next process, the run
// ends, and every later method is refused.
TEST_F(HotReloadRoads, DesktopExitAndResume) {
  const std::string file = dir_.path() + "/desktop-network.json";
  Ok("core.start", StartPayload(Profile("192.0.2.1")));
  // A file that cannot be replaced: the exit fails and changes nothing.
  std::filesystem::create_directory(file);
  std::filesystem::create_directory(file + "/keep");
  testutil::CoreReply failed = Call("core.desktopExit");
  EXPECT_EQ(failed.code, "DESKTOP_EXIT_FAILED");
  EXPECT_TRUE(failed.retryable);
  EXPECT_EQ(Ok("core.snapshot")["state"].AsString(), "running");
  std::filesystem::remove_all(file);

  value::Value exited = Ok("core.desktopExit");
  EXPECT_TRUE(exited["stopped"].AsBool());
  EXPECT_EQ(testing::ReadFile(file), "{\"systemProxy\":false,\"tun\":false}");
  EXPECT_TRUE(static_cast<bool>(runtime::probeListenPort("127.0.0.1", mixed_)));
  EXPECT_EQ(Call("core.snapshot").code, "DESKTOP_EXITING");
  EXPECT_EQ(Call("core.start", StartPayload(Profile("192.0.2.1"))).code, "DESKTOP_EXITING");
  // A repeated exit is harmless and writes nothing.
  std::filesystem::remove(file);
  EXPECT_TRUE(Call("core.desktopExit").ok);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The next process reads the record back, whatever it holds.
  struct Case {
    const char* content;  // nullptr: no file; "/": a folder
    std::string code, message, record;
  };
  const std::string invalid = "上次桌面网络状态文件无效";
  const std::vector<Case> cases{
      {nullptr, "", "", "{\"systemProxy\":false,\"tun\":false}"},
      {"{\"systemProxy\":true,\"tun\":false}", "", "", "{\"systemProxy\":true,\"tun\":false}"},
      {"{\"tun\":true}", "STORAGE_ERROR", invalid, ""},
      {"[]", "STORAGE_ERROR", invalid, ""},
      {"{\"systemProxy\":1,\"tun\":false}", "STORAGE_ERROR", invalid, ""},
      {"/", "STORAGE_ERROR", "读取上次桌面网络状态失败：", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(file);
    if (c.content && std::string_view(c.content) == "/") {
      std::filesystem::create_directory(file);
    } else if (c.content) {
      std::ofstream(file) << c.content;
    }
    Engine next;
    ASSERT_TRUE(next.Initialize(dir_.path()));
    testutil::CoreReply r = testutil::CallCore(next, "core.desktopResume", "{}");
    const char* what = c.content ? c.content : "(none)";
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << what << ": " << r.message;
    if (c.code.empty()) {
      auto text = value::ToJSON(r.data);
      EXPECT_EQ(text ? *text : "", c.record) << what;
    }
  }
}

// The running state handed from one core to the next: the record travels
// as JSON, the overrides it never carries are dropped before anything reads
// them, and the next core runs the same profile with the same choices.
TEST_F(HotReloadRoads, HandOverToTheNextCore) {
  EXPECT_EQ(Call("host.exportState").code, "NOT_RUNNING");
  EXPECT_EQ(Call("host.exportState").message, "请先选择订阅并连接，再开启虚拟网卡");
  const std::string rules = "  - DOMAIN,page.test,G\n  - MATCH,DIRECT\n";
  Ok("core.start",
     StartPayload(Profile("192.0.2.1", rules),
                  ",\"revision\":\"r7\",\"selections\":{\"G\":\"REJECT\"},\"disabledRuleIndices\":[0]"));
  testutil::CoreReply exported = Call("host.exportState");
  ASSERT_TRUE(exported.ok) << exported.code << " " << exported.message;
  EXPECT_EQ(exported.data["start"]["revision"].AsString(), "r7");
  EXPECT_EQ(exported.data["selections"]["G"].AsString(), "REJECT");
  EXPECT_EQ(exported.data["start"]["disabledRuleIndices"][0].AsInt(), 0);
  EXPECT_EQ(Call("host.restoreState", *value::ToJSON(exported.data)).code, "ALREADY_RUNNING");

  // The record as the next core gets it, with overrides it must drop.
  value::Value record = exported.data;
  value::Value& overrides = record.AsMapping()
                                .Find(std::string_view("appliedSettings"))
                                ->AsMapping()
                                .Set("overrides", value::Value(value::Mapping{}));
  for (const char* key : {"secret", "external-controller", "external-controller-cors", "global-ua",
                          "global-client-fingerprint"})
    overrides.AsMapping().Set(key, value::Value("planted"));
  Ok("core.stop");

  Engine next;
  ASSERT_TRUE(next.Initialize(dir_.path()));
  testutil::CoreReply restored = testutil::CallCore(next, "host.restoreState", *value::ToJSON(record));
  ASSERT_TRUE(restored.ok) << restored.code << " " << restored.message;
  EXPECT_EQ(restored.data["state"].AsString(), "running");
  EXPECT_EQ(restored.data["revision"].AsString(), "r7");
  // The same choices: page.test through G at REJECT, the first rule off.
  EXPECT_NE(pipeline::Curl({"-x", Proxy(), nginx_->Url("page.test")}).out, kBody);
  testutil::CoreReply again = testutil::CallCore(next, "host.exportState", "{}");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.data["selections"]["G"].AsString(), "REJECT");
  auto kept = value::ToJSON(again.data["appliedSettings"]["overrides"]);
  ASSERT_TRUE(kept);
  for (const char* key : {"secret", "external-controller", "global-ua"})
    EXPECT_EQ(kept->find(key), std::string::npos) << *kept;

  // Records that do not decode.
  EXPECT_EQ(testutil::CallCore(next, "host.restoreState", "{\"allowLan\":\"yes\"}").message,
            "JSON 参数错误：json: cannot unmarshal string into Go struct field RuntimeHandoff.allowLan of "
            "type bool");
  EXPECT_EQ(
      testutil::CallCore(next, "host.restoreState", "{\"start\":" + Quote(std::string(11 << 20, 'x')) + "}")
          .code,
      "REQUEST_TOO_LARGE");
  testutil::CallCore(next, "core.stop", "{}");
}

// A subscription refresh of the running profile whose rules or node names
// changed: applied without an apply, open flows go on.
class RoutingRefresh : public HotReloadRoads {
 protected:
  // Direct nodes, a select group G over them and a rule list (none: no
  // `rules` at all).
  static std::string Nodes(const std::vector<std::string>& names, std::optional<std::string> rules) {
    std::string doc = "proxies:\n";
    std::string members;
    for (const auto& n : names) {
      doc += "  - {name: " + n + ", type: direct}\n";
      members += (members.empty() ? "" : ", ") + n;
    }
    doc += "proxy-groups:\n  - {name: G, type: select, proxies: [" + members +
           "]}\nhosts:\n  page.test: 127.0.0.1\n";
    if (rules) doc += "rules:\n" + *rules;
    return doc;
  }
  // A refresh of the running revision to profile, named revision next.
  testutil::CoreReply Refresh(const std::string& profile, const std::string& next,
                              const std::string& more = "") {
    std::string running = Ok("core.snapshot")["revision"].AsString();
    return Call("core.start", StartPayload(profile, ",\"refreshRevision\":" + Quote(running) +
                                                        ",\"revision\":" + Quote(next) + more));
  }
  static std::vector<constant::RulePtr> Rules() {
    auto rules = tunnel::Default()->Rules();
    return rules ? *rules : std::vector<constant::RulePtr>{};
  }
  static constant::ProxyPtr Node(const std::string& name) {
    auto all = runtime::allProxies();
    if (!all) return nullptr;
    auto it = all->find(name);
    return it == all->end() ? nullptr : it->second;
  }
  static std::string Chosen(const std::string& group) {
    auto all = runtime::allProxies();
    if (!all) return "";
    return runtime::restorableSelections(*all)[group];
  }
};

TEST_F(RoutingRefresh, NewRulesKeepTheRunningOnesAndTheirFlows) {
  const std::vector<std::string> nodes{"Alpha", "Bravo"};
  const std::string rules = "  - DOMAIN,page.test,REJECT\n  - DOMAIN,page.test,REJECT\n  - MATCH,DIRECT\n";
  Ok("core.start", StartPayload(Nodes(nodes, rules), ",\"revision\":\"r1\""));
  Download flow(static_cast<uint16_t>(mixed_), nginx_->port);
  ASSERT_EQ(flow.got, size_t{64 << 10});
  const auto before = Rules();
  ASSERT_EQ(before.size(), 3u);

  // One rule added in front; equal texts take the running objects in order.
  const std::string grown = "  - DOMAIN,other.test,G\n" + rules;
  testutil::CoreReply r = Refresh(Nodes(nodes, grown), "r2");
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  EXPECT_EQ(r.data["revision"].AsString(), "r2");
  EXPECT_EQ(r.data["generation"].AsUint(), 1u);
  EXPECT_EQ(Count("已热更新订阅，已有连接继续运行"), 1);
  const auto after = Rules();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]->Adapter(), "G");
  EXPECT_EQ(std::vector(after.begin() + 1, after.end()), before);
  EXPECT_TRUE(flow.Finish()) << flow.got;

  // Refused refreshes leave the running list as it is.
  struct Case {
    std::string rules, more, code, message;
  };
  const std::vector<Case> refused{
      {"  - DOMAIN,a.test,DIRECT\n  - DOMAIN,x.test,Nope\n", "", "INVALID_CONFIG",
       "第 2 条规则的出口或子规则不存在"},
      {"  - RULE-SET,nope,DIRECT\n", "", "INVALID_CONFIG", "第 1 条规则引用了不存在的规则集"},
      {"  - FOO,bar,DIRECT\n", "", "INVALID_CONFIG", "第 1 条规则无法解析：unsupported rule type: FOO"},
      {"  - 42\n", "", "INVALID_CONFIG", "第 1 条规则格式无效"},
      {"  - MATCH,DIRECT\n", ",\"disabledRuleIndices\":[1]", "INVALID_REQUEST", "关闭的最终规则已不存在"},
      // The rules as they run, with a switched-off index past their end.
      {grown, ",\"disabledRuleIndices\":[4]", "INVALID_REQUEST", "关闭的最终规则已不存在"},
  };
  for (const Case& c : refused) {
    testutil::CoreReply bad = Refresh(Nodes(nodes, c.rules), "r3", c.more);
    EXPECT_EQ(bad.code, c.code) << c.rules;
    EXPECT_EQ(bad.message, c.message) << c.rules;
    EXPECT_FALSE(bad.retryable) << c.rules;
    EXPECT_EQ(Rules(), after) << c.rules;
  }
  // Something besides the rules changed: no refresh, the user decides.
  EXPECT_EQ(Refresh(Nodes(nodes, rules) + "ipv6: true\n", "r3").code, "RECONNECT_REQUIRED");
  // No rules at all: an empty list.
  testutil::CoreReply emptied = Refresh(Nodes(nodes, std::nullopt), "r4");
  EXPECT_TRUE(emptied.ok) << emptied.code << " " << emptied.message;
  EXPECT_TRUE(Rules().empty());
  EXPECT_EQ(Ok("core.snapshot")["generation"].AsUint(), 1u);

  // A refresh compares with the text that runs now, also after a reconnect
  // to a profile that differs beside the rules from what the last refresh
  // applied.
  const std::string changed = Nodes(nodes, rules) + "ipv6: true\n";
  Ok("core.start", StartPayload(changed, ",\"confirmReconnect\":true,\"revision\":\"r5\""));
  ASSERT_EQ(Rules().size(), 3u);
  testutil::CoreReply again = Refresh(Nodes(nodes, grown) + "ipv6: true\n", "r6");
  ASSERT_TRUE(again.ok) << again.code << " " << again.message;
  EXPECT_EQ(Rules().size(), 4u);
  EXPECT_EQ(Refresh(Nodes(nodes, rules), "r7").code, "RECONNECT_REQUIRED");
}

TEST_F(RoutingRefresh, RenamedNodesKeepFlowsAndChoices) {
  const std::string rules = "  - DOMAIN,page.test,G\n  - DOMAIN,charlie.test,Charlie\n  - MATCH,DIRECT\n";
  Ok("core.start", StartPayload(Nodes({"Alpha", "Bravo", "Charlie"}, rules),
                                ",\"revision\":\"r1\",\"selections\":{\"G\":\"Alpha\"}"));
  const constant::ProxyPtr alpha = Node("Alpha"), bravo = Node("Bravo");
  ASSERT_TRUE(alpha && bravo);
  // A download through G, that is through Alpha.
  Download flow(static_cast<uint16_t>(mixed_), nginx_->port, "page.test");
  ASSERT_EQ(flow.got, size_t{64 << 10});
  const auto rules_before = Rules();

  // Bravo becomes Bravo2: Alpha stays the same object, Bravo2 is new.
  testutil::CoreReply r = Refresh(Nodes({"Alpha", "Bravo2", "Charlie"}, rules), "r2");
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  EXPECT_EQ(r.data["generation"].AsUint(), 1u);
  EXPECT_EQ(Node("Alpha"), alpha);
  EXPECT_EQ(Node("Bravo"), nullptr);
  ASSERT_NE(Node("Bravo2"), nullptr);
  EXPECT_EQ(Chosen("G"), "Alpha");
  EXPECT_EQ(Rules(), rules_before);
  EXPECT_NE(Node("GLOBAL"), nullptr);

  // Swapping two names: both rebuilt, the choice follows its node.
  r = Refresh(Nodes({"Bravo2", "Alpha", "Charlie"}, rules), "r3");
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  EXPECT_NE(Node("Alpha"), alpha);
  EXPECT_EQ(Chosen("G"), "Bravo2");
  EXPECT_TRUE(flow.Finish()) << flow.got;
  EXPECT_EQ(pipeline::Curl({"-x", Proxy(), nginx_->Url("page.test")}).out, kBody);

  // Renamings that are refused, or are no pure renaming at all.
  struct Case {
    std::vector<std::string> nodes;
    std::string code, message;
  };
  const std::string reconnect = "新配置尚未应用，当前连接保持运行";
  const std::vector<Case> cases{
      {{"DIRECT", "Alpha", "Charlie"}, "INVALID_CONFIG", "订阅含有重复节点名称"},
      {{"G", "Alpha", "Charlie"}, "INVALID_CONFIG", "节点与策略组名称重复"},
      // A rule names Charlie.
      {{"Bravo2", "Alpha", "Delta"}, "RECONNECT_REQUIRED", reconnect},
  };
  for (const Case& c : cases) {
    testutil::CoreReply bad = Refresh(Nodes(c.nodes, rules), "r4");
    EXPECT_EQ(bad.code, c.code) << c.nodes[0];
    EXPECT_EQ(bad.message, c.message) << c.nodes[0];
  }
  EXPECT_NE(Node("Bravo2"), nullptr);
  EXPECT_EQ(Chosen("G"), "Bravo2");
  EXPECT_EQ(Ok("core.snapshot")["revision"].AsString(), "r3");
}

}  // namespace
}  // namespace zarvo::coreadapter
