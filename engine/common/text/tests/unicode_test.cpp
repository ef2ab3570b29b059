#include "engine/common/text/unicode.h"

#include <gtest/gtest.h>

namespace zarvo::text {
namespace {

TEST(Unicode, DecodeAndValidate) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"é", 0xE9, 2, true},
      {"世", 0x4E16, 3, true},
      {"😀", 0x1F600, 4, true},
      {"\xff", kRuneError, 1, false},
      {"\xc0\x80", kRuneError, 1, false},          // overlong
      {"\xed\xa0\x80", kRuneError, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1, false},  // past U+10FFFF
      {"\xe4\xb8", kRuneError, 1, false},          // truncated
      {"\xef\xbf\xbd", kRuneError, 3, true},       // a real U+FFFD
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
  }
  EXPECT_EQ(RuneCount("a世\xff"), 3u);
  EXPECT_EQ(DecodeLastRune("a世").rune, 0x4E16u);
  EXPECT_EQ(ToValidUTF8("a\xff\xfe b", "?"), "a? b");
  std::string collected;
  std::vector<size_t> offsets;
  for (auto [off, r, size] : Runes("a世b")) {
    offsets.push_back(off);
    AppendRune(collected, r);
  }
  EXPECT_EQ(collected, "a世b");
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 1, 4}));
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
}

TEST(Unicode, CaseMappingAndFolding) {
  EXPECT_EQ(ToLower("HeLLo ÄÖÜ ΣΑΣ"), "hello äöü σασ");
  EXPECT_EQ(ToUpper("straße ǆ"), "STRAßE Ǆ");  // rune by rune, as Go does
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xef\xbf\xbd" "b");
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {"Go", "GO", true},
      {"example.COM", "Example.com", true},
      {"\xe2\x84\xaa", "k", true},        // Kelvin sign
      {"\xc5\xbf", "S", true},            // long s
      {"ΣΑΣ", "σας", true},               // final sigma
      {"straße", "STRASSE", false},       // no full folding
      {"İ", "i", false},                  // dotted capital I has no simple fold
      {"abc", "abcd", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // both decode to U+FFFD, as in Go
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(Unicode, CaseMappingIsOneRuneToOne) {
  // Simple mappings only: no final-sigma context, no Turkish locale, no
  // expansions (ß, ΐ, ŉ, ﬀ keep their length in runes).
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ"},
      {"ΣΑΣ ς σ", "σασ ς σ", "ΣΑΣ Σ Σ"},
      {"İ ı i I", "i ı i i", "İ I I I"},
      {"ß ẞ", "ß ß", "ß ẞ"},
      {"ǅ ǆ Ǆ", "ǆ ǆ ǆ", "Ǆ Ǆ Ǆ"},
      {"\u212a k", "k k", "\u212a K"},  // Kelvin sign: lower-cased, three bytes become one
      {"\u2126", "ω", "\u2126"},   // Ohm sign
      {"ΐ ŉ ﬀ", "ΐ ŉ ﬀ", "ΐ ŉ ﬀ"},
      {"ꭰ Ꭰ", "ꭰ ꭰ", "Ꭰ Ꭰ"},            // Cherokee
      {"𐐀 𐐨", "𐐨 𐐨", "𐐀 𐐀"},          // Deseret, outside the BMP
      {"\u1c90 \u10d0", "\u10d0 \u10d0", "\u1c90 \u1c90"},  // Georgian
      {"ſ ϑ Θ", "ſ ϑ θ", "S Θ Θ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  struct Fold {
    const char* a;
    const char* b;
    bool eq;
  } folds[] = {
      {"ς", "Σ", true}, {"ς", "σ", true},   {"İ", "i", false}, {"İ", "I", false},
      {"ı", "I", false}, {"ı", "i", false}, {"ß", "ẞ", true},   {"ǅ", "ǆ", true},
      {"ϑ", "Θ", true},  {"ſ", "s", true},  {"𐐀", "𐐨", true}, {"\u1c90", "\u10d0", true},
      {"ÄÖÜ.example", "äöü.EXAMPLE", true},
  };
  for (const auto& c : folds) EXPECT_EQ(EqualFold(c.a, c.b), c.eq) << c.a << " vs " << c.b;
}

TEST(Unicode, WhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2003},
                     char32_t{0x3000}, char32_t{0x2028}})
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  for (char32_t r : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0}})
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  EXPECT_EQ(TrimSpace("\u3000 \t hello world \n\u00a0"), "hello world");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Fields("  a b\u2003c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(IsLetter(U'世'));
  EXPECT_TRUE(IsDigit(U'٣'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_TRUE(AsciiEqualFold("Content-Type", "content-TYPE"));
}

// At most the limit's bytes of input, cut between whole characters, then an
// ellipsis; input within the limit is kept whole.
TEST(Unicode, ExcerptCutsBetweenCharacters) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},      {"abcdefg", 6, "abcdef…"},  {"ab世界", 5, "ab世…"},
      {"ab世界", 4, "ab…"},         {"ab世界", 3, "ab…"},        {"ab世界", 8, "ab世界"},
      {"a😀b", 4, "a…"},            {"a😀b", 5, "a😀…"},         {"", 0, ""},
      {std::string(1 << 20, 'x'), kExcerptBytes, std::string(kExcerptBytes, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.limit), c.out) << c.in.substr(0, 16) << " " << c.limit;
}

}  // namespace
}  // namespace zarvo::text
