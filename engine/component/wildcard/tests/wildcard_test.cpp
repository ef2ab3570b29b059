#include "engine/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::wildcard {
namespace {

TEST(Wildcard, Table) {
  struct Case {
    std::string_view pattern, name;
    bool match;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"a", "", false},
      {"shop.test", "shop.test", true},
      // a star covers dots, so *.shop.test needs at least ".shop.test"
      {"*.shop.test", "a.b.shop.test", true},
      {"*.shop.test", "img.shop.test", true},
      {"*.shop.test", "shop.test", false},
      {"*.shop.test", ".shop.test", true},
      // "?" is exactly one byte, a dot included
      {"a?c", "abc", true},
      {"a?c", "a.c", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      // the last star swallows more on a late mismatch
      {"*ab*c", "aabxbc", true},
      {"a*b*c*d", "axbxcxd", true},
      {"a*b*c*d", "axbxcx", false},
      {"**", "x", true},
      {"a**", "a", true},
      {"*?", "", false},
      {"?*", "x", true},
      // bytes, not letters: no case folding
      {"Shop.*", "shop.test", false},
      // NUL and invalid UTF-8 are plain bytes
      {std::string_view("a\0*", 3), std::string_view("a\0bc", 4), true},
      {"\xff?", "\xff\xfe", true},
      {"*.exe", "c:\\program files\\x\\browser.exe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.match) << '"' << c.pattern << "\" on \"" << c.name << '"';
  }
}

TEST(Wildcard, LongPatternsEndWithoutRecursion) {
  // Many stars against a name that fails late: the walk keeps only the
  // last star, so this is linear work per star rather than exponential.
  std::string pattern;
  for (int i = 0; i < 2000; ++i) pattern += "*a";
  pattern += "b";
  const std::string name(255, 'a');
  EXPECT_FALSE(Match(pattern, name));
  EXPECT_TRUE(Match(pattern.substr(0, 200), name));
}

}  // namespace
}  // namespace zarvo::wildcard
