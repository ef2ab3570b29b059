// Pieces the settings sources share (package-internal): the API errors they
// refuse input with and how a mapping key reads in a message.
#pragma once

#include <string>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// INVALID_SETTINGS, not retryable: a settings value was refused.
inline Error invalid(std::string message) {
  return protocol::NewAPIError("INVALID_SETTINGS", std::move(message), false);
}

// INVALID_CONFIG, not retryable: the profile itself was refused.
inline Error invalidConfig(std::string message) {
  return protocol::NewAPIError("INVALID_CONFIG", std::move(message), false);
}

// A mapping key as it appears in a message: strings bare, others as text.
inline std::string keyText(const value::Value& k) { return k.IsString() ? k.AsString() : value::ToText(k); }

}  // namespace zarvo::coreadapter::settings
