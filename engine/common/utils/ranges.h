// Sets of unsigned numbers written as text ("80,443,8000-9000" for ports,
// "200/204" for HTTP statuses): a list of inclusive ranges in input order,
// at most 28 per text. The empty list means no restriction.
//
// A number that does not fit the set's width (300 in an 8-bit set, 70000 in
// a 16-bit one) is refused instead of being cut to its low bits.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::utils {

inline constexpr size_t kMaxRanges = 28;

// "intRanges error": the cause of the too-many-ranges failure.
const Error& ErrIntRanges();

namespace detail {
// A decimal unsigned number up to `max` (digits only).
Result<uint64_t> ParseUnsigned(std::string_view item, std::string_view part, uint64_t max);
// Splits a whole text into range items ("," and "/" separate).
Result<std::vector<std::string_view>> SplitRanges(std::string_view text);
std::string_view TrimSpace(std::string_view s);
Result<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view item, uint64_t max);
}  // namespace detail

template <class T>
requires std::is_unsigned_v<T>
struct Range {
  T start = 0;
  T end = 0;

  bool Contains(T n) const noexcept { return start <= n && n <= end; }
  std::string String() const {
    return start == end ? std::to_string(start) : std::to_string(start) + "-" + std::to_string(end);
  }
  bool operator==(const Range&) const = default;
};

// The range with the smaller bound first.
template <class T>
Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>{a, b} : Range<T>{b, a};
}

// One range item: "80", "1000-2000", "[1000-2000]", "2000 - 1000"; empty text
// gives 0-0.
template <class T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  auto r = detail::ParseRange(text, std::numeric_limits<T>::max());
  if (!r) return Fail(r.error());
  return NewRange<T>(static_cast<T>(r->first), static_cast<T>(r->second));
}

template <class T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> r) : ranges_(std::move(r)) {}

  // True for the empty list, or when some range holds n.
  bool Check(T n) const noexcept {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_)
      if (r.Contains(n)) return true;
    return false;
  }

  // Calls visit for every number, range by range and upward; stops when it
  // returns false.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : ranges_) {
      for (T n = r.start;; ++n) {
        if (!visit(n)) return;
        if (n == r.end) break;  // the top value ends without wrapping
      }
    }
  }

  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out += '/';
      out += ranges_[i].String();
    }
    return out;
  }

  const std::vector<utils::Range<T>>& Ranges() const noexcept { return ranges_; }
  bool Empty() const noexcept { return ranges_.empty(); }
  bool operator==(const IntRanges&) const = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

// Range items one by one (no limit on their number); empty items are skipped.
template <class T, class Items>
Result<IntRanges<T>> NewUnsignedRangesFromList(const Items& items) {
  std::vector<Range<T>> out;
  for (const auto& it : items) {
    std::string_view item(it);
    if (item.empty()) continue;
    auto r = NewUnsignedRange<T>(item);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return IntRanges<T>(std::move(out));
}

// A whole set: "", "*" (no restriction) or items separated by "," or "/".
template <class T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto items = detail::SplitRanges(text);
  if (!items) return Fail(items.error());
  return NewUnsignedRangesFromList<T>(*items);
}

}  // namespace zarvo::utils
