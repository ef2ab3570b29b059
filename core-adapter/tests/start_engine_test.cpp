// core.start, core.stop and core.lan on a core object in this process, with
// real peers: nginx serves the page and the rule set, dnsmasq answers the
// settings' nameserver, curl and dig are the clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core-adapter/engine.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/runtime/tests/held_sockets.h"
#include "core-adapter/tests/core_test_support.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/tunnel/statistic/statistic.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace protocol;
using namespace runtime;

using listenertest::kBody;
using listenertest::Nginx;
using listenertest::RawClient;

using Reply = testutil::CoreReply;

std::string Quote(std::string_view s) { return value::QuoteJSON(s); }

class EngineStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl") ||
        !zarvo::testing::FindProgram("dnsmasq"))
      return;
    nginx_ = new Nginx();
    std::ofstream(nginx_->dir.File("rules.txt")) << "DOMAIN-SUFFIX,blocked.test\n";
    // One line of a mebibyte, for the bounds of what error texts quote.
    std::ofstream(nginx_->dir.File("line.txt")) << "proxies: " << std::string(1 << 20, 'x') << "\n";
    rules_port_ = zarvo::testing::FreeTcpPort();
    testutil::StartNginxOrDrop(nginx_,
                               "  server {\n    listen 127.0.0.1:" + std::to_string(rules_port_) +
                                   ";\n    location = /rules { alias " + nginx_->dir.File("rules.txt") +
                                   "; }\n    location = /line { alias " + nginx_->dir.File("line.txt") +
                                   "; }\n    location / { return 404; }\n  }\n",
                               rules_port_);
    if (!nginx_) return;
    dnsmasq_ = testutil::StartDnsmasqPeer({"--address=/zarvo.test/192.0.2.7"}, &dnsmasq_port_);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    dns_port_ = zarvo::testing::FreeTcpUdpPort();
    // Every test has its own DNS listener address and nameserver.
    Settings("\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns_port_) + "\",\"nameserver\":[\"127.0.0.1:" +
             std::to_string(dnsmasq_port_) + "\"]}");
  }
  void TearDown() override {
    setBeforeLocalListen({});
    engine_.Invoke("core.stop", "{}");
  }

  Reply Call(std::string_view method, std::string_view payload = "{}") {
    return testutil::CallCore(engine_, method, payload);
  }
  value::Value Ok(std::string_view method, std::string_view payload = "{}") {
    Reply r = Call(method, payload);
    EXPECT_TRUE(r.ok) << method << ": " << r.code << " " << r.message;
    return r.data;
  }
  void Settings(const std::string& patch) { Ok("settings.set", "{\"patch\":{" + patch + "}}"); }

  // A select group over DIRECT and REJECT, the rule set from nginx.
  static std::string Profile(std::string_view rulesPath = "/rules", std::string_view extra = "") {
    return "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
           "rule-providers:\n  blocked: {type: http, behavior: classical, format: text, url: \"http://127.0.0.1:" +
           std::to_string(rules_port_) + std::string(rulesPath) +
           "\", path: ./blocked.txt, interval: 0}\n"
           "rules:\n  - RULE-SET,blocked,REJECT\n  - MATCH,G\n" +
           std::string(extra);
  }
  std::string StartPayload(const std::string& profile, const std::string& more = "") {
    return "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed_) + more + "}";
  }
  std::string State() { return Ok("core.snapshot")["state"].AsString(); }
  static std::string At(int64_t port) { return "127.0.0.1:" + std::to_string(port); }
  static bool Free(int64_t port) { return static_cast<bool>(probeListenPort("127.0.0.1", port)); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& rec : engine_.Log().records()) out.push_back(rec.Message);
    return out;
  }
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& m : Messages()) n += m == message;
    return n;
  }

  static inline Nginx* nginx_ = nullptr;
  static inline zarvo::testing::Peer* dnsmasq_ = nullptr;
  static inline uint16_t rules_port_ = 0, dnsmasq_port_ = 0;
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
  uint16_t dns_port_ = 0;
};

