// Pieces the configuration sources share (package-internal): how a mapping
// key reads in a message and the error for a value that is not a mapping.
#pragma once

#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/text/format.h"
#include "engine/common/value/value.h"

namespace zarvo::config {

// A mapping key as text: strings bare, others (a YAML key read as a number)
// in their default print form.
inline std::string KeyText(const value::Value& key) { return key.IsString() ? key.AsString() : value::ToText(key); }

inline Error NotAMapping(const value::Value& v) {
  return Error(text::Sprintf("expected a map, got '%s'", v.KindName()));
}

}  // namespace zarvo::config
