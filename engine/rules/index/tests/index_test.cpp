#include "engine/rules/index/index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"

namespace zarvo::rules::index {
namespace {

using constant::Metadata;
using constant::RulePtr;

// Says yes to every host but calls itself a keyword rule: only the rule
// kinds the index knows may be skipped.
class Impostor final : public constant::Rule {
 public:
  std::string Adapter() const override { return "P"; }
  constant::RuleMatch Match(Metadata&, const constant::RuleMatchHelper&) const override {
    return {true, "P"};
  }
  std::string Payload() const override { return "zzz"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }
};

// Labels shared by rules and hosts, so suffixes overlap, texts repeat and
// keywords land inside labels and across dots.
const std::vector<std::string> kLabels = {"a", "b", "ex", "com", "cdn", "x-y", "Ex", "COM", ""};
const std::vector<std::string> kKeywords = {"ex", "c", "b.c", "om", "x-y.", "a.a", "-"};

std::string Name(std::mt19937& rng, int max_labels) {
  std::uniform_int_distribution<int> count(1, max_labels), label(0, static_cast<int>(kLabels.size()) - 1);
  std::string s;
  for (int n = count(rng); n > 0; --n) {
    if (!s.empty()) s += '.';
    s += kLabels[static_cast<size_t>(label(rng))];
  }
  switch (rng() % 8) {
    case 0:
      s += '.';
      break;
    case 1:
      s = "." + s;
      break;
    default:
      break;
  }
  return s;
}

std::string Line(std::mt19937& rng) {
  const unsigned pick = rng() % 20;
  std::string name = Name(rng, 3);
  if (name.empty()) name = ".";  // an empty payload is refused
  if (pick < 7) return "DOMAIN-SUFFIX," + name + ",P";
  if (pick < 11) return "DOMAIN," + name + ",P";
  if (pick < 14) return "DOMAIN-KEYWORD," + kKeywords[rng() % kKeywords.size()] + ",P";
  if (pick == 14) return "DST-PORT,443,P";
  if (pick == 15) return "IP-CIDR,10.0.0.0/8,P,no-resolve";
  if (pick == 16) return "DOMAIN-WILDCARD,*.ex.*,P";
  if (pick == 17) return "DOMAIN-REGEX,^b\\.,P";
  if (pick == 18) return "AND,((DOMAIN-SUFFIX,com),(DST-PORT,443)),P";
  return "";  // the impostor
}

Metadata Flow(std::mt19937& rng) {
  Metadata m;
  m.Host = rng() % 16 == 0 ? "" : Name(rng, 4);
  if (rng() % 4 == 0) m.SniffHost = Name(rng, 4);
  m.DstPort = rng() % 2 == 0 ? 443 : 80;
  return m;
}

// The positions a walk from the start finds matching, asking each rule
// the index leaves in (all of them when idx is null).
std::vector<size_t> Walk(const std::vector<RulePtr>& rules, const ListIndex* idx, const Metadata& flow) {
  std::vector<size_t> hits;
  Metadata m = flow;
  const constant::RuleMatchHelper helper;
  for (size_t i = idx ? idx->Next(0, m) : 0; i < rules.size(); i = idx ? idx->Next(i + 1, m) : i + 1)
    if (rules[i]->Match(m, helper).matched) hits.push_back(i);
  return hits;
}

// Random lists (host rules in runs of any length with other kinds, an
// impostor, duplicates and switched-off wrappers between them) walked both
// ways for random flows: the same rules match, in the same order, and
// each wrapper counts the hits the plain walk saw.
TEST(ListIndex, FindsWhatThePlainWalkFinds) {
  struct Case {
    size_t min_run;
    int rules;
  };
  for (const Case c : {Case{1, 40}, Case{2, 200}, Case{ListIndex::kMinRun, 400}}) {
    std::mt19937 rng(20261218u + static_cast<unsigned>(c.min_run));
    for (int list = 0; list < 30; ++list) {
      std::vector<RulePtr> plain, wrapped;
      std::vector<std::shared_ptr<wrapper::RuleWrapper>> wrappers;
      for (int i = 0; i < c.rules; ++i) {
        RulePtr r;
        if (std::string line = Line(rng); line.empty()) {
          r = std::make_shared<Impostor>();
        } else {
          auto parsed = ParseRuleLine(line);
          ASSERT_TRUE(parsed) << line << ": " << parsed.error().Text();
          r = *parsed;
        }
        // Now and then the same rule again right after.
        const int copies = rng() % 10 == 0 ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
          auto w = wrapper::NewRuleWrapper(r);
          if (rng() % 15 == 0) w->SetDisabled(true);
          plain.push_back(w->IsDisabled() ? w : r);
          wrapped.push_back(w);
          wrappers.push_back(w);
        }
      }
      const ListIndex idx(wrapped, c.min_run);
      ASSERT_GT(idx.IndexedRules(), 0u);
      std::vector<uint64_t> expected(wrapped.size(), 0);
      for (int f = 0; f < 200; ++f) {
        const Metadata flow = Flow(rng);
        const auto want = Walk(plain, nullptr, flow);
        const auto got = Walk(wrapped, &idx, flow);
        ASSERT_EQ(got, want) << "min_run " << c.min_run << " list " << list << " host '" << flow.Host
                             << "' sniff '" << flow.SniffHost << "'";
        for (size_t p : want) ++expected[p];
      }
      for (size_t p = 0; p < wrappers.size(); ++p) ASSERT_EQ(wrappers[p]->HitCount(), expected[p]) << p;
    }
  }
}

// Positions outside runs come back as asked; a run nothing in matches is
// jumped in one step; the end stays the end.
TEST(ListIndex, StepsOverRunsAndStopsAtTheEnd) {
  std::vector<RulePtr> rules;
  for (const char* line : {"DST-PORT,443,P", "DOMAIN-SUFFIX,a.test,P", "DOMAIN,b.test,P",
                           "DOMAIN-KEYWORD,cc,P", "DOMAIN-SUFFIX,a.test,P", "MATCH,P"})
    rules.push_back(*ParseRuleLine(line));
  const ListIndex idx(rules, 2);
  EXPECT_EQ(idx.IndexedRules(), 4u);
  struct Case {
    const char* host;
    size_t from;
    size_t want;
  };
  for (const Case c :
       {Case{"x.a.test", 0, 0}, Case{"x.a.test", 1, 1}, Case{"x.a.test", 2, 4}, Case{"nope", 1, 5},
        Case{"accb.test", 1, 3}, Case{"b.test", 1, 2}, Case{"b.test", 6, 6}, Case{"b.test", 9, 6}}) {
    Metadata m;
    m.Host = c.host;
    EXPECT_EQ(idx.Next(c.from, m), c.want) << c.host << " from " << c.from;
  }
}

}  // namespace
}  // namespace zarvo::rules::index
