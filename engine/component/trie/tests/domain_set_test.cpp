/*
 * Runs patterns through DomainSetBuilder, Has, Foreach, WriteBin and ReadDomainSetBin and holds
 * the results against tables, exact bytes and a label-wise matcher. Sets come by two routes: Build
 * inserts pattern text, while Raw and Read put the binary form together by hand, so shapes the
 * builder does not produce reach the reader too. The random tests seed std::mt19937 with
 * constants, so the engine yields the same numbers on each run.
 */
#include "engine/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/component/trie/bin.h"

namespace zarvo::trie {
namespace {

// A refused pattern is reported but does not end the helper, so the set then holds the remaining
// ones. EXPECT is needed because ASSERT returns without a value. The result is null when no key
// was inserted.
DomainSetPtr Build(const std::vector<std::string_view>& patterns) {
  DomainSetBuilder b;
  for (auto p : patterns) {
    auto r = b.Insert(p);
    EXPECT_TRUE(r.has_value()) << p << ": " << r.error().Text();
  }
  return b.Build();
}

std::vector<std::string> List(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](std::string_view p) {
    // Copies the text: the view points into a temporary string that Foreach makes for this one
    // call.
    out.emplace_back(p);
    return true;
  });
  return out;
}

TEST(DomainSet, Matching) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::vector<std::pair<std::string_view, bool>> queries;
  };
  // "+.Alpha.LAN" is stored as "nal.ahpla" and "nal.ahpla.+". "WEB.alpha.lan" reaches the "+" edge
  // after "nal.ahpla." and matches; "xalpha.lan" offers "x" where the only edge is ".", and there
  // is no "*" to go back to.
  const Case cases[] = {
      {{"+.Alpha.LAN"},
       {{"WEB.alpha.lan", true}, {"alpha.lan", true}, {"xalpha.lan", false}, {"a.b.alpha.lan", true}, {"lan", false}}},
      {{"*.alpha.lan", "a.alpha.lan"},
       {{"a.alpha.lan", true}, {"b.alpha.lan", true}, {"x.a.alpha.lan", false}, {"alpha.lan", false}}},
      {{"*.*.alpha.lan"}, {{"a.b.alpha.lan", true}, {"a.alpha.lan", false}, {"a.b.c.alpha.lan", false}}},
      {{"*.a.alpha.lan", "b.alpha.lan"},
       {{"x.a.alpha.lan", true}, {"b.alpha.lan", true}, {"a.alpha.lan", false}}},
      {{".alpha.lan"}, {{"alpha.lan", false}, {"a.alpha.lan", true}, {"a.b.alpha.lan", true}}},
      {{"alpha.lan"}, {{"alpha.lan", true}, {"ALPHA.LAN", true}, {"a.alpha.lan", false}, {"", false}}},
      {{"web.*.lan"}, {{"web.x.lan", true}, {"web.a.b.lan", false}, {"web.lan", false}}},
      {{"*"}, {{"lan", true}, {"a.lan", false}}},
      // Non-ASCII hosts are lower-cased with the full mapping and reversed
      // by code point.
      {{"äpfel.lan", "+.ÖL.lan"},
       {{"ÄPFEL.lan", true}, {"äpfel.LAN", true}, {"x.öl.lan", true}, {"ÖL.lan", true}, {"apfel.lan", false}}},
      {{"\u212A.lan"}, {{"K.lan", true}, {"k.lan", true}}},  // Kelvin sign lower-cases to k
      // An exact edge fails deeper: the "*" alternative is tried after it.
      {{"*.b.lan", "a.c.lan"}, {{"a.b.lan", true}, {"a.c.lan", true}, {"b.c.lan", false}}},
  };
  for (const auto& c : cases) {
    auto s = Build(c.patterns);
    ASSERT_NE(s, nullptr);
    for (auto [q, want] : c.queries) EXPECT_EQ(s->Has(q), want) << c.patterns[0] << " / " << q;
  }
  DomainSetPtr none;
  // No keys give a null pointer, not an empty set, so callers must test the pointer before calling
  // Has.
  EXPECT_EQ(DomainSetBuilder().Build(), nullptr);
}

