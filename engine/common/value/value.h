// The typed value model of configuration documents, subscriptions and API
// payloads: null, bool, int64 (uint64 above its range), double, string,
// sequence and mapping. Mappings keep document order and may have
// non-string keys. YAML and JSON are read into it and written from it
// (value/yaml.h, value/json.h); the parsers stay out of this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/text/format.h"

namespace zarvo::value {

enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kSequence, kMapping };

// Where a value was read from; line 0 means unknown.
struct Mark {
  uint32_t line = 0;    // 1-based
  uint32_t column = 0;  // 1-based
};

class Value;
struct MappingEntry;
using Sequence = std::vector<Value>;

// An ordered mapping. Lookups by key are linear, which suits the small
// option maps it mostly holds.
class Mapping {
 public:
  using Entry = MappingEntry;
  Mapping() = default;
  Mapping(std::initializer_list<Entry> entries);
  // Defined below, once Entry is complete: clang instantiates vector's
  // constexpr members where they are first named, which needs the element.
  Mapping(const Mapping&);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(const Mapping&);
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  // The value of a string key (nullptr when absent).
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // The value of any key, compared structurally.
  const Value* Find(const Value& key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces the value of an existing key or appends a new entry.
  Value& Set(std::string_view key, Value v);
  Value& Set(const char* key, Value v);
  Value& Set(const std::string& key, Value v);
  Value& Set(Value key, Value v);
  bool Erase(std::string_view key);
  bool AllStringKeys() const;

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) {
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(INT64_MAX)) {
        v_ = static_cast<uint64_t>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Sequence s) : v_(std::move(s)) {}
  Value(Mapping m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  // Signed or unsigned integer.
  bool IsInt() const { return kind() == Kind::kInt || kind() == Kind::kUint; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsNumber() const { return IsInt() || IsFloat(); }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsSequence() const { return kind() == Kind::kSequence; }
  bool IsMapping() const { return kind() == Kind::kMapping; }
  bool IsScalar() const { return !IsSequence() && !IsMapping(); }

  // Unchecked access: the kind must match.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return kind() == Kind::kUint ? static_cast<int64_t>(std::get<uint64_t>(v_)) : std::get<int64_t>(v_); }
  uint64_t AsUint() const { return kind() == Kind::kUint ? std::get<uint64_t>(v_) : static_cast<uint64_t>(std::get<int64_t>(v_)); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Sequence& AsSequence() const { return std::get<Sequence>(v_); }
  Sequence& AsSequence() { return std::get<Sequence>(v_); }
  const Mapping& AsMapping() const { return std::get<Mapping>(v_); }
  Mapping& AsMapping() { return std::get<Mapping>(v_); }

  // Checked access. Integers accept integral floats in range; floats accept
  // integers. Errors read "line 3: cannot unmarshal !!str `abc` into int".
  Result<bool> GetBool() const;
  Result<int64_t> GetInt() const;
  Result<uint64_t> GetUint() const;
  Result<double> GetFloat() const;
  Result<std::string> GetString() const;

  // Mapping member by string key; a shared null when absent or when this is
  // not a mapping (Go's map read).
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  // Sequence element; a shared null when out of range.
  const Value& operator[](size_t index) const;
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, size_t>)
  const Value& operator[](I index) const {
    return index < 0 ? (*this)[SIZE_MAX] : (*this)[static_cast<size_t>(index)];
  }
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Elements of a sequence or entries of a mapping; 0 for scalars.
  size_t size() const;

  Mark mark() const { return mark_; }
  void set_mark(Mark m) { mark_ = m; }

  // "!!null" "!!bool" "!!int" "!!float" "!!str" "!!seq" "!!map".
  std::string_view TypeTag() const;
  // Go's kind names: "invalid" (null) "bool" "int" "uint64" "float64"
  // "string" "slice" "map".
  std::string_view KindName() const;

  // Structural equality; integers and floats are different kinds (1 != 1.0),
  // signed and unsigned integers compare by value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Sequence, Mapping> v_;
  Mark mark_;
};

struct MappingEntry {
  Value key;
  Value value;
};

inline Mapping::Mapping(std::initializer_list<Entry> entries) : entries_(entries) {}
inline Mapping::Mapping(const Mapping&) = default;
inline Mapping::Mapping(Mapping&&) noexcept = default;
inline Mapping& Mapping::operator=(const Mapping&) = default;
inline Mapping& Mapping::operator=(Mapping&&) noexcept = default;
inline Mapping::~Mapping() = default;
inline size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<MappingEntry>::const_iterator Mapping::begin() const { return entries_.begin(); }
inline std::vector<MappingEntry>::const_iterator Mapping::end() const { return entries_.end(); }
inline std::vector<MappingEntry>::iterator Mapping::begin() { return entries_.begin(); }
inline std::vector<MappingEntry>::iterator Mapping::end() { return entries_.end(); }
inline Value& Mapping::Set(const char* key, Value v) { return Set(std::string_view(key), std::move(v)); }
inline Value& Mapping::Set(const std::string& key, Value v) { return Set(std::string_view(key), std::move(v)); }

// Default print form of a scalar: strings as they are, "true"/"false",
// decimal integers, floats in Go's shortest 'g' form ("2", "1e+06", "+Inf",
// "NaN"), "null" for null. Collections print as Go's %v would.
std::string ToText(const Value& v);

}  // namespace zarvo::value

// %v prints a value like Go prints an interface{} holding it
// ("map[a:1 b:[x y]]", "<nil>"); %T names the Go type.
template <>
struct zarvo::text::GoFormatter<zarvo::value::Value> {
  static void Format(State& st, const zarvo::value::Value& v, char verb);
  static std::string TypeName() { return "interface {}"; }
  static std::string DynamicTypeName(const zarvo::value::Value& v);
};
