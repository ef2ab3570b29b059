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

// Only for texts that are known to be valid JSON (nlohmann::json::accept).
// `pos` is the object's "{" (leading white space skipped); `*end`, when
// given, receives one past its "}".
std::vector<JsonMember> ObjectMembers(std::string_view text, size_t pos, size_t* end = nullptr);
// One past the value that starts at `pos` (white space skipped first).
size_t SkipValue(std::string_view text, size_t pos);
size_t SkipSpace(std::string_view text, size_t pos);
// The last member named `key`, or nullptr.
const JsonMember* FindLast(const std::vector<JsonMember>& members, std::string_view key);

}  // namespace zarvo::desktop
