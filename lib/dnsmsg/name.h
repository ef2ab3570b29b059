// Domain names in presentation form ("www.example.com.", "a\.b.example.",
// "\000.example."): the form every message field holds. Labels are escaped
// with \X for a special character and \DDD (decimal) for any byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::dnsmsg {

// Limits of the wire form.
inline constexpr size_t kMaxLabelLen = 63;
inline constexpr size_t kMaxNameWireLen = 255;

// True when s ends in an unescaped dot.
bool IsFqdn(std::string_view s);
// s with a trailing dot added when it has none.
std::string Fqdn(std::string_view s);
// Fqdn(s) with ASCII letters lower-cased (the form names are compared and
// keyed by).
std::string CanonicalName(std::string_view s);
// Case-insensitive comparison of two names (escapes decoded; a missing
// trailing dot does not matter).
bool EqualNames(std::string_view a, std::string_view b);

// A syntactically valid name: non-empty, no empty label except the final
// root label, labels of at most 63 octets and at most 255 octets on the
// wire. Returns the number of labels, or nothing.
std::optional<int> IsDomainName(std::string_view s);

// The labels of a fully qualified name with escapes decoded (root: none).
// Fails with the texts of the packer (not fully qualified, empty label,
// label or name too long, bad escape).
Result<std::vector<std::string>> SplitLabels(std::string_view name);

// Presentation form of one raw label (special characters escaped).
std::string EscapeLabel(std::string_view label);
// A name re-escaped canonically for printing ("." for the root).
std::string SprintName(std::string_view name);

}  // namespace zarvo::dnsmsg
