/*
 * Feeds rule lists to the domain, IP and classical strategies as YAML, plain text or ready-made
 * elements, then checks what was accepted through counts, dumps, log lines and matches. A bad
 * entry costs only itself: it is logged and skipped, and the parse still succeeds. The parse as a
 * whole fails for a missing YAML header or an unknown format.
 */
#include "engine/rules/provider/strategy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rules/parser.h"
#include "engine/rules/provider/tests/support.h"

namespace zarvo::rules::provider {
namespace {

using testing::Dump;
using testing::LogCapture;
using testing::Parse;

// The helper is empty, so the answer rests on the host alone and nothing can be resolved.
bool MatchHost(const RuleStrategy& s, std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  return s.Match(m, {});
}

TEST(RulesParse, YamlHeaderAndItems) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> entries;
  };
  // Expected entries stand in the order Dump returns them, not in input order: the CRLF case lists
  // gamma.lan first but dumps delta.lan first. Lines before the header are passed over, and the
  // last item counts even without a line feed.
  const Case cases[] = {
      {"payload", "payload:\n  - '+.alpha.lan'\n  # comment\n  - beta.lan\n", {"+.alpha.lan", "beta.lan"}},
      {"rules key", "rules:\n  - '+.alpha.lan'\n  - beta.lan\n", {"+.alpha.lan", "beta.lan"}},
      {"lead-in lines and CRLF", "# list\nname: x\npayload:\r\n  - \"gamma.lan\"\r\n  - delta.lan", {"delta.lan", "gamma.lan"}},
      {"flow list item skipped", "payload:\n  - [a.lan, b.lan]\n  - c.lan\n", {"c.lan"}},
      {"no header, final line feed", "- a.lan\n- b.lan\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    DomainStrategy s;
    auto r = RulesParse(c.content, s, RuleFormat::YamlRule);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(Dump(s), c.entries) << c.name;
    EXPECT_EQ(s.Count(), static_cast<int64_t>(c.entries.size())) << c.name;
  }
  DomainStrategy s;
  // These are the items of the "no header, final line feed" case without that last line feed.
  // There the parse succeeds with no entries; here the missing header is an error.
  auto r = RulesParse("- a.lan\n- b.lan", s, RuleFormat::YamlRule);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "file must have a `payload` field");
  auto bad = RulesParse("a.lan\n", s, static_cast<RuleFormat>(7));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid format");
}

TEST(RulesParse, TextTrimsAndSkipsComments) {
  DomainStrategy s;
  // The input mixes CRLF and LF, indents one entry, has a blank line and ends without a line feed,
  // yet exactly two entries come out. The plain entry matches just its own name, in any letter
  // case, while the one with +. also covers subdomains.
  ASSERT_TRUE(RulesParse("# head\r\n  alpha.lan \r\n// note\n\n+.beta.lan", s, RuleFormat::TextRule).has_value());
  EXPECT_EQ(Dump(s), (std::vector<std::string>{"+.beta.lan", "alpha.lan"}));
  EXPECT_TRUE(MatchHost(s, "x.beta.lan"));
  EXPECT_TRUE(MatchHost(s, "ALPHA.lan"));
  EXPECT_FALSE(MatchHost(s, "x.alpha.lan"));
  // The sniffed host is preferred.
  constant::Metadata m;
  m.Host = "alpha.lan";
  // Host alone would match the alpha.lan entry, so the miss proves that SniffHost was the name
  // tested.
  m.SniffHost = "other.lan";
  EXPECT_FALSE(s.Match(m, {}));
}

