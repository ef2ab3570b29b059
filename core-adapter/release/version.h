// The release record built into the program: which release this is, as the
// updater and the default subscription user agent need it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::release {

struct Record {
  std::string display;  // "v2026.1217.000001"
  int64_t build = 0;    // > 0
};

// The fatal message of a record that cannot be used.
inline constexpr std::string_view kInvalidRelease = "无效的 Zarvo 发布版本";

// Reads a record text: valid JSON, a non-empty "display", a "build" above 0.
// Fails with kInvalidRelease.
Result<Record> ParseRecord(std::string_view json);

// The built-in record's text.
std::string_view BuiltinRecordText();
// Parses the built-in record once; the core's start calls it first and stops
// with kInvalidRelease when it fails.
Result<void> Init();
// The values of the built-in record (Init must have succeeded; before that,
// or after a failure, an empty display and build 0).
const std::string& DisplayVersion();
int64_t Build();

// "harlun.zarvo/Windows/<display> (plenk.orvo)".
std::string DefaultUserAgent();
std::string DefaultUserAgentFor(std::string_view display);
// The current default for the user agents early releases wrote, the text
// unchanged otherwise.
std::string MigrateUserAgent(std::string_view saved);

}  // namespace zarvo::release
