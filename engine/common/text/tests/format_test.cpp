#include "engine/common/text/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace zarvo::text {
namespace {

using namespace std::chrono_literals;

struct Endpoint {
  std::string host;
  int port;
  std::string String() const { return host + ":" + std::to_string(port); }
};

TEST(Sprintf, VerbsPrintLikeGo) {
  const Error boom("boom");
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
      {Sprintf("%x %X %#x %#X %o %#o %O %b", 255, 255, 255, 255, 8, 8, 8, 5), "ff FF 0xff 0XFF 10 010 0o10 101"},
      {Sprintf("%x %#x", -31, -31), "-1f -0x1f"},
      {Sprintf("%.3d|%8.3d", 7, -7), "007|    -007"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%s|%5s|%-5s|%.2s", "abc", "ab", "ab", "日本語"), "abc|   ab|ab   |日本"},
      {Sprintf("%x % X %#x", "hi", "hi", "hi"), "6869 68 69 0x6869"},
      {Sprintf("%v %v %v %v", 1.0, 2.5, 1e6, 1.5e-7), "1 2.5 1e+06 1.5e-07"},
      {Sprintf("%v %v", 100000.0, 123456789.0), "100000 1.23456789e+08"},
      {Sprintf("%f %.2f %.0f %8.3f|%-8.2f|", 3.14159, 2.675, 2.5, 3.14159, 1.5), "3.141590 2.67 2 "
                                                                                   "   3.142|1.50    |"},
      {Sprintf("%e %E %.2e", 1234.5678, 0.000123, 1e6), "1.234568e+03 1.230000E-04 1.00e+06"},
      {Sprintf("%g %g %.3g %G", 0.0001, 0.00001, 1234.0, 1e-10), "0.0001 1e-05 1.23e+03 1E-10"},
      {Sprintf("%v %v %v %05v", HUGE_VAL, -HUGE_VAL, std::nan(""), -HUGE_VAL), "+Inf -Inf NaN  -Inf"},
      {Sprintf("%+.1f %07.2f % .1f", 2.0, -1.5, 2.0), "+2.0 -001.50  2.0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v %v", -0.0, 3.0f), "-0 3"},
      {Sprintf("%v|%s|%q|%d", boom, boom, boom, boom), "boom|boom|\"boom\"|%!d(*errors.errorString=boom)"},
      {Sprintf("%v %s %d", 1500ms, 2h, 1500ms), "1.5s 2h0m0s 1500000000"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v %d", std::vector<int>{0, 1}, std::vector<int>{}), "[0 1] []"},
      {Sprintf("%x %s", std::vector<uint8_t>{1, 0xab}, std::vector<uint8_t>{'h', 'i'}), "01ab hi"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::unordered_map<int, std::string>{{10, "x"}, {-1, "y"}, {2, "z"}}), "map[-1:y 2:z 10:x]"},
      {Sprintf("%v %s %q", Endpoint{"h", 1}, Endpoint{"h", 2}, Endpoint{"h", 3}), "h:1 h:2 \"h:3\""},
      {Sprintf("%v %v %d", nullptr, std::optional<int>(), nullptr), "<nil> <nil> %!d(<nil>)"},
      {Sprintf("%v", std::optional<int>(5)), "5"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%*d|%-*d|%.*f", 4, 1, 3, 2, 1, 3.14159), "   1|2  |3.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, TypeNames) {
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
      {Sprintf("%T", static_cast<char>('a')), "uint8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, BadVerbsMissingAndExtraArguments) {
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
      {Sprintf("%w", Error("e")), "%!w(*errors.errorString=e)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsOnlyPercentW) {
  const Error inner("connection refused");
  Error e = Errorf("read %s: %w", "tcp", inner);
  EXPECT_EQ(e.Text(), "read tcp: connection refused");
  EXPECT_TRUE(Is(e, inner));
  Error outer = Errorf("dial: %w", e);
  EXPECT_TRUE(Is(outer, inner));

  Error flat = Errorf("read: %v", inner);
  EXPECT_EQ(flat.Text(), "read: connection refused");
  EXPECT_FALSE(Is(flat, inner));

  const Error other("timeout");
  Error both = Errorf("%w; %w", inner, other);
  EXPECT_TRUE(Is(both, inner));
  EXPECT_TRUE(Is(both, other));

  EXPECT_EQ(Errorf("bad %w", 3).Text(), "bad %!w(int=3)");
}

TEST(Sprint, SpacesBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(Sprintln("a", 1, true), "a 1 true\n");
}

}  // namespace
}  // namespace zarvo::text
