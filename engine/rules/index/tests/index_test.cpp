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

const std::vector<std::string> kPrefixes = {
    "10.0.0.0/8",          "10.1.0.0/16",   "10.1.2.3/24",     "10.1.2.3/32", "0.0.0.0/0",
    "::ffff:10.0.0.0/104", "2001:db8::/32", "2001:db8:1::/48", "::/0",        "10.1.2.0/23"};
const std::vector<std::string> kAddrs = {"",         "10.1.2.3",        "10.1.3.9",      "10.2.0.1",
                                         "11.0.0.1", "::ffff:10.1.2.3", "2001:db8:1::5", "2001:db9::1",
                                         "::1"};
const std::vector<std::string> kOptions = {"", ",no-resolve", ",src", ",no-resolve,src"};

// A rule line; keyword-heavy lists make most of them keywords: pieces of
// names (inside labels, across dots, whole names), so that many overlap
// and several occur in one host.
std::string Line(std::mt19937& rng, bool keyword_heavy) {
  const unsigned pick = rng() % 22;
  std::string name = Name(rng, 3);
  if (name.empty()) name = ".";  // an empty payload is refused
  if (keyword_heavy && rng() % 4 != 0) {
    const size_t at = rng() % name.size();
    return "DOMAIN-KEYWORD," + name.substr(at, 1 + rng() % (name.size() - at)) + ",P";
  }
  if (pick < 7) return "DOMAIN-SUFFIX," + name + ",P";
  if (pick < 11) return "DOMAIN," + name + ",P";
  if (pick < 14) return "DOMAIN-KEYWORD," + kKeywords[rng() % kKeywords.size()] + ",P";
  if (pick < 17)
    return "IP-CIDR," + kPrefixes[rng() % kPrefixes.size()] + ",P" + kOptions[rng() % kOptions.size()];
  if (pick == 17) return "SRC-IP-CIDR," + kPrefixes[rng() % kPrefixes.size()] + ",P";
  if (pick == 18) return "DST-PORT,443,P";
  if (pick == 19) return "DOMAIN-WILDCARD,*.ex.*,P";
  if (pick == 20) return rng() % 2 ? "DOMAIN-REGEX,^b\\.,P" : "AND,((DOMAIN-SUFFIX,com),(DST-PORT,443)),P";
  return "";  // the impostor
}

netip::Addr Addr(std::mt19937& rng) {
  const std::string& s = kAddrs[rng() % kAddrs.size()];
  return s.empty() ? netip::Addr{} : *netip::ParseAddr(s);
}

struct TestFlow {
  Metadata m;
  netip::Addr resolvesTo;  // what a lookup of the host gives (none: it fails)
};

TestFlow Flow(std::mt19937& rng) {
  TestFlow f;
  Metadata& m = f.m;
  m.Host = rng() % 16 == 0 ? "" : Name(rng, 4);
  if (rng() % 4 == 0) m.SniffHost = Name(rng, 4);
  m.DstPort = rng() % 2 == 0 ? 443 : 80;
  m.DstIP = Addr(rng);
  m.SrcIP = Addr(rng);
  f.resolvesTo = Addr(rng);
  return f;
}

// The positions a walk from the start finds matching, asking each rule
// the index leaves in (all of them when idx is null). A rule that asks for
// the address has the host resolved once and is asked again, as the
// tunnel does.
std::vector<size_t> Walk(const std::vector<RulePtr>& rules, const ListIndex* idx, const TestFlow& flow) {
  std::vector<size_t> hits;
  Metadata m = flow.m;
  bool resolved = false, want = false;
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&] {
    if (!resolved && !m.Host.empty() && !m.DstIP.IsValid()) want = true;
  };
  for (size_t i = idx ? idx->Next(0, m) : 0; i < rules.size(); i = idx ? idx->Next(i + 1, m) : i + 1) {
    for (;;) {
      want = false;
      const bool matched = rules[i]->Match(m, helper).matched;
      if (!want) {
        if (matched) hits.push_back(i);
        break;
      }
      resolved = true;
      m.DstIP = flow.resolvesTo;
    }
  }
  return hits;
}

// Random lists (host and address rules in runs of any length with other kinds, an
// impostor, duplicates and switched-off wrappers between them) walked both
// ways for random flows: the same rules match, in the same order, and
// each wrapper counts the hits the plain walk saw.
TEST(ListIndex, FindsWhatThePlainWalkFinds) {
  struct Case {
    size_t min_run;
    int rules;
    bool keyword_heavy;
  };
  for (const Case c : {Case{1, 40, false}, Case{2, 200, false}, Case{ListIndex::kMinRun, 400, false},
                       Case{1, 60, true}, Case{ListIndex::kMinRun, 600, true}}) {
    std::mt19937 rng(20261218u + static_cast<unsigned>(c.min_run) + (c.keyword_heavy ? 100u : 0u));
    for (int list = 0; list < 30; ++list) {
      std::vector<RulePtr> plain, wrapped;
      std::vector<std::shared_ptr<wrapper::RuleWrapper>> wrappers;
      for (int i = 0; i < c.rules; ++i) {
        RulePtr r;
        if (std::string line = Line(rng, c.keyword_heavy); line.empty()) {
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
        const TestFlow flow = Flow(rng);
        const auto want = Walk(plain, nullptr, flow);
        const auto got = Walk(wrapped, &idx, flow);
        ASSERT_EQ(got, want) << "min_run " << c.min_run << (c.keyword_heavy ? " keyword-heavy" : "")
                             << " list " << list << " host '" << flow.m.Host << "' sniff '"
                             << flow.m.SniffHost << "' dst " << flow.m.DstIP.ToString() << " src "
                             << flow.m.SrcIP.ToString();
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