TEST_F(EngineStart, FreshStartServesEveryPortAndStopClosesItsFlows) {
  const int64_t http = zarvo::testing::FreeTcpPort(), socks = zarvo::testing::FreeTcpUdpPort();
  Settings("\"ports\":{\"mixed\":" + std::to_string(mixed_) + ",\"http\":" + std::to_string(http) +
           ",\"socks\":" + std::to_string(socks) + "}");
  value::Value s = Ok("core.start", "{\"config\":" + Quote(Profile()) + ",\"profileId\":\"p1\"}");
  EXPECT_EQ(s["state"].AsString(), "running");
  EXPECT_EQ(s["generation"].AsUint(), 1u);
  EXPECT_EQ(s["profileId"].AsString(), "p1");
  EXPECT_EQ(s["dnsListen"].AsString(), At(dns_port_));
  EXPECT_EQ(s["ports"]["mixed"].AsInt(), mixed_);
  EXPECT_EQ(s["ports"]["socks"].AsInt(), socks);
  EXPECT_EQ(s["port"].AsInt(), mixed_);
  // Without a revision the configuration's hash is the revision.
  const std::string revision = s["revision"].AsString();
  EXPECT_EQ(revision.size(), 64u);
  EXPECT_EQ(Count("内核已启动，配置版本 " + revision), 1);

  const std::vector<std::vector<std::string>> clients = {
      {"-x", "socks5h://" + At(mixed_), nginx_->Url()},
      {"-x", "http://" + At(mixed_), nginx_->Url()},
      {"-x", "http://" + At(http), nginx_->Url()},
      {"-x", "socks5h://" + At(socks), nginx_->Url()},
  };
  for (const auto& args : clients) {
    auto r = pipeline::Curl(args);
    EXPECT_EQ(r.exit, 0) << args[1];
    EXPECT_EQ(r.out, kBody) << args[1];
  }
  // The rule set from nginx routes its domain to REJECT.
  EXPECT_NE(pipeline::Curl({"-x", "socks5h://" + At(mixed_), "http://blocked.test/"}).exit, 0);
  // A flow aimed at the mixed port itself comes back over DIRECT; the proxy
  // request it carries is refused there. The engine goes on serving.
  auto loop = pipeline::Curl({"-s", "-w", "%{http_code}", "-o", "/dev/null", "--preproxy", "socks5h://" + At(mixed_),
                              "-x", "http://" + At(mixed_), nginx_->Url()});
  EXPECT_NE(loop.out, "200") << loop.exit;
  EXPECT_EQ(pipeline::Curl({"-x", "socks5h://" + At(mixed_), nginx_->Url()}).out, kBody);

  if (zarvo::testing::FindProgram("dig")) {
    for (const char* transport : {"", " +tcp"}) {
      auto out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(dns_port_) +
                                             " +time=5 +tries=1 +short" + transport + " zarvo.test A");
      EXPECT_EQ(out, "192.0.2.7\n") << transport;
    }
  } else {
    ADD_FAILURE_AT(__FILE__, __LINE__) << "dig is missing";
  }

  // A long-lived flow through the mixed port.
  RawClient flow(static_cast<uint16_t>(mixed_));
  ASSERT_TRUE(flow.ok());
  flow.Send("CONNECT 127.0.0.1:" + std::to_string(nginx_->port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(flow.ReadHead().find(" 200 "), std::string::npos);
  EXPECT_TRUE(zarvo::testing::WaitUntil([] { return statistic::DefaultManager().Size() >= 1; }));

  // The running snapshot: the profile's group and the engine's GLOBAL, the
  // live flow among the connections.
  value::Value running = Ok("core.snapshot");
  std::map<std::string, std::string> sources;
  for (const auto& g : running["groups"].AsSequence()) sources[g["name"].AsString()] = g["source"].AsString();
  EXPECT_EQ(sources, (std::map<std::string, std::string>{{"G", "subscription"}, {"GLOBAL", "internal"}}));
  EXPECT_EQ(running["nodes"].size(), 0u);  // built-ins only
  EXPECT_GE(running["recordCounts"]["connections"].AsInt(), 1);
  bool seen = false;
  for (const auto& c : running["connections"].AsSequence())
    seen |= c["destination"].AsString() == At(nginx_->port) && c["chain"].AsString() == "G[DIRECT]";
  EXPECT_TRUE(seen);

  value::Value stopped = Ok("core.stop");
  EXPECT_EQ(stopped["groups"].size(), 0u);
  EXPECT_EQ(stopped["state"].AsString(), "stopped");
  EXPECT_EQ(stopped["port"].AsInt(), mixed_);
  EXPECT_FALSE(stopped.Find("dnsListen"));
  EXPECT_TRUE(flow.ClosedByPeer());
  EXPECT_EQ(statistic::DefaultManager().Size(), 0);
  for (int64_t port : {mixed_, http, socks, static_cast<int64_t>(dns_port_)}) EXPECT_TRUE(Free(port)) << port;
  EXPECT_EQ(Count("用户已断开连接"), 1);
  // A second stop has nothing to stop and logs nothing.
  Ok("core.stop");
  EXPECT_EQ(Count("用户已断开连接"), 1);
}

TEST_F(EngineStart, RefusedStartsChangeNothing) {
  struct Case {
    std::string payload;
    std::string code;
  };
  const std::string p = Quote(Profile());
  const std::string five = Quote("a: 1\n---\nb: 1\n---\nc: 1\n---\nd: 1\n---\ne: 1\n");
  const std::vector<Case> cases = {
      {"{\"config\":" + p + ",\"port\":-1}", "INVALID_PORT"},
      {"{\"config\":" + p + ",\"port\":65536}", "INVALID_PORT"},
      {StartPayload(Profile(), ",\"mode\":\"Rule\""), "INVALID_MODE"},
      {StartPayload(Profile(), ",\"customOverride\":" + five), "INVALID_CONFIG"},
      {StartPayload(Profile(), ",\"disabledRuleIndices\":[2]"), "INVALID_REQUEST"},
      {StartPayload(Profile(), ",\"hotReloadOnly\":true,\"switchProfile\":true"), "HOT_RELOAD_UNAVAILABLE"},
      {StartPayload(Profile(), ",\"refreshRevision\":\"r0\""), "PROFILE_CHANGED"},
      {StartPayload("rules: [\"MATCH,NOWHERE\"]\n"), "INVALID_CONFIG"},
      // A rule set the desktop host manages sends only headers a request may carry.
      {StartPayload("rule-providers:\n  m: {type: http, behavior: domain, url: \"http://127.0.0.1:1/m\", path: "
                    "./m.yaml, x-zarvo-managed: true, header: {Host: [h]}}\nrules: [\"MATCH,DIRECT\"]\n"),
       "INVALID_CONFIG"},
  };
  for (const auto& c : cases) {
    Reply r = Call("core.start", c.payload);
    EXPECT_FALSE(r.ok) << c.payload;
    EXPECT_EQ(r.code, c.code) << c.payload << ": " << r.message;
    EXPECT_EQ(State(), "stopped") << c.payload;
    EXPECT_TRUE(Free(mixed_)) << c.payload;
  }
  EXPECT_EQ(Call("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[2]")).message,
            "关闭的最终规则已不存在");

  // The isolated validator's verdict is returned unchanged.
  engine_.SetValidator([](std::string_view) -> Result<void> {
    return Fail(NewAPIError("INVALID_CONFIG", "Harlun 配置校验失败：refused by the child", false));
  });
  Reply r = Call("core.start", StartPayload(Profile()));
  EXPECT_EQ(r.code, "INVALID_CONFIG");
  EXPECT_EQ(r.message, "Harlun 配置校验失败：refused by the child");
  EXPECT_EQ(State(), "stopped");
  EXPECT_TRUE(Free(mixed_));
}

