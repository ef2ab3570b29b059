/*
 * Keeps the pairs in a linked list in insertion order, with a hash index from each key to its list
 * position. Both readers add entries through Set, so a repeated key keeps its first place and
 * takes the last value, and they add to what the map already holds. The writers walk the list.
 * Each pair also knows its list and its own position, which copying and moving must keep right.
 */
#include "engine/common/orderedmap/orderedmap.h"

#include "engine/common/value/json.h"

namespace zarvo::orderedmap {

namespace {

// The node kind numbers of the YAML reader's node trees.
int YAMLKind(const value::Value& v) {
  if (v.IsSequence()) return 2;
  if (v.IsMapping()) return 4;
  return 8;  // scalars, null included
}

}  // namespace

Error NewKeyNotFoundError(std::string key) {
  // Built before the return statement, which moves key into the payload.
  std::string text = "missing key: " + key;
  return Error::WithPayload(std::move(text), KeyNotFoundError{std::move(key)});
}

const OrderedMap::Pair* OrderedMap::Pair::Next() const {
  // A pair that was never placed in a map has no owner, so the walk ends there.
  if (!owner_) return nullptr;
  auto it = std::next(self_);
  return it == owner_->end() ? nullptr : &*it;
}

OrderedMap& OrderedMap::operator=(const OrderedMap& o) {
  if (this == &o) return *this;
  list_.clear();
  pairs_.clear();
  // Copied separately from the pairs, so that a map read from {} still prints {} after a copy, not
  // null.
  initialized_ = o.initialized_;
  // Copying list_ directly would leave owner_ and self_ pointing into o; Set links each new pair
  // to this map.
  for (const auto& p : o.list_) Set(p.Key, p.Value);
  return *this;
}

OrderedMap& OrderedMap::operator=(OrderedMap&& o) noexcept {
  if (this == &o) return *this;
  // Moving the list keeps its nodes, so the iterators in pairs_ and self_ stay valid. Only owner_,
  // the address of the list object, must be updated below.
  list_ = std::move(o.list_);
  pairs_ = std::move(o.pairs_);
  initialized_ = std::exchange(o.initialized_, false);
  o.list_.clear();
  o.pairs_.clear();
  // The pairs now belong to this map's list.
  for (auto& p : list_) p.owner_ = &list_;
  return *this;
}

std::pair<value::Value, bool> OrderedMap::Set(std::string key, value::Value v) {
  initialized_ = true;
  std::pair<value::Value, bool> out;
  if (auto it = pairs_.find(key); it != pairs_.end()) {
    std::swap(out.first, it->second->Value);
    it->second->Value = std::move(v);
    out.second = true;
    return out;
  }
  list_.emplace_back();
  auto last = std::prev(list_.end());
  last->Key = key;
  last->Value = std::move(v);
  last->owner_ = &list_;
  last->self_ = last;
  pairs_.emplace(std::move(key), last);
  return out;
}

std::pair<value::Value, bool> OrderedMap::Get(std::string_view key) const {
  std::pair<value::Value, bool> out;
  auto it = pairs_.find(std::string(key));
  if (it != pairs_.end()) {
    out.first = it->second->Value;
    out.second = true;
  }
  return out;
}

Result<void> OrderedMap::UnmarshalYAML(const value::Value& node) {
  if (!node.IsMapping()) {
    return Fail(Error("pipeline must contain YAML mapping, has " + std::to_string(YAMLKind(node))));
  }
  initialized_ = true;
  for (const auto& e : node.AsMapping()) {
    std::string key;
    if (e.key.IsString()) {
      key = e.key.AsString();
    } else if (e.key.IsScalar() && !e.key.IsNull()) {
      key = value::ToText(e.key);
    } else {
      // Null, sequence and mapping keys come here. If GetString fails, the pairs set before this
      // one stay in the map.
      auto s = e.key.GetString();
      if (!s) return Fail(s.error());
      key = *s;
    }
    Set(std::move(key), e.value);
  }
  return {};
}

Result<value::Value> OrderedMap::MarshalYAML() const {
  value::Mapping m;
  for (const auto& p : list_) m.Set(p.Key, p.Value);
  return value::Value(std::move(m));
}

Result<void> OrderedMap::UnmarshalJSON(std::string_view text) {
  // Set before parsing, so even after a failed read an empty map is written as {} and not as null.
  initialized_ = true;
  value::JSONReadOptions opts;
  opts.numbers_as_float = true;
  auto v = value::ParseJSON(text, opts);
  if (!v) return Fail(v.error());
  if (!v->IsMapping()) return Fail(Error("expect JSON object open with '{'"));
  for (const auto& e : v->AsMapping()) {
    if (!e.key.IsString())
      return Fail(Error(fmt::format("key must be a string, got {}\n", e.key.KindName())));
    Set(e.key.AsString(), e.value);
  }
  return {};
}

Result<std::string> OrderedMap::MarshalJSON() const {
  if (!initialized_) return std::string("null");
  std::string out = "{";
  bool first = true;
  for (const auto& p : list_) {
    if (!first) out += ',';
    first = false;
    out += value::QuoteJSON(p.Key);
    out += ':';
    auto v = value::ToJSON(p.Value);
    if (!v) return Fail(v.error());
    out += *v;
  }
  out += '}';
  return out;
}

}  // namespace zarvo::orderedmap
