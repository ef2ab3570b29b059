/*
 * Renders a Go-style format string and captured arguments into a string, reporting misuse inside
 * the text. FormatImpl parses flags, indexes, width and precision into a Spec and gives the
 * directive its own State, whose Print dispatches on the argument's kind to a specific printer.
 * Most printers build their text first and hand it to Pad, which applies the width. current_
 * tracks the argument being printed, so a refused verb can show its type and value. Code that
 * flips a flag in spec_ for one call must restore it, because a sequence or map prints many
 * elements through one State.
 */
#include "engine/common/text/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/common/text/float_digits.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::text {

// With null buffer arguments __cxa_demangle allocates the result with malloc, hence std::free as
// the deleter. When demangling fails the mangled name is returned instead.
std::string DemangledName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(t.name());
}

// A custom argument is asked through its vtable, because its type name may depend on the value
// (DynamicTypeName). Other kinds carry a static name, except nil, which has none set.
std::string Arg::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kCustom:
      return vt_->type_name(p_);
    default:
      return std::string(type_);
  }
}

namespace {

// Index 16 holds the letter of the "0x" prefix, so the prefix follows the case of the digits.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";

}  // namespace

// Zero and negative counts do nothing, so callers may pass a width of -1 or a width minus a length
// that came out below zero.
void State::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), spec_.zero ? '0' : ' ');
}

void State::Pad(std::string_view s) {
  if (spec_.width <= 0) {
    out_ += s;
    return;
  }
  // Width counts code points, not bytes: a two-byte "é" under width 4 gets three fill characters.
  int w = spec_.width - static_cast<int>(RuneCount(s));
  if (!spec_.minus) {
    WritePadding(w);
    out_ += s;
  } else {
    // Fill on the right is blank whatever the zero flag says, since trailing zeros would change a
    // number's value.
    out_ += s;
    if (w > 0) out_.append(static_cast<size_t>(w), ' ');
  }
}

// Going through unsigned char keeps a char with its high bit set from sign-extending into a huge
// char32_t.
void State::BadVerb(char verb) { BadVerbRune(static_cast<unsigned char>(verb)); }

void State::PrintBad(const Arg& a, char32_t verb) {
  if (a.kind() == Arg::Kind::kError) {
    // As for any verb an error's methods do not serve.
    out_ += "&{";
    Arg text = Arg::Of(a.error().Text());
    PrintBad(text, verb);
    out_ += '}';
    return;
  }
  // BadVerbRune reads its argument from current_, so current_ points at a for the call and goes
  // back to the enclosing argument afterwards.
  const Arg* saved = current_;
  current_ = &a;
  BadVerbRune(verb);
  current_ = saved;
}

// Writes "%!d(string=x)", or "%!d(<nil>)" when there is no current argument or it is nil.
void State::BadVerbRune(char32_t verb) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (current_ == nullptr || current_->kind() == Arg::Kind::kNil) {
    out_ += "<nil>";
  } else {
    const Arg* a = current_;
    out_ += a->TypeName();
    out_ += '=';
    // The value prints under the verb's flags and width, as Go does, but
    // without its methods: a duration as its count of nanoseconds, an error
    // as the structure behind it.
    if (a->kind() == Arg::Kind::kDuration) {
      Arg n = Arg::Of(a->i());
      // 'v' is accepted by the built-in kinds, so printing the value here does not lead back into
      // another bad-verb report.
      Print(n, 'v');
    } else if (a->kind() == Arg::Kind::kError) {
      ErrorStruct(*a);
    } else {
      Print(*a, 'v');
    }
  }
  out_ += ')';
}

// For the text "boom" this gives &{boom}, or &errors.errorString{s:"boom"} in Go syntax. Only the
// inner text goes through String, so width and precision apply to it and not to the braces.
void State::ErrorStruct(const Arg& a) {
  // What Go prints for an errors.New value taken apart: a pointer to a
  // struct with one string field.
  if (spec_.sharp_v) {
    out_ += "&errors.errorString{s:";
    String(a.error().Text(), 'v');
  } else {
    out_ += "&{";
    String(a.error().Text(), 'v');
  }
  out_ += '}';
}

