#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/component/geodata/strmatcher/strmatcher.h"

namespace zarvo::strmatcher {
namespace {

TEST(SingleMatchers, CompareBytesExactly) {
  struct Case {
    Type t;
    std::string pattern, name;
    bool match;
  };
  const Case cases[] = {
      {Type::Full, "site.test", "site.test", true},   {Type::Full, "site.test", "a.site.test", false},
      {Type::Full, "site.test", "Site.test", false},  {Type::Substr, "ads", "x.ads.test", true},
      {Type::Substr, "Ads", "ads.site.test", false},  {Type::Domain, "site.test", "site.test", true},
      {Type::Domain, "site.test", "a.b.site.test", true}, {Type::Domain, "site.test", "badsite.test", false},
      {Type::Regex, R"(^a\d\.)", "a1.test", true},     {Type::Regex, "b.t", "xabct", true},
      {Type::Regex, "(?i)^ADS", "ads.test", true},     {Type::Regex, "^ADS", "ads.test", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.t, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.name), c.match) << c.pattern << " " << c.name;
  }
  EXPECT_EQ((*New(Type::Full, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::Substr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::Domain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
  auto bad = New(Type::Regex, "(");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("error parsing regexp:")) << bad.error().Text();
  EXPECT_EQ(New(static_cast<Type>(9), "x").error().Text(), "Unknown type");
}

ACAutomaton Automaton(const std::vector<std::pair<std::string, Type>>& pats) {
  ACAutomaton ac;
  for (const auto& [p, t] : pats) ac.Add(p, t);
  ac.Build();
  return ac;
}

// The name "qbcd" ends its scan (from the last byte) on the path of the
// reversed "abcd"; the keyword "bc" ends on that node's failure chain only.
TEST(ACAutomaton, ReportsKeywordsOnTheFailureChain) {
  auto ac = Automaton({{"bc", Type::Substr}, {"abcd", Type::Substr}});
  for (const char* hit : {"qbcd", "abcd", "bc", "xbcx", "zzabcdzz", "BC"}) EXPECT_TRUE(ac.Match(hit)) << hit;
  for (const char* miss : {"", "b", "c", "cb", "bdc", "acbd"}) EXPECT_FALSE(ac.Match(miss)) << miss;

  // Deeper chains: "he" and "she" inside "ushers", scanned backwards.
  auto ac2 = Automaton({{"he", Type::Substr}, {"she", Type::Substr}, {"hers", Type::Substr}});
  for (const char* hit : {"ushers", "xhex", "shx.she", "hers"}) EXPECT_TRUE(ac2.Match(hit)) << hit;
  EXPECT_FALSE(ac2.Match("hsxer"));
}

TEST(ACAutomaton, FullAndDomainKindsAndLetterCase) {
  auto ac = Automaton({{"site.test", Type::Domain}, {"exact.test", Type::Full}, {"QQ", Type::Substr}});
  EXPECT_TRUE(ac.Match("site.test"));
  EXPECT_TRUE(ac.Match("a.site.test"));
  EXPECT_FALSE(ac.Match("badsite.test"));
  EXPECT_TRUE(ac.Match("exact.test"));
  EXPECT_FALSE(ac.Match("x.exact.test"));
  EXPECT_TRUE(ac.Match("qq.other"));  // letters fold case
  EXPECT_TRUE(ac.Match("x.qQ.y"));
}

// Bytes of 127 and above have no symbol: they neither read outside the map
// nor hide a keyword that holds them.
TEST(ACAutomaton, WideBytes) {
  auto ac = Automaton({{"b\xc3\xa9t", Type::Substr}, {"ok", Type::Substr}, {"\x7f", Type::Substr}});
  EXPECT_TRUE(ac.Match("xB\xc3\xa9tx"));
  EXPECT_TRUE(ac.Match("\x7f"));
  EXPECT_FALSE(ac.Match("b\xc3\xa8t"));
  EXPECT_TRUE(ac.Match("\xff\xfeok\x80"));
  EXPECT_TRUE(ac.Match("o\x80ok"));
  EXPECT_FALSE(ac.Match("o\x80k"));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  EXPECT_TRUE(ac.Match(all));  // holds 0x7f
}

TEST(MphHashes, MatchTheWrittenDefinition) {
  EXPECT_EQ(RollingHash(""), 0u);
  EXPECT_EQ(RollingHash("a"), 97u);
  EXPECT_EQ(RollingHash("ab"), uint32_t(98u * 16777619u + 97u));
  // "." + p hashes as h(p) * prime + '.'.
  EXPECT_EQ(RollingHash(".site.test"), RollingHash("site.test") * 16777619u + '.');
  // memhash for the empty text with seed 0: only the finish step on 0.
  EXPECT_EQ(MemHash("", 0), 0u);
  // Every length class gives a value that depends on the seed and the bytes.
  std::string s(70, 'x');
  for (size_t n : {1, 3, 4, 8, 9, 16, 17, 32, 33, 64, 70}) {
    std::string t = s.substr(0, n);
    EXPECT_NE(MemHash(t, 0), MemHash(t, 1)) << n;
    std::string u = t;
    u[n - 1] = 'y';
    EXPECT_NE(MemHash(t, 0), MemHash(u, 0)) << n;
  }
  // One value worked out by hand from the steps: n = 1, seed 0:
  // h = 1; h = mix(1, 'a' | 'a'<<8 | 'a'<<16); finish.
  auto rotl = [](uint64_t x) { return (x << 31) | (x >> 33); };
  uint64_t h = 1;
  h = rotl((h ^ 0x616161) * 0xea38ec9079f01541ULL) * 0x2723a30d96da1399ULL;
  h ^= h >> 29;
  h *= 0x83cf8eadf876d2d7ULL;
  h ^= h >> 32;
  EXPECT_EQ(MemHash("a", 0), h);
}

TEST(MphMatcherGroup, FullDomainKeywordAndRegex) {
  MphMatcherGroup g;
  EXPECT_EQ(*g.AddPattern("Site.Test", Type::Domain), 1u);
  EXPECT_EQ(*g.AddPattern("exact.test", Type::Full), 1u);
  EXPECT_EQ(*g.AddPattern("QQ", Type::Substr), 1u);
  EXPECT_EQ(*g.AddPattern(R"(^tr\d+\.)", Type::Regex), 1u);
  auto bad = g.AddPattern("(", Type::Regex);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(g.Build());
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"site.test", true},  {"a.b.site.test", true}, {"badsite.test", false}, {"exact.test", true},
      {"a.exact.test", false}, {"x.qq.y", true},    {"tr42.test", true},     {"trx.test", false},
      {"", false},          {"test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!g.Match(c.name).empty(), c.match) << c.name;
}

TEST(MphMatcherGroup, EmptyGroupAndLargeList) {
  MphMatcherGroup empty;
  ASSERT_TRUE(empty.Build());
  EXPECT_TRUE(empty.Match("empty___").size() == 1);  // the placeholder key itself
  EXPECT_TRUE(empty.Match("site.test").empty());

  MphMatcherGroup g;
  for (int i = 0; i < 5000; ++i) {
    g.AddPattern("d" + std::to_string(i) + ".test", i % 2 ? Type::Domain : Type::Full);
  }
  ASSERT_TRUE(g.Build());
  for (int i = 0; i < 5000; ++i) {
    std::string n = "d" + std::to_string(i) + ".test";
    EXPECT_FALSE(g.Match(n).empty()) << n;
    EXPECT_EQ(!g.Match("w." + n).empty(), i % 2 == 1) << n;
    EXPECT_TRUE(g.Match("x" + n).empty()) << n;
  }
}

// Keys chosen to share one level-0 bucket (equal low bits of their rolling
// hash): no seed places hundreds of them in one go, and the build must end
// with an error instead of searching forever.
TEST(MphMatcherGroup, HostileListEndsTheBuild) {
  MphMatcherGroup g;
  int found = 0;
  for (uint32_t i = 0; found < 256; ++i) {
    std::string k = "k" + std::to_string(i) + ".test";
    if ((RollingHash(k) & 127) != 0) continue;  // 256 keys: 128 buckets
    g.AddFullOrDomainPattern(k, Type::Full);
    ++found;
  }
  auto r = g.Build();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("mph: no seed places a bucket of 256 keys")) << r.error().Text();
}

}  // namespace
}  // namespace zarvo::strmatcher
