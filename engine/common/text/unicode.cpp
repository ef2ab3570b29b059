#include "engine/common/text/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

namespace zarvo::text {

namespace {

constexpr unsigned char kLocb = 0x80, kHicb = 0xBF;

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = kLocb, unsigned char hi = kHicb) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : kLocb, hi = c0 == 0xED ? 0x9F : kHicb;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : kLocb, hi = c0 == 0xF4 ? 0x8F : kHicb;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<char32_t>(s[start]), 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time.
    uint64_t word;
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
  return n;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  bool invalid = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      if (!invalid) out += replacement;
      invalid = true;
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
      invalid = false;
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) { return U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK; }
bool IsDigit(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER; }
bool IsNumber(char32_t r) { return U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_N_MASK; }
bool IsUpper(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_UPPERCASE_LETTER; }
bool IsLower(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_LOWERCASE_LETTER; }
bool IsControl(char32_t r) { return u_charType(static_cast<UChar32>(r)) == U_CONTROL_CHAR; }
bool IsPunct(char32_t r) { return U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_P_MASK; }

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t FoldCase(char32_t r) {
  if (r < 0x80) return ToLower(r);
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

namespace {

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII maps to ASCII: no decoding and encoding for it.
    if (const auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
      if (const char32_t r = f(c); r < 0x80) {
        out += static_cast<char>(r);
        ++i;
        continue;
      }
    }
    DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, d.rune == kRuneError ? d.rune : f(d.rune));
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, [](char32_t r) { return ToLower(r); }); }
std::string ToUpper(std::string_view s) { return MapRunes(s, [](char32_t r) { return ToUpper(r); }); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a.substr(i)), rb = DecodeRune(b.substr(j));
    i += static_cast<size_t>(ra.size);
    j += static_cast<size_t>(rb.size);
    if (ra.rune == rb.rune) continue;
    if (FoldCase(ra.rune) != FoldCase(rb.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(static_cast<size_t>(d.size));
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    bool space = IsSpace(d.rune) && !(d.rune == kRuneError && d.size == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(d.size);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string Excerpt(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = limit;
  // Back over continuation bytes to the start of the sequence that would
  // be split; a sequence that ends exactly at the limit stays.
  size_t lead = cut;
  while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && cut - lead < 4) --lead;
  if (lead != cut) cut = lead;
  std::string out(s.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace zarvo::text
