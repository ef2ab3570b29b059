/*
 * Exercises the trie in two ways: hand-written tables of patterns, hosts and expected values, and
 * a slow model of the search rules compared with the trie over random hosts. The scenario, depth
 * and random tests query a trie as filled, then call Optimize on that same trie and query again,
 * because compaction must not change an answer. The other tests cover refused patterns, values
 * that own memory, and hosts too long for the stack buffer.
 */
#include "engine/component/trie/trie.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/text/strconv.h"

namespace zarvo::trie {
namespace {

using Found = std::optional<int>;

// Maps "no node" to nullopt. A node where no pattern ends, such as the inner "lan" of
// "+.alpha.lan", must not be returned, so it counts as a failure and not as a miss.
Found Lookup(const DomainTrie<int>& t, std::string_view host) {
  const Node<int>* n = t.Search(host);
  if (!n) return std::nullopt;
  EXPECT_TRUE(n->Inited()) << host;
  return n->Data();
}

struct Scenario {
  std::string_view name;
  // Kept as a list because order and duplicates matter: the replacement scenario inserts
  // "alpha.lan" three times and expects the last value, 5.
  std::vector<std::pair<std::string_view, int>> patterns;
  // An expected value of {} means the host must find nothing.
  std::vector<std::pair<std::string_view, Found>> queries;
};

const std::vector<Scenario>& Scenarios() {
  // Two cases show the backtracking. With "a.*.lan" and "b.x.lan", host "a.x.lan" first enters the
  // exact "x", finds no "a" below it, then retries through "*" and gets 1. With the three alpha
  // patterns, "x.b.alpha.lan" enters "*", finds nothing deeper, and returns to the empty-label
  // child of "alpha", again 1. Names holding a NUL need an explicit length, or the view would end
  // at the NUL.
  static const std::vector<Scenario> s = {
      {"plus covers the domain and below",
       {{"+.alpha.lan", 1}},
       {{"alpha.lan", 1}, {"a.alpha.lan", 1}, {"a.b.alpha.lan", 1}, {".alpha.lan", {}}, {"lan", {}},
        {"xalpha.lan", {}}, {"alpha.lan.", {}}}},
      {"dot covers below only",
       {{".alpha.lan", 1}},
       {{"alpha.lan", {}}, {"a.alpha.lan", 1}, {"b.a.alpha.lan", 1}}},
      {"exact only", {{"alpha.lan", 1}}, {{"alpha.lan", 1}, {"a.alpha.lan", {}}, {"lan", {}}}},
      {"star is exactly one label",
       {{"*.alpha.lan", 1}, {"a.alpha.lan", 2}},
       {{"a.alpha.lan", 2}, {"b.alpha.lan", 1}, {"x.a.alpha.lan", {}}, {"alpha.lan", {}}, {"*.alpha.lan", 1}}},
      {"star in the middle",
       {{"web.*.lan", 1}},
       {{"web.a.lan", 1}, {"web.a.b.lan", {}}, {"web.lan", {}}, {"a.web.a.lan", {}}}},
      {"letter case of patterns and hosts",
       {{"Alpha.LAN", 1}, {"ÄPFEL.lan", 2}, {"k.lan", 3}},
       {{"ALPHA.lan", 1}, {"alpha.lan", 1}, {"alpha.lan.", {}}, {"äpfel.lan", 2}, {"ÄpFeL.LAN", 2},
        {"\u212A.lan", 3}, {"K.LAN", 3}}},
      {"exact beats star beats plus at every level",
       {{"+.alpha.lan", 1}, {"*.alpha.lan", 2}, {"a.alpha.lan", 3}},
       {{"a.alpha.lan", 3}, {"b.alpha.lan", 2}, {"alpha.lan", 1}, {"x.b.alpha.lan", 1}, {"x.a.alpha.lan", 1}}},
      {"deeper exact beats shallower wildcard",
       {{"+.lan", 1}, {"deep.alpha.lan", 2}},
       {{"deep.alpha.lan", 2}, {"other.alpha.lan", 1}, {"alpha.lan", 1}, {"lan", 1}, {"x.deep.alpha.lan", 1}}},
      {"a dead end under an exact label falls back to star",
       {{"a.*.lan", 1}, {"b.x.lan", 2}},
       {{"a.x.lan", 1}, {"b.x.lan", 2}, {"c.x.lan", {}}}},
      {"a later insert replaces the value",
       {{"alpha.lan", 1}, {"alpha.lan", 2}, {"+.beta.lan", 3}, {"beta.lan", 4}, {"ALPHA.LAN", 5}},
       {{"alpha.lan", 5}, {"beta.lan", 4}, {"x.beta.lan", 3}}},
      {"plus and dot share the all-subdomains form",
       {{"+.alpha.lan", 1}, {".alpha.lan", 2}},
       {{"alpha.lan", 1}, {"x.alpha.lan", 2}}},
      {"invalid hosts find nothing",
       {{"+.lan", 1}, {"*", 2}},
       {{"lan", 1}, {"a.lan", 1}, {"a..lan", {}}, {" a.lan", {}}, {"a.lan ", {}}, {"", {}}, {"a+.lan", {}},
        {".lan", {}}, {"a.lan.", {}}, {"x", 2}, {"+", {}}, {".", {}}, {"b*.lan", {}}}},
      {"bytes no name should hold",
       {{std::string_view("a\0b.lan", 7), 1}, {"\xff.lan", 2}},
       {{std::string_view("A\0B.LAN", 7), 1}, {std::string_view("a\0.lan", 6), {}}, {"\xfe.lan", 2},
        {"\xEF\xBF\xBD.lan", 2}}},
  };
  return s;
}

TEST(DomainTrie, FindsByPrecedenceBeforeAndAfterOptimize) {
  for (const auto& sc : Scenarios()) {
    DomainTrie<int> t;
    for (auto [p, v] : sc.patterns) ASSERT_TRUE(t.Insert(p, v).has_value()) << sc.name << ": " << p;
    // The unoptimized pass has to come first, since Optimize rebuilds the trie in place.
    for (bool optimized : {false, true}) {
      if (optimized) t.Optimize();
      for (auto [host, want] : sc.queries)
        EXPECT_EQ(Lookup(t, host), want) << sc.name << ": " << text::Quote(host) << (optimized ? " (optimized)" : "");
    }
  }
}

TEST(DomainTrie, InsertReturnsTheValidationError) {
  DomainTrie<int> t;
  for (std::string_view bad : {"a+.lan", "a.+.lan", "+", "a..lan", "", "x.lan."}) {
    auto r = t.Insert(bad, 1);
    ASSERT_FALSE(r.has_value()) << bad;
    // The expected text comes from the validator itself, so this checks that Insert passes the
    // error on unchanged without fixing its wording here.
    EXPECT_EQ(r.error().Text(), ValidAndSplitDomain(bad).error().Text());
    EXPECT_TRUE(Is(r.error(), ErrInvalidDomain()));
  }
  // Nothing of a refused pattern was stored.
  EXPECT_EQ(t.Search("a.lan"), nullptr);
  EXPECT_EQ(t.Search("x.lan"), nullptr);
}

// Labels joined by dots: "l.l.l...".
std::string Labels(size_t n, std::string_view label = "l") {
  // Dots go between labels only: 3 gives "l.l.l", and 0 gives an empty string.
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '.';
    s += label;
  }
  return s;
}

// A rule-set line of hundreds of thousands of labels used to make Optimize
// (and a search down the same path) recurse once per label, deep enough
// to overflow the stack. Patterns deeper than any DNS name are refused; the
// deepest name there can be still works with every prefix form.
TEST(DomainTrie, RefusesPatternsDeeperThanAnyName) {
  DomainTrie<int> t;
  // Each accepted pattern uses its own letter, so the four occupy separate branches and none can
  // answer for another.
  const std::string deepest = Labels(kMaxLabels);
  ASSERT_TRUE(t.Insert(deepest, 1).has_value());
  ASSERT_TRUE(t.Insert("+." + Labels(kMaxLabels, "p"), 2).has_value());
  ASSERT_TRUE(t.Insert("." + Labels(kMaxLabels, "d"), 3).has_value());
  // "*" counts as a label while a leading "+" or "." does not, so only 126 labels may follow it
  // here.
  ASSERT_TRUE(t.Insert("*." + Labels(kMaxLabels - 1, "s"), 4).has_value());

  struct Bad {
    std::string pattern;
    size_t labels;
  };
  const Bad bad[] = {
      {Labels(kMaxLabels + 1), kMaxLabels + 1},
      {"+." + Labels(kMaxLabels + 1), kMaxLabels + 1},
      {"." + Labels(kMaxLabels + 1), kMaxLabels + 1},
      {"*." + Labels(kMaxLabels), kMaxLabels + 1},
      {Labels(300000), 300000},
  };
  for (const auto& b : bad) {
    auto r = t.Insert(b.pattern, 9);
    ASSERT_FALSE(r.has_value()) << b.labels;
    EXPECT_TRUE(Is(r.error(), ErrInvalidDomain()));
    EXPECT_EQ(r.error().Text(),
              "invalid domain: domain has too many labels (" + std::to_string(b.labels) + ", at most 127)");
  }

  for (bool optimized : {false, true}) {
    if (optimized) t.Optimize();
    EXPECT_EQ(t.Search(deepest)->Data(), 1);
    EXPECT_EQ(t.Search(Labels(kMaxLabels, "p"))->Data(), 2);
    // The limit binds patterns, not hosts: this host has 128 labels, and the empty-label child
    // below the 127th "p" covers the extra "x".
    EXPECT_EQ(t.Search("x." + Labels(kMaxLabels, "p"))->Data(), 2);
    EXPECT_EQ(t.Search("x." + Labels(kMaxLabels, "d"))->Data(), 3);
    EXPECT_EQ(t.Search(Labels(kMaxLabels, "s"))->Data(), 4);
    // A host far deeper than the trie stops where the trie ends.
    EXPECT_EQ(t.Search(Labels(100000)), nullptr);
    // The search descends 127 exact labels, finds no further "p", and the empty-label child covers
    // the remaining 99873. Recursion depth follows the trie, not the host.
    EXPECT_EQ(t.Search(Labels(100000, "p"))->Data(), 2);
  }
}

TEST(DomainTrie, CarriesAnyCopyableValue) {
  DomainTrie<std::vector<std::string>> t;
  // The plus form stores the value at two nodes, a copy for the bare domain and then the moved
  // argument for everything below, so both must be found.
  ASSERT_TRUE(t.Insert("+.dns.lan", {"1.1.1.1", "8.8.8.8"}).has_value());
  ASSERT_TRUE(t.Insert("a.dns.lan", {"9.9.9.9"}).has_value());
  t.Optimize();
  // Moving hands over the arena pointer, so the nodes keep their addresses and the raw root
  // pointer stays valid.
  DomainTrie<std::vector<std::string>> moved = std::move(t);
  ASSERT_NE(moved.Search("x.dns.lan"), nullptr);
  EXPECT_EQ(moved.Search("dns.lan")->Data(), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(moved.Search("a.dns.lan")->Data(), std::vector<std::string>{"9.9.9.9"});
}

// Names longer than the stack buffer once lower-cased take the slow path and
// find the same: 300 invalid bytes grow to 900 bytes of U+FFFD.
TEST(DomainTrie, LongHostsFindTheSame) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.lan", 1).has_value());
  std::string repl;
  for (int i = 0; i < 300; ++i) repl += "\xEF\xBF\xBD";
  ASSERT_TRUE(t.Insert(repl + ".x.lan", 2).has_value());
  // The 306-byte host becomes 906 bytes once lower-cased, above the 768-byte buffer, and the exact
  // path beats "+.lan".
  EXPECT_EQ(Lookup(t, std::string(300, '\xff') + ".x.lan"), 2);
  EXPECT_EQ(Lookup(t, std::string(2000, 'A') + ".LAN"), 1);
  // An empty label must be refused on the slow path too.
  EXPECT_EQ(Lookup(t, std::string(2000, 'A') + "..LAN"), std::nullopt);
}

// The search written straight from its definition, over a plain map from
// label paths (top-level domain first) to values: the oracle for the trie.
class Reference {
 public:
  // Requires a valid pattern, because the split result is used unchecked; the caller inserts into
  // the trie first and asserts success.
  void Insert(std::string_view pattern, int v) {
    auto labels = *ValidAndSplitDomain(pattern);
    if (labels.front() == "+") {
      // "+.a.lan" is stored as {"lan", "a"} and, once the first label is cleared, as {"lan", "a",
      // ""}.
      Store({labels.begin() + 1, labels.end()}, v);
      labels.front().clear();
    }
    Store(labels, v);
  }
  Found Search(std::string_view host) const {
    auto labels = ValidAndSplitDomain(host);
    if (!labels || labels->front().empty()) return std::nullopt;
    return Walk({}, *labels);
  }

