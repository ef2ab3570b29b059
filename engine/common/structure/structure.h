// The option decoder: fills a typed option record from the generic map that
// the document reader produced for it (one proxy, one listener, one group,
// one provider, one plug-in's options).
//
// Keys are matched to fields through per-field tags written in the familiar
// struct-tag form (`proxy:"skip-cert-verify,omitempty" inbound:"..."`): an
// exact key first, then, after the decoder's key rewriter, a case-insensitive
// comparison. Values are converted between kinds where weak typing allows it;
// nested records, lists, maps and optional members are filled recursively;
// every problem of a record is gathered into one error whose texts are joined
// by ",". The caller fills the record with its defaults first: the decoder
// writes only what the map supplies (a null value leaves the default).
//
// A record describes itself once, next to its members, with a static
// Fields() function:
//
//   struct HttpOption {
//     BasicOption basic;  // embedded: its fields count as this record's
//     std::string server;
//     int port = 0;
//     std::optional<std::string> user_name;
//     static const structure::RecordInfo& Fields() {
//       using S = HttpOption;
//       static const structure::RecordInfo info("HttpOption", {
//           structure::Embed<&S::basic>("BasicOption"),
//           structure::Field<&S::server>("Server", R"(proxy:"server")"),
//           structure::Field<&S::port>("Port", R"(proxy:"port")"),
//           structure::Field<&S::user_name>("UserName", R"(proxy:"username,omitempty")"),
//       });
//       return info;
//     }
//   };
//
// Target kinds: bool; signed and unsigned integers of every width; float and
// double; std::string; std::vector (a byte vector also takes Base64 text);
// std::map / std::unordered_map; records; std::optional / std::unique_ptr /
// std::shared_ptr (allocated on demand); value::Value (kept as it is); and
// text-settable types (TextCodec below: network addresses and the like).
//
// Numbers are range-checked against the field: 300 into an 8-bit field or
// -1 into an unsigned one is refused instead of keeping the low bits.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::structure {

using KeyRewriterFn = std::function<std::string(std::string_view)>;

struct DecoderOption {
  std::string Tag;            // the tag name fields declare their keys under, e.g. "proxy"
  bool WeakTyping = false;    // allow the cross-kind conversions
  KeyRewriterFn KeyRewriter;  // applied before the case-insensitive key fallback; may be empty
  // Plain YAML scalars as a YAML decoder takes them: a number or boolean
  // read into a text field gives its text (`secret: 123456`), and a
  // non-negative integer fills an unsigned field. Without weak typing the
  // other conversions stay refused.
  bool YamlScalars = false;
};

// Replaces every "_" with "-" (skip_cert_verify matches skip-cert-verify).
const KeyRewriterFn& DashKeyRewriter();

// A type that sets itself from text: specialise TextCodec, or give the type a
// member `std::optional<Error> UnmarshalText(std::string_view)`.
template <class T>
struct TextCodec;

namespace detail {
template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<std::optional<Error>>;
};
template <class T>
concept HasTextCodec = requires(T& t, std::string_view s) {
  { TextCodec<T>::Unmarshal(t, s) } -> std::same_as<std::optional<Error>>;
};
template <class T>
concept TextSettable = HasUnmarshalText<T> || HasTextCodec<T>;
// Enumerations read from text by a free `Result<void> UnmarshalText(T&, text)`
// found next to them (tried only for types no other rule decodes).
template <class T>
concept HasFreeUnmarshalText = requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::same_as<Result<void>>;
};
}  // namespace detail

// A type that decodes itself from any input kind (a text or a mapping, say):
// specialise CustomDecode with
//   static std::optional<Error> Decode(const Decoder&, const std::string& name,
//                                      const value::Value& in, T& out);
// The specialisation must be visible where the record's Fields() is defined.
template <class T>
struct CustomDecode;

class Decoder;
struct RecordInfo;

// One field of a record description.
struct FieldDesc {
  std::string_view name;  // declared name; the key when the tag gives none
  std::string_view tag;   // `tagname:"key,opt,..." other:"..."`
  bool embedded = false;  // a member record without a name of its own
  bool exported = true;   // may be written from outside the record
  // Decodes a non-null input into the field of `record`.
  std::optional<Error> (*decode)(const Decoder&, const std::string& name, const value::Value& in,
                                 void* record) = nullptr;
  // The field's record when it is one (or an allocated reference to one), else null.
  void* (*record_ptr)(void* record) = nullptr;
  const RecordInfo* (*record_info)() = nullptr;
  std::string (*kind)() = nullptr;  // kind name of the field's type
  // A string-keyed map that can take the unused keys ("remain").
  bool (*is_map)() = nullptr;
};