TEST_F(EngineStart, FailuresAfterStartingTearTheRunDown) {
  // A rule provider that cannot load fails the apply: state "error".
  Reply r = Call("core.start", StartPayload(Profile("/missing")));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "PROVIDER_LOAD_FAILED") << r.message;
  value::Value s = Ok("core.snapshot");
  EXPECT_EQ(s["state"].AsString(), "error");
  EXPECT_EQ(s["lastError"].AsString(), r.message);
  EXPECT_TRUE(Free(mixed_));

  // The SOCKS port taken between the check and the listen: PORT_IN_USE
  // leaves "stopped", and the mixed listener opened before is closed.
  const int64_t socks = zarvo::testing::FreeTcpUdpPort();
  Settings("\"ports\":{\"mixed\":" + std::to_string(mixed_) + ",\"socks\":" + std::to_string(socks) + "}");
  heldsockets::HeldSockets held;
  setBeforeLocalListen([&](std::string_view kind, std::string_view) {
    if (kind == "socks") held.HoldTCP(socks);
  });
  r = Call("core.start", "{\"config\":" + Quote(Profile()) + "}");
  EXPECT_EQ(r.code, "PORT_IN_USE") << r.message;
  s = Ok("core.snapshot");
  EXPECT_EQ(s["state"].AsString(), "stopped");
  EXPECT_EQ(s["lastError"].AsString(), r.message);
  EXPECT_TRUE(Free(mixed_));
  EXPECT_FALSE(s.Find("dnsListen"));
}

