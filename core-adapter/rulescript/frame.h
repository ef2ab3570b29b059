// The one request a script child reads on its standard input and the one
// reply frame it writes on its standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::coreadapter::rulescript {

// Request: one kind byte, then the text.
inline constexpr char kProbe = 'P';   // start the engine, evaluate nothing
inline constexpr char kSyntax = 'S';  // compile only
inline constexpr char kRun = 'R';     // evaluate "routing.js"

struct Frame {
  // 'V' the value's text; 'X' an exception's text (and, for syntax
  // checks, its location); 'F' a fixed failure text of the runner.
  char kind = 'F';
  std::string text;
  std::string location;
};
std::string encodeFrame(const Frame& f);
// Nothing unless the bytes hold exactly one whole frame.
std::optional<Frame> decodeFrame(std::string_view bytes);

}  // namespace zarvo::coreadapter::rulescript
