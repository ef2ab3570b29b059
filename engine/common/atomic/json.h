// JSON forms of the atomic holders (nlohmann::json): Bool as true/false,
// Int64 as a number, TypedValue as its value's own JSON form. The to_json /
// from_json overloads let holders sit inside records that are serialised.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/common/atomic/atomic.h"
#include "engine/common/errors/errors.h"

namespace zarvo::atomic {

inline void to_json(nlohmann::json& j, const Bool& b) { j = b.Load(); }
template <class I>
void to_json(nlohmann::json& j, const Integer<I>& v) {
  j = v.Load();
}
template <class T>
void to_json(nlohmann::json& j, const TypedValue<T>& v) {
  j = v.Load();
}

inline void from_json(const nlohmann::json& j, Bool& b) { b.Store(j.get<bool>()); }
template <class I>
void from_json(const nlohmann::json& j, Integer<I>& v) {
  v.Store(j.get<I>());
}
template <class T>
void from_json(const nlohmann::json& j, TypedValue<T>& v) {
  v.Store(j.get<T>());
}

template <class H>
std::string MarshalJSON(const H& holder) {
  nlohmann::json j;
  to_json(j, holder);
  return j.dump();
}

namespace detail {
template <class V>
Result<V> Decode(std::string_view text) {
  try {
    return nlohmann::json::parse(text).get<V>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}
}  // namespace detail

// Decodes into a fresh value and stores it; on error the holder keeps its
// value and the decoder's error comes back.
inline Result<void> UnmarshalJSON(Bool& b, std::string_view text) {
  auto v = detail::Decode<bool>(text);
  if (!v) return Fail(v.error());
  b.Store(*v);
  return {};
}
template <class I>
Result<void> UnmarshalJSON(Integer<I>& h, std::string_view text) {
  auto v = detail::Decode<I>(text);
  if (!v) return Fail(v.error());
  h.Store(*v);
  return {};
}
template <class T>
Result<void> UnmarshalJSON(TypedValue<T>& h, std::string_view text) {
  auto v = detail::Decode<T>(text);
  if (!v) return Fail(v.error());
  h.Store(std::move(*v));
  return {};
}

}  // namespace zarvo::atomic
