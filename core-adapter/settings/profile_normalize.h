// A profile made fit for the core's local port: one YAML mapping of bounded
// size, no keys the core owns, the core's ports and LAN switch, a DNS
// section that resolves, and provider files under names the core computes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"
#include "engine/common/value/yaml.h"

namespace zarvo::coreadapter::settings {

inline constexpr size_t kMaxConfigBytes = 10 * 1024 * 1024;

// How profiles and override layers are read: they come from subscription
// servers and users, so aliases may copy at most a million values in all
// (a few hundred MiB at worst), whatever the size of the text.
inline constexpr size_t kMaxAliasValues = 1'000'000;
inline value::YAMLReadOptions hostileYAML() {
  value::YAMLReadOptions o;
  o.max_alias_values = kMaxAliasValues;
  return o;
}

// The configuration writer every rendered text goes through: mapping keys
// sorted by their bytes at every level, integral floats written as
// integers, two spaces of indentation. Equal values give equal bytes.
std::string writeConfigYAML(value::Value v);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The normalised profile as a mapping (what normalizeConfigForPort writes).
Result<value::Mapping> normalizeProfile(std::string_view profile, std::string_view mode, bool allowLAN,
                                        int64_t mixedPort);
// The normalised profile as YAML text.
Result<std::string> normalizeConfigForPort(std::string_view profile, std::string_view mode, bool allowLAN,
                                           int64_t mixedPort);

// Gives every provider of doc[section] ("proxy-providers" or
// "rule-providers") the path "providers/<24 hex>.cache" derived from the
// section, its name and its options; refuses "file" providers and bad rule
// scopes.
Result<void> normalizeProviderPaths(value::Mapping& doc, std::string_view section);

}  // namespace zarvo::coreadapter::settings
