/*
 * Checks how ValidAndSplitDomain turns a pattern into lower-cased labels or refuses it, and that
 * detail::LowerInto agrees with text::ToLower. One table holds accepted patterns with their
 * labels, the other refused ones with the full error text, which also settles the fault reported
 * when a pattern has several. The LowerInto tests then compare output bytes, the returned size and
 * what happens when the buffer is too small.
 */
#include "engine/component/trie/domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::trie {
namespace {

TEST(ValidAndSplitDomain, SplitsLowerCasedLabels) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string> labels;
  };
  // A leading dot yields an empty first label, which the domain set's KeyOf later stores as "+".
  // The row with a NUL byte passes its length of 7, because a view made from the bare literal
  // would end at the NUL.
  const Case cases[] = {
      {"lan", {"lan"}},
      {"Alpha.LAN", {"alpha", "lan"}},
      {"+.alpha.lan", {"+", "alpha", "lan"}},
      {".alpha.lan", {"", "alpha", "lan"}},
      {"*.alpha.lan", {"*", "alpha", "lan"}},
      {"web.*.lan", {"web", "*", "lan"}},
      {"*", {"*"}},
      {"*.*", {"*", "*"}},
      {"ÄPFEL.Lan", {"äpfel", "lan"}},
      {"\u212A.lan", {"k", "lan"}},                   // Kelvin sign
      {"\u023A.lan", {"\u2C65", "lan"}},              // grows from 2 to 3 bytes
      {"a\xff.lan", {"a\xEF\xBF\xBD", "lan"}},        // invalid byte as U+FFFD
      {std::string_view("a\0b.lan", 7), {std::string("a\0b", 3), "lan"}},
      {"a b.lan", {"a b", "lan"}},                    // blanks inside are no fault
  };
  for (const auto& c : cases) {
    auto got = ValidAndSplitDomain(c.pattern);
    // Stops here on a refusal, since *got below needs a value.
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().Text();
    EXPECT_EQ(*got, c.labels) << c.pattern;
  }
}

TEST(ValidAndSplitDomain, RefusesWithExactTexts) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
  };
  // The rows fix the order of the checks: " alpha.lan." has a leading blank and a trailing dot,
  // and the dot is reported. Labels count from 1 and the first empty one is named, so
  // "a.b..c...lan" gives label 3. The expected texts are raw strings, so "\t" in them is a
  // backslash and a letter, as quoting prints it.
  const Case cases[] = {
      {"", R"(invalid domain "": domain is empty)"},
      {"alpha.lan.", R"(invalid domain "alpha.lan.": trailing dot is not allowed)"},
      {".", R"(invalid domain ".": trailing dot is not allowed)"},
      {" alpha.lan", R"(invalid domain " alpha.lan": leading whitespace is not allowed)"},
      {"\talpha.lan", R"(invalid domain "\talpha.lan": leading whitespace is not allowed)"},
      {"alpha.lan\n", R"(invalid domain "alpha.lan\n": trailing whitespace is not allowed)"},
      // Go's quoting escapes runes it does not print.
      {"\u00A0alpha.lan", R"(invalid domain "\u00a0alpha.lan": leading whitespace is not allowed)"},
      {"alpha.lan\u3000", R"(invalid domain "alpha.lan\u3000": trailing whitespace is not allowed)"},
      {" alpha.lan.", R"(invalid domain " alpha.lan.": trailing dot is not allowed)"},
      {"a..lan", R"(invalid domain "a..lan": label 2 is empty)"},
      {"..lan", R"(invalid domain "..lan": label 2 is empty)"},
      {"a.b..c...lan", R"(invalid domain "a.b..c...lan": label 3 is empty)"},
      {"a+..lan", R"(invalid domain "a+..lan": label 2 is empty)"},  // empty labels come first
      {"a+.lan", R"(invalid domain "a+.lan": "+" wildcard must occupy the entire label 1)"},
      {"+a.lan", R"(invalid domain "+a.lan": "+" wildcard must occupy the entire label 1)"},
      {"x.a+b.lan", R"(invalid domain "x.a+b.lan": "+" wildcard must occupy the entire label 2)"},
      {"a.+.lan", R"(invalid domain "a.+.lan": "+" wildcard is only allowed in the first label)"},
      {"+", R"(invalid domain "+": "+" wildcard must be followed by another label)"},
      {"+*.lan", R"(invalid domain "+*.lan": "+" wildcard must occupy the entire label 1)"},
      {"a.b*.lan", R"(invalid domain "a.b*.lan": "*" wildcard must occupy the entire label 2)"},
      {"**", R"(invalid domain "**": "*" wildcard must occupy the entire label 1)"},
      {"*.x.+", R"(invalid domain "*.x.+": "+" wildcard is only allowed in the first label)"},
      {"\xff..lan", R"(invalid domain "\xff..lan": label 2 is empty)"},
      {std::string_view("\0..", 3), R"(invalid domain "\x00..": trailing dot is not allowed)"},
  };
  for (const auto& c : cases) {
    auto got = ValidAndSplitDomain(c.pattern);
    ASSERT_FALSE(got.has_value()) << c.pattern;
    EXPECT_EQ(got.error().Text(), c.text);
    // The text differs from pattern to pattern, yet Is still recognises the common error, so
    // callers can test the kind without parsing the message.
    EXPECT_TRUE(Is(got.error(), ErrInvalidDomain())) << c.pattern;
  }
  EXPECT_EQ(ErrInvalidDomain().Text(), "invalid domain");
}