TEST(DomainSet, InsertErrorsAreThePatternErrors) {
  DomainSetBuilder b;
  auto r = b.Insert("a+.lan");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(invalid domain "a+.lan": "+" wildcard must occupy the entire label 1)");
  EXPECT_FALSE(b.Insert("  alpha.lan").has_value());
  // Insert validates the whole pattern before it stores a key, so a refusal leaves the builder as
  // it was.
  EXPECT_TRUE(b.Keys().empty());
}

TEST(DomainSet, ForeachListsStoredKeysInOrder) {
  EXPECT_EQ(List(*Build({"+.alpha.lan"})), (std::vector<std::string>{"alpha.lan", ".alpha.lan"}));
  // The order is that of the reversed keys: "nal.ahpla", "nal.ahpla.+", "nal.ammag.*", "nal.b",
  // then "äpfel.lan" under its last letter "l", and "nal.x.+". The second "b.lan" is dropped as a
  // duplicate.
  EXPECT_EQ(List(*Build({"b.lan", "*.gamma.lan", "+.alpha.lan", "b.lan", ".x.lan", "äpfel.lan"})),
            (std::vector<std::string>{"alpha.lan", ".alpha.lan", "*.gamma.lan", "b.lan", "äpfel.lan", ".x.lan"}));
  int seen = 0;
  // The callback returns true for the first entry and false for the second, which ends the listing
  // before "c.lan".
  Build({"a.lan", "b.lan", "c.lan"})->Foreach([&](std::string_view) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(DomainSet, DuplicatesBuildTheSameSet) {
  auto once = Build({"alpha.lan", "+.beta.lan"});
  // ".beta.lan" repeats a key that "+.beta.lan" already adds. Sorting and removing duplicates
  // before the trie is built makes insertion order and repeats invisible in the bytes.
  auto twice = Build({"alpha.lan", "+.beta.lan", "alpha.lan", "+.beta.lan", ".beta.lan"});
  std::ostringstream a, b;
  ASSERT_TRUE(once->WriteBin(a).has_value());
  ASSERT_TRUE(twice->WriteBin(b).has_value());
  EXPECT_EQ(a.str(), b.str());
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned char keeps c >> 4 within 0 to 15; a negative char would index
  // before the digits.
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(DomainSet, BinaryFormIsByteExact) {
  // One key "ba" (pattern "ab"): root -b-> 1 -a-> 2 (leaf). Label bitmap
  // 0 1 | 0 1 | 1 = 0x1a, leaves bit 2 = 0x4.
  std::ostringstream out;
  ASSERT_TRUE(Build({"ab"})->WriteBin(out).has_value());
  // 43 bytes: the version, five 64-bit big-endian numbers (leaf count and word, bitmap count and
  // word, label count) and the labels "b" and "a" in level order.
  EXPECT_EQ(Hex(out.str()),
            "01"
            "0000000000000001"
            "0000000000000004"
            "0000000000000001"
            "000000000000001a"
            "0000000000000002"
            "6261");
}

TEST(DomainSet, BinaryRoundTrip) {
  std::mt19937 rng(7);
  DomainSetBuilder b;
  const char* tlds[] = {"lan", "home", "corp"};
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::to_string(rng() % 500) + "." + tlds[rng() % 3];
    if (i % 5 == 0) name = "+." + name;
    // Takes off a leading "+." first, since "+" is refused after the first label: at i = 35
    // "+.12.lan" becomes "*.12.lan".
    if (i % 7 == 0) name = "*." + name.substr(name[0] == '+' ? 2 : 0);
    ASSERT_TRUE(b.Insert(name).has_value()) << name;
  }
  auto set = b.Build();
  std::stringstream bin;
  ASSERT_TRUE(set->WriteBin(bin).has_value());
  auto back = ReadDomainSetBin(bin);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(List(**back), List(*set));
  for (int i = 0; i < 2000; ++i) {
    // Queries have three labels, so only the "+." and "*." patterns can match them. Middle numbers
    // from 500 to 599 occur in no pattern and give sure misses.
    std::string q = "x" + std::to_string(rng() % 3) + "." + std::to_string(rng() % 600) + "." + tlds[rng() % 3];
    EXPECT_EQ((*back)->Has(q), set->Has(q)) << q;
  }
}

// Serialises arrays as the binary form does, whatever they hold.
std::string Raw(uint8_t version, const std::vector<uint64_t>& leaves, const std::vector<uint64_t>& bitmap,
                const std::string& labels) {
  std::ostringstream out;
  out.put(static_cast<char>(version));
  EXPECT_TRUE(bin::WriteWords(out, leaves).has_value());
  EXPECT_TRUE(bin::WriteWords(out, bitmap).has_value());
  // The count comes from the string itself, so it fits the bytes that follow even when it
  // disagrees with the bitmap.
  bin::PutU64(out, labels.size());
  out << labels;
  return out.str();
}

Result<DomainSetPtr> Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadDomainSetBin(in);
}

TEST(DomainSet, ReadRefusesBadInput) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::string good = Raw(1, {4}, {0x1a}, "ba");
  // The first 17 bytes are the version, the leaf count and the leaf word. The bitmap count put
  // after them is 0x10000000, or 2^28, above the reader's limit of 2^25 words, so it is refused
  // before any word is read.
  std::string huge_len = good.substr(0, 1 + 8 + 8) + std::string("\x00\x00\x00\x00\x10\x00\x00\x00", 8);
  // 0x1a has its 1 bits at 1, 3 and 4: three nodes, two edges, two labels. 0x3a adds a fourth 1
  // bit, which two labels cannot account for. A cut before the first byte of a field gives "EOF",
  // a cut inside one "unexpected EOF".
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"version 2", Raw(2, {4}, {0x1a}, "ba"), "version is invalid"},
      {"labels length 0", Raw(1, {4}, {0x1a}, ""), "length is invalid"},
      {"no leaf words", Raw(1, {}, {0x1a}, "ba"), "length is invalid"},
      {"cut in the labels", good.substr(0, good.size() - 1), "unexpected EOF"},
      {"cut after a length", good.substr(0, 9), "EOF"},
      {"announced words beyond the data", huge_len, "length is invalid"},
      {"negative length", good.substr(0, 1) + std::string(8, '\xff'), "length is invalid"},
      // Shapes a walk would read outside its arrays with.
      {"more labels than edges", Raw(1, {4}, {0x1a}, "bax"), "domain set is malformed"},
      {"fewer labels than edges", Raw(1, {4}, {0x1a}, "b"), "domain set is malformed"},
      {"bits after the last node", Raw(1, {4}, {0x1a, 0x1}, "ba"), "domain set is malformed"},
      {"no 1 bit", Raw(1, {4}, {0}, "ba"), "domain set is malformed"},
      {"one node too many", Raw(1, {4}, {0x3a}, "ba"), "domain set is malformed"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Shows that the base record loads, so the refusals above come from the altered part alone.
  ASSERT_TRUE(Read(good).has_value());

  // A chain of 70 nodes needs two leaf words.
  std::vector<uint64_t> bitmap(3, 0);
  // Node v has its edge at bit 2v and its closing 1 at 2v + 1; the last node has no edge and
  // closes at bit 140, in the third word.
  uint64_t bit = 0;
  for (int v = 0; v < 70; ++v) {
    ++bit;  // edge
    bitmap[bit / 64] |= uint64_t{1} << (bit % 64);
    ++bit;
  }
  bitmap[bit / 64] |= uint64_t{1} << (bit % 64);
  const std::string chain(70, 'a');
  // One leaf word covers 64 nodes, but the 70 edges make 71, so CheckShape refuses the set.
  auto short_leaves = Read(Raw(1, {1}, bitmap, chain));
  ASSERT_FALSE(short_leaves.has_value());
  EXPECT_EQ(short_leaves.error().Text(), "domain set is malformed");
  // The end of the chain is node 70, which is bit 6 of the second leaf word.
  auto ok = Read(Raw(1, {0, uint64_t{1} << (70 - 64)}, bitmap, chain));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE((*ok)->Has(chain));
  EXPECT_EQ(List(**ok), std::vector<std::string>{chain});
}

