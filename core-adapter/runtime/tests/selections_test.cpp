// Group selections over groups parsed from a real profile: the GLOBAL cycle
// walk, GLOBAL's default member, reset and restore, the choices worth
// restoring, and a fallback choice that cannot be rolled back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/group_select.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/runtime/tests/test_util.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/config/config.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::runtime {
namespace {

using namespace protocol;

namespace asio = boost::asio;
using outboundgroup::Fallback;
using outboundgroup::Selector;
using outboundgroup::URLTest;

std::shared_ptr<config::Config> parse(const std::string& yaml) {
  auto cfg = config::Parse(yaml);
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg ? *cfg : nullptr;
}

template <class G>
G* as(const ProxyTable& t, const std::string& name) {
  auto a = t.at(name)->Adapter();
  auto* g = dynamic_cast<G*>(a.get());
  EXPECT_NE(g, nullptr) << name;
  return g;
}

using testutil::code;

constexpr char kCycle[] =
    "GLOBAL_GROUP_CYCLE 该出口通过策略组或节点拨号代理引用 GLOBAL，会形成循环，未修改当前选择";

// Nodes n1, n2; `loop` dials through GLOBAL, `via` through a group holding
// `loop`, and the group `cyc` holds `loop`. GLOBAL is the engine's own.
std::string profile(const std::string& testUrl = "http://127.0.0.1:9/") {
  return "proxies:\n"
         "  - {name: n1, type: direct}\n"
         "  - {name: n2, type: direct}\n"
         "  - {name: loop, type: direct, dialer-proxy: GLOBAL}\n"
         "  - {name: via, type: direct, dialer-proxy: viaGroup}\n"
         "proxy-groups:\n"
         "  - {name: sel, type: select, proxies: [n1, n2]}\n"
         "  - {name: fb, type: fallback, proxies: [n1, n2], url: \"" +
         testUrl +
         "\"}\n"
         "  - {name: ut, type: url-test, proxies: [n1, n2], url: \"" +
         testUrl +
         "\"}\n"
         "  - {name: lb, type: load-balance, proxies: [n1, n2]}\n"
         "  - {name: cyc, type: select, proxies: [n1, loop]}\n"
         "  - {name: viaGroup, type: select, proxies: [loop]}\n"
         "  - {name: outer, type: select, proxies: [sel, cyc]}\n"
         "rules:\n  - MATCH,sel\n";
}

TEST(Selections, MembersAreDirectOnly) {
  auto cfg = parse(profile());
  ASSERT_TRUE(cfg);
  const ProxyTable& t = cfg->Proxies;
  EXPECT_TRUE(hasGroupMember(t.at("outer"), "cyc"));
  EXPECT_FALSE(hasGroupMember(t.at("outer"), "loop"));  // a member of a member
  EXPECT_FALSE(hasGroupMember(t.at("outer"), ""));
  EXPECT_FALSE(hasGroupMember(t.at("n1"), "n1"));
  EXPECT_TRUE(directGroupMembers(t.at("n1")).empty());
  EXPECT_EQ(directGroupMembers(t.at("GLOBAL")).front()->Name(), "DIRECT");
  EXPECT_EQ(fixedMember(t.at("fb")), std::optional<std::string>(""));
  EXPECT_EQ(fixedMember(t.at("sel")), std::nullopt);
}

TEST(Selections, GlobalCycleWalksMembersAndDialerProxies) {
  auto cfg = parse(profile());
  ASSERT_TRUE(cfg);
  ProxyTable t = cfg->Proxies;
  // A group-typed proxy that cannot list its members.
  outbound::BaseOption odd;
  odd.Name = "odd";
  odd.Type = constant::AdapterType::Selector;
  t["odd"] = adapter::NewProxy(std::make_shared<outbound::Base>(odd));
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"n1", "ok"},
      {"sel", "ok"},
      {"lb", "ok"},
      {"missing", "ok"},
      {"GLOBAL", kCycle},
      {"loop", kCycle},   // its dialer proxy is GLOBAL
      {"cyc", kCycle},    // a member dials through GLOBAL
      {"via", kCycle},    // its dialer proxy is a group holding such a member
      {"outer", kCycle},  // two levels down
      {"odd", "GLOBAL_GROUP_UNVERIFIABLE 当前策略组未提供可核验的出口成员，未修改全局选择"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code(validateGlobalSelectionWithProxies(t, c.name)), c.want) << c.name;
}