// Searches lower-case host names into a stack buffer; the result must be
// text::ToLower's, byte for byte, for ASCII and everything else.
TEST(LowerInto, EqualsTheUnicodeMapping) {
  std::vector<std::string> inputs;
  // Each byte value as a string of its own. Those from 0x80 up are invalid UTF-8 alone, so their
  // output is longer than the input.
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  // Among these are a cut sequence, an encoded surrogate, an overlong "/" and a value above
  // U+10FFFF, next to letters whose lower-case form has another byte length.
  for (std::string_view s : {"MiXeD.Case.LAN", "ÄÖÜ.ß", "\u212A\u0130\u03A3", "\u023A\u023E", "\xE2\x82",
                             "\xF0\x9F\x98\x80X", "\xED\xA0\x80", "\xC0\xAF", "\U00010400", "\xF4\x90\x80\x80"})
    inputs.emplace_back(s);
  for (const auto& in : inputs) {
    std::string want = text::ToLower(in);
    // The longest input has 14 bytes; even if each became a 3-byte replacement rune, the 42 bytes
    // would fit.
    char buf[64];
    size_t n = detail::LowerInto(in, buf, sizeof buf);
    // The size is checked first because the comparison below reads n bytes of buf.
    ASSERT_EQ(n, want.size()) << text::Quote(in);
    EXPECT_EQ(std::string_view(buf, n), want) << text::Quote(in);
    // The shortcut that skips the copy may only take what maps to itself.
    if (detail::IsLowerAscii(in)) {
      EXPECT_EQ(in, want) << text::Quote(in);
    }
  }
}

TEST(LowerInto, ReportsTheSizeAndStaysWithinTheBuffer) {
  // Three invalid bytes become three 3-byte replacement runes.
  char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  // The result is the size the whole text needs, 9, not the number of bytes written, so a caller
  // sees from n > 4 that the buffer was too small.
  EXPECT_EQ(detail::LowerInto("\xff\xfe\xfd", buf, 4), 9u);
  // One 3-byte rune fits into 4 bytes and the second would end at 6. The "#" still at index 3
  // shows that no part of a rune is written.
  EXPECT_EQ(std::string_view(buf + 3, 5), "#####");
  // An exact fit counts as complete: the size returned equals the size given.
  EXPECT_EQ(detail::LowerInto("ABC", buf, 3), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "abc");
}

}  // namespace
}  // namespace zarvo::trie
