#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rules/common/base.h"

namespace zarvo::rules::common {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseRulePayload, SplitsAsWritten) {
  struct Case {
    std::string_view line;
    bool need_target;
    std::string_view type, payload, target;
    Strings params;
  };
  const Case cases[] = {
      // the type is upper-cased, nothing else changes case
      {"domain-suffix,Shop.TEST,Proxy", true, "DOMAIN-SUFFIX", "Shop.TEST", "Proxy", {}},
      // blanks (the space only) around every field go; tabs stay
      {"  DOMAIN , a.test ,  DIRECT  , no-resolve ", true, "DOMAIN", "a.test", "DIRECT", {"no-resolve"}},
      {"DOMAIN,\ta.test\t,DIRECT", true, "DOMAIN", "\ta.test\t", "DIRECT", {}},
      // one field: type only
      {"match", true, "MATCH", "", "", {}},
      {"", true, "", "", "", {}},
      // two fields: payload, no target even when one is wanted
      {"DOMAIN,a.test", true, "DOMAIN", "a.test", "", {}},
      {"DOMAIN,a.test", false, "DOMAIN", "a.test", "", {}},
      // parameters after the target, or after the payload without one
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve", "src"}},
      {"IP-CIDR,10.0.0.0/8,no-resolve,src", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve", "src"}},
      // empty fields stay fields
      {"DOMAIN,,DIRECT,,", true, "DOMAIN", "", "DIRECT", {"", ""}},
      // kinds whose payload keeps commas: the last field is the target
      {"DOMAIN-REGEX,^(a|b),c$,DIRECT", true, "DOMAIN-REGEX", "^(a|b),c$", "DIRECT", {}},
      {"DOMAIN-REGEX,^x$,DIRECT,no-resolve", true, "DOMAIN-REGEX", "^x$,DIRECT", "no-resolve", {}},
      {"DOMAIN-REGEX,^(a|b),c$", false, "DOMAIN-REGEX", "^(a|b),c$", "", {}},
      {"DOMAIN-REGEX,abc", true, "DOMAIN-REGEX", "", "abc", {}},
      {"process-name-regex,a , b,P", true, "PROCESS-NAME-REGEX", "a,b", "P", {}},
      {"PROCESS-PATH-REGEX,x,y", false, "PROCESS-PATH-REGEX", "x,y", "", {}},
      {"and,((DOMAIN,a.test), (NETWORK,UDP)),PROXY", true, "AND", "((DOMAIN,a.test),(NETWORK,UDP))", "PROXY", {}},
      {"OR,((DOMAIN,a),(DOMAIN,b)),P", true, "OR", "((DOMAIN,a),(DOMAIN,b))", "P", {}},
      {"NOT,((DST-PORT,443)),P", true, "NOT", "((DST-PORT,443))", "P", {}},
      {"SUB-RULE,(NETWORK,TCP),set", true, "SUB-RULE", "(NETWORK,TCP)", "set", {}},
      {"SUB-RULE,(NETWORK,TCP),set", false, "SUB-RULE", "(NETWORK,TCP),set", "", {}},
      // MATCH takes the second field as target either way, ignores the rest
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT,extra,more", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,", true, "MATCH", "", "", {}},
      // the type is upper-cased as Unicode text
      {"doma\xC3\xAFn,x", true, "DOMA\xC3\x8FN", "x", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.need_target ? " (target)" : " (no target)"));
    RulePayload p = ParseRulePayload(c.line, c.need_target);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.payload, c.payload);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.params, c.params);
  }
}

TEST(ParseParams, OnlyExactLowerCaseParametersCount) {
  struct Case {
    Strings params;
    bool is_src, no_resolve;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"no-resolve"}, false, true},
      {{"src"}, true, true},  // a source rule never resolves
      {{"src", "no-resolve"}, true, true},
      {{"NO-RESOLVE"}, false, false},
      {{"SRC"}, false, false},
      {{" src"}, false, false},
      {{"other", "no-resolve", "x"}, false, true},
  };
  for (const auto& c : cases) {
    Params p = ParseParams(c.params);
    EXPECT_EQ(p.is_src, c.is_src) << ::testing::PrintToString(c.params);
    EXPECT_EQ(p.no_resolve, c.no_resolve) << ::testing::PrintToString(c.params);
  }
}

// GEOIP,CN,DIRECT,src reads as a source rule with
// no-resolve; written in capitals neither flag is set.
TEST(ParseParams, FromASplitLine) {
  auto p = ParseRulePayload("GEOIP,CN,DIRECT,src", true);
  EXPECT_TRUE(ParseParams(p.params).is_src);
  EXPECT_TRUE(ParseParams(p.params).no_resolve);
  auto q = ParseRulePayload("GEOIP,CN,DIRECT,NO-RESOLVE", true);
  EXPECT_FALSE(ParseParams(q.params).no_resolve);
}

// Lines from downloaded rule sets: a long line splits in one pass and a
// line of nothing but commas keeps every empty field.
TEST(ParseRulePayload, LongAndDegenerateLines) {
  std::string commas(100000, ',');
  RulePayload p = ParseRulePayload(commas, true);
  EXPECT_EQ(p.type, "");
  EXPECT_EQ(p.payload, "");
  EXPECT_EQ(p.params.size(), commas.size() - 2);

  std::string regex = "DOMAIN-REGEX";
  for (int i = 0; i < 50000; ++i) regex += ",a";
  regex += ",T";
  RulePayload r = ParseRulePayload(regex, true);
  EXPECT_EQ(r.target, "T");
  EXPECT_EQ(r.payload.size(), 50000 * 2 - 1);
}

}  // namespace
}  // namespace zarvo::rules::common
