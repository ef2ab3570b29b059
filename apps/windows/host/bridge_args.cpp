/*
 * Turns one loosely typed JS argument into text, a bool or an int32_t. The three converters share
 * no state: each switches on the argument's kind and reads only the field that belongs to it, so a
 * kind without a case gets the default result.
 */
#include "apps/windows/host/bridge_args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zarvo::desktophost {

std::string ArgText(const JsArg& a) {
  switch (a.kind) {
    case JsArg::kString:
      return a.text;
    case JsArg::kBool:
      return a.boolean ? "true" : "false";
    case JsArg::kNumber: {
      double v = a.number;
      // The bound keeps the cast inside int64_t; 1.25e20 goes on to the fixed format.
      if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.2e18)
        return std::to_string(static_cast<int64_t>(v));
      std::string s = fmt::format("{:f}", v);
      if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
      }
      // A tiny negative such as -1e-9 prints as "-0.000000" and is stripped to "-0".
      return s == "-0" ? "0" : s;
    }
    default:
      return "";
  }
}

bool ArgBool(const JsArg& a) {
  switch (a.kind) {
    case JsArg::kBool:
      return a.boolean;
    case JsArg::kNumber:
      return a.number != 0 || std::isnan(a.number);
    case JsArg::kString:
      return !a.text.empty();
    default:
      return false;
  }
}

int32_t ArgInt(const JsArg& a) {
  switch (a.kind) {
    case JsArg::kNumber: {
      double v = std::trunc(a.number);
      if (std::isnan(v)) return 0;
      constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
      // Clamped first, because casting an out-of-range double is undefined.
      return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
    }
    case JsArg::kBool:
      return a.boolean ? 1 : 0;
    case JsArg::kString: {
      int32_t v = 0;
      const char* end = a.text.data() + a.text.size();
      auto [p, ec] = std::from_chars(a.text.data(), end, v, 10);
      // Parsing stops at the first non-digit, so "42x" leaves p before end.
      return (ec == std::errc() && p == end && !a.text.empty()) ? v : 0;
    }
    default:
      return 0;
  }
}

}  // namespace zarvo::desktophost