 private:
  void Store(const std::vector<std::string>& labels, int v) { exact_[{labels.rbegin(), labels.rend()}] = v; }
  Found Exact(const std::vector<std::string>& path) const {
    auto it = exact_.find(path);
    return it == exact_.end() ? Found() : Found(it->second);
  }
  // Tries the exact label, then "*", then the empty label. Both vectors are passed by value, so a
  // failed branch leaves the caller's state intact. Without a match, n labels cost up to 2^n
  // paths.
  Found Walk(std::vector<std::string> path, std::vector<std::string> rest) const {
    // With no labels left the empty label is not tried, which is why ".d.lan" does not match
    // "d.lan" itself.
    if (rest.empty()) return Exact(path);
    std::string last = rest.back();
    rest.pop_back();
    for (const std::string& label : {last, std::string("*")}) {
      path.push_back(label);
      if (Found r = Walk(path, rest)) return r;
      path.pop_back();
    }
    // The path is back to its prefix here, so the empty label stands for the last label and all
    // those before it.
    path.emplace_back();
    return Exact(path);
  }
  std::map<std::vector<std::string>, int> exact_;
};

// Client host names are arbitrary bytes (NUL, invalid UTF-8, dots and
// wildcards anywhere). Whatever they hold, the trie agrees with the oracle.
// Fixed seed: the same names every run.
TEST(DomainTrie, ArbitraryHostsAgreeWithTheDefinition) {
  DomainTrie<int> t;
  Reference ref;
  const std::string_view patterns[] = {"+.a.lan", "*.b.lan", "c.*.lan", ".d.lan", "a\xC3\xA4.lan", "+.\xff",
                                       "*", "+.*.*", "e.e.e.lan", "*.e.lan", "+.e.lan", std::string_view("\0.lan", 5)};
  int v = 0;
  for (auto p : patterns) {
    // Each pattern gets a distinct value, so a mismatch shows which pattern won.
    ASSERT_TRUE(t.Insert(p, ++v).has_value()) << p;
    ref.Insert(p, v);
  }
  // Repeated dots make label breaks frequent, and \xc3 followed by \xa4 or \x84 forms a lower or
  // upper case "ä".
  const char alphabet[] = {'a', 'b', 'c', 'd', 'e', 'A', 'E', '.', '.', '.', '*', '+', ' ', '\0', '\xff',
                           '\xc3', '\xa4', '\x84', '\t', 'l', 'a', 'n'};
  // One generator serves both passes, so the optimized trie is asked about different hosts than
  // the first pass.
  std::mt19937 rng(20240611);
  for (bool optimized : {false, true}) {
    if (optimized) t.Optimize();
    for (int i = 0; i < 20000; ++i) {
      // Odd rounds give 0 to 11 bytes, even rounds 0 to 255.
      size_t len = rng() % (i % 2 ? 12 : 256);
      std::string host;
      for (size_t k = 0; k < len; ++k) host += alphabet[rng() % sizeof alphabet];
      // The suffix steers every third host toward the patterns ending in "lan"; an empty host
      // becomes ".lan", which must find nothing.
      if (i % 3 == 0) host += ".lan";
      const Node<int>* got = t.Search(host);
      Found want = ref.Search(host);
      ASSERT_EQ(got ? Found(got->Data()) : Found(), want) << text::Quote(host);
    }
  }
}

}  // namespace
}  // namespace zarvo::trie
