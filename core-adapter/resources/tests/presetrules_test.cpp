// Preset rule providers without a core: the request forms, and the swap of
// a running wrapper's content while other threads match (on the
// ThreadSanitizer list).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core-adapter/resources/presetrules.h"
#include "engine/constant/metadata.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"

namespace zarvo::coreadapter::resources {
namespace {

TEST(PresetRules, RequestForms) {
  struct Row {
    std::string name, behavior, format;
    int64_t interval;
    std::string headers;
    bool valid;
  };
  const std::string fifty(50, 'a');
  const std::vector<Row> rows = {
      {"zarvo-preset-ads-1", "domain", "text", 0, "", true},
      {"zarvo-preset-" + fifty, "classical", "text", 0, "{}", true},
      {"zarvo-preset-", "domain", "text", 0, "", false},
      {"zarvo-preset-Ads", "domain", "text", 0, "", false},
      {"zarvo-preset-" + fifty + "a", "domain", "text", 0, "", false},
      {"zarvo-preset-ads", "ipcidr", "text", 0, "", false},
      {"zarvo-preset-ads", "domain", "yaml", 0, "", false},
      {"zarvo-preset-ads", "domain", "text", 60, "", false},
      {"zarvo-preset-ads", "domain", "text", 0, R"({"x-a":"b"})", false},
  };
  for (const auto& row : rows) {
    remoteRuleRequest r;
    r.name = row.name;
    r.behavior = row.behavior;
    r.format = row.format;
    r.interval = row.interval;
    r.headers.bytes = row.headers;
    EXPECT_EQ(validBuiltInRuleRequest(r), row.valid) << row.name << " " << row.behavior << " " << row.format;
  }
}

// Matches on several threads while the content is swapped: every match
// sees one whole content, never a torn one.
TEST(PresetRules, SwapUnderMatches) {
  auto make = [](std::vector<std::string> payload) {
    return constant::provider::RuleProviderPtr(rules::provider::NewInlineProvider(
        "zarvo-preset-x", constant::provider::RuleBehavior::Domain, std::move(payload), rules::ParseRule));
  };
  const auto one = make({"a.example"});
  const auto two = make({"b.example", "c.example"});
  builtInRuleProvider preset(one, "/cache");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> matchers;
  for (int t = 0; t < 4; ++t)
    matchers.emplace_back([&] {
      while (!stop.load()) {
        constant::Metadata a, b;
        a.Host = "a.example";
        b.Host = "b.example";
        const int64_t n = preset.Count();
        if (n != 1 && n != 2) ++torn;
        (void)preset.Match(a, {});
        (void)preset.Match(b, {});
      }
    });
  for (int i = 0; i < 2000; ++i) preset.Publish(i % 2 ? one : two);
  stop = true;
  for (auto& t : matchers) t.join();
  EXPECT_EQ(torn.load(), 0);
  constant::Metadata m;
  m.Host = "a.example";
  EXPECT_TRUE(preset.Match(m, {}));  // the last swap put the first content back
  EXPECT_EQ(preset.Count(), 1);
}

}  // namespace
}  // namespace zarvo::coreadapter::resources
