// Helpers shared by the settings checks: values that went through JSON
// (numbers floating-point, objects mappings) and what counts as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// Null, a text blank after trimming white space, an empty list or mapping.
// Booleans and numbers are never empty.
bool emptyValue(const value::Value& v);

// Encodes v as JSON and reads it back with every number as a float, so
// values from YAML and JSON have one form. Fails when encoding fails or the
// text is longer than maxBytes.
Result<value::Value> jsonNormalize(const value::Value& v, size_t maxBytes);

// The value as a whole number when it is an integer, or a float without a
// fractional part, inside [lo, hi].
std::optional<int64_t> wholeNumber(const value::Value& v, int64_t lo, int64_t hi);

// A list whose every element is a text.
bool isTextList(const value::Value& v);

// Settings values nest a few levels at most; deeper ones are refused before
// any recursive walk (checked without recursion).
inline constexpr size_t kMaxSettingsDepth = 64;
bool deeperThan(const value::Value& v, size_t limit);

// Turns integral floats (inside the exactly representable range) into
// integers in place, everywhere in v, so YAML writes 72 and not 72.0.
void integralFloatsToInts(value::Value& v);

// Sorts the keys of every mapping in v by their bytes (non-text keys by
// their text form), recursively.
void sortMappingKeys(value::Value& v);

}  // namespace zarvo::coreadapter::settings
