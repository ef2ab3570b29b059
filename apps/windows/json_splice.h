// Byte ranges of the members of a JSON object inside a text, so that a
// reply can be changed in one place and keep every other byte (64-bit
// integers and the core's number spellings included).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::desktop {

struct JsonMember {
  std::string key;     // decoded
  size_t begin = 0;    // the key's opening quote
  size_t value_begin = 0;
  size_t value_end = 0;  // one past the value
};

// Whether `text` is one JSON value (RFC 8259, UTF-8 strings, surrounding
// white space and a leading byte-order mark allowed, the text ending at a
// NUL byte), as
// nlohmann::json::accept decides, in one pass without building anything.
// Unlike it, a number beyond a double's range (1e400) is accepted: the
// splice keeps its spelling.
bool ValidJson(std::string_view text);

// Only for texts that are known to be valid JSON (ValidJson).
// `pos` is the object's "{" (leading white space skipped); `*end`, when
// given, receives one past its "}".
std::vector<JsonMember> ObjectMembers(std::string_view text, size_t pos, size_t* end = nullptr);
// One past the value that starts at `pos` (white space skipped first).
size_t SkipValue(std::string_view text, size_t pos);
size_t SkipSpace(std::string_view text, size_t pos);
// The last member named `key`, or nullptr.
const JsonMember* FindLast(const std::vector<JsonMember>& members, std::string_view key);

}  // namespace zarvo::desktop
