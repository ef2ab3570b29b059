#include "engine/common/text/strconv.h"

#include <bit>
#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>

#include "engine/common/text/float_digits.h"
#include "engine/common/text/unicode.h"

namespace zarvo::text {

const Error& ErrRange() {
  static const Error e("value out of range");
  return e;
}

const Error& ErrSyntax() {
  static const Error e("invalid syntax");
  return e;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

Error NumErr(std::string_view func, std::string_view num, const Error& cause) {
  std::string text = "strconv.";
  text += func;
  text += ": parsing ";
  text += Quote(num);
  text += ": ";
  text += cause.Text();
  return Error::WithPayload(std::move(text), NumError{std::string(func), std::string(num)}, {cause});
}

Error BaseErr(std::string_view func, std::string_view num, int base) {
  return Error::WithPayload("strconv." + std::string(func) + ": parsing " + Quote(num) + ": invalid base " +
                                std::to_string(base),
                            NumError{std::string(func), std::string(num)});
}

Error BitSizeErr(std::string_view func, std::string_view num, int bits) {
  return Error::WithPayload("strconv." + std::string(func) + ": parsing " + Quote(num) + ": invalid bit size " +
                                std::to_string(bits),
                            NumError{std::string(func), std::string(num)});
}

// Underscores must separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  uint64_t value = 0;
  enum { kOk, kSyntax, kRange, kBase, kBits } status = kOk;
};

UintParse ParseUintRaw(std::string_view s, int base, int bit_size) {
  UintParse r;
  if (s.empty()) {
    r.status = UintParse::kSyntax;
    return r;
  }
  bool base0 = base == 0;
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    r.status = UintParse::kBase;
    return r;
  }
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) {
    r.status = UintParse::kBits;
    return r;
  }
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  const uint64_t max_val = bit_size == 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      r.status = UintParse::kSyntax;
      return r;
    }
    if (d >= base) {
      r.status = UintParse::kSyntax;
      return r;
    }
    if (n >= cutoff) {
      r.value = max_val;
      r.status = UintParse::kRange;
      return r;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > max_val) {
      r.value = max_val;
      r.status = UintParse::kRange;
      return r;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) {
    r.status = UintParse::kSyntax;
    return r;
  }
  r.value = n;
  return r;
}

Error UintErr(const UintParse& r, std::string_view func, std::string_view num, int base, int bits) {
  switch (r.status) {
    case UintParse::kRange:
      return NumErr(func, num, ErrRange());
    case UintParse::kBase:
      return BaseErr(func, num, base);
    case UintParse::kBits:
      return BitSizeErr(func, num, bits);
    default:
      return NumErr(func, num, ErrSyntax());
  }
}

Result<int64_t> ParseIntNamed(std::string_view func, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumErr(func, s, ErrSyntax()));
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  UintParse r = ParseUintRaw(s, base, bit_size);
  if (r.status != UintParse::kOk && r.status != UintParse::kRange) return Fail(UintErr(r, func, s0, base, bit_size));
  if (bit_size == 0) bit_size = 64;
  uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && r.value >= cutoff) return Fail(NumErr(func, s0, ErrRange()));
  if (neg && r.value > cutoff) return Fail(NumErr(func, s0, ErrRange()));
  return neg ? static_cast<int64_t>(0 - r.value) : static_cast<int64_t>(r.value);
}

size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i)
    if (Lower(s[i]) != prefix[i]) return i;
  return n;
}

// Go's float syntax. Fills a clean text for from_chars (no sign, no "0x",
// no underscores) and tells where the number ends.
struct FloatSyntax {
  bool ok = false;
  bool neg = false;
  bool hex = false;
  bool special = false;
  double special_value = 0;
  std::string clean;
  size_t end = 0;
  // For telling overflow from underflow when the value does not fit.
  long magnitude = 0;
};

FloatSyntax ReadFloat(std::string_view s) {
  FloatSyntax f;
  if (s.empty()) return f;
  // Infinity and NaN.
  {
    size_t i = 0;
    int sign = 1;
    if (s[0] == '+' || s[0] == '-') {
      sign = s[0] == '-' ? -1 : 1;
      i = 1;
    }
    std::string_view t = s.substr(i);
    if (!t.empty() && Lower(t[0]) == 'i') {
      size_t n = CommonPrefixLenIgnoreCase(t, "infinity");
      if (n > 3 && n < 8) n = 3;
      if (n == 3 || n == 8) {
        f.ok = f.special = true;
        f.special_value = sign * HUGE_VAL;
        f.end = i + n;
        return f;
      }
    }
    if (i == 0 && Lower(s[0]) == 'n' && CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      f.ok = f.special = true;
      // Go's math.NaN(): the quiet NaN with the lowest payload bit set.
      f.special_value = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
      f.end = 3;
      return f;
    }
  }
  size_t i = 0;
  if (s[0] == '+') {
    ++i;
  } else if (s[0] == '-') {
    f.neg = true;
    ++i;
  }
  int base = 10;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
    exp_char = 'p';
    f.hex = true;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  long nd = 0, dp = 0;  // significant digits seen, position of the point
  bool nonzero = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      f.clean += '.';
      continue;
    }
    if ((c >= '0' && c <= '9') || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      f.clean += c;
      if (c == '0' && !nonzero) {
        if (sawdot) --f.magnitude;
        continue;  // leading zeros do not count
      }
      nonzero = true;
      ++nd;
      continue;
    }
    break;
  }
  if (!sawdigits) return f;
  if (!sawdot) dp = nd;
  long mag = sawdot ? dp + f.magnitude : nd;
  if (base == 16) mag *= 4;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return f;
    int esign = 1;
    std::string exp_text;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return f;
    long e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      exp_text += s[i];
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    f.clean += exp_char;
    if (esign < 0) f.clean += '-';
    f.clean += exp_text;
    mag += esign * e;
  } else if (base == 16) {
    return f;  // a hexadecimal mantissa needs an exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return f;
  f.magnitude = nonzero ? mag : -1;
  f.ok = true;
  f.end = i;
  return f;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  UintParse r = ParseUintRaw(s, base, bit_size);
  if (r.status != UintParse::kOk) return Fail(UintErr(r, "ParseUint", s, base, bit_size));
  return r.value;
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntNamed("ParseInt", s, base, bit_size);
}

