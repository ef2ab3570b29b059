// YAML forms of the atomic holders through the engine's value model: the
// configuration reader hands a holder its node's value; the writer gets the
// holder's value.
#pragma once

#include <string>
#include <type_traits>

#include "engine/common/atomic/atomic.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::atomic {

namespace detail {
template <class T>
Result<T> FromValue(const value::Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v.GetBool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = v.GetInt();
    if (!r) return Fail(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_integral_v<T>) {
    auto r = v.GetUint();
    if (!r) return Fail(r.error());
    return static_cast<T>(*r);
  } else if constexpr (std::is_floating_point_v<T>) {
    return v.GetFloat();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.GetString();
  } else if constexpr (std::is_same_v<T, value::Value>) {
    return v;
  } else {
    static_assert(sizeof(T) == 0, "no YAML decoding for this type");
  }
}
}  // namespace detail

inline value::Value MarshalYAML(const Bool& b) { return value::Value(b.Load()); }
template <class I>
value::Value MarshalYAML(const Integer<I>& v) {
  return value::Value(v.Load());
}
template <class T>
value::Value MarshalYAML(const TypedValue<T>& v) {
  return value::Value(v.Load());
}

// Decodes into a fresh value and stores it; on error the holder keeps its
// value and the decoder's error comes back.
inline Result<void> UnmarshalYAML(Bool& b, const value::Value& node) {
  auto v = node.GetBool();
  if (!v) return Fail(v.error());
  b.Store(*v);
  return {};
}
template <class I>
Result<void> UnmarshalYAML(Integer<I>& h, const value::Value& node) {
  auto v = detail::FromValue<I>(node);
  if (!v) return Fail(v.error());
  h.Store(*v);
  return {};
}
template <class T>
Result<void> UnmarshalYAML(TypedValue<T>& h, const value::Value& node) {
  auto v = detail::FromValue<T>(node);
  if (!v) return Fail(v.error());
  h.Store(std::move(*v));
  return {};
}

}  // namespace zarvo::atomic
