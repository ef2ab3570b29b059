// JSON answers of outside services, read the way the checks need them:
// exactly one value, numbers kept as their decimal text (so 1e400 or a
// 30-digit number is read, not refused), strings decoded, and nesting
// bounded so that a hostile answer cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::coreadapter::services {

struct AnswerMember;

struct AnswerValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's text
  std::vector<AnswerValue> items;
  std::vector<AnswerMember> members;  // in document order

  bool IsString() const { return kind == Kind::String; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsTrue() const { return kind == Kind::Bool && boolean; }
  // The first member of that exact name; null for a non-object.
  const AnswerValue* Find(std::string_view name) const;
  // Go's decoding into a struct field: the exact name, else the first
  // member equal to it but for ASCII letter case.
  const AnswerValue* Field(std::string_view name) const;
  // A member path ("risk", "is_mobile"); a missing or non-object level
  // reads as absent.
  const AnswerValue* Path(std::initializer_list<std::string_view> names) const;
};

struct AnswerMember {
  std::string name;
  AnswerValue value;
};

inline constexpr size_t kAnswerDepth = 256;

// One JSON value and nothing after it but white space; nullopt otherwise.
std::optional<AnswerValue> parseAnswer(std::string_view text);

}  // namespace zarvo::coreadapter::services
