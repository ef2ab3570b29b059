// UTF-8 and Unicode helpers with Go's semantics (unicode/utf8, unicode and
// the case- and space-aware parts of strings). Character classes and case
// mappings come from ICU, so they cover all of Unicode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  int size;  // bytes used; 0 only for empty input
};

// utf8.DecodeRuneInString: an invalid byte gives (kRuneError, 1).
DecodedRune DecodeRune(std::string_view s);
DecodedRune DecodeLastRune(std::string_view s);
// Appends the UTF-8 form of r (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
bool ValidUTF8(std::string_view s);
bool ValidRune(char32_t r);
size_t RuneCount(std::string_view s);
// Invalid bytes (runs of them) replaced by `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Iterates the runes of a string: for (auto [offset, rune, size] : Runes(s)).
class Runes {
 public:
  struct Item {
    size_t offset;
    char32_t rune;
    int size;
  };
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
    Item operator*() const {
      DecodedRune d = DecodeRune(s_.substr(pos_));
      return {pos_, d.rune, d.size};
    }
    iterator& operator++() {
      pos_ += static_cast<size_t>(DecodeRune(s_.substr(pos_)).size);
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }

   private:
    std::string_view s_;
    size_t pos_ = 0;
  };
  explicit Runes(std::string_view s) : s_(s) {}
  iterator begin() const { return {s_, 0}; }
  iterator end() const { return {s_, s_.size()}; }

 private:
  std::string_view s_;
};

// unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and the other
// White_Space characters.
bool IsSpace(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsNumber(char32_t r);
bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsControl(char32_t r);
bool IsPunct(char32_t r);
// Simple (one rune to one rune) case mappings.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Simple case folding: the canonical member of r's case orbit.
char32_t FoldCase(char32_t r);

// strings.ToLower / ToUpper: rune by rune; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// strings.EqualFold: equal under simple case folding ("Straße" vs "STRASSE"
// is false, "K" (Kelvin) vs "k" is true).
bool EqualFold(std::string_view a, std::string_view b);
// strings.TrimSpace and strings.Fields with Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Fields(std::string_view s);

// How much of a user's input an error text quotes.
inline constexpr size_t kExcerptBytes = 256;
// s when it has at most limit bytes; else its first bytes up to limit, cut
// before a UTF-8 sequence that would not fit whole, then "…". Error texts
// quote input through this, so that no reply carries a whole document back.
std::string Excerpt(std::string_view s, size_t limit = kExcerptBytes);

// ASCII-only helpers for protocol tokens.
char AsciiLower(char c);
std::string AsciiToLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace zarvo::text