// A proxy provider whose address refuses the connection fails the start with
// that refusal, at the first one (the engine's own flow is not retried), and
// the reply shows its address without the subscription token.
TEST_F(EngineStart, RefusedProviderIsNamedAtOnce) {
  // A port reserved for this process that nothing listens on: connections
  // to it are refused.
  const std::string at = At(zarvo::testing::FreeTcpPort());
  Reply r = Call("core.start", StartPayload("proxy-providers:\n  p: {type: http, url: \"http://" + at +
                                            "/sub?token=SECRET123\", path: ./p.yaml, interval: 0}\n"
                                            "proxy-groups: [{name: G, type: select, use: [p]}]\n"
                                            "rules: [\"MATCH,G\"]\n"));
  EXPECT_EQ(r.code, "PROVIDER_LOAD_FAILED");
  EXPECT_TRUE(r.message.starts_with("代理集合 p 加载失败：")) << r.message;
  EXPECT_NE(r.message.find("connection refused"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("SECRET123"), std::string::npos) << r.message;
  int dials = 0;
  for (const auto& m : Messages()) dials += m.find("[TCP] dial ") != std::string::npos && m.find(at) != std::string::npos;
  EXPECT_EQ(dials, 1);
}

// Error texts quote at most a few hundred bytes of what they were given: a
// mebibyte line in each place an error echoes input gives a reply line of
// a few kilobytes.
TEST_F(EngineStart, ErrorTextsQuoteBoundedInput) {
  const std::string line(1 << 20, 'x');
  const std::string big = "\"" + line + "\"";
  struct Case {
    std::string method, payload, code;
  } cases[] = {
      // The YAML reader: a scalar of the wrong type, a repeated key.
      {"core.validate", "{\"config\":" + Quote("a: !!int " + line) + "}", "INVALID_CONFIG"},
      {"core.validate", "{\"config\":" + Quote(line + ": 1\n" + line + ": 2\n") + "}", "INVALID_CONFIG"},
      // A document that is one text (a list of share links, say).
      {"core.start", StartPayload("ss://" + line), "INVALID_CONFIG"},
      // The engine's refusal of a rule line.
      {"core.validate", "{\"config\":" + Quote("rules: [\"" + line + "\"]") + "}", "INVALID_CONFIG"},
      // A provider download whose document holds the line.
      {"core.start",
       StartPayload("proxy-providers:\n  p: {type: http, url: \"http://" + At(rules_port_) +
                    "/line\", path: ./line.yaml, interval: 0}\nproxy-groups: [{name: G, type: select, use: "
                    "[p]}]\nrules: [\"MATCH,G\"]\n"),
       "PROVIDER_LOAD_FAILED"},
      // Replies that name what they refuse.
      {"settings.set", "{\"patch\":{" + big + ":1}}", "INVALID_SETTINGS"},
      {"core.mode", "{\"mode\":" + big + "}", "INVALID_MODE"},
      {line, "{}", "UNKNOWN_METHOD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.substr(0, 32) + " " + c.payload.substr(0, 48));
    const std::string reply = engine_.Invoke(c.method, c.payload);
    EXPECT_LT(reply.size(), 4096u) << reply.substr(0, 512);
    Reply r = Call(c.method, c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code) << r.message.substr(0, 512);
  }
}

// core.validate names the top-level keys the engine does not read (a
// misspelt section is ignored otherwise); the verdict stays the same.
TEST_F(EngineStart, ValidateNamesUnknownTopLevelKeys) {
  value::Value v = Ok("core.validate", "{\"config\":" +
                                           Quote("proxy-group: [{name: G, type: select, proxies: [DIRECT]}]\n"
                                                 "rules: [\"MATCH,DIRECT\"]\n") +
                                           "}");
  EXPECT_TRUE(v["valid"].AsBool());
  ASSERT_TRUE(v["warnings"].IsSequence());
  ASSERT_EQ(v["warnings"].AsSequence().size(), 1u);
  EXPECT_EQ(v["warnings"][0].AsString(), "未知的顶层键已被忽略：proxy-group");
  // A profile of known keys has none; many unknown ones are named up to ten.
  EXPECT_TRUE(Ok("core.validate", "{\"config\":" + Quote(Profile()) + "}")["warnings"].AsSequence().empty());
  std::string many;
  for (int i = 0; i < 12; ++i) many += "k" + std::to_string(i) + ": 1\n";
  value::Value w = Ok("core.validate", "{\"config\":" + Quote(many + Profile()) + "}")["warnings"];
  ASSERT_EQ(w.AsSequence().size(), 11u);
  EXPECT_EQ(w[10].AsString(), "另有 2 个未知的顶层键已被忽略");
  // The refusal of a document with such a key is the engine's own.
  Reply r = Call("core.validate", "{\"config\":" +
                                      Quote("proxy-group: [{name: G, type: select, proxies: [DIRECT]}]\n"
                                            "rules: [\"MATCH,G\"]\n") +
                                      "}");
  EXPECT_EQ(r.code, "INVALID_CONFIG");
  EXPECT_EQ(r.message, "Harlun 配置校验失败：rules[0] [MATCH,G] error: proxy [G] not found");
}

// Node options that would fail every flow are refused when the profile is
// built, so core.validate names them instead of a start that carries
// nothing.
TEST_F(EngineStart, ValidateRefusesNodeOptionsThatFailEveryFlow) {
  const std::string vmess =
      "{name: V, type: vmess, server: 127.0.0.1, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
      "alterId: 0, cipher: auto, ";
  const std::string key = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=";
  struct Case {
    std::string options, reason;
  } cases[] = {
      {"network: mkcp, mkcp-opts: {tti: 1001}}", "mkcp: tti 1001 is above 1000 ms"},
      {"network: mkcp, mkcp-opts: {uplink-capacity: 4096}}",
       "mkcp: uplink-capacity 4096 is above 4095 MiB/s"},
      {"network: mkcp, mkcp-opts: {mtu: 70000}}", "mkcp: mtu 70000 is above 65535 bytes"},
      {"tls: true, tlsmirror-opts: {primary-key: '" + key.substr(0, key.size() - 1) + "'}}",
       "tlsmirror primary key must be standard base64 and decode to 32 bytes"},
      {"tls: true, tlsmirror-opts: {primary-key: '" + key +
           "', embedded-traffic-generator: {steps: [{host: a.test, next-step: [{weight: 0}]}]}}}",
       "tlsmirror: invalid next-step weight total 0"},
      {"tls: true, jls-opts: {password: p}}", "jls: username is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Reply r =
        Call("core.validate",
             "{\"config\":" + Quote("proxies:\n  - " + vmess + c.options + "\nrules: [\"MATCH,V\"]\n") + "}");
    EXPECT_EQ(r.code, "INVALID_CONFIG");
    EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
  }
}

TEST_F(EngineStart, RunningEngineRoads) {
  value::Value first = Ok("core.start", StartPayload(Profile(), ",\"revision\":\"r1\""));
  ASSERT_EQ(first["state"].AsString(), "running");
  // The same rendered text: only the revision changes, the run stays.
  value::Value same = Ok("core.start", StartPayload(Profile(), ",\"revision\":\"r2\""));
  EXPECT_EQ(same["revision"].AsString(), "r2");
  EXPECT_EQ(same["generation"].AsUint(), 1u);
  EXPECT_EQ(same["startedAt"].AsString(), first["startedAt"].AsString());

  // Settings that render another configuration ask for a reconnect while
  // the engine runs.
  EXPECT_FALSE(Ok("settings.get")["requiresReconnect"].AsBool());
  EXPECT_TRUE(Ok("settings.set", "{\"patch\":{\"ipv6\":true}}")["requiresReconnect"].AsBool());
  EXPECT_TRUE(Ok("settings.get")["requiresReconnect"].AsBool());

  // Another profile needs the user's consent.
  const std::string direct = "rules: [\"MATCH,DIRECT\"]\n";
  EXPECT_EQ(Call("core.start", StartPayload(direct)).code, "RECONNECT_REQUIRED");
  EXPECT_EQ(Call("core.start", StartPayload(direct, ",\"refreshRevision\":\"stale\"")).code, "PROFILE_CHANGED");
  EXPECT_EQ(Call("core.start", StartPayload(direct, ",\"hotReloadOnly\":true")).code, "HOT_RELOAD_UNAVAILABLE");
  EXPECT_EQ(Ok("core.snapshot")["revision"].AsString(), "r2");

  value::Value second = Ok("core.start", StartPayload(direct, ",\"confirmReconnect\":true,\"revision\":\"r3\""));
  EXPECT_EQ(second["state"].AsString(), "running");
  EXPECT_EQ(second["generation"].AsUint(), 2u);
  EXPECT_EQ(second["revision"].AsString(), "r3");
  // DIRECT for everything now, the rule set is gone.
  auto viaDirect = pipeline::Curl({"-x", "http://" + At(mixed_), nginx_->Url()});
  EXPECT_EQ(viaDirect.out, kBody);

  // A reconnect to a profile that cannot start brings r3 back.
  Reply failed = Call("core.start", StartPayload(Profile("/missing"), ",\"confirmReconnect\":true"));
  EXPECT_EQ(failed.code, "RELOAD_FAILED");
  EXPECT_EQ(failed.message.rfind("新配置启动失败，已恢复上次成功配置：", 0), 0u) << failed.message;
  value::Value back = Ok("core.snapshot");
  EXPECT_EQ(back["state"].AsString(), "running");
  EXPECT_EQ(back["revision"].AsString(), "r3");
  EXPECT_EQ(pipeline::Curl({"-x", "http://" + At(mixed_), nginx_->Url()}).out, kBody);
}

// The roll-back start is validated again: when the previous profile fails
// too, the engine is left in "error" for the user to reconnect.
TEST_F(EngineStart, ReconnectWhoseRollBackFailsToo) {
  int calls = 0;
  engine_.SetValidator([&calls](std::string_view) -> Result<void> {
    // The first start and the reconnect's pre-check pass, then nothing does.
    if (++calls <= 2) return {};
    return Fail(NewAPIError("INVALID_CONFIG", "Harlun 配置校验失败：refused", false));
  });
  Ok("core.start", StartPayload(Profile()));
  Reply r = Call("core.start", StartPayload("rules: [\"MATCH,DIRECT\"]\n", ",\"confirmReconnect\":true"));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(r.code, "RESTORE_FAILED");
  EXPECT_EQ(r.message, "新配置启动失败，旧配置恢复也失败，请重新连接");
  value::Value s = Ok("core.snapshot");
  EXPECT_EQ(s["state"].AsString(), "error");
  EXPECT_EQ(s["lastError"].AsString(), r.message);
  EXPECT_TRUE(Free(mixed_));
  // An engine in "error" stops normally.
  EXPECT_EQ(Ok("core.stop")["state"].AsString(), "stopped");
}

TEST_F(EngineStart, SelectionsAndSwitchedOffRulesSurviveARestart) {
  const std::string profile = Profile("/rules", "hosts:\n  blocked.test: 127.0.0.1\n");
  const std::string proxy = "http://" + At(mixed_);
  const std::string page = nginx_->Url(), blocked = nginx_->Url("blocked.test");
  // The start's selections are in force before the first flow.
  Ok("core.start", StartPayload(profile, ",\"selections\":{\"G\":\"REJECT\"}"));
  EXPECT_NE(pipeline::Curl({"-x", proxy, page}).out, kBody);
  EXPECT_NE(pipeline::Curl({"-x", proxy, blocked}).out, kBody);

  // The same profile again: selections and switched-off rules only.
  value::Value s = Ok("core.start", StartPayload(profile, ",\"selections\":{\"G\":\"DIRECT\"},\"disabledRuleIndices\":[0]"));
  EXPECT_EQ(s["generation"].AsUint(), 1u);
  EXPECT_EQ(pipeline::Curl({"-x", proxy, page}).out, kBody);
  EXPECT_EQ(pipeline::Curl({"-x", proxy, blocked}).out, kBody);
  Ok("core.start", StartPayload(profile, ",\"selections\":{\"G\":\"REJECT\"},\"disabledRuleIndices\":[0]"));
  EXPECT_NE(pipeline::Curl({"-x", proxy, page}).out, kBody);

  // A LAN restart carries both over to the new run.
  EXPECT_EQ(Ok("core.lan", "{\"enabled\":true}")["generation"].AsUint(), 2u);
  EXPECT_NE(pipeline::Curl({"-x", proxy, page}).out, kBody);
  Ok("core.start", StartPayload(profile, ",\"selections\":{\"G\":\"DIRECT\"},\"disabledRuleIndices\":[0]"));
  EXPECT_EQ(pipeline::Curl({"-x", proxy, blocked}).out, kBody);
}

TEST_F(EngineStart, LanSwitch) {
  EXPECT_EQ(Call("core.lan", "{}").message, "缺少 enabled");
  // Stopped: only stored.
  EXPECT_TRUE(Ok("core.lan", "{\"enabled\":true}")["allowLan"].AsBool());
  EXPECT_EQ(State(), "stopped");
  EXPECT_FALSE(Ok("core.lan", "{\"enabled\":false}")["allowLan"].AsBool());

  ASSERT_EQ(Ok("core.start", StartPayload(Profile()))["generation"].AsUint(), 1u);
  // The same value while running: no restart.
  EXPECT_EQ(Ok("core.lan", "{\"enabled\":false}")["generation"].AsUint(), 1u);
  value::Value lan = Ok("core.lan", "{\"enabled\":true}");
  EXPECT_TRUE(lan["allowLan"].AsBool());
  EXPECT_EQ(lan["state"].AsString(), "running");
  EXPECT_EQ(lan["generation"].AsUint(), 2u);
  EXPECT_EQ(lan["port"].AsInt(), mixed_);
  // Listening on every address now: the LAN host cannot bind the port.
  EXPECT_FALSE(probeListenPort("0.0.0.0", mixed_));
  EXPECT_EQ(pipeline::Curl({"-x", "http://" + At(mixed_), nginx_->Url()}).out, kBody);
}

TEST_F(EngineStart, AuthenticationAndItsSkipList) {
  Settings("\"overrides\":{\"authentication\":[\"user:secret\"]}");
  Ok("core.start", StartPayload(Profile()));
  const std::string proxy = "http://" + At(mixed_);
  EXPECT_NE(pipeline::Curl({"-x", proxy, "-f", nginx_->Url()}).exit, 0);
  EXPECT_EQ(pipeline::Curl({"-x", proxy, "--proxy-user", "user:secret", nginx_->Url()}).out, kBody);
  EXPECT_EQ(pipeline::Curl({"-x", "socks5h://" + At(mixed_), "--proxy-user", "user:secret", nginx_->Url()}).out,
            kBody);
  Ok("core.stop");

  // The skip list reaches the listeners: clients from it need no login.
  Settings("\"overrides\":{\"authentication\":[\"user:secret\"],\"skip-auth-prefixes\":[\"127.0.0.0/8\"]}");
  Ok("core.start", StartPayload(Profile()));
  EXPECT_EQ(pipeline::Curl({"-x", proxy, nginx_->Url()}).out, kBody);
}

// NTP of the configuration is started by the core after the apply (the
// engine's own apply never starts it): its first query reaches the server.
TEST_F(EngineStart, TheCoreStartsNTP) {
  const uint16_t port = zarvo::testing::FreeTcpUdpPort();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Settings("\"overrides\":{\"ntp\":{\"enable\":true,\"server\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"interval\":30}}");
  Ok("core.start", StartPayload(Profile()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no NTP query arrived";
  uint8_t buf[512];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 48);  // one SNTP request
  ::close(fd);
}

// Only the refusals that open nothing run here, in the machine's own
// namespace: starting with TUN, and switching it while running, are the
// TUN tests' (core-adapter/tests/tun), in a namespace of their own.
TEST_F(EngineStart, TunSwitchNeedsARunningCore) {
  Reply r = Call("core.tun", "{\"enabled\":true}");
  EXPECT_EQ(r.code, "NOT_RUNNING");
  EXPECT_EQ(State(), "stopped");
  EXPECT_TRUE(Free(mixed_));
}

// The only test on the default port 7890: it holds the port itself first
// (when something else holds it, it is taken all the same).
TEST_F(EngineStart, TakenDefaultPortFallsBackOnlyWhenAllowed) {
  heldsockets::HeldSockets held;
  (void)held.HoldTCP(7890);
  ASSERT_FALSE(probeListenPort("127.0.0.1", 7890));
  // With LAN access the port may not move.
  Ok("core.lan", "{\"enabled\":true}");
  Reply r = Call("core.start", "{\"config\":" + Quote(Profile()) + "}");
  EXPECT_EQ(r.code, "PORT_IN_USE") << r.message;
  EXPECT_EQ(State(), "stopped");
  Ok("core.lan", "{\"enabled\":false}");

  value::Value s = Ok("core.start", "{\"config\":" + Quote(Profile()) + "}");
  ASSERT_TRUE(s.Find("portFallback"));
  EXPECT_EQ(s["portFallback"]["requested"].AsInt(), 7890);
  const int64_t actual = s["portFallback"]["actual"].AsInt();
  EXPECT_NE(actual, 7890);
  EXPECT_EQ(s["port"].AsInt(), actual);
  EXPECT_EQ(pipeline::Curl({"-x", "http://" + At(actual), nginx_->Url()}).out, kBody);
}

}  // namespace
}  // namespace zarvo::coreadapter
