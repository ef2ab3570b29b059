/*
 * Formats a floating-point number as text for a verb letter, a precision and a bit size.
 * FormatFloatGo settles NaN and infinities, then picks a path: b, x and X work on the raw bits
 * from Decompose, e and f with a given precision go straight to std::to_chars, and g and the
 * shortest forms pass through ToDigits. FmtE and FmtF lay out those digits, padding with zeros but
 * never rounding, so rounding must come before them.
 */
#include "engine/common/text/float_digits.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <string_view>

namespace zarvo::text::detail {

namespace {

// A decimal 0.d1d2...dn * 10^dp, trailing zeros removed (Go's decimalSlice).
struct Digits {
  std::string d;
  int dp = 0;
};

// Digits of |v| from to_chars' scientific form; sig < 0 for the shortest.
Digits ToDigits(double v, int bit_size, int sig) {
  char buf[512];
  std::to_chars_result r;
  if (bit_size == 32) {
    float f = static_cast<float>(v);
    r = sig < 0 ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
                : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, sig - 1);
  } else {
    r = sig < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sig - 1);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  bool neg = !es.empty() && es[0] == '-';
  if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) exp = -exp;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

void FmtE(std::string& out, const Digits& d, int prec, char fmt) {
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // The digits stand for 0.d1d2..., so the exponent of d1.d2... is one lower. Zero is handled
  // apart, since dp - 1 would print as -1.
  int exp = d.d.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

void FmtF(std::string& out, const Digits& d, int prec) {
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is the index in d for the i-th decimal place and may fall outside it. For 0.05, d is "5"
      // and dp is -1, so place 1 gives j = -1 and a '0', and place 2 gives j = 0 and the '5'.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

// The sign, mantissa and binary exponent of v: v = mant * 2^(exp - mantbits),
// with the implicit top bit added for normal numbers.
struct BinaryFloat {
  bool neg;
  uint64_t mant;
  int exp;
  int mantbits;
};

BinaryFloat Decompose(double v, int bit_size) {
  uint64_t bits;
  int mantbits, expbits, bias;
  if (bit_size == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    bits = std::bit_cast<uint64_t>(v);
    mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  BinaryFloat f;
  f.mantbits = mantbits;
  f.neg = (bits >> (expbits + mantbits)) & 1;
  f.exp = static_cast<int>((bits >> mantbits) & ((uint64_t{1} << expbits) - 1));
  f.mant = bits & ((uint64_t{1} << mantbits) - 1);
  // A zero exponent field marks zero and subnormals, which have no implicit bit and share the
  // exponent of the smallest normal numbers.
  if (f.exp == 0)
    ++f.exp;  // subnormal
  else
    f.mant |= uint64_t{1} << mantbits;
  f.exp += bias;
  return f;
}

// %b: -ddddp±ddd, the exact mantissa and power of two.
std::string FmtB(const BinaryFloat& f) {
  std::string out = f.neg ? "-" : "";
  out += std::to_string(f.mant);
  out += 'p';
  int exp = f.exp - f.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
  return out;
}

// %x: -0x1.hhhhp±dd, the mantissa in hexadecimal (prec digits, rounded
// half to even, or as many as needed when prec < 0).
std::string FmtX(BinaryFloat f, int prec, char fmt) {
  uint64_t mant = f.mant;
  int exp = f.exp;
  if (mant == 0) exp = 0;
  // The leading 1 (if any) goes to bit 60.
  mant <<= 60 - f.mantbits;
  // Subnormals lack the top bit, so they are shifted up to it while the exponent drops in step.
  // The zero test keeps the loop from running forever.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // extra is the cut-off part, scaled so that one half is 2^59. Or-ing in the lowest kept bit
    // lifts an exact half over the limit just when mant is odd, so ties go to even.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding can carry into bit 61: 1.5 with prec 0 becomes 2, which is stored as 1 with the
    // exponent raised and prints as 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = f.neg ? "-" : "";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;  // drop the leading digit
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += fmt == 'X' ? 'P' : 'p';
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

}  // namespace

std::string FormatFloatGo(double v, char fmt, int prec, int bit_size) {
  if (bit_size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (fmt == 'b') return FmtB(Decompose(v, bit_size));
  if (fmt == 'x' || fmt == 'X') return FmtX(Decompose(v, bit_size), prec, fmt);
  std::string out;
  // signbit also catches negative zero, which v < 0 would miss.
  if (std::signbit(v)) out += '-';
  double a = std::fabs(v);
  bool shortest = prec < 0;
  if (fmt == 'F') fmt = 'f';
  if (!shortest && (fmt == 'f' || fmt == 'e' || fmt == 'E')) {
    // Correctly rounded at the requested place.
    char buf[1100];
    auto r = bit_size == 32
                 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a),
                                 fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec)
                 : std::to_chars(buf, buf + sizeof buf, a,
                                 fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec);
    std::string s(buf, r.ptr);
    if (fmt == 'E') std::replace(s.begin(), s.end(), 'e', 'E');
    return out + s;
  }
  Digits d;
  if (shortest) {
    d = ToDigits(a, bit_size, -1);
    // The precision becomes just what the digits need: 1234.5 has five digits and dp 4, so e takes
    // 4 places and f takes 1.
    switch (fmt) {
      case 'e': case 'E': prec = std::max(static_cast<int>(d.d.size()) - 1, 0); break;
      case 'f': prec = std::max(static_cast<int>(d.d.size()) - d.dp, 0); break;
      default: prec = static_cast<int>(d.d.size()); break;
    }
  } else {
    if (prec == 0) prec = 1;
    d = ToDigits(a, bit_size, prec);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, d, prec, fmt);
      return out;
    case 'f':
      FmtF(out, d, prec);
      return out;
    case 'g':
    case 'G': {
      int nd = static_cast<int>(d.d.size());
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // The shortest form switches to an exponent at a fixed limit: 100000 has exp 5 and stays
      // plain, 1000000 has exp 6 and prints as 1e+06.
      if (shortest) eprec = 6;
      // Zero has no digits and dp 0: exponent -1, so it prints as "0" and
      // never as "0e+00" (the 'e' form gives zero exponent 0 by itself).
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        FmtE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return out;
      }
      // Lowering prec to nd leaves out trailing zeros: 0.5 with prec 3 has nd 1 and dp 0, so it
      // prints with one decimal place.
      if (prec > d.dp) prec = nd;
      FmtF(out, d, std::max(prec - d.dp, 0));
      return out;
    }
    default:
      // GCC 12 false positive (GCC bug 105329): a string built as
      // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      return "%" + std::string(1, fmt);
#pragma GCC diagnostic pop
  }
}

}  // namespace zarvo::text::detail
