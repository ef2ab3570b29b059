// Rendering the engine configuration: profile, route mode, LAN switch, mixed
// port and settings (with the profile's overlay) become one YAML text and
// its hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/settings/settings.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::settings {

struct RenderedConfig {
  std::string text;  // exactly the bytes handed to the engine and the validator
  std::string hash;  // SHA-256 of text, 64 lower-case hex digits
  std::vector<std::string> keys;  // the top-level keys of text, in order (text keys only)
};

// Reads no state and changes nothing; the same inputs give the same bytes.
Result<RenderedConfig> normalizeSettings(std::string_view profile, std::string_view mode, bool allowLAN,
                                         int64_t mixedPort, const CoreSettings& settings);

}  // namespace zarvo::coreadapter::settings
