// A profile's custom override layers: keys the settings own go into a copy
// of the settings, the rest merges into every rendered configuration.
#pragma once

#include <string_view>

#include "core-adapter/settings/settings.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

inline constexpr size_t kMaxOverlayLayers = 4;

// A copy of s carrying the overlay of text (none when text is blank); s is
// not changed.
Result<CoreSettings> settingsWithProfile(std::string_view text, const CoreSettings& s);
// Takes the settings keys of one layer into s; refuses platform keys.
Result<void> applyProfileRuntimeSettings(CoreSettings& s, const value::Mapping& layer);
// Merges the layers into a configuration being rendered and checks the
// merged allow-listed keys and provider paths. A missing overlay does nothing.
Result<void> applyOverlay(const std::optional<profileOverlay>& overlay, value::Mapping& config);
// Deep merge: null removes, mappings merge, anything else replaces.
void mergeProfileFields(value::Mapping& target, const value::Mapping& source);

}  // namespace zarvo::coreadapter::settings
