// The bridge's arguments: the platform hands one JS array, and each
// argument is read as text, bool or int by fixed rules whatever JS type it
// has (a missing one reads as empty text, 0 or false).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::desktophost {

struct JsArg {
  enum Kind { kMissing, kUndefined, kNull, kBool, kNumber, kString, kObject } kind = kMissing;
  bool boolean = false;
  double number = 0;
  std::string text;  // kString, UTF-8
};

// A string as itself, a boolean as "true"/"false", an integer in decimal,
// another number in fixed notation without trailing zeros or point; any
// other value empty.
std::string ArgText(const JsArg& a);
// A boolean as itself, a number when not zero (NaN too), a string when not
// empty; any other value false.
bool ArgBool(const JsArg& a);
// A number truncated toward zero, a boolean as 0 or 1, a string when all of
// it is a base-10 number; any other value 0.
int32_t ArgInt(const JsArg& a);

// The argument at `i`, missing past the end.
inline const JsArg& ArgAt(const std::vector<JsArg>& args, size_t i) {
  static const JsArg kMissing{};
  return i < args.size() ? args[i] : kMissing;
}

}  // namespace zarvo::desktophost