// Missing required keys are reported as "'<name>' has unset fields: <keys>"
// unless the record answers them itself: given the record as decoded so far
// and the missing keys (sorted), it returns its own error, or none to keep
// that text.
using UnsetFieldsFn = std::optional<Error> (*)(const void* record, const std::vector<std::string>& keys);

struct RecordInfo {
  RecordInfo(std::string name, std::vector<FieldDesc> fields, UnsetFieldsFn unset = nullptr)
      : name(std::move(name)), fields(std::move(fields)), unset(unset) {}
  std::string name;
  std::vector<FieldDesc> fields;
  UnsetFieldsFn unset;
};

namespace detail {

template <class T>
concept Record = requires {
  { T::Fields() } -> std::same_as<const RecordInfo&>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Val = V;
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Val = V;
};

template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsRef<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsRef<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
};

template <class T>
struct RefToRecord : std::false_type {};
template <class T>
requires IsRef<T>::value struct RefToRecord<T> : std::bool_constant<Record<typename IsRef<T>::Elem>> {
};

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class T>
struct IsFunction<std::function<T>> : std::true_type {};

template <class T>
constexpr bool kSignedInt = std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <class T>
constexpr bool kUnsignedInt = std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string IntName() {
  std::string base = std::is_signed_v<T> ? "int" : "uint";
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned>)
    return base;
  else
    return base + std::to_string(sizeof(T) * 8);
}

// Go-style type names for messages.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>)
    return IntName<T>();
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, value::Value>)
    return "interface {}";
  else if constexpr (IsVector<T>::value)
    return "[]" + TypeName<typename IsVector<T>::Elem>();
  else if constexpr (IsMap<T>::value)
    return "map[" + TypeName<typename IsMap<T>::Key>() + "]" + TypeName<typename IsMap<T>::Val>();
  else if constexpr (IsRef<T>::value)
    return "*" + TypeName<typename IsRef<T>::Elem>();
  else if constexpr (Record<T>)
    return T::Fields().name;
  else if constexpr (HasTextCodec<T>)
    return std::string(TextCodec<T>::kName);
  else if constexpr (requires { T::kTypeName; })
    return std::string(T::kTypeName);
  else
    return "value";
}

// Go kind names of target types.
template <class T>
std::string KindName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>)
    return IntName<T>();
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, value::Value>)
    return "interface";
  else if constexpr (IsVector<T>::value)
    return "slice";
  else if constexpr (IsMap<T>::value)
    return "map";
  else if constexpr (IsRef<T>::value)
    return "ptr";
  else if constexpr (IsArray<T>::value)
    return "array";
  else if constexpr (IsComplex<T>::value)
    return "complex128";
  else if constexpr (IsFunction<T>::value)
    return "func";
  else
    return "struct";
}

// Kind name of an input value: bool, int, uint64, float64, string, slice, map.
std::string_view InputKind(const value::Value& v);
// The text of a map key inside names: name[key].
std::string KeyText(const value::Value& v);

Error ExpectedType(std::string_view name, const std::string& target, const value::Value& in);
Error CannotParseInt(std::string_view name, const Error& cause);
Error OutOfRange(std::string_view name, const value::Value& in, const std::string& target);
Error NotNullable(std::string_view name);
Error NotSlice(std::string_view name);
Error ExpectedMap(std::string_view name, const value::Value& in);
Error Base64Failure(std::string_view name, const Error& cause);
Error NotSupported(const std::string& kind);
Error CannotParseAs(std::string_view name, const std::string& type, const Error& cause);
// One error whose text is the members' texts joined by ",".
Error JoinComma(std::vector<Error> errs);

