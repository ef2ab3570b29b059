/*
 * Checks KeywordAutomaton::Lowest against Scan, a plain substring search that serves as the
 * reference. The first test holds each hand-written answer against both, so a wrong table entry
 * shows apart from a wrong automaton. The second compares the two on random keyword lists, texts
 * and bounds.
 */
#include "engine/rules/index/keywords.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zarvo::rules::index {
namespace {

constexpr uint32_t kNone = KeywordAutomaton::kNone;

// The answer by plain substring search, as DOMAIN-KEYWORD tests a host.
uint32_t Scan(const std::vector<std::string>& keywords, std::string_view text, uint32_t from,
              uint32_t below) {
  // An empty keyword is found at offset 0 of any text, the empty one included. When from is at or
  // past below, or past the list, the loop does not run.
  for (uint32_t i = from; i < keywords.size() && i < below; ++i)
    if (text.find(keywords[i]) != std::string_view::npos) return i;
  return kNone;
}

KeywordAutomaton Build(const std::vector<std::string>& keywords) {
  // The views point into the caller's strings and need to last only through the constructor, as
  // the automaton keeps no texts.
  std::vector<std::string_view> views(keywords.begin(), keywords.end());
  return KeywordAutomaton(views);
}

TEST(KeywordAutomaton, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<std::string> keywords;
    std::string text;
    uint32_t from, below, want;
  };
  // In "xabcdx" abc, bc and c (numbers 3, 1 and 2) end together, one byte before abcd (number 0)
  // does, so a search that stopped at its first hit would answer 1 instead of 0.
  const std::vector<std::string> nested = {"abcd", "bc", "c", "abc"};
  const Case cases[] = {
      {"one inside another, the later shorter one found", {"xabcx", "abc"}, "zabcz", 0, kNone, 1},
      {"overlapping: the lowest wins, not the first to end", nested, "xabcdx", 0, kNone, 0},
      {"found only through a failure link", {"bcd", "abce"}, "abcd", 0, kNone, 0},
      {"failure suffix's output below the node's own", {"c", "bc", "abc"}, "abc", 0, kNone, 0},
      {"from skips the lower ones", nested, "xabcdx", 1, kNone, 1},
      {"from past a whole chain", nested, "abcd", 3, kNone, 3},
      {"below cuts the answer off", nested, "abcd", 0, 0, kNone},
      {"from at below", nested, "abcd", 2, 2, kNone},
      {"keyword is the whole text", {"zz", "example.com"}, "example.com", 0, kNone, 1},
      {"keyword longer than the text", {"example.com."}, "example.com", 0, kNone, kNone},
      {"empty text", {"a", "b"}, "", 0, kNone, kNone},
      {"empty keyword matches the empty text", {"a", ""}, "", 0, kNone, 1},
      {"empty keyword matches any text", {"q", ""}, "abc", 0, kNone, 1},
      {"no cases folded: upper-case text", {"example"}, "EXAMPLE.com", 0, kNone, kNone},
      {"no cases folded: upper-case keyword", {"example", "Ex"}, "www.Example.com", 0, kNone, 1},
      {"bytes above 0x7f", {"b\xc3\xa9", "\xc3\xa9t"}, "caf\xc3\xa9t\xc3\xa9", 0, kNone, 1},
      {"a half of a UTF-8 sequence", {"\xa9"}, "caf\xc3\xa9", 0, kNone, 0},
      {"NUL is a byte like another", {"a\0b"s, "a"}, "xa\0b"s, 0, kNone, 0},
      {"the same text twice, from between them", {"ex", "q", "ex"}, "ex.com", 1, kNone, 2},
      {"the same text twice, both below from", {"ex", "ex", "m"}, "ex.com", 2, kNone, 2},
      {"nothing occurs", {"abc", "bcd", "cde"}, "abdbcxcd", 0, kNone, kNone},
      {"a match at the very end", {"zz", "om"}, "example.com", 0, kNone, 1},
      {"repeated bytes", {"aaa", "aab"}, "aaaab", 0, kNone, 0},
      {"repeated bytes, a failure after a long prefix", {"aab"}, "aaaaab", 0, kNone, 0},
  };
  for (const Case& c : cases) {
    const KeywordAutomaton a = Build(c.keywords);
    EXPECT_EQ(a.Lowest(c.text, c.from, c.below), c.want) << c.what;
    EXPECT_EQ(Scan(c.keywords, c.text, c.from, c.below), c.want) << "table entry is wrong: " << c.what;
  }
  EXPECT_EQ(KeywordAutomaton().Lowest("abc"), kNone);
  EXPECT_EQ(Build({}).Lowest(""), kNone);
}

// Random keyword lists over a small alphabet (so keywords overlap, nest,
// repeat and sit inside each other) against plain substring search, with
// random bounds; one list with many children per node (every byte value).
TEST(KeywordAutomaton, AgreesWithSubstringSearch) {
  // The seed is fixed and draws are reduced with % rather than a library distribution, so a
  // failing list comes up again on the next run.
  std::mt19937 rng(20261229u);
  struct Shape {
    std::string alphabet;
    size_t keywords;
    size_t max_len;
  };
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Over "ab" there are only 63 words of up to 5 letters, the empty one included, so 30 keywords
  // often repeat and nest.
  for (const Shape& shape :
       {Shape{"ab", 30, 5}, Shape{"abc.", 300, 6}, Shape{"abcdefgh.-", 2000, 8}, Shape{all, 3000, 3}}) {
    auto word = [&](size_t max) {
      std::string s(rng() % (max + 1), ' ');
      for (char& ch : s) ch = shape.alphabet[rng() % shape.alphabet.size()];
      return s;
    };
    for (int list = 0; list < 5; ++list) {
      std::vector<std::string> keywords;
      for (size_t i = 0; i < shape.keywords; ++i) {
        // Empty ones are rare: they match everything below them.
        std::string w = word(shape.max_len);
        // The added x keeps the redrawn word from being empty too. Texts of the first three shapes
        // hold no x, so there such a keyword never occurs.
        if (w.empty() && rng() % 20 != 0) w = word(shape.max_len) + "x";
        // Now and then a copy of an earlier keyword.
        if (!keywords.empty() && rng() % 8 == 0) w = keywords[rng() % keywords.size()];
        keywords.push_back(w);
      }
      const KeywordAutomaton a = Build(keywords);
      // A trie needs at most one node per keyword byte plus the root, and shared prefixes need
      // fewer: for abc and abd the bound is 7 and the trie has 5.
      ASSERT_LE(a.Nodes(), [&] {
        size_t n = 1;
        for (const auto& k : keywords) n += k.size();
        return n;
      }());
      const auto n = static_cast<uint32_t>(keywords.size());
      for (int t = 0; t < 400; ++t) {
        const std::string text = word(3 * shape.max_len);
        uint32_t from = 0, below = kNone;
        // Odd rounds draw from in 0..n and below in from..from+n+1, which takes in empty ranges, a
        // start just past the last keyword and an end beyond the list. Even rounds search the
        // whole list.
        if (t % 2) {
          from = static_cast<uint32_t>(rng() % (n + 1));
          below = from + static_cast<uint32_t>(rng() % (n + 2));
        }
        ASSERT_EQ(a.Lowest(text, from, below), Scan(keywords, text, from, below))
            << "alphabet size " << shape.alphabet.size() << " list " << list << " text '" << text << "' from "
            << from << " below " << below;
      }
    }
  }
}

}  // namespace
}  // namespace zarvo::rules::index