TEST(DomainSet, LongChainListsWithoutRecursion) {
  // One key of 300k bytes: as deep as a trie gets, read from a file.
  const size_t n = 300000;
  std::vector<uint64_t> bitmap((2 * n + 1) / 64 + 1, 0);
  for (uint64_t v = 0; v <= n; ++v) {
    // The last node has no edge, so its 1 bit stands at 2n = 600000, directly after the one at 2n
    // - 1.
    uint64_t one = v < n ? 2 * v + 1 : 2 * n;
    bitmap[one / 64] |= uint64_t{1} << (one % 64);
  }
  std::vector<uint64_t> leaves(n / 64 + 1, 0);
  leaves[n / 64] |= uint64_t{1} << (n % 64);
  auto set = Read(Raw(1, leaves, bitmap, std::string(n, 'q')));
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  // Foreach keeps one heap frame per level here, so depth costs memory and not call stack. Only
  // the deepest node is a leaf, hence a single entry.
  auto all = List(**set);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), n);
}

// Label-wise reference: "*" one label, a leading "+" none or more (the
// bare domain is part of a "+." pattern).
bool RefMatch(const std::vector<std::string>& pat, const std::vector<std::string>& host) {
  if (!pat.empty() && pat[0] == "+") {
    // Must come before the iterator arithmetic below, which would otherwise start ahead of
    // host.begin().
    if (host.size() < pat.size() - 1) return false;
    // Compares only the trailing labels: for "+.a.lan" and host "x.b.a.lan" these are "a" and
    // "lan".
    return RefMatch({pat.begin() + 1, pat.end()}, {host.end() - (pat.size() - 1), host.end()});
  }
  if (pat.size() != host.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if (pat[i] != "*" && pat[i] != host[i]) return false;
  return true;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  // getline yields no empty part after a final dot, so "a." would split like "a"; the hosts built
  // here have no such dot.
  for (std::string part; std::getline(ss, part, '.');) out.push_back(part);
  return out;
}

TEST(DomainSet, AgreesWithLabelWiseReference) {
  std::mt19937 rng(20240611);
  // The labels share letters and reverse into one another, so edges branch inside labels and not
  // just at dots.
  const char* labels[] = {"a", "b", "ab", "ba", "c1"};
  auto label = [&] { return std::string(labels[rng() % 5]); };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<std::string>> pats;
    DomainSetBuilder b;
    for (int k = 0; k < 12; ++k) {
      std::vector<std::string> p;
      size_t len = 1 + rng() % 3;
      for (size_t j = 0; j < len; ++j) p.push_back(rng() % 4 == 0 ? "*" : label());
      if (rng() % 3 == 0) p.insert(p.begin(), "+");
      std::string text;
      for (auto& l : p) text += (text.empty() ? "" : ".") + l;
      ASSERT_TRUE(b.Insert(text).has_value()) << text;
      pats.push_back(p);
    }
    auto set = b.Build();
    for (int q = 0; q < 200; ++q) {
      std::string host;
      // Up to four labels, one more than the longest pattern without "+", so a match at that
      // length needs a "+" pattern.
      size_t len = 1 + rng() % 4;
      for (size_t j = 0; j < len; ++j) host += (host.empty() ? "" : ".") + label();
      bool want = false;
      // The set answers for the union of its patterns, so one matching pattern is enough.
      for (auto& p : pats) want |= RefMatch(p, Split(host));
      std::string all; for (auto& p : pats) { for (auto& l : p) all += l + "."; all += " "; }
      EXPECT_EQ(set->Has(host), want) << "round " << round << " host " << host << " pats " << all;
    }
  }
}

}  // namespace
}  // namespace zarvo::trie
