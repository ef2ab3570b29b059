#include "engine/component/trie/domain.h"

#include <cstring>

#include "engine/common/maphash/maphash.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"

namespace zarvo::trie {
namespace detail {
namespace {

// Calls f(label, number) for every "."-separated label, numbered from 1,
// until f returns false.
template <class F>
void ForEachLabel(std::string_view s, F f) {
  size_t number = 1;
  for (size_t start = 0;; ++number) {
    size_t dot = s.find('.', start);
    if (!f(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start), number)) return;
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

int EncodeRune(char32_t r, char* out) noexcept {
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

}  // namespace

Check CheckWritten(std::string_view domain) noexcept {
  if (domain.empty()) return {Fault::kEmpty};
  if (domain.back() == '.') return {Fault::kTrailingDot};
  if (text::IsSpace(text::DecodeRune(domain).rune)) return {Fault::kLeadingSpace};
  if (text::IsSpace(text::DecodeLastRune(domain).rune)) return {Fault::kTrailingSpace};
  return {};
}

Check CheckLabels(std::string_view lowered) noexcept {
  const bool single = lowered.find('.') == std::string_view::npos;
  if (single && lowered.empty()) return {Fault::kEmpty};
  Check c;
  // Empty labels first, over the whole pattern; the first label may be
  // empty (a pattern starting with ".").
  ForEachLabel(lowered, [&](std::string_view label, size_t n) {
    if (n > 1 && label.empty()) c = {Fault::kEmptyLabel, 0, n};
    return c.fault == Fault::kNone;
  });
  if (c.fault != Fault::kNone) return c;
  ForEachLabel(lowered, [&](std::string_view label, size_t n) {
    if (label.find('+') != std::string_view::npos) {
      if (label != "+") {
        c = {Fault::kPartialLabel, '+', n};
      } else if (n != 1) {
        c = {Fault::kPlusNotFirst, '+', n};
      } else if (single) {
        c = {Fault::kPlusAlone, '+', n};
      }
    }
    if (c.fault == Fault::kNone && label.find('*') != std::string_view::npos && label != "*")
      c = {Fault::kPartialLabel, '*', n};
    return c.fault == Fault::kNone;
  });
  return c;
}

size_t LowerInto(std::string_view s, char* out, size_t cap) noexcept {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (n < cap) out[n] = text::AsciiLower(static_cast<char>(c));
      ++n;
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    char32_t r = d.rune == text::kRuneError ? text::kRuneError : text::ToLower(d.rune);
    char enc[4];
    auto k = static_cast<size_t>(EncodeRune(r, enc));
    if (n + k <= cap) std::memcpy(out + n, enc, k);
    n += k;
    i += static_cast<size_t>(d.size);
  }
  return n;
}

bool IsLowerAscii(std::string_view s) noexcept {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

HostForm ClassifyHost(std::string_view host) noexcept {
  if (host.empty()) return HostForm::kRefused;
  bool after_dot = true;  // a leading "." is an empty first label
  bool wildcard = false;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return HostForm::kFull;
    if (c == '.') {
      if (after_dot) return HostForm::kRefused;
      after_dot = true;
    } else {
      after_dot = false;
      wildcard |= c == '+' || c == '*';
    }
  }
  if (after_dot) return HostForm::kRefused;  // trailing dot
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (space(host.front()) || space(host.back())) return HostForm::kRefused;
  return wildcard ? HostForm::kFull : HostForm::kPlain;
}

uint64_t LabelHash(std::string_view label) noexcept {
  static const maphash::Seed seed = maphash::MakeSeed();
  return maphash::Comparable(seed, label);
}

}  // namespace detail

const Error& ErrInvalidDomain() {
  static const Error e("invalid domain");
  return e;
}

Error TooManyLabels(size_t labels) {
  return text::Errorf("%w: domain has too many labels (%d, at most %d)", ErrInvalidDomain(), labels, kMaxLabels);
}

namespace {

std::string Reason(const detail::Check& c) {
  using detail::Fault;
  const std::string wildcard(1, c.wildcard);
  switch (c.fault) {
    case Fault::kEmpty:
      return "domain is empty";
    case Fault::kTrailingDot:
      return "trailing dot is not allowed";
    case Fault::kLeadingSpace:
      return "leading whitespace is not allowed";
    case Fault::kTrailingSpace:
      return "trailing whitespace is not allowed";
    case Fault::kEmptyLabel:
      return text::Sprintf("label %d is empty", c.label);
    case Fault::kPartialLabel:
      return text::Sprintf("%q wildcard must occupy the entire label %d", wildcard, c.label);
    case Fault::kPlusNotFirst:
      return text::Sprintf("%q wildcard is only allowed in the first label", wildcard);
    case Fault::kPlusAlone:
      return text::Sprintf("%q wildcard must be followed by another label", wildcard);
    case Fault::kNone:
      break;
  }
  return {};
}

Error Invalid(std::string_view domain, const detail::Check& c) {
  return text::Errorf("%w %q: %s", ErrInvalidDomain(), domain, Reason(c));
}

}  // namespace

Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (auto c = detail::CheckWritten(domain); c.fault != detail::Fault::kNone) return Fail(Invalid(domain, c));
  std::string lowered = text::ToLower(domain);
  if (auto c = detail::CheckLabels(lowered); c.fault != detail::Fault::kNone) return Fail(Invalid(domain, c));
  std::vector<std::string> labels;
  detail::ForEachLabel(lowered, [&](std::string_view label, size_t) {
    labels.emplace_back(label);
    return true;
  });
  return labels;
}

}  // namespace zarvo::trie
