// Rule management through one core object in this process: the live rule
// list with its switches and hit counts. nginx is the site, curl the client
// through the core's mixed port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/tests/core_test_support.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::rulestest {
namespace {

using Answer = testutil::CoreReply;

std::string Q(std::string_view s) { return value::QuoteJSON(s); }

class Rules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl")) return;
    nginx_ = new listenertest::Nginx();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" +
                           std::to_string(zarvo::testing::FreeTcpUdpPort()) + "\"}}}");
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

  static std::string Profile(std::string_view rules = kRules) {
    return "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\n"
           "proxy-groups:\n  - {name: S, type: select, proxies: [D, R]}\n"
           "hosts:\n  page.test: 127.0.0.1\n  other.test: 127.0.0.1\n"
           "rules:\n" +
           std::string(rules);
  }
  static constexpr std::string_view kRules =
      "  - DOMAIN,blocked.test,R\n  - DOMAIN-SUFFIX,page.test,S\n  - MATCH,D\n";
  std::string StartPayload(const std::string& profile, const std::string& more = "") const {
    return "{\"config\":" + Q(profile) + ",\"port\":" + std::to_string(mixed_) +
           ",\"profileId\":\"p1\",\"revision\":\"r1\"" + more + "}";
  }
  value::Value Start(const std::string& more = "") { return Ok("core.start", StartPayload(Profile(), more)); }
  // One request through the mixed port; the status curl saw.
  std::string Fetch(const std::string& host) const {
    return zarvo::testing::ShellOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -x http://127.0.0.1:" +
                                       std::to_string(mixed_) + " " + nginx_->Url(host));
  }
  static std::string Key(std::string_view revision = "r1", std::string_view profile = "p1") {
    return "\"revision\":" + Q(revision) + ",\"profileId\":" + Q(profile);
  }
  // The rows of core.rules.get as "index:disabled:hits" texts.
  std::vector<std::string> Rows(std::string_view revision = "r1") {
    std::vector<std::string> out;
    value::Value rows = Ok("core.rules.get", "{" + Key(revision) + "}");
    for (const auto& r : rows.AsSequence())
      out.push_back(std::to_string(r["index"].AsInt()) + ":" + (r["disabled"].AsBool() ? "off" : "on") + ":" +
                    r["hits"].AsString());
    return out;
  }
  Answer Set(int index, bool disabled, std::string_view revision = "r1") {
    return Call("core.rules.set", "{" + Key(revision) + ",\"index\":" + std::to_string(index) +
                                      ",\"disabled\":" + (disabled ? "true" : "false") + "}");
  }

  static inline listenertest::Nginx* nginx_ = nullptr;
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

using Strings = std::vector<std::string>;

TEST_F(Rules, CountsHitsAndASwitchedOffRuleIsSkipped) {
  Start();
  EXPECT_TRUE(Ok("core.snapshot")["capabilities"]["routingRuleControl"].AsBool());
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:0", "2:on:0"}));
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:1", "2:on:0"}));

  Answer off = Set(1, true);
  ASSERT_TRUE(off.ok) << off.code << " " << off.message;
  EXPECT_EQ(value::ToJSON(off.data).value_or(""), R"({"index":1,"disabled":true,"hits":"1"})");
  // The next flow walks past the switched-off rule to the final one.
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:off:1", "2:on:1"}));
  // The same value again is no error.
  EXPECT_TRUE(Set(1, true).ok);
  EXPECT_TRUE(Set(1, false).ok);
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:2", "2:on:1"}));
}

