// Domain pattern syntax shared by the domain trie, domain sets and the
// configuration's domain lists: lower-cased labels; "+." in front means the
// domain and everything under it, a leading "." everything under it only,
// "*" exactly one whole label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::trie {

// "invalid domain": every pattern error wraps it.
const Error& ErrInvalidDomain();

// No DNS name has more labels than this (253 bytes of one-letter labels);
// the trie refuses longer patterns, so its walks stay shallow whatever a
// rule set holds.
inline constexpr size_t kMaxLabels = 127;

// "invalid domain: domain has too many labels (N, at most 127)", wrapping
// ErrInvalidDomain(). N counts the name's labels, without a leading "+" or
// empty label.
Error TooManyLabels(size_t labels);

// Checks a pattern and splits its lower-cased form into labels (a leading
// "." gives an empty first label). Errors read
//   invalid domain "<pattern, Go-quoted>": <reason>
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace detail {

// Why a pattern is refused, without building any text (searches use it on
// every client host name).
enum class Fault : uint8_t {
  kNone,
  kEmpty,          // "domain is empty"
  kTrailingDot,    // "trailing dot is not allowed"
  kLeadingSpace,   // "leading whitespace is not allowed"
  kTrailingSpace,  // "trailing whitespace is not allowed"
  kEmptyLabel,     // "label %d is empty"
  kPartialLabel,   // "%q wildcard must occupy the entire label %d"
  kPlusNotFirst,   // "%q wildcard is only allowed in the first label"
  kPlusAlone,      // "%q wildcard must be followed by another label"
};

struct Check {
  Fault fault = Fault::kNone;
  char wildcard = 0;  // '+' or '*' for the wildcard faults
  size_t label = 0;   // counted from 1
};

// The checks made on the pattern as written: emptiness, trailing dot, white
// space at either end.
Check CheckWritten(std::string_view domain) noexcept;
// The checks made on the lower-cased pattern: empty labels, then wildcards.
Check CheckLabels(std::string_view lowered) noexcept;

// Writes the lower-case form of s into out (the mapping of text::ToLower:
// rune by rune, invalid bytes as U+FFFD) when it fits in cap bytes, and
// returns its size either way. Allocates nothing.
size_t LowerInto(std::string_view s, char* out, size_t cap) noexcept;
// True when s is ASCII without capitals, so LowerInto would copy it unchanged.
bool IsLowerAscii(std::string_view s) noexcept;

// One pass over a host name about to be searched. kPlain: lower-case ASCII
// labels, none empty, no wildcard character, no white space at either end:
// searchable as it is. kRefused: finds nothing (invalid, or starts with
// "."). kFull: needs the full checks (capitals, non-ASCII, wildcards).
enum class HostForm : uint8_t { kPlain, kRefused, kFull };
HostForm ClassifyHost(std::string_view host) noexcept;

// The hash of a label in a trie's child tables (seeded once per process).
uint64_t LabelHash(std::string_view label) noexcept;

}  // namespace detail
}  // namespace zarvo::trie