TEST(Selections, DefaultGlobalMemberPrefersGroupsThenNodes) {
  auto cfg = parse(profile());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(defaultGlobalMember(cfg->Proxies), "sel");

  // Every group leads back to GLOBAL: the first node that does not.
  auto nodes = parse(
      "proxies:\n"
      "  - {name: loop, type: direct, dialer-proxy: GLOBAL}\n"
      "  - {name: n1, type: direct}\n"
      "proxy-groups:\n"
      "  - {name: cyc, type: select, proxies: [loop]}\n");
  ASSERT_TRUE(nodes);
  EXPECT_EQ(defaultGlobalMember(nodes->Proxies), "n1");

  auto builtins = parse("rules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(builtins);
  EXPECT_EQ(defaultGlobalMember(builtins->Proxies), "");
}

TEST(Selections, ApplySkipsWhatCannotBeSet) {
  auto cfg = parse(profile());
  ASSERT_TRUE(cfg);
  const ProxyTable& t = cfg->Proxies;
  applySelections(t, {{"sel", "n2"},
                      {"fb", "n2"},
                      {"ut", "n2"},
                      {"lb", "n2"},
                      {"outer", "loop"},   // not a direct member
                      {"GLOBAL", "loop"},  // would lead back to GLOBAL
                      {"cyc", "loop"},     // no cycle rule outside GLOBAL
                      {"nosuch", "n1"}});
  EXPECT_EQ(as<Selector>(t, "sel")->ZarvoSelected(), "n2");
  EXPECT_EQ(as<Fallback>(t, "fb")->ZarvoFixed(), "n2");
  EXPECT_EQ(as<URLTest>(t, "ut")->ZarvoFixed(), "n2");
  EXPECT_EQ(as<Selector>(t, "outer")->ZarvoSelected(), "");
  EXPECT_EQ(as<Selector>(t, "GLOBAL")->ZarvoSelected(), "");
  EXPECT_EQ(as<Selector>(t, "cyc")->ZarvoSelected(), "loop");

  applySelections(t, {{"GLOBAL", "n2"}});
  EXPECT_EQ(as<Selector>(t, "GLOBAL")->Now(), "n2");
}

TEST(Selections, ResetClearsVanishedChoicesAndKeepsFixedMembersUnlessAll) {
  auto cfg = parse(profile());
  ASSERT_TRUE(cfg);
  const ProxyTable& t = cfg->Proxies;
  applySelections(t, {{"sel", "n2"}, {"fb", "n2"}, {"outer", "cyc"}});

  // The saved member of sel no longer exists: sel keeps no manual choice.
  resetAndRestoreSelections(t, {{"sel", "gone"}}, false, false, false);
  EXPECT_EQ(as<Selector>(t, "sel")->ZarvoSelected(), "");
  EXPECT_EQ(as<Selector>(t, "sel")->Now(), "n1");
  EXPECT_EQ(as<Selector>(t, "outer")->ZarvoSelected(), "");
  EXPECT_EQ(as<Fallback>(t, "fb")->ZarvoFixed(), "n2");  // not a select group

  resetAndRestoreSelections(t, {{"outer", "cyc"}}, true, false, false);
  EXPECT_EQ(as<Fallback>(t, "fb")->ZarvoFixed(), "");
  EXPECT_EQ(as<Selector>(t, "outer")->ZarvoSelected(), "cyc");
  EXPECT_EQ(as<Selector>(t, "GLOBAL")->ZarvoSelected(), "");  // neither synthetic nor global mode
}

TEST(Selections, GlobalGetsItsSavedOrDefaultMember) {
  const struct {
    const char* what;
    Selections saved;
    bool globalMode, synthetic;
    std::string want;
  } cases[] = {
      {"synthetic, nothing saved", {}, false, true, "sel"},
      {"synthetic, saved member", {{"GLOBAL", "n2"}}, false, true, "n2"},
      {"synthetic, saved member cycles", {{"GLOBAL", "loop"}}, false, true, "sel"},
      {"synthetic, saved member gone", {{"GLOBAL", "gone"}}, false, true, "sel"},
      {"global mode, built-in GLOBAL", {}, true, false, "sel"},
      {"rule mode", {}, false, false, ""},
  };
  for (const auto& c : cases) {
    auto cfg = parse(profile());
    ASSERT_TRUE(cfg);
    resetAndRestoreSelections(cfg->Proxies, c.saved, false, c.globalMode, c.synthetic);
    EXPECT_EQ(as<Selector>(cfg->Proxies, "GLOBAL")->ZarvoSelected(), c.want) << c.what;
  }

  // A GLOBAL the profile writes itself is not the engine's: global mode
  // alone leaves it without a choice.
  auto own = parse(
      "proxies:\n  - {name: n1, type: direct}\n"
      "proxy-groups:\n"
      "  - {name: sel, type: select, proxies: [n1]}\n"
      "  - {name: GLOBAL, type: select, proxies: [n1, sel]}\n");
  ASSERT_TRUE(own);
  resetAndRestoreSelections(own->Proxies, {}, false, true, false);
  EXPECT_EQ(as<Selector>(own->Proxies, "GLOBAL")->ZarvoSelected(), "");
  resetAndRestoreSelections(own->Proxies, {}, false, true, true);
  EXPECT_EQ(as<Selector>(own->Proxies, "GLOBAL")->ZarvoSelected(), "sel");
}

TEST(Selections, RestorableDropsAFixedMemberThatWentDown) {
  // The fallback's test URL is a loopback port that refuses connections: a
  // socket bound there without listening.
  asio::io_context io;
  asio::ip::tcp::acceptor refusing(io);
  refusing.open(asio::ip::tcp::v4());
  refusing.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.local_endpoint().port()) + "/";

  auto cfg = parse(profile(url));
  ASSERT_TRUE(cfg);
  const ProxyTable& t = cfg->Proxies;
  EXPECT_EQ(restorableSelections(t), Selections{});
  applySelections(t, {{"sel", "n2"}, {"fb", "n2"}, {"ut", "n1"}, {"GLOBAL", "sel"}});
  EXPECT_EQ(restorableSelections(t),
            (Selections{{"GLOBAL", "sel"}, {"fb", "n2"}, {"sel", "n2"}, {"ut", "n1"}}));

  auto n2 = t.at("n2");
  auto tested = zarvo::testing::Await(n2->URLTest(async::Context::Background(), url, {}));
  ASSERT_FALSE(tested);
  ASSERT_FALSE(n2->AliveForTestUrl(url));
  EXPECT_EQ(restorableSelections(t), (Selections{{"GLOBAL", "sel"}, {"sel", "n2"}, {"ut", "n1"}}));
  EXPECT_EQ(as<Fallback>(t, "fb")->ZarvoFixed(), "");
}

