/*
 * Checks the conversions between text and numbers, booleans and quoted strings, including the
 * precise error text of refused input. Each table test feeds rows to one function and branches on
 * whether the row names an error: a failure must carry that message, a success must equal the
 * wanted value. ASSERT guards the result before its value or error is read, so a wrong outcome
 * ends the test instead of reading the absent half. Formatting and quoting are covered from the
 * other direction, with quoted text read back through Unquote.
 */
#include "engine/common/text/strconv.h"

#include <bit>
#include <gtest/gtest.h>

#include <cmath>

namespace zarvo::text {
namespace {

// Base 0 takes the base from the prefix: 0x, 0o, 0b, or a bare leading 0 for octal, so 010 is 8
// and 08 is a syntax error. Underscores are accepted in base 0 alone, singly and between digits or
// after the prefix; the same 1_000 is refused in base 10.
TEST(Strconv, ParseIntWithBasesAndSizes) {
  struct Case {
    const char* in;
    // The bit size sets the range: 8 bits admit -128 to 127, so -129 fails although it parses.
    // Base 36 uses all letters, making zz 35 * 36 + 35 = 1295.
    int base, bits;
    // Compared on success only; the 0 in failing rows is filler.
    int64_t want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"42", 10, 64, 42, nullptr},
      {"-42", 10, 64, -42, nullptr},
      {"+7", 10, 64, 7, nullptr},
      {"0x1F", 0, 64, 31, nullptr},
      {"0X1f", 0, 64, 31, nullptr},
      {"010", 0, 64, 8, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"-0x10", 0, 64, -16, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"0x_1F", 0, 64, 31, nullptr},
      {"0", 0, 64, 0, nullptr},
      {"08", 0, 64, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 0, 64, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, 64, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"300", 10, 8, 0, "strconv.ParseInt: parsing \"300\": value out of range"},
      {"127", 10, 8, 127, nullptr},
      {"-128", 10, 8, -128, nullptr},
      {"-129", 10, 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
      {"9223372036854775808", 10, 0, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"99999999999999999999999", 10, 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"zz", 36, 64, 1295, nullptr},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    if (c.err) {
      // Stops the test if the input was accepted, because the next line reads the error.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Beyond the message, callers can classify the failure: Is tells range from syntax, and As
  // reaches the structured NumError.
  auto range = ParseInt("300", 10, 8);
  EXPECT_TRUE(Is(range.error(), ErrRange()));
  EXPECT_FALSE(Is(range.error(), ErrSyntax()));
  // A null result would be dereferenced on the next line, so this check has to be fatal.
  ASSERT_NE(As<NumError>(range.error()), nullptr);
  EXPECT_EQ(As<NumError>(range.error())->func, "ParseInt");
  // Atoi must report its own name in the message rather than that of ParseInt.
  EXPECT_EQ(Atoi("12x").error().Text(), "strconv.Atoi: parsing \"12x\": invalid syntax");
}

TEST(Strconv, ParseUint) {
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64).value(), UINT64_MAX);
  // One above the largest 64-bit value, 2^64 - 1, so the accumulation has to notice the overflow
  // at the final digit.
  EXPECT_EQ(ParseUint("18446744073709551616", 10, 64).error().Text(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("65535", 10, 16).value(), 65535u);
  EXPECT_EQ(ParseUint("70000", 10, 16).error().Text(), "strconv.ParseUint: parsing \"70000\": value out of range");
  // A minus sign is a syntax error here and not a range error, although the number itself is below
  // the range.
  EXPECT_EQ(ParseUint("-1", 10, 64).error().Text(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("0xff", 0, 8).value(), 255u);
}

// Overflow is an error but underflow is not: 1e400 is refused, while 1e-400 quietly becomes 0. Hex
// input needs a binary exponent, so 0x1 fails and 0x1.8p1 is 1.5 * 2 = 3. The whole text must be
// used up, which rules out infin and a trailing underscore.
TEST(Strconv, ParseFloat) {
  struct Case {
    const char* in;
    // With 32 bits the value is rounded to float and then widened, so 0.1 must equal 0.1f and not
    // the double 0.1. The range shrinks too: 3.5e38 is past the largest float.
    int bits;
    double want;
    const char* err;
  } cases[] = {
      {"1.5", 64, 1.5, nullptr},
      {"-0.25", 64, -0.25, nullptr},
      {"1e3", 64, 1000, nullptr},
      {"1E-2", 64, 0.01, nullptr},
      {".5", 64, 0.5, nullptr},
      {"5.", 64, 5, nullptr},
      {"+3", 64, 3, nullptr},
      {"1_000.5", 64, 1000.5, nullptr},
      {"0x1p-2", 64, 0.25, nullptr},
      {"0x1.8p1", 64, 3, nullptr},
      {"0X_1p4", 64, 16, nullptr},
      {"1e400", 64, 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-1e400", 64, 0, "strconv.ParseFloat: parsing \"-1e400\": value out of range"},
      {"1e-400", 64, 0, nullptr},
      {"3.5e38", 32, 0, "strconv.ParseFloat: parsing \"3.5e38\": value out of range"},
      {"0.1", 32, static_cast<double>(0.1f), nullptr},
      {"0x1", 64, 0, "strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"1e", 64, 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1_", 64, 0, "strconv.ParseFloat: parsing \"1_\": invalid syntax"},
      {"", 64, 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3", 64, 0, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"infin", 64, 0, "strconv.ParseFloat: parsing \"infin\": invalid syntax"},
      {"+nan", 64, 0, "strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in, c.bits);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Infinity is recognised in any of these letter cases, in short or long form.
  for (const char* s : {"inf", "+Inf", "INFINITY", "infinity"}) EXPECT_EQ(ParseFloat(s).value(), HUGE_VAL) << s;
  EXPECT_EQ(ParseFloat("-Inf").value(), -HUGE_VAL);
  // Go's NaN, bit for bit; through float32 its payload bit is lost.
  EXPECT_EQ(std::bit_cast<uint64_t>(ParseFloat("NaN").value()), 0x7FF8000000000001u);
  // Bits are compared because a NaN is unequal even to itself, so EXPECT_EQ on the doubles would
  // fail.
  EXPECT_EQ(std::bit_cast<uint64_t>(ParseFloat("nan", 32).value()), 0x7FF8000000000000u);
}

// Matching is by a fixed set of words, not by ignoring case: TRUE and True pass, tRUE does not.
TEST(Strconv, ParseBoolWordSet) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(s).value()) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(s).value()) << s;
  // Here the result object itself is tested, meaning the parse failed; the line above tests the
  // parsed value, meaning it succeeded and gave false.
  for (const char* s : {"yes", "on", "tRUE", "", " true"}) EXPECT_FALSE(ParseBool(s)) << s;
  EXPECT_EQ(ParseBool("yes").error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// Precision -1 asks for the shortest digits that read back to the same number. For 'g' the
// exponent decides the form: 1234 with 3 digits has exponent 3, not below the precision, so it
// prints 1.23e+03, while 100 has exponent 2 and stays plain.
TEST(Strconv, FormatFloatForms) {
  struct Case {
    double v;
    char fmt;
    // With 32 bits the shortest digits are sought for the float nearest to v, so 0.1 gives 0.1 and
    // not the long tail of that float seen as a double.
    int prec, bits;
    const char* want;
  } cases[] = {
      {1.5, 'E', -1, 64, "1.5E+00"},
      {100, 'E', -1, 64, "1E+02"},
      {0.25, 'E', -1, 64, "2.5E-01"},
      {1e6, 'e', -1, 64, "1e+06"},
      {1e100, 'e', -1, 64, "1e+100"},
      {0, 'e', -1, 64, "0e+00"},
      {1.5, 'e', 3, 64, "1.500e+00"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {0.000001, 'f', -1, 64, "0.000001"},
      {2.675, 'f', 2, 64, "2.67"},
      {1.0, 'f', 0, 64, "1"},
      {2.0, 'g', -1, 64, "2"},
      {1e6, 'g', -1, 64, "1e+06"},
      {123456, 'g', -1, 64, "123456"},
      {1.5e-7, 'g', -1, 64, "1.5e-07"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {1234.0, 'g', 3, 64, "1.23e+03"},
      {100, 'g', 3, 64, "100"},
      {0.1, 'g', -1, 32, "0.1"},
      {0.1, 'g', -1, 64, "0.1"},
      {1.0 / 3, 'g', -1, 64, "0.3333333333333333"},
      {-0.0, 'g', -1, 64, "-0"},
      // Zero with a precision is still "0", not "0e+00".
      {0.0, 'g', 0, 64, "0"},
      {0.0, 'g', 3, 64, "0"},
      {-0.0, 'g', 3, 64, "-0"},
      {0.0, 'G', 17, 64, "0"},
      {-0.0, 'g', 1, 32, "-0"},
      {0.0, 'e', 2, 64, "0.00e+00"},
      {-0.0, 'f', 1, 64, "-0.0"},
      {HUGE_VAL, 'g', -1, 64, "+Inf"},
      {-HUGE_VAL, 'f', 2, 64, "-Inf"},
      {std::nan(""), 'e', -1, 64, "NaN"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt << c.prec;
  // The sign is written before the digits of the magnitude, not as a two's complement pattern.
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  EXPECT_EQ(FormatUint(5, 2), "101");
  EXPECT_EQ(Itoa(-42), "-42");
}

TEST(Strconv, QuoteAndUnquote) {
  struct Case {
    std::string in, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"日本", "\"日本\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xc2\xad", "\"\\u00ad\""},
      {"\xf0\x9f\x98\x80", "\"😀\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    // Reading the quoted form back must return the original bytes, the lone 0xff included.
    EXPECT_EQ(Unquote(c.quoted).value_or("<err>"), c.in == "\xff" ? "\xff" : c.in) << c.quoted;
  }
  EXPECT_EQ(QuoteToASCII("日本"), "\"\\u65e5\\u672c\"");
  // Each quote style escapes its own delimiter: the single quote is escaped here, the double quote
  // below is not.
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  // 0x110000 is one past the last Unicode code point, so the replacement character is printed.
  EXPECT_EQ(QuoteRune(0x110000), "'�'");

  struct U {
    std::string in;
    const char* out;  // nullptr: syntax error
  } un[] = {
      {"`raw\\n`", "raw\\n"},
      {"'a'", "a"},
      {"'\\n'", "\n"},
      {"'ab'", nullptr},
      {"''", nullptr},
      {"\"\\u00e9\\x41\\101\"", "éAA"},
      {"\"unterminated", nullptr},
      {"\"a\"b\"", nullptr},
      {"\"line\nbreak\"", nullptr},
      {"\"bad \\q escape\"", nullptr},
      {"\"\\'\"", nullptr},
      {"'\\\"'", nullptr},
      {"noquotes", nullptr},
      {"\"\\400\"", nullptr},
      {"\"\\ud800\"", nullptr},
  };
  for (const auto& c : un) {
    auto r = Unquote(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      // Unlike the number parsers, Unquote gives the bare message without a function name or the
      // input.
      EXPECT_EQ(r.error().Text(), "invalid syntax");
    }
  }
  // A tab may stand inside backquotes; a newline or a backquote may not.
  EXPECT_TRUE(CanBackquote("a b\tc"));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
}

}  // namespace
}  // namespace zarvo::text
