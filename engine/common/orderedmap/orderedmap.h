// A map from text keys to generic values that remembers insertion order,
// reads itself from a YAML mapping or a JSON object in document order and
// writes itself back in that order (nameserver policies are matched in the
// order the document lists them).
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::orderedmap {

// "missing key: <key>"
struct KeyNotFoundError {
  std::string MissingKey;
};
Error NewKeyNotFoundError(std::string key);

class OrderedMap {
 public:
  struct Pair {
    std::string Key;
    value::Value Value;
    // The pair after this one in insertion order, or nullptr.
    const Pair* Next() const;

   private:
    friend class OrderedMap;
    const std::list<Pair>* owner_ = nullptr;
    std::list<Pair>::const_iterator self_;
  };

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { *this = o; }
  OrderedMap& operator=(const OrderedMap& o);
  OrderedMap(OrderedMap&& o) noexcept { *this = std::move(o); }
  OrderedMap& operator=(OrderedMap&& o) noexcept;

  // Replaces the value of an existing key in place (giving the old value and
  // true) or appends a new pair (giving null and false).
  std::pair<value::Value, bool> Set(std::string key, value::Value v);
  std::pair<value::Value, bool> Get(std::string_view key) const;
  size_t Len() const noexcept { return list_.size(); }
  // The first pair in insertion order, or nullptr.
  const Pair* Oldest() const { return list_.empty() ? nullptr : &list_.front(); }

  // From a YAML mapping as the document reader yields it; anything else fails
  // with "pipeline must contain YAML mapping, has <kind number>".
  Result<void> UnmarshalYAML(const value::Value& node);
  // A mapping in insertion order (empty for a map never filled).
  Result<value::Value> MarshalYAML() const;
  // From a JSON object text; numbers become 64-bit floats as the engine's
  // generic JSON values are.
  Result<void> UnmarshalJSON(std::string_view text);
  // The JSON object in insertion order; "null" for a map never filled.
  Result<std::string> MarshalJSON() const;

 private:
  bool initialized_ = false;
  std::list<Pair> list_;
  std::unordered_map<std::string, std::list<Pair>::iterator> pairs_;
};

}  // namespace zarvo::orderedmap
