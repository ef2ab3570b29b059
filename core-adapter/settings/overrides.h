// The override allow-list: the top-level configuration keys the user's
// settings and a profile's layers may set, with the value each accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// The 20 keys, sorted.
const std::vector<std::string_view>& overrideAllowList();
bool overrideAllowed(std::string_view key);

// Checks every entry, drops empty ones and returns the rest with values in
// their JSON form (numbers floating-point); none when nothing is kept.
// Errors are INVALID_SETTINGS naming the key only, never the value.
Result<std::optional<value::Mapping>> cleanCoreOverrides(const std::optional<value::Mapping>& overrides);

bool emptyOverride(const value::Value& v);

// A field of a strict object: its key and the JSON form it takes.
struct StrictField {
  enum class Type { kBool, kText, kInt, kTextList, kAny } type;
  std::string_view key;
};
// v must be a mapping ("必须为对象" otherwise) whose every key is one of the
// fields (exact case) with a value of that field's form (null passes).
Result<void> strictOverride(const value::Value& v, const std::vector<StrictField>& record);

bool validHostsOverride(const value::Value& v);
bool validSnifferOverride(const value::Value& v);
// "443", "8000-9000", "[80 - 90]"; ports 1..65535, a range not descending.
bool validSnifferPorts(std::string_view s);

}  // namespace zarvo::coreadapter::settings
