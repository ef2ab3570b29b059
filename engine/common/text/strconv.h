// Numbers, booleans and quoted texts read and written by Go's strconv
// rules, with its error texts:
//   strconv.ParseInt: parsing "300": value out of range
//   strconv.ParseBool: parsing "yes": invalid syntax
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::text {

// Sentinels wrapped by every number error; match them with Is().
const Error& ErrRange();   // "value out of range"
const Error& ErrSyntax();  // "invalid syntax"

// Payload of the parse errors (found with As<NumError>()).
struct NumError {
  std::string func;  // "ParseInt", "ParseUint", "ParseFloat", "ParseBool", "Atoi"
  std::string num;   // the input
};

// base 0 reads the prefix: 0x/0X hex, 0o/0O octal, 0b/0B binary, a bare
// leading 0 octal, else decimal; "_" may separate digits only with base 0.
// bit_size 0 means 64. Out-of-range values are errors matching ErrRange().
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bit_size = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bit_size = 64);
// Decimal int (Go's Atoi: errors say "strconv.Atoi").
Result<int64_t> Atoi(std::string_view s);
// Decimal and hexadecimal (0x...p...) floating point, "inf", "infinity" and
// "nan" in any case, "_" between digits. bit_size 32 rounds to float.
Result<double> ParseFloat(std::string_view s, int bit_size = 64);
// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }
// fmt is one of 'e' 'E' 'f' 'g' 'G', 'b' ("4503599627370496p-52") or 'x'
// 'X' ("0x1.8p+01"); prec -1 gives the fewest digits that read back to the
// same value (at bit_size 32 or 64).
std::string FormatFloat(double f, char fmt, int prec, int bit_size = 64);

// Go's double-quoted literal with escapes (\n, \x00, \u00a0 ...).
std::string Quote(std::string_view s);
// Like Quote, with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// A single-quoted rune literal ('a', '\'', '\x00', 'ä').
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// Whether s can be written between back quotes.
bool CanBackquote(std::string_view s);
// Reads a double-quoted, back-quoted or single-quoted Go literal.
Result<std::string> Unquote(std::string_view s);

// Printable by Go's definition: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrint(char32_t r);

// Appends a quoted form to out (used by the formatter).
void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only);
void AppendQuotedRuneWith(std::string& out, char32_t r, char quote, bool ascii_only);

}  // namespace zarvo::text
