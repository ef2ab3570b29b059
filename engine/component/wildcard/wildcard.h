// Wildcard patterns over bytes: "*" stands for any run of bytes (dots
// included), "?" for exactly one byte. No letter-case folding: callers
// lower-case both sides first where case must not matter.
#pragma once

#include <string_view>

namespace zarvo::wildcard {

// True when name fits pattern. An empty pattern fits only the empty name;
// "*" fits every name.
bool Match(std::string_view pattern, std::string_view name) noexcept;

}  // namespace zarvo::wildcard