TEST(Selections, FallbackChoiceThatFailsWithItsFixedMemberGoneAnswersRestoreFailed) {
  asio::io_context io;
  asio::ip::tcp::acceptor refusing(io);  // bound, never listening
  refusing.open(asio::ip::tcp::v4());
  refusing.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.local_endpoint().port()) + "/";
  auto cfg = parse(
      "proxies:\n"
      "  - {name: a, type: direct}\n"
      "  - {name: b, type: direct}\n"
      "  - {name: c, type: direct}\n"
      "proxy-groups:\n"
      "  - {name: fb, type: fallback, proxies: [a, b, c], url: \"" +
      url + "\"}\n");
  ASSERT_TRUE(cfg);
  const ProxyTable& t = cfg->Proxies;
  applySelections(t, {{"fb", "b"}});
  ASSERT_EQ(as<Fallback>(t, "fb")->ZarvoFixed(), "b");
  // The fixed member fails its test after it was chosen; a is never tested
  // and counts as alive.
  for (const char* name : {"b", "c"}) {
    auto tested = zarvo::testing::Await(t.at(name)->URLTest(async::Context::Background(), url, {}));
    ASSERT_FALSE(tested) << name;
  }

  // c does not take, and b cannot come back: the group falls to a.
  auto chosen = selectGroupMember(t, "fb", "c");
  ASSERT_FALSE(chosen);
  const protocol::APIError* api = protocol::AsAPIError(chosen.error());
  ASSERT_NE(api, nullptr) << chosen.error().Text();
  EXPECT_EQ(api->code, "RESTORE_FAILED");
  EXPECT_EQ(api->message, "原节点也已失效，故障转移组已重新选择出口");
  EXPECT_TRUE(api->retryable);
  EXPECT_EQ(as<Fallback>(t, "fb")->Now(), "a");
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
