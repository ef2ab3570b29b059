// Routing scripts: the user's JavaScript that rewrites a profile's routing
// section (groups, rule providers, rules). The requests are checked and
// the evaluated text is built here; the script itself runs in a short-lived
// child of the core (runner.h, child.h), and its output is checked again
// here before it leaves the core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::rulescript {

inline constexpr size_t kMaxSyntaxPayload = 1'048'576;
inline constexpr size_t kMaxRunPayload = 4'194'304;
inline constexpr size_t kMaxSourceUnits = 131'072;
inline constexpr size_t kMaxOptions = 64;
inline constexpr size_t kMaxOutput = 2'097'152;
inline constexpr size_t kMaxExceptionBytes = 320;
inline constexpr size_t kMaxGroups = 1'500;
inline constexpr size_t kMaxProviders = 1'500;
inline constexpr size_t kMaxRules = 15'000;
inline constexpr size_t kMaxRuleUnits = 4'096;
inline constexpr size_t kMaxNameUnits = 512;

// What the script sees instead of a stored address.
inline constexpr std::string_view kStoredURL = "zarvo:stored-routing-url";
inline constexpr std::string_view kStoredPath = "zarvo:stored-routing-path";

// UTF-16 code units of UTF-8 text (2 for characters beyond the BMP).
size_t utf16Units(std::string_view s);
// A group, provider or option name that is safe to use as a key.
bool safeName(std::string_view name);

// The source of a scriptSyntax payload (its size already checked).
Result<std::string> syntaxSource(std::string_view payload);
// The evaluated text ("routing.js") of a script payload (size checked):
// the user's source on its third line inside the wrapper that parses the
// section and the options and takes JSON.stringify before user code runs.
Result<std::string> routingScriptText(std::string_view payload);

// The evaluated script's output checked as the reply's data.
Result<std::string> checkedResult(std::string_view output);

// At most 320 bytes of an exception's text, invalid UTF-8 as U+FFFD.
std::string exceptionText(std::string_view text);

}  // namespace zarvo::coreadapter::rulescript
