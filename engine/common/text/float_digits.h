// Internal: Go's float layouts (strconv.FormatFloat) over correctly rounded
// digits from std::to_chars.
#pragma once

#include <string>

namespace zarvo::text::detail {

// fmt: 'e' 'E' 'f' 'F' 'g' 'G', 'b' (mantissa and power of two), 'x' 'X'
// (hexadecimal mantissa); prec -1 for the shortest form.
std::string FormatFloatGo(double v, char fmt, int prec, int bit_size);

}  // namespace zarvo::text::detail