// Text verbs print the error's message. %w reaches this only when no causes are being collected
// and gives "%!w(*errors.errorString=&{boom})", while an unsupported verb such as %d gives
// "&{%!d(string=boom)}".
void State::PrintError(const Arg& a, char verb) {
  switch (verb) {
    case 'v':
      if (spec_.sharp_v) {
        ErrorStruct(a);
        return;
      }
      [[fallthrough]];
    case 's':
    case 'q':
    case 'x':
    case 'X':
      String(a.error().Text(), verb);
      return;
    case 'w':
      // %w outside Errorf.
      BadVerb(verb);
      return;
    default:
      // No method serves the verb: the string field gets it, and refuses.
      PrintBad(a, static_cast<unsigned char>(verb));
  }
}

void State::PrintHexString(std::string_view s, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  std::string buf;
  size_t n = s.size();
  // Precision limits the input bytes, not the hex digits written: "%.2x" of "abc" gives "6162".
  if (spec_.prec >= 0 && static_cast<size_t>(spec_.prec) < n) n = static_cast<size_t>(spec_.prec);
  for (size_t i = 0; i < n; ++i) {
    if (spec_.space && i > 0) buf += ' ';
    // With both '#' and ' ' each byte gets its own prefix, otherwise only the first does: "hi"
    // prints as "0x68 0x69" under "% #x" and as "0x6869" under "%#x".
    if (spec_.sharp && (spec_.space || i == 0)) {
      buf += '0';
      buf += digits[16];
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  Pad(buf);
}

void State::String(std::string_view s, char verb) {
  // Cuts to prec code points by stepping one decoded rune at a time, so a multi-byte character is
  // not split: "%.2s" of "héllo" gives "hé". The cut comes before quoting and padding, so quotes
  // and escapes do not count.
  auto truncate = [&](std::string_view v) {
    if (spec_.prec < 0) return v;
    size_t i = 0;
    for (int n = 0; i < v.size() && n < spec_.prec; ++n) i += static_cast<size_t>(DecodeRune(v.substr(i)).size);
    return v.substr(0, i);
  };
  switch (verb) {
    case 'v':
      if (spec_.sharp_v) {
        // Go syntax: always double quotes, never ASCII-only.
        std::string q;
        AppendQuotedWith(q, truncate(s), '"', false);
        Pad(q);
        return;
      }
      Pad(truncate(s));
      return;
    case 's':
      Pad(truncate(s));
      return;
    case 'x':
      PrintHexString(s, false);
      return;
    case 'X':
      PrintHexString(s, true);
      return;
    case 'q': {
      std::string_view t = truncate(s);
      // The raw form is chosen on the truncated text, since that is what ends up between the
      // backquotes.
      if (spec_.sharp && CanBackquote(t)) {
        // GCC 12 false positive (GCC bug 105329): a string built as
        // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        Pad("`" + std::string(t) + "`");
#pragma GCC diagnostic pop
      } else {
        std::string q;
        AppendQuotedWith(q, t, '"', spec_.plus);
        Pad(q);
      }
      return;
    }
    default:
      BadVerb(verb);
  }
}

// Takes the magnitude and the sign separately, so the full uint64_t range and the lowest int64_t
// print without overflow. The verb matters here only for 'O', which adds the "0o" prefix.
void State::PrintInteger(uint64_t u, bool negative, int base, char verb, bool upper) {
  const char* digits = upper ? kUpper : kLower;
  int prec = 0;
  if (spec_.prec >= 0) {
    prec = spec_.prec;
    // An explicit precision of zero prints the value zero as no digits at all, just blanks up to
    // the width. The zero flag is lifted for this, or the field would fill with zeros.
    if (prec == 0 && u == 0) {
      bool z = spec_.zero;
      spec_.zero = false;
      WritePadding(spec_.width);
      spec_.zero = z;
      return;
    }
  } else if (spec_.zero && !spec_.minus && spec_.width > 0) {
    // Zero padding is turned into a digit count, less one place for a sign: "%05d" of -42 asks for
    // 4 digits, giving "0042" and then "-0042". An explicit precision skips this, so "%08.3d" of 7
    // is "007" behind five blanks.
    prec = spec_.width;
    if (negative || spec_.plus || spec_.space) --prec;
  }
  // buf is built backwards, lowest digit first, and reversed at the end. That is why the prefixes
  // below are appended as "b0", "x0" and "o0", and the sign comes last.
  std::string buf;
  if (u == 0) buf = "0";
  while (u > 0) {
    buf += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  }
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (spec_.sharp) {
    switch (base) {
      case 2:
        buf += "b0";
        break;
      case 8:
        // A leading zero already there, from the precision or from the value 0, serves as the
        // octal prefix.
        if (buf.back() != '0') buf += '0';
        break;
      case 16:
        buf += digits[16];
        buf += '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative)
    buf += '-';
  else if (spec_.plus)
    buf += '+';
  else if (spec_.space)
    buf += ' ';
  std::reverse(buf.begin(), buf.end());
  // Zeros were already added as digits, in front of which the sign and prefix now stand. Pad must
  // therefore fill with blanks, or zeros would land before the sign.
  bool z = spec_.zero;
  spec_.zero = false;
  Pad(buf);
  spec_.zero = z;
}

void State::PrintHex0x(uint64_t u) {
  bool sharp = spec_.sharp;
  spec_.sharp = true;
  PrintInteger(u, false, 16, 'v', false);
  spec_.sharp = sharp;
}

void State::PrintIntArg(const Arg& a, char verb) {
  bool is_signed = a.kind() == Arg::Kind::kInt;
  uint64_t u = is_signed ? static_cast<uint64_t>(a.i()) : a.u();
  bool negative = is_signed && a.i() < 0;
  // Unsigned negation is well defined for the lowest int64_t too: its bit pattern 2^63 negates to
  // 2^63, the right magnitude.
  uint64_t mag = negative ? 0 - u : u;
  switch (verb) {
    case 'v':
      // Go syntax writes unsigned numbers in hexadecimal (a rune is int32).
      if (spec_.sharp_v && !is_signed && !a.is_rune()) {
        PrintHex0x(u);
        return;
      }
      PrintInteger(mag, negative, 10, verb, false);
      return;
    case 'd':
      PrintInteger(mag, negative, 10, verb, false);
      return;
    case 'b':
      PrintInteger(mag, negative, 2, verb, false);
      return;
    case 'o':
    case 'O':
      PrintInteger(mag, negative, 8, verb, false);
      return;
    case 'x':
      PrintInteger(mag, negative, 16, verb, false);
      return;
    case 'X':
      PrintInteger(mag, negative, 16, verb, true);
      return;
    case 'c': {
      // This tests u, not the magnitude, so a negative integer looks like a huge value and prints
      // as the replacement character.
      char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      Pad(EncodeRune(r));
      return;
    }
    case 'q': {
      char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
      std::string q;
      AppendQuotedRuneWith(q, r, '\'', spec_.plus);
      Pad(q);
      return;
    }
    case 'U': {
      std::string s = "U+";
      std::string hex = FormatUint(u, 16);
      for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // At least four digits, more if the precision asks: 0x41 gives "U+0041", and "%#U" adds the
      // character itself, "U+0041 'A'".
      int p = std::max(4, spec_.prec);
      if (static_cast<int>(hex.size()) < p) s.append(static_cast<size_t>(p) - hex.size(), '0');
      s += hex;
      if (spec_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(u));
        s += '\'';
      }
      bool z = spec_.zero;
      spec_.zero = false;
      Pad(s);
      spec_.zero = z;
      return;
    }
    default:
      BadVerb(verb);
  }
}

void State::PrintFloat(double v, int bits, char verb) {
  int prec;
  char f = verb;
  switch (verb) {
    case 'v':
      f = 'g';
      prec = -1;
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      prec = -1;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      prec = 6;
      break;
    default:
      BadVerb(verb);
      return;
  }
  if (spec_.prec >= 0) prec = spec_.prec;
  std::string num = detail::FormatFloatGo(v, f, prec, bits);
  // From here num[0] is always a sign, so num[1] is the first character of the number. The last
  // lines of this method drop a '+' that nobody asked for.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (spec_.space && num[0] == '+' && !spec_.plus) num[0] = ' ';
  // Infinity and NaN are never filled with zeros. Infinity keeps its sign even without a flag,
  // while NaN loses it unless '+' or ' ' was given.
  if (num[1] == 'I' || num[1] == 'N') {
    bool z = spec_.zero;
    spec_.zero = false;
    if (num[1] == 'N' && !spec_.space && !spec_.plus) num.erase(0, 1);
    Pad(num);
    spec_.zero = z;
    return;
  }
  // '#' keeps the decimal point, and for %g (and %x) the trailing zeros up
  // to the precision (6 by default). %v is %g here: a real %#v has moved '#'
  // to Go syntax (a float's plain form), so '#' reaches this only from the
  // value inside a refused verb, which Go prints as %#g.
  if (spec_.sharp && f != 'b') {
    // digits is the number of significant digits still owed. "%#g" of 1.5 starts at 6, the loop
    // counts '1' and '5', and the four left over become zeros: "1.50000".
    int digits = 0;
    if (f == 'g' || f == 'G' || f == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false, saw_nonzero = false;
    for (size_t k = 1; k < num.size(); ++k) {
      char c = num[k];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and zeros go before it. Under %x and %X an 'e'
      // is a hex digit, and only 'p' starts the exponent.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(k);
        num.resize(k);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A plain zero has no nonzero digit for the loop to count, yet its '0' is one digit: "%#g"
      // of 0 gives "0.00000", not one zero more.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    for (; digits > 0; --digits) num += '0';
    num += tail;
  }
  if (spec_.plus || num[0] != '+') {
    // Zeros go between the sign and the digits: "%08.2f" of -1.5 writes '-', three zeros, then
    // "1.50". Pad alone would put them before the sign.
    if (spec_.zero && !spec_.minus && spec_.width > static_cast<int>(num.size())) {
      out_ += num[0];
      WritePadding(spec_.width - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void State::Print(const Arg& a, char verb) {
  // Print nests when a custom formatter prints its elements through the same State. Restoring
  // current_ on the way out lets a later bad verb name the container again rather than its last
  // element.
  const Arg* saved = current_;
  current_ = &a;
  if (verb == 'T') {
    // A type name takes the precision; nil's "<nil>" only the width.
    if (a.kind() == Arg::Kind::kNil)
      Pad("<nil>");
    else
      String(a.TypeName(), 's');
    current_ = saved;
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::kNil:
      if (verb == 'v')
        Pad("<nil>");
      else
        BadVerb(verb);
      break;
    case Arg::Kind::kBool:
      if (verb == 't' || verb == 'v')
        Pad(a.b() ? "true" : "false");
      else
        BadVerb(verb);
      break;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      PrintIntArg(a, verb);
      break;
    case Arg::Kind::kFloat:
      PrintFloat(a.f(), a.float_bits(), verb);
      break;
    case Arg::Kind::kString:
      String(a.s(), verb);
      break;
    case Arg::Kind::kError:
      PrintError(a, verb);
      break;
    case Arg::Kind::kDuration:
      // Its String() serves the text verbs, except Go syntax, which shows
      // the number.
      if ((verb == 'v' && !spec_.sharp_v) || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        String(detail::DurationString(a.i()), verb);
      } else {
        // Calling PrintIntArg directly leaves current_ on the duration, so a refused verb reports
        // "%!t(time.Duration=1500)" rather than an int64.
        Arg n = Arg::Of(a.i());
        PrintIntArg(n, verb);
      }
      break;
    case Arg::Kind::kPointer:
      if (verb == 'v' && spec_.sharp_v) {
        out_ += '(';
        out_ += a.TypeName();
        out_ += ")(";
        PrintHex0x(reinterpret_cast<uintptr_t>(a.pointer()));
        out_ += ')';
      } else if (verb == 'p' || verb == 'v') {
        bool sharp = spec_.sharp;
        // Inverts '#' for pointers: %p has the "0x" prefix and "%#p" drops it.
        spec_.sharp = !sharp;
        PrintInteger(reinterpret_cast<uintptr_t>(a.pointer()), false, 16, 'x', false);
        spec_.sharp = sharp;
      } else {
        BadVerb(verb);
      }
      break;
    case Arg::Kind::kCustom:
      a.vt_->format(*this, a.p_, verb);
      break;
  }
  current_ = saved;
}

namespace detail {

// Fills buf from the end towards the front, so units and low digits are written first. The longest
// result, for the lowest int64_t, has 25 characters and fits.
std::string DurationString(int64_t d) {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  // Writes the lowest prec decimal digits of v as a fraction without trailing zeros, or nothing if
  // they are all zero, and returns the rest. For 1500000 with prec 6 it writes ".5" and returns 1,
  // giving "1.5ms".
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign, last byte first because the buffer fills backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    // Once a larger unit is present the smaller ones are kept even when zero: 90 seconds is
    // "1m30s" and one hour is "1h0m0s". Hours are the largest unit.
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

namespace {

// Keys of different ranks order by rank alone. Signed, unsigned and duration values share one so
// that they compare by number.
int KindRank(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kNil: return 0;
    case Arg::Kind::kBool: return 1;
    case Arg::Kind::kInt: case Arg::Kind::kUint: case Arg::Kind::kDuration: return 2;
    case Arg::Kind::kFloat: return 3;
    case Arg::Kind::kString: return 4;
    default: return 5;
  }
}

bool ArgLess(const Arg& a, const Arg& b) {
  int ra = KindRank(a), rb = KindRank(b);
  if (ra != rb) return ra < rb;
  switch (a.kind()) {
    case Arg::Kind::kBool:
      return !a.b() && b.b();
    case Arg::Kind::kInt:
    case Arg::Kind::kDuration:
    case Arg::Kind::kUint: {
      // Signs are compared first, since a negative value cast to uint64_t would rank above the
      // positive ones. After that both are negative and compare signed, or both are non-negative
      // and compare unsigned.
      bool an = a.kind() != Arg::Kind::kUint && a.i() < 0, bn = b.kind() != Arg::Kind::kUint && b.i() < 0;
      if (an != bn) return an;
      if (an) return a.i() < b.i();
      uint64_t au = a.kind() == Arg::Kind::kUint ? a.u() : static_cast<uint64_t>(a.i());
      uint64_t bu = b.kind() == Arg::Kind::kUint ? b.u() : static_cast<uint64_t>(b.i());
      return au < bu;
    }
    case Arg::Kind::kFloat:
      return a.f() < b.f();
    case Arg::Kind::kString:
      return a.s() < b.s();
    default: {
      // Errors, pointers and custom values have no direct ordering here, so they compare by their
      // %v text, which is rendered anew for each comparison.
      std::string sa, sb;
      State(sa, {}).Print(a, 'v');
      State(sb, {}).Print(b, 'v');
      return sa < sb;
    }
  }
}

struct Directive {
  Spec spec;
  char verb = 0;
};

// argn is the next argument to use: verbs and '*' advance it, and an explicit index moves it.
// wrapped collects the %w causes and may be null, in which case %w is refused.
std::string FormatImpl(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const size_t nargs = args.size();
  size_t argn = 0;
  bool reordered = false;  // an explicit index was used: no EXTRA report
  bool good_index = true;
  size_t i = 0;
  const size_t end = format.size();

  // Decimal digits in [start, stop); a number past a million is refused and
  // the rest of the range consumed, as Go does.
  auto parse_num = [&](size_t start, size_t stop, int& num, size_t& next) {
    num = 0;
    next = start;
    bool any = false;
    for (; next < stop && format[next] >= '0' && format[next] <= '9'; ++next) {
      // The test runs before a digit is added, so num stays at or below 10000009 and cannot
      // overflow. A refusal sets next to stop: the width 99999999 therefore swallows the rest of
      // the format and ends in "%!(NOVERB)".
      if (num > 1000000) {
        num = 0;
        next = stop;
        return false;
      }
      num = num * 10 + (format[next] - '0');
      any = true;
    }
    return any;
  };
  // An explicit argument index "[n]" (one-based) at i: selects the next
  // argument. A malformed or out-of-range index marks the verb bad. True
  // when a well-formed index was there.
  auto arg_number = [&]() {
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    int index = 0;
    // Without a closing bracket only the '[' is skipped, so "%[d" still finds its verb and reports
    // "%!d(BADINDEX)".
    size_t wid = 1;
    bool ok = false;
    if (end - i >= 3) {
      size_t close = format.find(']', i + 1);
      if (close != std::string_view::npos) {
        int n;
        size_t next;
        wid = close - i + 1;
        if (parse_num(i + 1, close, n, next) && next == close) {
          ok = true;
          index = n - 1;
        }
      }
    }
    i += wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < nargs) {
      argn = static_cast<size_t>(index);
      return true;
    }
    good_index = false;
    return ok;
  };
  // A width or precision taken from the next argument ("*").
  auto int_arg = [&](int& v) {
    v = 0;
    if (argn >= nargs) return false;
    // The argument is used up even if its type or range does not fit, so the verb then takes the
    // one after it.
    const Arg& a = args[argn++];
    if (a.kind() == Arg::Kind::kInt) {
      if (a.i() < -1000000 || a.i() > 1000000) return false;
      v = static_cast<int>(a.i());
      return true;
    }
    if (a.kind() == Arg::Kind::kUint && a.u() <= 1000000) {
      v = static_cast<int>(a.u());
      return true;
    }
    return false;
  };

  while (i < end) {
    good_index = true;
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = end;
    out.append(format.substr(i, pct - i));
    if (pct >= end) break;
    i = pct + 1;
    Spec spec;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // '-' wins over '0' in either order, so "%-05d" and "%0-5d" both align left with blanks.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // An index may stand before the width, the precision or the verb. In "%[2]*[1]d" with 5 and 8,
    // [2] makes '*' read 8 as the width, and [1] then makes the verb print 5.
    bool after_index = arg_number();
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      int w;
      if (!int_arg(w)) {
        out += "%!(BADWIDTH)";
      } else {
        // A negative '*' width means left alignment. int_arg limits it to a million either way, so
        // the negation cannot overflow.
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        spec.width = w;
      }
      after_index = false;
    } else {
      int w;
      size_t next;
      if (parse_num(i, end, w, next)) {
        spec.width = w;
        if (after_index) good_index = false;  // "%[3]2d"
      }
      i = next;
    }
    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_index = false;  // "%[3].2d"
      after_index = arg_number();
      if (i < end && format[i] == '*') {
        ++i;
        int p;
        if (!int_arg(p) || p < 0) {
          out += "%!(BADPREC)";
        } else {
          spec.prec = p;
        }
        after_index = false;
      } else {
        int p;
        size_t next;
        // A '.' without digits means precision 0, not the default: "%.f" prints no decimals.
        spec.prec = parse_num(i, end, p, next) ? p : 0;
        i = next;
      }
    }
    if (!after_index) after_index = arg_number();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    DecodedRune vr = DecodeRune(format.substr(i));
    i += static_cast<size_t>(vr.size);
    // "%%" uses no argument, and any flags or width before the second '%' are ignored.
    if (vr.rune == '%') {
      out += '%';
      continue;
    }
    // Neither report advances argn, so after a bad index the next verb still gets the argument
    // this one would have used.
    if (!good_index || argn >= nargs) {
      out += "%!";
      AppendRune(out, vr.rune);
      out += good_index ? "(MISSING)" : "(BADINDEX)";
      continue;
    }
    const Arg& a = args[argn++];
    if (vr.rune >= 0x80) {
      // Verbs are ASCII; anything else is a bad verb.
      State(out, spec).PrintBad(a, vr.rune);
      continue;
    }
    char verb = static_cast<char>(vr.rune);
    // Only %v turns '+' and '#' into field names and Go syntax: a refused %w
    // prints its argument under the flags as they stand.
    if (verb == 'v') {
      spec.plus_v = std::exchange(spec.plus, false);
      spec.sharp_v = std::exchange(spec.sharp, false);
    }
    State st(out, spec);
    if (verb == 'w') {
      if (wrapped != nullptr && a.kind() == Arg::Kind::kError) {
        // The cause is copied in the order of the %w verbs, then the text prints as for %v.
        wrapped->push_back(a.error());
        st.Print(a, 'v');
      } else if (a.kind() == Arg::Kind::kCustom) {
        // A slice or map is one bad argument, printed whole, not a bad
        // verb per element.
        st.PrintBad(a, 'w');
      } else {
        st.Print(a, 'w');
      }
      continue;
    }
    st.Print(a, verb);
  }
  // Leftover arguments are listed with type and value: "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)". An explicit index anywhere turns this off, since skipping arguments may then be
  // intended.
  if (!reordered && argn < nargs) {
    out += "%!(EXTRA ";
    for (size_t k = argn; k < nargs; ++k) {
      if (k > argn) out += ", ";
      if (args[k].kind() == Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].TypeName();
      out += '=';
      State(out, {}).Print(args[k], 'v');
    }
    out += ')';
  }
  return out;
}

}  // namespace

void SortMapEntries(std::vector<std::pair<Arg, Arg>>& entries) {
  // Keys that compare equal, such as two that print the same text, keep the order in which the map
  // yielded them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return ArgLess(x.first, y.first); });
}

}  // namespace detail

std::string Format(std::string_view format, std::span<const Arg> args) {
  return detail::FormatImpl(format, args, nullptr);
}

std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped) {
  return detail::FormatImpl(format, args, wrapped);
}

std::string Sprint(std::span<const Arg> args) {
  std::string out;
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool is_string = args[k].kind() == Arg::Kind::kString;
    // A string on either side suppresses the blank: "a", 1, 2 gives "a1 2", where SprintJoined
    // gives "a 1 2".
    if (k > 0 && !is_string && !prev_string) out += ' ';
    State(out, {}).Print(args[k], 'v');
    prev_string = is_string;
  }
  return out;
}

std::string SprintJoined(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    State(out, {}).Print(args[k], 'v');
  }
  return out;
}

}  // namespace zarvo::text