TEST(RulesParse, BadEntriesAreLoggedAndSkipped) {
  // The capture must exist before the parsing starts, since it sees only lines logged while it
  // lives.
  LogCapture logs;
  DomainStrategy d;
  ASSERT_TRUE(RulesParse("alpha.lan/path\nbad..lan\nok.lan\n", d, RuleFormat::TextRule).has_value());
  EXPECT_EQ(d.Count(), 1);
  EXPECT_TRUE(logs.Has(R"(skip invalid domain from rule provider: invalid domain "alpha.lan/path": slash is not allowed)"));
  // Labels are counted from 1: in bad..lan the first is "bad" and the second is the empty one
  // between the dots.
  EXPECT_TRUE(logs.Has(R"(skip invalid domain from rule provider: invalid domain "bad..lan": label 2 is empty)"));

  IpCidrStrategy ip;
  ASSERT_TRUE(RulesParse("10.0.0.1\n10.0.0.0/8\n", ip, RuleFormat::TextRule).has_value());
  EXPECT_EQ(ip.Count(), 1);
  EXPECT_TRUE(logs.Has("invalid Ipcidr:[10.0.0.1]"));

  ClassicalStrategy c(Parse());
  // Classical entries carry no target. Of these four lines only the DOMAIN one is kept, so the
  // SUB-RULE line is dropped as well as the two whose log text is checked.
  ASSERT_TRUE(RulesParse("MATCH,DIRECT\nRULE-SET,x\nDOMAIN,alpha.lan\nSUB-RULE,(NETWORK,tcp)\n", c,
                         RuleFormat::TextRule)
                  .has_value());
  EXPECT_EQ(c.Count(), 1);
  EXPECT_TRUE(logs.Has("parse classical rule [MATCH,DIRECT] error: unsupported rule type on classical rule-set: MATCH"));
  EXPECT_TRUE(logs.Has("parse classical rule [RULE-SET,x] error: unsupported rule type on classical rule-set: RULE-SET"));
  EXPECT_TRUE(MatchHost(c, "alpha.lan"));
  EXPECT_FALSE(MatchHost(c, "beta.lan"));

  // Nothing accepted is still a successful parse.
  DomainStrategy none;
  ASSERT_TRUE(RulesParse("# only comments\n", none, RuleFormat::TextRule).has_value());
  EXPECT_EQ(none.Count(), 0);
  EXPECT_FALSE(MatchHost(none, "alpha.lan"));
}

TEST(RulesParse, InlineElementsAreTakenAsTheyAre) {
  LogCapture logs;
  DomainStrategy s;
  std::vector<std::string> payload = {"  alpha.lan", "", "beta.lan"};
  // Unlike the text format, inline elements are not trimmed: the leading spaces make the first one
  // invalid, and the empty one adds nothing, so three elements leave a count of 1.
  RulesParseInline(payload, s);
  EXPECT_EQ(s.Count(), 1);
  EXPECT_TRUE(logs.Has("leading whitespace is not allowed"));
  EXPECT_TRUE(MatchHost(s, "beta.lan"));
}

TEST(IpCidrStrategy, ResolvesThenMatches) {
  IpCidrStrategy s;
  ASSERT_TRUE(RulesParse("payload:\n  - 10.0.0.0/8\n  - '2001:db8::/32'\n", s, RuleFormat::YamlRule).has_value());
  EXPECT_EQ(s.Count(), 2);
  constant::Metadata m;
  m.Host = "alpha.lan";
  EXPECT_FALSE(s.Match(m, {}));  // no address, no resolver
  int resolved = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] {
    ++resolved;
    m.DstIP = *netip::ParseAddr("10.1.2.3");
  };
  EXPECT_TRUE(s.Match(m, h));
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(Dump(s), (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(s.ToIpCidr(), nullptr);
  EXPECT_EQ(s.ToIpCidr()->Len(), 2u);
}

TEST(NewStrategy, ByBehavior) {
  EXPECT_EQ(NewStrategy(RuleBehavior::Domain, nullptr)->Behavior(), RuleBehavior::Domain);
  EXPECT_EQ(NewStrategy(RuleBehavior::IPCIDR, nullptr)->Behavior(), RuleBehavior::IPCIDR);
  // Only the classical strategy is given a parser, as its entries are themselves rules.
  EXPECT_EQ(NewStrategy(RuleBehavior::Classical, Parse())->Behavior(), RuleBehavior::Classical);
}

}  // namespace
}  // namespace zarvo::rules::provider
