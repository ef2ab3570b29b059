// Regular expressions of the .NET dialect (look-around, back-references,
// named groups), run by PCRE2 with Unicode semantics.
//
// A compiled Regexp is immutable and shared by any number of threads; each
// thread matches with its own match data. Matching is bounded (backtracking
// steps, depth, heap): a pattern that hits a bound is no match, with one
// line told to the compiler's caller (the engine logs it at debug level), so
// a catastrophic pattern cannot stall a flow. Subjects that are not valid UTF-8 match as if each invalid byte were
// U+FFFD, as text decoded rune by rune reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::regex {

struct Options {
  bool ignore_case = false;  // Unicode simple case folding
  // Hears "[Regex] <pattern>: <reason>, counted as no match" each time a
  // match stops at a bound; the engine passes its debug log. May be called
  // from any thread that matches.
  std::function<void(std::string line)> on_bound;
};

class Regexp {
 public:
  // Compiles a .NET-dialect pattern. The error reads
  // "error parsing regexp: <reason> ...".
  static Result<Regexp> Compile(std::string_view pattern, Options opts = {});

  // True when the pattern matches anywhere in subject (anchors must be
  // written in the pattern). A match stopped by a bound is no match.
  bool MatchString(std::string_view subject) const noexcept;

  // Replaces every match, left to right, by replacement with .NET's
  // substitutions expanded: $1 and ${1} (the longest group number that
  // exists), ${name}, $$, $& (the match), $` and $' (the text before and
  // after it), $+ (the last group) and $_ (the whole input). A "$" that
  // starts none of these stays as it is. After an empty match the next one
  // may not be empty at the same place, as in Perl and .NET. A match stopped
  // by a bound is an error.
  Result<std::string> Replace(std::string_view input, std::string_view replacement) const;

  // The pattern as it was given.
  const std::string& String() const noexcept;

 private:
  struct Impl;
  explicit Regexp(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Bounds of one match (PCRE2's match, depth and heap limits).
inline constexpr uint32_t kMatchLimit = 1'000'000;
inline constexpr uint32_t kDepthLimit = 50'000;
inline constexpr uint32_t kHeapLimitKiB = 8 * 1024;

namespace detail {
// The pattern rewritten where PCRE2 reads .NET syntax differently:
// character-class subtraction and "[" inside a class. Exposed for tests.
std::string Translate(std::string_view pattern);
}  // namespace detail

}  // namespace zarvo::regex
