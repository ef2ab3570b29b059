/*
 * Pins down, as exact strings, what Sprintf, Errorf, Sprint and Sprintln produce for Go-style
 * verbs, flags, argument indexes, type names and misuse. Most tests build a local table whose rows
 * hold a finished result beside the wanted text, so the formatter runs while the table is
 * initialised and the loop after it merely compares. The tests share no mutable state and can run
 * in any order. Mistakes in a format string are expected as marker text inside the result, not as
 * exceptions. The Errorf test also follows the links that Is walks from an outer error to those it
 * wraps.
 */
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace zarvo::text {
namespace {

using namespace std::chrono_literals;

// Nothing here registers this type with the formatter or gives it a stream operator. Its String
// method is what %v, %s and %q must pick up, so Endpoint{"h", 1} prints as h:1 and, with %q, in
// quotes.
struct Endpoint {
  std::string host;
  int port;
  std::string String() const { return host + ":" + std::to_string(port); }
};

TEST(Sprintf, VerbsPrintLikeGo) {
  // Printed by its text under %v, %s and %q, whereas %d is applied to the text field inside the
  // error and gives &{%!d(string=boom)}.
  const Error boom("boom");
  // A char argument counts as a number, so 'A' gives 65 under %v and a letter only under %c or %q.
  // Under %q its byte is taken as a code point: 0xE4 becomes ä (U+00E4), and the unprintable 0x85
  // becomes an escape. A byte vector has two faces as well: %x joins the bytes into 01ab, while %v
  // lists them as [1 2].
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("proxy %q not found", "HK 01"), "proxy \"HK 01\" not found"},
      {Sprintf("%q", "tab\there \"q\" \x01 \xff é"), "\"tab\\there \\\"q\\\" \\x01 \\xff é\""},
      {Sprintf("%+q", "é"), "\"\\u00e9\""},
      {Sprintf("%#q", "back`tick"), "\"back`tick\""},
      {Sprintf("%#q", "plain"), "`plain`"},
      {Sprintf("%q", '\''), "'\\''"},
      {Sprintf("%q", static_cast<char>(0xE4)), "'ä'"},
      {Sprintf("%q", static_cast<char>(0x85)), "'\\u0085'"},
      {Sprintf("%q", '\n'), "'\\n'"},
      {Sprintf("%v %d %c", 'A', 'A', 'A'), "65 65 A"},
      {Sprintf("%q", U'世'), "'世'"},
      {Sprintf("%U %#U", U'世', U'世'), "U+4E16 U+4E16 '世'"},
      {Sprintf("%d|%5d|%-5d|%05d|%02d|%+d|% d", 42, 42, 42, -42, 7, 3, 3), "42|   42|42   |-0042|07|+3| 3"},
      {Sprintf("%x %X %#x %#X %o %#o %O %b", 255, 255, 255, 255, 8, 8, 8, 5),
       "ff FF 0xff 0XFF 10 010 0o10 101"},
      {Sprintf("%x %#x", -31, -31), "-1f -0x1f"},
      {Sprintf("%.3d|%8.3d", 7, -7), "007|    -007"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%s|%5s|%-5s|%.2s", "abc", "ab", "ab", "日本語"), "abc|   ab|ab   |日本"},
      {Sprintf("%x % X %#x", "hi", "hi", "hi"), "6869 68 69 0x6869"},
      {Sprintf("%v %v %v %v", 1.0, 2.5, 1e6, 1.5e-7), "1 2.5 1e+06 1.5e-07"},
      {Sprintf("%v %v", 100000.0, 123456789.0), "100000 1.23456789e+08"},
      {Sprintf("%f %.2f %.0f %8.3f|%-8.2f|", 3.14159, 2.675, 2.5, 3.14159, 1.5),
       "3.141590 2.67 2 "
       "   3.142|1.50    |"},
      {Sprintf("%e %E %.2e", 1234.5678, 0.000123, 1e6), "1.234568e+03 1.230000E-04 1.00e+06"},
      {Sprintf("%g %g %.3g %G", 0.0001, 0.00001, 1234.0, 1e-10), "0.0001 1e-05 1.23e+03 1E-10"},
      {Sprintf("%.3g %.3g %#.3g %.0g %5.2G|", 0.0, -0.0, 0.0, -0.0, 0.0), "0 -0 0.00 -0     0|"},
      {Sprintf("%v %v %v %05v", HUGE_VAL, -HUGE_VAL, std::nan(""), -HUGE_VAL), "+Inf -Inf NaN  -Inf"},
      {Sprintf("%+.1f %07.2f % .1f", 2.0, -1.5, 2.0), "+2.0 -001.50  2.0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v %v", -0.0, 3.0f), "-0 3"},
      {Sprintf("%v|%s|%q|%d", boom, boom, boom, boom), "boom|boom|\"boom\"|&{%!d(string=boom)}"},
      {Sprintf("%v %s %d", 1500ms, 2h, 1500ms), "1.5s 2h0m0s 1500000000"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v %d", std::vector<int>{0, 1}, std::vector<int>{}), "[0 1] []"},
      {Sprintf("%x %s", std::vector<uint8_t>{1, 0xab}, std::vector<uint8_t>{'h', 'i'}), "01ab hi"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::unordered_map<int, std::string>{{10, "x"}, {-1, "y"}, {2, "z"}}),
       "map[-1:y 2:z 10:x]"},
      {Sprintf("%v %s %q", Endpoint{"h", 1}, Endpoint{"h", 2}, Endpoint{"h", 3}), "h:1 h:2 \"h:3\""},
      {Sprintf("%v %v %d", nullptr, std::optional<int>(), nullptr), "<nil> <nil> %!d(<nil>)"},
      {Sprintf("%v", std::optional<int>(5)), "5"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%*d|%-*d|%.*f", 4, 1, 3, 2, 1, 3.14159), "   1|2  |3.1"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row. No row
  // label is printed; the two strings themselves identify the row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// An index in brackets counts from 1 and moves the argument cursor, so a following plain verb
// takes the next argument: after %[2]d with two arguments, %d finds nothing left and prints
// MISSING. An index can also feed a star. In %[3]*.[2]*[1]f with 12.0, 2, 6 the width is 6, the
// precision 2 and the value 12.0, giving " 12.00".
TEST(Sprintf, ExplicitArgumentIndexes) {
  // A negative width taken from an argument means left alignment: with 7 and -3, %[2]*[1]d prints
  // 7 followed by two spaces.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[2]*[1]d", 12, 5), "   12"},
      {Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00"},
      {Sprintf("%[2]*[1]d|%[2]*[1]d", 7, -3), "7  |7  "},
      {Sprintf("%d %d %#[1]x %#x", 16, 17), "16 17 0x10 0x11"},  // later verbs continue after the index
      {Sprintf("%[1]d %[1]x %[1]o", 255), "255 ff 377"},
      {Sprintf("%[1]*d", 3, 4), "  4"},
      {Sprintf("%.[2]d", 1, 2), "2"},
      {Sprintf("%[1]d", 1, 2), "1"},  // reordered: unused arguments are not reported
      {Sprintf("%[2]d %d", 1, 2), "2 %!d(MISSING)"},
      {Sprintf("%[1]%", 1), "%"},
      {Sprintf("%[1]", 1), "%!(NOVERB)"},
      // Bad indexes: out of range, zero, negative, not a number, empty,
      // unclosed, and an index followed by a width or precision.
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[0]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[-1]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[99999999999]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[3]2d", 1, 2, 3), "%!d(BADINDEX)"},
      {Sprintf("%[3].2d", 1, 2, 3), "%!d(BADINDEX)"},
      {Sprintf("%[5]*d", 3, 4), "%!d(BADINDEX)"},
      {Sprintf("%.[5]*d", 3, 4), "%!d(BADINDEX)"},
      {Sprintf("%[2]d|%d|%[1]s", 1, "x"), "%!d(string=x)|%!d(MISSING)|%!s(int=1)"},
  };
  // A bad index spoils just its own verb. In the last row the middle %d runs past the end, yet
  // %[1]s after it still reaches the first argument.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Hex form writes the value as 1.xxx times a power of two: 3.0 is 1.5 * 2^1, hence 0x1.8p+01.
// Rounding to a precision looks at hex digits. 1.96875 is 0x1.f8, so one digit is a tie between f
// and the next step up; f is odd, so it goes up and carries to 0x1.0p+01. 1.03125 is 0x1.08, a tie
// that stays at the even 0.
TEST(Sprintf, FloatBinaryAndHexForms) {
  // A float argument has to keep its own width until its digits are chosen. 0.1f gives
  // 0x1.99999ap-04, but widened to double first it would show more digits. %b shows the same
  // difference as an integer mantissa: 1.0 is 2^52 with p-52 for a double and 2^23 with p-23 for a
  // float.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%x %X", 1.0, 1.0), "0x1p+00 0X1P+00"},
      {Sprintf("%x %x %x %x", 0.0, -0.0, 0.5, 3.0), "0x0p+00 -0x0p+00 0x1p-01 0x1.8p+01"},
      {Sprintf("%x %X", 1e300, 1e-320), "0x1.7e43c8800759cp+996 0X1.FAP-1064"},
      {Sprintf("%x %x", 5e-324, 0.1), "0x1p-1074 0x1.999999999999ap-04"},
      {Sprintf("%x %x", 1.5f, 0.1f), "0x1.8p+00 0x1.99999ap-04"},
      // Precision rounds half to even, carrying into the exponent.
      {Sprintf("%.3x %.0x %.1x", 0.1, 1.5, 1.96875), "0x1.99ap-04 0x1p+01 0x1.0p+01"},
      {Sprintf("%.1x %.1x %.0x", 1.03125, 1.09375, 2.5), "0x1.0p+00 0x1.2p+00 0x1p+01"},
      {Sprintf("%.20x", 1.0), "0x1.00000000000000000000p+00"},
      {Sprintf("%.14x %.13x", 1.0000000000000002, 1.0000000000000002), "0x1.00000000000010p+00 0x1.0000000000001p+00"},
      {Sprintf("%+x % x %10x|%-10x|%010x", 1.0, 1.0, 1.0, 1.0, -1.0),
       "+0x1p+00  0x1p+00    0x1p+00|0x1p+00   |-000x1p+00"},
      {Sprintf("%x %x %X", HUGE_VAL, -HUGE_VAL, std::nan("")), "+Inf -Inf NaN"},
      {Sprintf("%b %b %b", 1.0, 1.0f, -0.1), "4503599627370496p-52 8388608p-23 -7205759403792794p-56"},
      // '#' keeps the point and, for %g and %x, zeros up to the precision.
      {Sprintf("%#x %#.0x %#X %#.4x", 1.0, 1.0, 123.0, 123.0), "0x1.0000p+00 0x1.p+00 0X1.ECP+06 0x1.ec00p+06"},
      {Sprintf("%#g %#g %#.3g %#v %#e", 1.0, 1e6, 1.0, 2.0, 1.0), "1.00000 1.00000e+06 1.00 2 1.000000e+00"},
      {Sprintf("%#.0f %#f %#.0e %#g %#b", 3.0, 1.5, 2.0, 0.0, 1.0), "3. 1.500000 2.e+00 0.00000 4503599627370496p-52"},
      {FormatFloat(3.0, 'x', -1), "0x1.8p+01"},
  };
  // The last row calls FormatFloat directly, which ties the hex form of the verb to the same text
  // from the conversion function with precision -1.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// '+' and '#' with %v ask for field names and Go syntax, not for a sign or
// an alternate form.
TEST(Sprintf, PlusAndSharpWithV) {
  // With %#v this becomes a Go struct literal showing its type and field s, while %+v leaves the
  // plain text.
  const Error boom("boom");
  // Exists so that the pointer below has a real object to point at; its value plays no part.
  int x = 0;
  const void* p = &x;
  // An address differs from run to run, so the expected text cannot be a literal. Taking it from
  // %p means the %#v row checks the wrapper around the address, not the digits themselves.
  const std::string hex_p = Sprintf("%p", p);
  // Under %#v unsigned values turn to hex and signed ones stay decimal: 7u is 0x7, -7 is -7, and
  // the character U'a' is 97. The rule reaches into containers, where each nested vector also
  // repeats its type name, as in [][]uint{[]uint{0x1}, ...}.
  struct Case {
    // Width counts the finished Go text, quotes and prefix included: %#8v of 3u puts five spaces
    // before 0x3, and %#-4v of "a" adds one space after the closing quote.
    std::string got, want;
  } cases[] = {
      {Sprintf("%+v %+v %+v %+v", 5, -5, 7u, int64_t{0}), "5 -5 7 0"},
      {Sprintf("%+v %+v %+v %+v", 1.5, std::nan(""), HUGE_VAL, -HUGE_VAL), "1.5 NaN +Inf -Inf"},
      {Sprintf("%+v %+v %+v", boom, 1500ms, "é"), "boom 1.5s é"},
      {Sprintf("%+v", std::vector<int>{1, -2}), "[1 -2]"},
      // The other verbs keep the flags.
      {Sprintf("%+d %+.1f %+q % v %+w", 5, 1.5, "é", 5, 5), "+5 +1.5 \"\\u00e9\"  5 %!w(int=+5)"},
      {Sprintf("%#x %#o %#q", 7u, 8, "a"), "0x7 010 `a`"},
      // Go syntax.
      {Sprintf("%#v %#v %#v %#v", 7u, uint8_t{255}, -7, U'a'), "0x7 0xff -7 97"},
      {Sprintf("%#v %#v %#v %#v", 1.0, 1e21, true, nullptr), "1 1e+21 true <nil>"},
      {Sprintf("%#v %#v %#v", "a", std::string("q\"\n"), "é"), "\"a\" \"q\\\"\\n\" \"é\""},
      {Sprintf("%+#v %#8v|%#-4v|", "é", 3u, "a"), "\"é\"      0x3|\"a\" |"},
      {Sprintf("%#v %#v", std::vector<uint8_t>{}, std::vector<uint8_t>{1, 0x1f}),
       "[]byte{} []byte{0x1, 0x1f}"},
      {Sprintf("%#v %#v", std::vector<int>{1, 2}, std::vector<int>{}), "[]int{1, 2} []int{}"},
      {Sprintf("%#v", std::vector<std::string>{"a", "b"}), "[]string{\"a\", \"b\"}"},
      {Sprintf("%#v", std::vector<std::vector<unsigned>>{{1}, {2, 3}}),
       "[][]uint{[]uint{0x1}, []uint{0x2, 0x3}}"},
      {Sprintf("%#v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[string]int{\"a\":1, \"b\":2}"},
      {Sprintf("%#v", std::map<int, std::vector<std::string>>{{1, {"x"}}}),
       "map[int][]string{1:[]string{\"x\"}}"},
      {Sprintf("%#v %#v", 1500ms, boom), "1500000000 &errors.errorString{s:\"boom\"}"},
      {Sprintf("%#v", p), "(unsafe.Pointer)(" + hex_p + ")"},
      // %v of bytes stays decimal; %#x of bytes stays text.
      {Sprintf("%v %#x", std::vector<uint8_t>{1, 0x1f}, std::vector<uint8_t>{1, 0x1f}), "[1 31] 0x011f"},
  };
  // The +Inf in these rows is not the work of the plus flag; plain %v prints the sign of infinity
  // too.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Several C++ types share one Go name: a string literal and std::string are both string, and a
// char is uint8, just as uint8_t would be named by its width. Width and precision apply to the
// name, so %.3T cuts string to str, but <nil> is padded and not cut.
TEST(Sprintf, TypeNames) {
  // Empty containers are enough here, because the name comes from the static element types: a map
  // with no entries still reports map[string][]int.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%T", "x"), "string"},
      {Sprintf("%T", std::string("x")), "string"},
      {Sprintf("%T %T %T", 1, int64_t{1}, uint16_t{1}), "int int64 uint16"},
      {Sprintf("%T %T", 1.0, 1.0f), "float64 float32"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", std::vector<std::string>{}), "[]string"},
      {Sprintf("%T", std::map<std::string, std::vector<int>>{}), "map[string][]int"},
      {Sprintf("%T", 1s), "time.Duration"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%.2T|%7.1T|%.3T", nullptr, nullptr, "x"), "<nil>|  <nil>|str"},
      {Sprintf("%T", static_cast<char>('a')), "uint8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A refused verb leaves %!verb(type=value) in place and the rest of the format goes on. Too few
// arguments give MISSING, and leftovers are gathered into one EXTRA list at the end: "%d" with 1,
// "a", 2.5 prints 1, then names the string and the float64.
TEST(Sprintf, BadVerbsMissingAndExtraArguments) {
  // Flags act on the value inside the marker, not on the marker: %5t of 1 gives %!t(int=    1). A
  // star argument that cannot serve is used up and reported, after which the verb still prints the
  // next argument, as in %!(BADPREC)5.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("%d", "str"), "%!d(string=str)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%z", 1.5), "%!z(float64=1.5)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%w", Error("e")), "%!w(*errors.errorString=&{e})"},  // %w outside Errorf
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%5t|%-4d", 1, "x"), "%!t(int=    1)|%!d(string=x   )"},  // the flags still apply
      {Sprintf("%5.", 1), "%!.(int=    1)"},
      {Sprintf("%1234567890d|", 1), "%!(NOVERB)%!(EXTRA int=1)"},  // an absurd width swallows the rest
      {Sprintf("%é", nullptr), "%!é(<nil>)"},
      {Sprintf("%.*d|%*d", -1, 5, "x", 6), "%!(BADPREC)5|%!(BADWIDTH)6"},
      // Without its String method a duration is its count of nanoseconds,
      // and an error the structure behind it (whose text field refuses the
      // verb).
      {Sprintf("%f|%t|%e", 1500ms, -1us, 2h),
       "%!f(time.Duration=1500000000)|%!t(time.Duration=-1000)|"
       "%!e(time.Duration=7200000000000)"},
      {Sprintf("%+f|%é", 1s, 1s), "%!f(time.Duration=+1000000000)|%!é(time.Duration=1000000000)"},
      {Sprintf("%d|%t|%e", Error("boom"), Error("a b"), Error("")),
       "&{%!d(string=boom)}|&{%!t(string=a b)}|&{%!e(string=)}"},
      {Sprintf("%é", Error("boom")), "&{%!é(string=boom)}"},
      {Errorf("%d", Error("x")).Text(), "&{%!d(string=x)}"},
      // A refused verb prints a float as %g under its flags: '#' keeps the
      // trailing zeros, a precision counts significant digits.
      {Sprintf("%#z|%#z|%#.3z|%.2z|%8.1z|%+z", 1.5, 1e6, 1.0, 3.14159, 2.25, 1.5),
       "%!z(float64=1.50000)|%!z(float64=1.00000e+06)|%!z(float64=1.00)|%!z(float64=3.1)|"
       "%!z(float64=       2)|%!z(float64=+1.5)"},
      {Sprintf("%#z", 0.5f), "%!z(float32=0.500000)"},
      // Inside %!w(...) the flags stay as written: no Go syntax, no field
      // names.
      {Sprintf("%+w|%5w|%-5w|%#w|%05w", 5, 5, 5, 5, -3),
       "%!w(int=+5)|%!w(int=    5)|%!w(int=5    )|%!w(int=5)|%!w(int=-0003)"},
      {Sprintf("%#w|%8w|%+w|%#w|%.1w|%#w", "a", "ab", 1.5, 1.5, 2.25, 7u),
       "%!w(string=a)|%!w(string=      ab)|%!w(float64=+1.5)|%!w(float64=1.50000)|%!w(float64=2)|%!w(uint=7)"},
      {Errorf("bad %+w", 3).Text(), "bad %!w(int=+3)"},
      {Errorf("x %#w|", Error("e")).Text() + Errorf("%+w|", Error("e")).Text() + Errorf("%6w|", Error("e")).Text() +
           Sprintf("%#w", Error("e")),
       "x e|e|     e|%!w(*errors.errorString=&{e})"},
  };
  // The last rows set Errorf beside Sprintf on purpose: %w prints an error's text in the first and
  // is a refused verb in the second.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Text and linkage are checked separately, since %v and %w can yield the same words while only %w
// records the inner error for Is.
TEST(Errorf, WrapsOnlyPercentW) {
  const Error inner("connection refused");
  Error e = Errorf("read %s: %w", "tcp", inner);
  EXPECT_EQ(e.Text(), "read tcp: connection refused");
  EXPECT_TRUE(Is(e, inner));
  // Wraps an error that already wraps one, so Is has to go two steps from outer to reach inner.
  Error outer = Errorf("dial: %w", e);
  EXPECT_TRUE(Is(outer, inner));

  Error flat = Errorf("read: %v", inner);
  EXPECT_EQ(flat.Text(), "read: connection refused");
  // This is what tells %v from %w: the message reads alike, but no link is kept.
  EXPECT_FALSE(Is(flat, inner));

  const Error other("timeout");
  // Two %w verbs in one format must both be recorded; keeping just the first or the last would
  // fail one of the next two checks.
  Error both = Errorf("%w; %w", inner, other);
  EXPECT_TRUE(Is(both, inner));
  EXPECT_TRUE(Is(both, other));

  // A value that is not an error cannot be wrapped. The call still returns an error whose text
  // carries the refusal marker.
  EXPECT_EQ(Errorf("bad %w", 3).Text(), "bad %!w(int=3)");
  EXPECT_EQ(Errorf("%w|%w", std::vector<std::string>{"a", "b"}, std::map<std::string, int>{{"k", 1}}).Text(),
            "%!w([]string=[a b])|%!w(map[string]int=map[k:1])");
}

// Sprint puts a space between two operands only when neither is a string: 1 and 2 are parted,
// while "b" and "c" join, giving a1 2bc. Sprintln parts all its operands and ends the line.
TEST(Sprint, SpacesBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(Sprintln("a", 1, true), "a 1 true\n");
}

}  // namespace
}  // namespace zarvo::text
