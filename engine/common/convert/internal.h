// Helpers shared by the link mappings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/value/value.h"

namespace zarvo::convert {

std::string Lower(std::string_view s);
// Splits at every sep, keeping empty items.
std::vector<std::string> Split(std::string_view s, char sep);
// Splits at every ",", keeping empty items.
value::Sequence SplitList(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" are true; anything else false.
bool QueryBool(std::string_view s);

}  // namespace zarvo::convert
