/*
 * Implements lookup, comparison, checked conversion and printing for a tree of values whose
 * mappings keep their entries in order. Mappings are searched entry by entry, and setting a key
 * replaces its value in place or appends a new entry. Plain lookups answer a miss with one shared
 * null value, while the typed getters return an error that names the value and its line. Printing
 * goes through the formatter at the end, which ToText also uses for sequences and mappings.
 */
#include "engine/common/value/value.h"

#include <cmath>

#include "engine/common/text/strconv.h"

namespace zarvo::value {

namespace {

// One constant object for the whole program, so operator[] can return a reference even when
// nothing was found.
const Value& NullValue() {
  static const Value v;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapping

const Value* Mapping::Find(std::string_view key) const {
  // Only string keys can match: an integer key 1 is not found by "1".
  for (const Entry& e : entries_)
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  return nullptr;
}

// The pointer leads into entries_, so do not keep it across an Erase or a Set that adds a key.
Value* Mapping::Find(std::string_view key) {
  for (Entry& e : entries_)
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  return nullptr;
}

// Keys are compared as values, so a signed 5 finds an unsigned 5 but not 5.0.
const Value* Mapping::Find(const Value& key) const {
  for (const Entry& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

// An existing key keeps its place and only its value changes; a new one goes to the end. This
// keeps entry order stable and string keys unique.
Value& Mapping::Set(std::string_view key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  entries_.push_back(Entry{Value(key), std::move(v)});
  return entries_.back().value;
}

Value& Mapping::Set(Value key, Value v) {
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.value = std::move(v);
      return e.value;
    }
  }
  entries_.push_back(Entry{std::move(key), std::move(v)});
  return entries_.back().value;
}

bool Mapping::Erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key.IsString() && it->key.AsString() == key) {
      entries_.erase(it);
      // Returning at once matters, since the erase makes the iterator unusable for the loop.
      return true;
    }
  }
  return false;
}

// True for an empty mapping as well, which DynamicTypeName therefore reports as
// map[string]interface {}.
bool Mapping::AllStringKeys() const {
  for (const Entry& e : entries_)
    if (!e.key.IsString()) return false;
  return true;
}

