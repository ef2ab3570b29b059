#include "engine/component/wildcard/wildcard.h"

#include <cstddef>

namespace zarvo::wildcard {
namespace {

// Greedy walk that remembers only the last star: on a mismatch the last
// star swallows one more byte. The cost is bounded by the product of the
// two lengths, with no recursion.
bool MatchByString(std::string_view pattern, std::string_view name) noexcept {
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, n = 0, star = kNone, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star == kNone) {
      return false;
    } else {
      p = star + 1;
      n = ++mark;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) noexcept {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  return MatchByString(pattern, name);
}

}  // namespace zarvo::wildcard