Result<int64_t> ParseIntText(std::string_view s, int bits);
Result<uint64_t> ParseUintText(std::string_view s, int bits);
Result<double> ParseFloatText(std::string_view s, int bits);
Result<std::string> Base64Std(std::string_view s);
std::string FloatText(double f);  // exponent form: 1.5E+00

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(const DecoderOption& opt) : opt_(&opt) {}

  const DecoderOption& Option() const { return *opt_; }

  // Fills *dst from the map src. A null dst fails with
  // "decode must recive a ptr struct" and touches nothing.
  template <class T>
  Result<void> Decode(const value::Mapping& src, T* dst) const {
    if (dst == nullptr) return Fail(Error("decode must recive a ptr struct"));
    std::optional<Error> err;
    if constexpr (detail::Record<T>)
      err = DecodeStructFromMap("", src, T::Fields(), dst);
    else
      err = DecodeValue("", value::Value(src), *dst);
    if (err) return Fail(*err);
    return {};
  }
  template <class T>
  Result<void> Decode(const value::Value& src, T* dst) const {
    if (dst == nullptr) return Fail(Error("decode must recive a ptr struct"));
    if (auto err = DecodeValue("", src, *dst)) return Fail(*err);
    return {};
  }

  // Decodes one input value into a target (a null input leaves it alone).
  template <class T>
  std::optional<Error> DecodeValue(const std::string& name, const value::Value& in, T& out) const;

  // The record-from-map step with an explicit description (records and
  // squashed members go through it).
  std::optional<Error> DecodeStructFromMap(const std::string& name, const value::Mapping& in,
                                           const RecordInfo& info, void* record) const;

 private:
  template <class T>
  std::optional<Error> DecodeInt(const std::string& name, const value::Value& in, T& out) const;
  template <class T>
  std::optional<Error> DecodeUint(const std::string& name, const value::Value& in, T& out) const;
  template <class T>
  std::optional<Error> DecodeFloat(const std::string& name, const value::Value& in, T& out) const;
  template <class T>
  std::optional<Error> DecodeSlice(const std::string& name, const value::Value& in, T& out) const;
  template <class T>
  std::optional<Error> DecodeMap(const std::string& name, const value::Value& in, T& out) const;

 public:
  // The text rule (weak typing turns numbers into text).
  Result<std::string> DecodeString(const std::string& name, const value::Value& in) const;
  Result<bool> DecodeBool(const std::string& name, const value::Value& in) const;

 private:
  const DecoderOption* opt_;
};

inline Decoder NewDecoder(const DecoderOption& opt) { return Decoder(opt); }

// ---- record descriptions ----

namespace detail {

template <class T>
struct MemberOf;
template <class S, class M>
struct MemberOf<M S::*> {
  using Struct = S;
  using Type = M;
};

template <auto Member>
FieldDesc MakeField(std::string_view declared, std::string_view tag, bool embedded, bool exported) {
  using S = typename MemberOf<decltype(Member)>::Struct;
  using M = typename MemberOf<decltype(Member)>::Type;
  FieldDesc f;
  f.name = declared;
  f.tag = tag;
  f.embedded = embedded;
  f.exported = exported;
  f.decode = [](const Decoder& d, const std::string& name, const value::Value& in, void* rec) {
    return d.DecodeValue(name, in, static_cast<S*>(rec)->*Member);
  };
  f.record_ptr = [](void* rec) -> void* {
    M& m = static_cast<S*>(rec)->*Member;
    if constexpr (Record<M>) {
      return &m;
    } else if constexpr (IsRef<M>::value) {
      if constexpr (Record<typename IsRef<M>::Elem>) {
        if constexpr (std::is_same_v<M, std::optional<typename IsRef<M>::Elem>>)
          return m ? &*m : nullptr;
        else
          return m ? m.get() : nullptr;
      } else {
        return nullptr;
      }
    } else {
      return nullptr;
    }
  };
  f.record_info = []() -> const RecordInfo* {
    if constexpr (Record<M>)
      return &M::Fields();
    else if constexpr (RefToRecord<M>::value)
      return &IsRef<M>::Elem::Fields();
    else
      return nullptr;
  };
  f.kind = [] { return KindName<M>(); };
  f.is_map = [] {
    if constexpr (IsMap<M>::value)
      return true;
    else
      return false;
  };
  return f;
}

}  // namespace detail

// A named field with its tags.
template <auto Member>
FieldDesc Field(std::string_view declared, std::string_view tag = {}) {
  return detail::MakeField<Member>(declared, tag, false, true);
}
// An embedded member record: squashed into its parent.
template <auto Member>
FieldDesc Embed(std::string_view declared, std::string_view tag = {}) {
  return detail::MakeField<Member>(declared, tag, true, true);
}
// A field the document may not write (the decoder skips it).
template <auto Member>
FieldDesc Internal(std::string_view declared, std::string_view tag = {}) {
  return detail::MakeField<Member>(declared, tag, false, false);
}

// ---- decoding templates ----