Result<int64_t> Atoi(std::string_view s) { return ParseIntNamed("Atoi", s, 10, 0); }

Result<double> ParseFloat(std::string_view s, int bit_size) {
  FloatSyntax f = ReadFloat(s);
  if (!f.ok || f.end != s.size()) return Fail(NumErr("ParseFloat", s, ErrSyntax()));
  if (f.special) return bit_size == 32 ? static_cast<double>(static_cast<float>(f.special_value)) : f.special_value;
  const char* b = f.clean.data();
  const char* e = b + f.clean.size();
  auto fmt = f.hex ? std::chars_format::hex : std::chars_format::general;
  double v = 0;
  std::errc ec;
  if (bit_size == 32) {
    float fv = 0;
    ec = std::from_chars(b, e, fv, fmt).ec;
    v = fv;
  } else {
    ec = std::from_chars(b, e, v, fmt).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    // Past the largest value: +-Inf and a range error; below the smallest:
    // zero, as Go rounds it.
    if (f.magnitude > 0) return Fail(NumErr("ParseFloat", s, ErrRange()));
    v = 0;
  } else if (ec != std::errc()) {
    return Fail(NumErr("ParseFloat", s, ErrSyntax()));
  }
  return f.neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(NumErr("ParseBool", s, ErrSyntax()));
}

std::string FormatUint(uint64_t v, int base) {
  char buf[65];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

std::string FormatInt(int64_t v, int base) {
  char buf[66];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

std::string FormatFloat(double f, char fmt, int prec, int bit_size) { return detail::FormatFloatGo(f, fmt, prec, bit_size); }

bool IsPrint(char32_t r) {
  if (r < 0x100) return (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r != 0xAD);
  if (!ValidRune(r)) return false;
  return U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK);
}

namespace {

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

}  // namespace

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  while (!s.empty()) {
    DecodedRune d{static_cast<unsigned char>(s[0]), 1};
    if (d.rune >= 0x80) d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[0]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[0]) & 0xF];
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out += quote;
}

void AppendQuotedRuneWith(std::string& out, char32_t r, char quote, bool ascii_only) {
  out += quote;
  if (!ValidRune(r)) r = kRuneError;
  AppendEscapedRune(out, r, quote, ascii_only);
  out += quote;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedWith(out, s, '"', true);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuotedRuneWith(out, r, '\'', false);
  return out;
}

std::string QuoteRuneToASCII(char32_t r) {
  std::string out;
  AppendQuotedRuneWith(out, r, '\'', true);
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

namespace {

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted literal; false on a syntax error.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  if (s.empty()) return false;
  char c = s[0];
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    DecodedRune d = DecodeRune(s);
    AppendRune(out, d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
    return true;
  }
  if (c != '\\') {
    out += c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  c = s[1];
  s.remove_prefix(2);
  switch (c) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        int x = Unhex(s[j]);
        if (x < 0) return false;
        v = v << 4 | static_cast<uint32_t>(x);
      }
      s.remove_prefix(n);
      if (c == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      if (!ValidRune(v)) return false;
      AppendRune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      uint32_t v = static_cast<uint32_t>(c - '0');
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = v << 3 | static_cast<uint32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      out += static_cast<char>(v);
      return true;
    }
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      if (c != quote) return false;
      out += c;
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(ErrSyntax());
  char quote = in[0];
  if (quote == '`') {
    if (in.back() != '`' || in.substr(1, in.size() - 2).find('`') != std::string_view::npos) return Fail(ErrSyntax());
    std::string out;
    for (char c : in.substr(1, in.size() - 2))
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax());
  std::string out;
  std::string_view s = in.substr(1);
  while (!s.empty() && s[0] != quote) {
    if (s[0] == '\n') return Fail(ErrSyntax());
    if (!UnquoteChar(s, quote, out)) return Fail(ErrSyntax());
    if (quote == '\'') break;
  }
  if (s.size() != 1 || s[0] != quote) return Fail(ErrSyntax());
  if (quote == '\'') {
    // Exactly one character, which may not be an invalid byte.
    if (out.empty()) return Fail(ErrSyntax());
  }
  return out;
}

}  // namespace zarvo::text