bool operator==(const Mapping& a, const Mapping& b) {
  // With equal sizes and no repeated keys, finding all entries of a in b is enough; the reverse
  // search is not needed.
  if (a.size() != b.size()) return false;
  // Same key set and values, whatever the order.
  for (const MappingEntry& e : a.entries_) {
    const Value* other = b.Find(e.key);
    if (other == nullptr || !(*other == e.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

bool operator==(const Value& a, const Value& b) {
  if (a.IsInt() && b.IsInt()) {
    if (a.kind() == b.kind()) return a.AsUint() == b.AsUint();
    // Mixed signedness: equal only when both are non-negative and equal.
    int64_t s = a.kind() == Kind::kInt ? a.AsInt() : b.AsInt();
    // The sign test must come before the cast: -1 cast to uint64_t would equal
    // 18446744073709551615.
    uint64_t u = a.kind() == Kind::kUint ? a.AsUint() : b.AsUint();
    return s >= 0 && static_cast<uint64_t>(s) == u;
  }
  // Other kinds must match exactly, so 1 and 1.0 differ, and NaN differs from itself.
  return a.v_ == b.v_;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : NullValue();
}

const Value& Value::operator[](size_t index) const {
  if (!IsSequence() || index >= AsSequence().size()) return NullValue();
  return AsSequence()[index];
}

// Unlike operator[], this tells a missing key (nullptr) from a key whose value is null.
const Value* Value::Find(std::string_view key) const { return IsMapping() ? AsMapping().Find(key) : nullptr; }
Value* Value::Find(std::string_view key) { return IsMapping() ? AsMapping().Find(key) : nullptr; }

// Scalars count as 0, strings included, whatever their length.
size_t Value::size() const {
  if (IsSequence()) return AsSequence().size();
  if (IsMapping()) return AsMapping().size();
  return 0;
}

// Signed and unsigned integers share one tag; KindName tells them apart.
std::string_view Value::TypeTag() const {
  switch (kind()) {
    case Kind::kNull: return "!!null";
    case Kind::kBool: return "!!bool";
    case Kind::kInt:
    case Kind::kUint: return "!!int";
    case Kind::kFloat: return "!!float";
    case Kind::kString: return "!!str";
    case Kind::kSequence: return "!!seq";
    case Kind::kMapping: return "!!map";
  }
  return "";
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNull: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kSequence: return "slice";
    case Kind::kMapping: return "map";
  }
  return "";
}

namespace {

Error TypeError(const Value& v, std::string_view into) {
  std::string value;
  if (v.IsScalar()) {
    std::string t = ToText(v);
    // Up to 10 bytes are shown whole, longer text as its first 7 and "...". Sequences and mappings
    // are named by tag alone.
    value = t.size() > 10 ? " `" + t.substr(0, 7) + "...`" : " `" + t + "`";
  }
  std::string text = "cannot unmarshal " + std::string(v.TypeTag()) + value + " into " + std::string(into);
  if (v.mark().line > 0) text = "line " + std::to_string(v.mark().line) + ": " + text;
  return Error(std::move(text));
}

}  // namespace

Result<bool> Value::GetBool() const {
  if (IsBool()) return AsBool();
  return Fail(TypeError(*this, "bool"));
}

Result<int64_t> Value::GetInt() const {
  if (kind() == Kind::kInt) return AsInt();
  // An unsigned value is refused whatever its number; no range check is made.
  if (kind() == Kind::kUint) return Fail(TypeError(*this, "int"));
  if (IsFloat()) {
    double f = AsFloat();
    // The upper bound is strict because 2^63 is an exact double but does not fit int64_t, while
    // -2^63 does. NaN fails the first comparison and infinities fail the range, so the cast only
    // sees numbers it can hold.
    if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
  }
  return Fail(TypeError(*this, "int"));
}

Result<uint64_t> Value::GetUint() const {
  if (kind() == Kind::kUint || (kind() == Kind::kInt && AsInt() >= 0)) return AsUint();
  if (IsFloat()) {
    double f = AsFloat();
    // The same test with 2^64 as the strict upper bound: 2.0 gives 2, while 0.5 and -1.0 are
    // refused.
    if (std::trunc(f) == f && f >= 0 && f < 18446744073709551616.0) return static_cast<uint64_t>(f);
  }
  return Fail(TypeError(*this, "uint64"));
}

Result<double> Value::GetFloat() const {
  if (IsFloat()) return AsFloat();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (kind() == Kind::kInt) return static_cast<double>(AsInt());
  if (kind() == Kind::kUint) return static_cast<double>(AsUint());
  return Fail(TypeError(*this, "float64"));
}

// Nothing is converted here, so the integer 42 is an error; ToText gives the text of any kind.
Result<std::string> Value::GetString() const {
  if (IsString()) return AsString();
  return Fail(TypeError(*this, "string"));
}

std::string ToText(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kInt: return text::Itoa(v.AsInt());
    case Kind::kUint: return text::FormatUint(v.AsUint());
    // Precision -1 asks for the fewest digits that read back as the same double, so 1e6 gives
    // "1e+06".
    case Kind::kFloat: return text::FormatFloat(v.AsFloat(), 'g', -1, 64);
    case Kind::kString: return v.AsString();
    default: return text::Sprintf("%v", v);
  }
}

}  // namespace zarvo::value

namespace zarvo::text {

// Scalars are unwrapped and printed with the caller's verb. Null prints as "<nil>" under %v,
// unlike the "null" of ToText.
void GoFormatter<value::Value>::Format(State& st, const value::Value& v, char verb) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::kNull: st.Print(Arg::Of(nullptr), verb); return;
    case Kind::kBool: st.Print(Arg::Of(v.AsBool()), verb); return;
    case Kind::kInt: st.Print(Arg::Of(v.AsInt()), verb); return;
    case Kind::kUint: st.Print(Arg::Of(v.AsUint()), verb); return;
    case Kind::kFloat: st.Print(Arg::Of(v.AsFloat()), verb); return;
    case Kind::kString: st.Print(Arg::Of(v.AsString()), verb); return;
    case Kind::kSequence: st.Print(Arg::Of(v.AsSequence()), verb); return;
    case Kind::kMapping: {
      std::vector<std::pair<Arg, Arg>> entries;
      for (const auto& e : v.AsMapping()) entries.emplace_back(Arg::Of(e.key), Arg::Of(e.value));
      // Sorts the collected pairs, not the mapping itself, so the output does not depend on
      // document order and the value stays as it was.
      detail::SortMapEntries(entries);
      st.out() += "map[";
      bool first = true;
      for (const auto& [k, val] : entries) {
        if (!first) st.out() += ' ';
        first = false;
        st.Print(k, verb);
        st.out() += ':';
        st.Print(val, verb);
      }
      st.out() += ']';
      return;
    }
  }
}

std::string GoFormatter<value::Value>::DynamicTypeName(const value::Value& v) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kSequence: return "[]interface {}";
    // A single key that is not a string changes the name for the whole mapping.
    case Kind::kMapping: return v.AsMapping().AllStringKeys() ? "map[string]interface {}" : "map[interface {}]interface {}";
  }
  return "";
}

}  // namespace zarvo::text