template <class T>
std::optional<Error> Decoder::DecodeValue(const std::string& name, const value::Value& in, T& out) const {
  if (in.IsNull()) return std::nullopt;  // the caller's default stays
  if constexpr (requires { CustomDecode<T>::Decode(*this, name, in, out); }) {
    return CustomDecode<T>::Decode(*this, name, in, out);
  } else if constexpr (detail::IsRef<T>::value) {
    using E = typename detail::IsRef<T>::Elem;
    if constexpr (std::is_same_v<T, std::optional<E>>) {
      if (!out) out.emplace();
      return DecodeValue(name, in, *out);
    } else if constexpr (std::is_same_v<T, std::unique_ptr<E>>) {
      if (!out) out = std::make_unique<E>();
      return DecodeValue(name, in, *out);
    } else {
      if (!out) out = std::make_shared<E>();
      return DecodeValue(name, in, *out);
    }
  } else if constexpr (detail::TextSettable<T>) {
    auto text = DecodeString(name, in);
    if (!text) return text.error();
    std::optional<Error> err;
    if constexpr (detail::HasTextCodec<T>)
      err = TextCodec<T>::Unmarshal(out, *text);
    else
      err = out.UnmarshalText(*text);
    if (err) return detail::CannotParseAs(name, detail::TypeName<T>(), *err);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = DecodeBool(name, in);
    if (!b) return b.error();
    out = *b;
    return std::nullopt;
  } else if constexpr (detail::kSignedInt<T>) {
    return DecodeInt(name, in, out);
  } else if constexpr (detail::kUnsignedInt<T>) {
    return DecodeUint(name, in, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return DecodeFloat(name, in, out);
  } else if constexpr (std::is_same_v<T, value::Value>) {
    out = in;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, value::Mapping>) {
    // Kept as written, in document order.
    if (!in.IsMapping()) return detail::ExpectedMap(name, in);
    out = in.AsMapping();
    return std::nullopt;
  } else if constexpr (detail::IsMap<T>::value) {
    return DecodeMap(name, in, out);
  } else if constexpr (detail::IsVector<T>::value) {
    return DecodeSlice(name, in, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = DecodeString(name, in);
    if (!s) return s.error();
    out = std::move(*s);
    return std::nullopt;
  } else if constexpr (detail::Record<T>) {
    if (!in.IsMapping()) return detail::ExpectedMap(name, in);
    return DecodeStructFromMap(name, in.AsMapping(), T::Fields(), &out);
  } else if constexpr (detail::HasFreeUnmarshalText<T>) {
    auto text = DecodeString(name, in);
    if (!text) return text.error();
    if (auto r = UnmarshalText(out, *text); !r) return detail::CannotParseAs(name, detail::TypeName<T>(), r.error());
    return std::nullopt;
  } else if constexpr (detail::IsArray<T>::value || detail::IsComplex<T>::value ||
                       detail::IsFunction<T>::value) {
    return detail::NotSupported(detail::KindName<T>());
  } else {
    static_assert(sizeof(T) == 0, "structure: this field type cannot be decoded");
  }
}

template <class T>
std::optional<Error> Decoder::DecodeInt(const std::string& name, const value::Value& in, T& out) const {
  using L = std::numeric_limits<T>;
  const bool weak = opt_->WeakTyping;
  switch (in.kind()) {
    case value::Kind::kInt: {
      int64_t v = in.AsInt();
      if (v < static_cast<int64_t>(L::min()) || v > static_cast<int64_t>(L::max()))
        return detail::OutOfRange(name, in, detail::TypeName<T>());
      out = static_cast<T>(v);
      return std::nullopt;
    }
    case value::Kind::kUint:
      if (!weak) break;
      if (in.AsUint() > static_cast<uint64_t>(L::max()))
        return detail::OutOfRange(name, in, detail::TypeName<T>());
      out = static_cast<T>(in.AsUint());
      return std::nullopt;
    case value::Kind::kFloat: {
      if (!weak) break;
      double f = in.AsFloat();
      // Truncated toward zero; refused when the integral part does not fit.
      if (!(f > static_cast<double>(L::min()) - 1.0 && f < static_cast<double>(L::max()) + 1.0))
        return detail::OutOfRange(name, in, detail::TypeName<T>());
      out = static_cast<T>(f);
      return std::nullopt;
    }
    case value::Kind::kString: {
      if (!weak) break;
      auto v = detail::ParseIntText(in.AsString(), sizeof(T) * 8);
      if (!v) return detail::CannotParseInt(name, v.error());
      out = static_cast<T>(*v);
      return std::nullopt;
    }
    default:
      break;
  }
  return detail::ExpectedType(name, detail::TypeName<T>(), in);
}

template <class T>
std::optional<Error> Decoder::DecodeUint(const std::string& name, const value::Value& in, T& out) const {
  using L = std::numeric_limits<T>;
  const bool weak = opt_->WeakTyping;
  switch (in.kind()) {
    case value::Kind::kUint:
      if (in.AsUint() > static_cast<uint64_t>(L::max()))
        return detail::OutOfRange(name, in, detail::TypeName<T>());
      out = static_cast<T>(in.AsUint());
      return std::nullopt;
    case value::Kind::kInt: {
      // The reader stores every integer that fits as signed.
      int64_t v = in.AsInt();
      if (!weak && !(opt_->YamlScalars && v >= 0)) break;
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(L::max()))
        return detail::OutOfRange(name, in, detail::TypeName<T>());
      out = static_cast<T>(v);
      return std::nullopt;
    }
    case value::Kind::kFloat: {
      if (!weak) break;
      double f = in.AsFloat();
      if (!(f > -1.0 && f < static_cast<double>(L::max()) + 1.0))
        return detail::OutOfRange(name, in, detail::TypeName<T>());
      out = static_cast<T>(f);
      return std::nullopt;
    }
    case value::Kind::kString: {
      if (!weak) break;
      auto v = detail::ParseUintText(in.AsString(), sizeof(T) * 8);
      if (!v) return detail::CannotParseInt(name, v.error());
      out = static_cast<T>(*v);
      return std::nullopt;
    }
    default:
      break;
  }
  return detail::ExpectedType(name, detail::TypeName<T>(), in);
}

template <class T>
std::optional<Error> Decoder::DecodeFloat(const std::string& name, const value::Value& in, T& out) const {
  const bool weak = opt_->WeakTyping;
  switch (in.kind()) {
    case value::Kind::kFloat:
      out = static_cast<T>(in.AsFloat());
      return std::nullopt;
    case value::Kind::kUint:
      out = static_cast<T>(in.AsUint());
      return std::nullopt;
    case value::Kind::kInt:
      if (!weak) break;
      out = static_cast<T>(in.AsInt());
      return std::nullopt;
    case value::Kind::kString: {
      if (!weak) break;
      auto v = detail::ParseFloatText(in.AsString(), sizeof(T) == 4 ? 32 : 64);
      if (!v) return detail::CannotParseInt(name, v.error());
      out = static_cast<T>(*v);
      return std::nullopt;
    }
    default:
      break;
  }
  return detail::ExpectedType(name, detail::TypeName<T>(), in);
}

template <class T>
std::optional<Error> Decoder::DecodeSlice(const std::string& name, const value::Value& in, T& out) const {
  using E = typename detail::IsVector<T>::Elem;
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (in.IsString()) {
      auto bytes = detail::Base64Std(in.AsString());
      if (!bytes) return detail::Base64Failure(name, bytes.error());
      out.assign(bytes->begin(), bytes->end());
      return std::nullopt;
    }
  }
  if (!in.IsSequence()) return detail::NotSlice(name);
  const value::Sequence& seq = in.AsSequence();
  T fresh;
  fresh.resize(seq.size());
  for (size_t i = 0; i < seq.size(); ++i) {
    std::string elem_name = name + "[" + std::to_string(i) + "]";
    if (seq[i].IsNull()) {
      // Weak typing keeps a zero element; otherwise only a map or list may be empty.
      if (!opt_->WeakTyping && !detail::IsMap<E>::value && !detail::IsVector<E>::value)
        return detail::NotNullable(elem_name);
      continue;
    }
    if (auto err = DecodeValue(elem_name, seq[i], fresh[i])) return err;
  }
  out = std::move(fresh);  // a default list is replaced, not extended
  return std::nullopt;
}

template <class T>
std::optional<Error> Decoder::DecodeMap(const std::string& name, const value::Value& in, T& out) const {
  using K = typename detail::IsMap<T>::Key;
  using V = typename detail::IsMap<T>::Val;
  if (!in.IsMapping()) return detail::ExpectedMap(name, in);
  std::vector<Error> errs;
  for (const auto& entry : in.AsMapping()) {
    std::string entry_name = name + "[" + detail::KeyText(entry.key) + "]";
    K key{};
    if (auto err = DecodeValue(entry_name, entry.key, key)) {
      errs.push_back(*err);
      continue;
    }
    if (entry.value.IsNull()) {
      errs.push_back(Error("filed " + entry_name + " invalid"));
      continue;
    }
    V v{};
    if (auto err = DecodeValue(entry_name, entry.value, v)) {
      errs.push_back(*err);
      continue;
    }
    out.insert_or_assign(std::move(key), std::move(v));  // entries not named stay
  }
  if (!errs.empty()) return detail::JoinComma(std::move(errs));
  return std::nullopt;
}

}  // namespace zarvo::structure