TEST_F(Rules, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    std::string method, payload, code, message;
  };
  // Before any start: the payload is judged first, then the state.
  for (const Case& c : std::vector<Case>{
           {"core.rules.get", R"({"revision":1})", "INVALID_REQUEST", ""},
           {"core.rules.get", "{" + Key() + "}", "NOT_RUNNING", "连接后才能读取实时规则"},
           {"core.rules.set", "{" + Key() + ",\"index\":0,\"disabled\":true}", "NOT_RUNNING", ""},
       }) {
    Answer r = Call(c.method, c.payload);
    EXPECT_EQ(r.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
  }
  Start();
  Set(0, true);
  const std::string changed = "内核运行配置已变化，请重新读取规则";
  const std::string invalid = "规则序号或开关无效";
  for (const Case& c : std::vector<Case>{
           {"core.rules.get", "{" + Key("") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.get", R"({"profileId":"p1"})", "PROFILE_CHANGED", changed},
           {"core.rules.get", "{" + Key("R1") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.get", "{" + Key("r1", "P1") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.get", "{" + Key("r1", "") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.set", "{" + Key("") + ",\"index\":0,\"disabled\":false}", "PROFILE_CHANGED", changed},
           {"core.rules.set", "{" + Key() + ",\"index\":0}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"disabled\":false}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"index\":3,\"disabled\":false}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"index\":-1,\"disabled\":false}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"index\":\"0\",\"disabled\":false}", "INVALID_REQUEST", ""},
           {"core.rules.set", "{" + Key() + ",\"index\":0.5,\"disabled\":false}", "INVALID_REQUEST", ""},
           {"core.rules.set", "{" + Key() + ",\"index\":0,\"disabled\":0}", "INVALID_REQUEST", ""},
           {"core.rules.set", "[]", "INVALID_REQUEST", ""},
           {"core.rules.set", "{\"revision\":\"" + std::string(11 << 20, 'r') + "\"}", "REQUEST_TOO_LARGE", ""},
       }) {
    Answer r = Call(c.method, c.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code) << c.payload.substr(0, 80);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
    EXPECT_EQ(r.retryable, c.code == "PROFILE_CHANGED") << c.payload.substr(0, 80);
  }
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0"}));
}

TEST_F(Rules, SwitchesTravelAcrossRestartsAndCountsStartAgain) {
  Start();
  ASSERT_TRUE(Set(0, true).ok);
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:1", "2:on:0"}));

  // The LAN switch restarts the engine on a new parse.
  Ok("core.lan", R"({"enabled":true})");
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0"}));
  Ok("core.lan", R"({"enabled":false})");
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0"}));
  auto handoff = engine_.ExportHandoff();
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->Start.DisabledRuleIndices, std::vector<int64_t>{0});

  // The same text again: its list decides, duplicates are harmless, and a
  // list with a position past the end changes nothing.
  Ok("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[2,2]"));
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:0", "2:off:0"}));
  Answer past = Call("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[0,3]"));
  EXPECT_EQ(past.code, "INVALID_REQUEST");
  EXPECT_EQ(past.message, "关闭的最终规则已不存在");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:0", "2:off:0"}));

  // A fresh start parses anew: the given switches, counts from zero.
  EXPECT_EQ(Fetch("other.test"), "200");
  Ok("core.stop");
  Ok("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[1]"));
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:off:0", "2:on:0"}));
  Answer bad = Call("core.start", StartPayload(Profile("  - MATCH,D\n"), ",\"confirmReconnect\":true,"
                                                                        "\"disabledRuleIndices\":[4]"));
  // The reconnect's parse refuses it and the previous run comes back with
  // its own switches.
  EXPECT_EQ(bad.code, "RELOAD_FAILED");
  EXPECT_NE(bad.message.find("关闭的最终规则已不存在"), std::string::npos) << bad.message;
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:off:0", "2:on:0"}));
}

TEST_F(Rules, RoutingRefreshKeepsEqualRulesAndTheirCounts) {
  Start();
  EXPECT_EQ(Fetch("page.test"), "200");
  const std::string grown = "  - DOMAIN,new.test,R\n" + std::string(kRules);
  Answer r = Call("core.start", StartPayload(Profile(grown), ",\"refreshRevision\":\"r1\",\"revision\":\"r2\","
                                                            "\"disabledRuleIndices\":[0]"));
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  EXPECT_EQ(Rows("r2"), (Strings{"0:off:0", "1:on:0", "2:on:1", "3:on:0"}));
  EXPECT_EQ(Call("core.rules.get", "{" + Key("r1") + "}").code, "PROFILE_CHANGED");
  // A refresh with a position past the new list is refused whole.
  Answer past = Call("core.start", StartPayload(Profile(kRules), ",\"refreshRevision\":\"r2\",\"revision\":\"r3\","
                                                                 "\"disabledRuleIndices\":[3]"));
  EXPECT_EQ(past.code, "INVALID_REQUEST");
  EXPECT_EQ(Rows("r2"), (Strings{"0:off:0", "1:on:0", "2:on:1", "3:on:0"}));
}

}  // namespace
}  // namespace zarvo::coreadapter::rulestest
