#include "engine/common/utils/ranges.h"

#include <fmt/core.h>

namespace zarvo::utils {

const Error& ErrIntRanges() {
  static const Error e("intRanges error");
  return e;
}

namespace detail {

std::string_view TrimSpace(std::string_view s) {
  // ASCII white space, as the configuration's numbers are ASCII.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<uint64_t> ParseUnsigned(std::string_view item, std::string_view part, uint64_t max) {
  if (part.empty()) return Fail(Errorf("invalid range: {}", item));
  uint64_t v = 0;
  bool over = false;
  for (char c : part) {
    if (c < '0' || c > '9') return Fail(Errorf("invalid range: {}", item));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) {
      over = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (over || v > max) {
    return Fail(Errorf("invalid range: {}", item));
  }
  return v;
}

Result<std::pair<uint64_t, uint64_t>> ParseRange(std::string_view text, uint64_t max) {
  std::string_view item = TrimSpace(text);
  if (item.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    size_t dash = item.find('-', at);
    parts.push_back(item.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at));
    if (dash == std::string_view::npos) break;
    at = dash + 1;
  }
  if (parts.size() > 2) return Fail(Errorf("invalid range: {}", item));
  auto strip = [](std::string_view p) {
    auto cut = [](char c) { return c == '[' || c == ' ' || c == ']'; };
    while (!p.empty() && cut(p.front())) p.remove_prefix(1);
    while (!p.empty() && cut(p.back())) p.remove_suffix(1);
    return p;
  };
  auto a = ParseUnsigned(item, strip(parts[0]), max);
  if (!a) return Fail(a.error());
  if (parts.size() == 1) return std::pair<uint64_t, uint64_t>{*a, *a};
  auto b = ParseUnsigned(item, strip(parts[1]), max);
  if (!b) return Fail(b.error());
  return std::pair<uint64_t, uint64_t>{*a, *b};
}

Result<std::vector<std::string_view>> SplitRanges(std::string_view text) {
  text = TrimSpace(text);
  std::vector<std::string_view> items;
  if (text.empty() || text == "*") return items;
  size_t at = 0;
  for (;;) {
    size_t sep = text.find_first_of(",/", at);
    items.push_back(text.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  if (items.size() > kMaxRanges) {
    return Fail(Errorf("{}, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  }
  return items;
}

}  // namespace detail

}  // namespace zarvo::utils
