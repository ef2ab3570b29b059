/*
 * Checks JSON text and finds the byte ranges of an object's members without rebuilding the text.
 * ValidJson is the strict half: a loop over a small state and a stack of open brackets. SkipValue,
 * ObjectMembers and FindLast are the lenient half and rely on text that has already passed it. The
 * ranges are offsets into the text given, so they no longer fit once its length changes before
 * them.
 */
#include "apps/windows/json_splice.h"

#include <nlohmann/json.hpp>

#include "apps/windows/legacy.h"

namespace zarvo::desktop {

namespace {

// Starts on the opening quote and returns one past the closing one. A backslash skips the
// character after it, so an escaped quote does not end the string.
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \uXXXX at t[i] (after the backslash and 'u'); the code unit or -1.
int Hex4(std::string_view t, size_t i) {
  // The -1 for short or non-hex input also fails the caller's low-surrogate range test, so that
  // call needs no check of its own.
  if (i + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = HexDigit(t[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One past a valid string starting at t[i] ('"'), or npos.
size_t ValidString(std::string_view t, size_t i) {
  for (++i; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    // JSON requires control characters inside strings to be escaped.
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (i + 1 >= t.size()) return std::string_view::npos;
      char e = t[i + 1];
      if (e == 'u') {
        int u = Hex4(t, i + 2);
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes; met here first, it stands alone.
        if (u < 0 || (u >= 0xdc00 && u <= 0xdfff)) return std::string_view::npos;
        // Six characters: the backslash, the u and four digits.
        i += 6;
        if (u >= 0xd800 && u <= 0xdbff) {
          // A high surrogate needs its low half.
          if (i + 1 >= t.size() || t[i] != '\\' || t[i + 1] != 'u') return std::string_view::npos;
          int low = Hex4(t, i + 2);
          if (low < 0xdc00 || low > 0xdfff) return std::string_view::npos;
          i += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return std::string_view::npos;
      i += 2;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceAt(t, i);
    if (n == 0) return std::string_view::npos;
    i += n;
  }
  return std::string_view::npos;
}

// One past a valid number starting at t[i], or npos.
size_t ValidNumber(std::string_view t, size_t i) {
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return std::string_view::npos;
  // A leading zero ends the integer part. For "01" this returns the position of the 1, which the
  // caller then refuses because a comma, a closing bracket or the end must follow a value.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return std::string_view::npos;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return std::string_view::npos;
    while (digit(i)) ++i;
  }
  return i;
}

}  // namespace

bool ValidJson(std::string_view t) {
  // The parser ends its input at a NUL byte.
  t = t.substr(0, t.find('\0'));
  // The OrClose states are entered only right after an opening bracket, so {} and [] pass. After a
  // comma the plain state is used, which is why [1,] fails: the ] is taken for a value and is no
  // number.
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kAfter };
  std::vector<char> open;  // '{' or '[' per level: no recursion, no depth limit
  Want want = Want::kValue;
  // A byte-order mark before the value is skipped, as the parser does.
  size_t i = t.starts_with("\xef\xbb\xbf") ? 3 : 0;
  while (true) {
    i = SkipSpace(t, i);
    if (want == Want::kAfter) {
      // With no bracket open the single top-level value is complete, and only white space may have
      // followed it.
      if (open.empty()) return i == t.size();
      if (i >= t.size()) return false;
      if (t[i] == ',') {
        ++i;
        want = open.back() == '{' ? Want::kKey : Want::kValue;
      } else if (t[i] == (open.back() == '{' ? '}' : ']')) {
        ++i;
        open.pop_back();
      } else {
        return false;
      }
      continue;
    }
    if (i >= t.size()) return false;
    if (want == Want::kKey || want == Want::kKeyOrClose) {
      if (want == Want::kKeyOrClose && t[i] == '}') {
        ++i;
        open.pop_back();
        want = Want::kAfter;
        continue;
      }
      if (t[i] != '"') return false;
      i = ValidString(t, i);
      if (i == std::string_view::npos) return false;
      i = SkipSpace(t, i);
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      want = Want::kValue;
      continue;
    }
    if (want == Want::kValueOrClose && t[i] == ']') {
      ++i;
      open.pop_back();
      want = Want::kAfter;
      continue;
    }
    char c = t[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      ++i;
      want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
      continue;
    }
    if (c == '"') {
      i = ValidString(t, i);
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // A cut-off word such as "tru" yields a shorter substring, which compares unequal.
      i = t.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
    } else {
      // Whatever starts no other kind of value ends up here, stray closing brackets included, and
      // is refused as a malformed number.
      i = ValidNumber(t, i);
    }
    if (i == std::string_view::npos) return false;
    want = Want::kAfter;
  }
}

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
        // Strings are stepped over whole, so a bracket inside one does not change the depth.
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  // A number or literal has no end mark of its own; it runs up to the next separator, closing
  // bracket or white space.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  return i;
}

// Lists direct members in text order, duplicates included; nested objects are skipped as values.
// For {"a":1,"b":[2]} the first member has begin 1, value_begin 5 and value_end 6, the second 7,
// 11 and 14, and *end is 15.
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

// Searches from the back so that the later of two equal keys wins. The pointer refers into
// `members` and is valid only while that vector lives unchanged.
const JsonMember* FindLast(const std::vector<JsonMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

}  // namespace zarvo::desktop
