#include "apps/windows/json_splice.h"

#include <nlohmann/json.hpp>

namespace zarvo::desktop {

namespace {

size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

}  // namespace

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

size_t SkipValue(std::string_view t, size_t i) {
  i = SkipSpace(t, i);
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Valid JSON: brackets outside strings balance, so a depth count finds
    // the end without recursion.
    size_t depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  return i;
}

std::vector<JsonMember> ObjectMembers(std::string_view t, size_t i, size_t* end) {
  std::vector<JsonMember> out;
  i = SkipSpace(t, i) + 1;
  while (true) {
    i = SkipSpace(t, i);
    if (i >= t.size() || t[i] == '}') break;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    JsonMember m;
    m.begin = i;
    size_t key_end = SkipString(t, i);
    m.key = nlohmann::json::parse(t.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(t, key_end) + 1;  // the colon
    m.value_begin = SkipSpace(t, i);
    m.value_end = SkipValue(t, m.value_begin);
    i = m.value_end;
    out.push_back(std::move(m));
  }
  if (end) *end = i < t.size() ? i + 1 : i;
  return out;
}

const JsonMember* FindLast(const std::vector<JsonMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

}  // namespace zarvo::desktop
