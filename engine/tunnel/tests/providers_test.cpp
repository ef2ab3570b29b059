/*
 * Checks both directions of the link between a tunnel and its rule providers: the table installed
 * with the rules decides what an existing rule-set rule matches, and new provider content reaches
 * callbacks registered on the tunnel. The link is the view given to SetTunnel, which outlives a
 * test body, so each test sets it first and clears it last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/rules/provider/provider.h"
#include "engine/rules/provider/ruleset.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/coro.h"

namespace zarvo::tunnel {
namespace {

namespace rp = rules::provider;

TEST(TunnelRuleProviders, TableReachesRuleSetRules) {
  auto t = std::make_shared<Tunnel>();
  rp::SetTunnel(RuleProviderView(t));
  constant::Metadata m;
  m.Host = "web.alpha.lan";
  // Names its provider before one exists; this same object must follow each later table change,
  // from no match to match and back.
  auto rule = rp::NewRuleSet("sites", "DIRECT", false, false);
  EXPECT_FALSE(rule->Match(m, {}).matched);  // no table yet

  RuleProviderTable table{{"sites", rp::NewInlineProvider("sites", rp::RuleBehavior::Domain, {"+.alpha.lan"}, nullptr)}};
  zarvo::testing::Await(t->UpdateRules({rule}, {}, table));
  EXPECT_TRUE(rule->Match(m, {}).matched);
  ASSERT_NE(t->RuleProviders(), nullptr);
  EXPECT_EQ(t->RuleProviders()->size(), 1u);
  ASSERT_EQ(t->Rules()->size(), 1u);

  t->UpdateRulesBlocking({}, {}, {});
  EXPECT_FALSE(rule->Match(m, {}).matched);
  rp::SetTunnel(nullptr);
}

TEST(TunnelRuleProviders, ContentChangesAreEmitted) {
  auto t = std::make_shared<Tunnel>();
  rp::SetTunnel(RuleProviderView(t));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto closer = t->RuleUpdateCallback().Register([&](constant::provider::RuleProviderPtr p) {
    std::lock_guard lk(mu);
    seen.push_back(p->Name());
    cv.notify_all();
  });
  auto p = rp::NewRuleSetProvider("list", rp::RuleBehavior::Domain, rp::RuleFormat::TextRule, {},
                                  std::make_shared<rp::FileVehicle>("/nonexistent/list.txt"), nullptr, nullptr, {});
  // The content is passed in directly, so the vehicle's missing path does not matter here.
  ASSERT_TRUE(p->LoadBytes("alpha.lan\n", false).has_value());
  {
    std::unique_lock lk(mu);
    // The predicate also covers an event that arrived before this wait began.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"list"});
  }
  (void)closer->Close();
  rp::SetTunnel(nullptr);
}

}  // namespace
}  // namespace zarvo::tunnel
