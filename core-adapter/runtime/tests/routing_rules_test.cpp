// Switching rules of a parsed rule list off and on by index.
#include <gtest/gtest.h>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/routing_rules.h"
#include "core-adapter/runtime/tests/test_util.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::runtime {
namespace {

using namespace protocol;

using testutil::code;

config::RuleList parsedRules() {
  auto cfg = config::Parse(
      "rules:\n"
      "  - DOMAIN,a.example,REJECT\n"
      "  - DOMAIN-SUFFIX,b.example,DIRECT\n"
      "  - DST-PORT,25,REJECT\n"
      "  - MATCH,DIRECT\n");
  EXPECT_TRUE(cfg) << cfg.error().Text();
  return cfg ? (*cfg)->Rules : config::RuleList{};
}

TEST(RoutingRules, SwitchesExactlyTheNamedRules) {
  auto rules = parsedRules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(disabledRoutingIndices(rules), std::vector<int64_t>{});
  EXPECT_EQ(code(applyDisabledRoutingIndices(rules, {3, 1, 3})), "ok");
  EXPECT_EQ(disabledRoutingIndices(rules), (std::vector<int64_t>{1, 3}));
  // The next list replaces the previous one: 1 and 3 are on again.
  EXPECT_EQ(code(applyDisabledRoutingIndices(rules, {0})), "ok");
  EXPECT_EQ(disabledRoutingIndices(rules), std::vector<int64_t>{0});
  EXPECT_EQ(code(applyDisabledRoutingIndices(rules, {})), "ok");
  EXPECT_EQ(disabledRoutingIndices(rules), std::vector<int64_t>{});
}

TEST(RoutingRules, BadIndicesChangeNothing) {
  auto rules = parsedRules();
  ASSERT_EQ(rules.size(), 4u);
  ASSERT_TRUE(applyDisabledRoutingIndices(rules, {2}));
  // A rule without a switch (not wrapped by the parser).
  auto bare = std::dynamic_pointer_cast<constant::RuleWrapper>(rules[1])->Unwrap();
  auto mixed = rules;
  mixed[1] = bare;
  const struct {
    const config::RuleList* list;
    std::vector<int64_t> indices;
    std::string want;
  } cases[] = {
      {&rules, {0, 4}, "INVALID_REQUEST 关闭的最终规则已不存在"},
      {&rules, {0, -1}, "INVALID_REQUEST 关闭的最终规则已不存在"},
      {&rules, {0, INT64_MAX}, "INVALID_REQUEST 关闭的最终规则已不存在"},
      {&mixed, {0, 1}, "UNSUPPORTED_CAPABILITY 当前规则不支持开关"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(applyDisabledRoutingIndices(*c.list, c.indices)), c.want);
    EXPECT_EQ(disabledRoutingIndices(rules), std::vector<int64_t>{2});
  }
  // A rule without a switch is left alone when it is not named.
  EXPECT_EQ(code(applyDisabledRoutingIndices(mixed, {0})), "ok");
  EXPECT_EQ(disabledRoutingIndices(mixed), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
