/*
 * Parses RULE-SET lines into rules and matches them against flows, with providers looked up by
 * name in a fake tunnel's table. The fixture installs that tunnel before each test and clears it
 * afterwards, because SetTunnel holds state the tests share. A rule refers to its provider by
 * name, so tests can change the table or drop the tunnel and see the effect on the next match.
 * Flows are passed by reference, which lets the tests check what a match leaves behind in them.
 */
#include "engine/rules/provider/ruleset.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"
#include "engine/rules/provider/tests/support.h"

namespace zarvo::rules::provider {
namespace {

using Table = testing::FakeTunnel;

class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_shared<Table>();
    SetTunnel(table_);
    // Set replaces the whole table, so a test that calls it again loses these three entries. The
    // parser argument may be null here because IPCIDR and Domain entries are not parsed as rule
    // lines.
    table_->Set({
        {"lan", NewInlineProvider("lan", RuleBehavior::IPCIDR, {"192.168.0.0/16"}, nullptr)},
        {"cn-ip", NewInlineProvider("cn-ip", RuleBehavior::IPCIDR, {"10.0.0.0/8"}, nullptr)},
        {"sites", NewInlineProvider("sites", RuleBehavior::Domain, {"+.alpha.lan"}, nullptr)},
    });
  }
  void TearDown() override { SetTunnel(nullptr); }
  constant::RulePtr Rule(std::string_view line) {
    auto r = rules::ParseRuleLine(line);
    EXPECT_TRUE(r.has_value()) << line << ": " << r.error().Text();
    return *r;
  }
  std::shared_ptr<Table> table_;
};

TEST_F(RuleSetTest, ParsedFromTheRuleLine) {
  auto r = Rule("RULE-SET,lan,DIRECT,src");
  EXPECT_EQ(r->RuleType(), constant::RuleType::RuleSet);
  EXPECT_EQ(r->Payload(), "lan");
  EXPECT_EQ(r->Adapter(), "DIRECT");
  EXPECT_EQ(r->ProviderNames(), std::vector<std::string>{"lan"});
  // An empty provider name already fails in the parser, while an unknown name parses and only
  // shows up as a miss when matched.
  auto missing = rules::ParseRuleLine("RULE-SET,,DIRECT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "missing subsequent parameters: RULE-SET");
}

TEST_F(RuleSetTest, MissingProviderNeverMatches) {
  constant::Metadata m;
  m.Host = "alpha.lan";
  auto got = Rule("RULE-SET,missing,DIRECT")->Match(m, {});
  EXPECT_FALSE(got.matched);
  EXPECT_EQ(got.adapter, "");
  // Clearing the tunnel takes the whole table away, so even a name the fixture did register must
  // give a plain miss.
  SetTunnel(nullptr);
  EXPECT_FALSE(Rule("RULE-SET,sites,DIRECT")->Match(m, {}).matched);
}

TEST_F(RuleSetTest, SourceSwapIsUndone) {
  constant::Metadata m;
  m.SrcIP = *netip::ParseAddr("192.168.1.2");
  m.SrcPort = 50000;
  m.DstIP = *netip::ParseAddr("8.8.8.8");
  m.DstPort = 53;
  // Only the destination side gets geo data, so a swap that is not undone would show up both here
  // and in SrcGeoIP.
  m.DstGeoIP = std::vector<std::string>{"US"};
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolves; };
  auto got = Rule("RULE-SET,lan,DIRECT,src")->Match(m, h);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "DIRECT");
  EXPECT_EQ(resolves, 0);  // the resolver is dropped with src
  EXPECT_EQ(m.SrcIP.ToString(), "192.168.1.2");
  EXPECT_EQ(m.DstIP.ToString(), "8.8.8.8");
  EXPECT_EQ(m.SrcPort, 50000);
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"US"});
  EXPECT_FALSE(m.SrcGeoIP.has_value());
  // Without src the destination is tested.
  EXPECT_FALSE(Rule("RULE-SET,lan,DIRECT")->Match(m, h).matched);
}

TEST_F(RuleSetTest, NoResolveDropsTheResolver) {
  constant::Metadata m;
  m.Host = "cn.lan";
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { m.DstIP = *netip::ParseAddr("10.2.3.4"); };
  EXPECT_FALSE(Rule("RULE-SET,cn-ip,DIRECT,no-resolve")->Match(m, h).matched);
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_TRUE(Rule("RULE-SET,cn-ip,DIRECT")->Match(m, h).matched);
}

TEST_F(RuleSetTest, ClassicalProviderRulesSeeTheHelperTheRuleSetPasses) {
  logic::ParseFunc parse = [](std::string_view type, std::string_view payload, std::string_view target,
                              std::span<const std::string> params, const logic::SubRuleTable* sub) {
    return rules::ParseRule(type, payload, target, params, sub);
  };
  table_->Set({{"mixed", NewInlineProvider("mixed", RuleBehavior::Classical,
                                           {"DOMAIN-SUFFIX,alpha.lan", "IP-CIDR,10.0.0.0/8"}, parse)}});
  constant::Metadata m;
  m.Host = "web.alpha.lan";
  EXPECT_TRUE(Rule("RULE-SET,mixed,P")->Match(m, {}).matched);
  constant::Metadata n;
  // This host misses the DOMAIN-SUFFIX entry, so only the IP-CIDR entry can match, and it needs an
  // address. The entry has no no-resolve of its own, so the zero count below comes from the outer
  // rule withholding the resolver.
  n.Host = "other.lan";
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] {
    ++resolves;
    n.DstIP = *netip::ParseAddr("10.9.9.9");
  };
  EXPECT_FALSE(Rule("RULE-SET,mixed,P,no-resolve")->Match(n, h).matched);
  EXPECT_EQ(resolves, 0);
  EXPECT_TRUE(Rule("RULE-SET,mixed,P")->Match(n, h).matched);
  EXPECT_EQ(resolves, 1);
}

TEST_F(RuleSetTest, MatchersAndReplacedProviders) {
  // The static cast is valid only because a RULE-SET line yields a RuleSet; it gives access to the
  // matchers that take a bare host or address.
  auto rule = std::static_pointer_cast<RuleSet>(Rule("RULE-SET,sites,DIRECT"));
  EXPECT_TRUE(rule->MatchDomain("web.alpha.lan"));
  EXPECT_FALSE(rule->MatchDomain("beta.lan"));
  auto ip = std::static_pointer_cast<RuleSet>(Rule("RULE-SET,cn-ip,DIRECT"));
  EXPECT_TRUE(ip->MatchIp(*netip::ParseAddr("10.0.0.1")));
  // A new table is used at once by the same rule.
  table_->Set({{"sites", NewInlineProvider("sites", RuleBehavior::Domain, {"beta.lan"}, nullptr)}});
  EXPECT_FALSE(rule->MatchDomain("web.alpha.lan"));
  EXPECT_TRUE(rule->MatchDomain("beta.lan"));
}

}  // namespace
}  // namespace zarvo::rules::provider
