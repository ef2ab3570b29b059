/*
 * Walks and converts generic value trees so that settings from YAML and JSON can be checked and
 * written in one form. jsonNormalize turns every number into a float, wholeNumber reads such a
 * float back as an integer within a range, and integralFloatsToInts undoes the float form in place
 * before output. The in-place walks recurse without a limit of their own, so deeperThan has to
 * pass first on input of unknown depth.
 */
#include "core-adapter/settings/settings_values.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::settings {

bool emptyValue(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kNull:
      return true;
    case value::Kind::kString:
      return text::TrimSpace(v.AsString()).empty();
    case value::Kind::kSequence:
      return v.AsSequence().empty();
    case value::Kind::kMapping:
      return v.AsMapping().empty();
    default:
      return false;
  }
}

Result<value::Value> jsonNormalize(const value::Value& v, size_t maxBytes) {
  auto text = value::ToJSON(v);
  if (!text) return Fail(text.error());
  if (text->size() > maxBytes) return Fail(Error("too long"));
  value::JSONReadOptions opts;
  opts.numbers_as_float = true;
  return value::ParseJSON(*text, opts);
}

std::optional<int64_t> wholeNumber(const value::Value& v, int64_t lo, int64_t hi) {
  if (v.kind() == value::Kind::kInt) {
    int64_t i = v.AsInt();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  if (v.kind() == value::Kind::kUint) return std::nullopt;  // above every range used here
  if (!v.IsFloat()) return std::nullopt;
  double d = v.AsFloat();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The range is checked before the cast because converting a double that int64_t cannot hold is
  // undefined. With [1, 8760], 72.0 gives 72 and 8761.0 gives nothing.
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool isTextList(const value::Value& v) {
  if (!v.IsSequence()) return false;
  for (const auto& e : v.AsSequence())
    if (!e.IsString()) return false;
  return true;
}

bool deeperThan(const value::Value& v, size_t limit) {
  // The root counts as depth 1 and scalars count too, so [[x]] has depth 3. The pointers stay
  // valid because v is not changed during the walk.
  std::vector<std::pair<const value::Value*, size_t>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    if (depth > limit) return true;
    if (cur->IsSequence())
      for (const auto& e : cur->AsSequence()) todo.emplace_back(&e, depth + 1);
    if (cur->IsMapping())
      for (const auto& e : cur->AsMapping()) todo.emplace_back(&e.value, depth + 1);
  }
  return false;
}

void integralFloatsToInts(value::Value& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v.IsFloat()) {
    double d = v.AsFloat();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kExact) {
      // The assignment replaces the whole value, so the mark is saved first and put back
      // afterwards.
      value::Mark m = v.mark();
      v = value::Value(static_cast<int64_t>(d));
      v.set_mark(m);
    }
    return;
  }
  if (v.IsSequence())
    for (auto& e : v.AsSequence()) integralFloatsToInts(e);
  if (v.IsMapping())
    for (auto& e : v.AsMapping()) integralFloatsToInts(e.value);
}

void sortMappingKeys(value::Value& v) {
  if (v.IsSequence()) {
    for (auto& e : v.AsSequence()) sortMappingKeys(e);
    return;
  }
  if (!v.IsMapping()) return;
  auto& entries = v.AsMapping().entries();
  for (auto& e : entries) sortMappingKeys(e.value);
  auto keyText = [](const value::Value& k) { return k.IsString() ? k.AsString() : value::ToText(k); };
  // The sort is stable, so entries whose keys have the same text keep their former order and the
  // result stays deterministic.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const value::MappingEntry& a, const value::MappingEntry& b) { return keyText(a.key) < keyText(b.key); });
}

}  // namespace zarvo::coreadapter::settings
