#include "core-adapter/protocol/line_protocol_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::protocol {
namespace {

Error SyntaxError(char c, std::string_view context) {
  return Error("invalid character " + text::QuoteRune(static_cast<unsigned char>(c)) + " " + std::string(context));
}

Error EndError(bool stream) { return Error(stream ? "unexpected EOF" : "unexpected end of JSON input"); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether none of eight bytes ends a run of plain string bytes: no quote,
// no backslash, no control byte. Both tests (a zero byte after the XOR, a
// byte below 0x20) tell exactly whether any byte matches: the lowest
// matching byte borrows and keeps its top bit, and while no byte matches
// nothing borrows.
bool PlainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | below_space) == 0;
}

// Scans a string literal whose opening quote is at s[pos]; returns the
// offset past the closing quote.
Result<size_t> ScanString(std::string_view s, size_t pos, bool stream) {
  size_t i = pos + 1;
  while (true) {
    // Long plain runs (a profile's text) eight bytes at a time.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (!PlainWord(w)) break;
    }
    if (i >= s.size()) return Fail(EndError(stream));
    char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      ++i;
      if (i >= s.size()) return Fail(EndError(stream));
      char e = s[i];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          ++i;
          if (i >= s.size()) return Fail(EndError(stream));
          if (!IsHex(s[i])) return Fail(SyntaxError(s[i], "in \\u hexadecimal character escape"));
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return Fail(SyntaxError(e, "in string escape code"));
      }
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return Fail(SyntaxError(c, "in string literal"));
    ++i;
  }
}

// A number ends at the first byte that cannot continue it; at the end of a
// whole text that is fine, in a stream the decoder would wait for more, but
// the stream has ended there too, so both accept it.
Result<size_t> ScanNumber(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  if (at(i) == '-') {
    ++i;
    if (at(i) == -1) return Fail(Error(""));  // replaced by the caller
    if (!IsDigit(static_cast<char>(at(i)))) return Fail(SyntaxError(s[i], "in numeric literal"));
  }
  if (at(i) == '0') {
    ++i;
  } else {
    while (at(i) != -1 && IsDigit(s[i])) ++i;
  }
  if (at(i) == '.') {
    ++i;
    if (at(i) == -1) return Fail(Error(""));
    if (!IsDigit(s[i])) return Fail(SyntaxError(s[i], "after decimal point in numeric literal"));
    while (at(i) != -1 && IsDigit(s[i])) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (at(i) == -1) return Fail(Error(""));
    if (!IsDigit(s[i])) return Fail(SyntaxError(s[i], "in exponent of numeric literal"));
    while (at(i) != -1 && IsDigit(s[i])) ++i;
  }
  return i;
}

Result<size_t> ScanLiteral(std::string_view s, size_t i, std::string_view word, bool stream) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (i + k >= s.size()) return Fail(EndError(stream));
    if (s[i + k] != word[k]) {
      std::string ctx = "in literal " + std::string(word) + " (expecting " +
                        text::QuoteRune(static_cast<unsigned char>(word[k])) + ")";
      return Fail(SyntaxError(s[i + k], ctx));
    }
  }
  return i + word.size();
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// An object key at s[i] (not white space) and its ':'; the offset past it.
Result<size_t> ScanKey(std::string_view s, size_t i, bool stream) {
  if (s[i] != '"') return Fail(SyntaxError(s[i], "looking for beginning of object key string"));
  auto r = ScanString(s, i, stream);
  if (!r) return r;
  i = SkipSpace(s, *r);
  if (i >= s.size()) return Fail(EndError(stream));
  if (s[i] != ':') return Fail(SyntaxError(s[i], "after object key"));
  return i + 1;
}

}  // namespace

Result<size_t> ScanJSONValue(std::string_view s, size_t pos, bool stream) {
  // Each open container is '{' or '['; scanning is iterative so that the
  // nesting limit, not the thread's stack, bounds deep input.
  std::string stack;
  size_t i = pos;
  while (true) {
    // Begin a value.
    i = SkipSpace(s, i);
    if (i >= s.size()) return Fail(EndError(stream));
    char c = s[i];
    bool opened = false;
    if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<size_t>(kMaxJSONDepth)) return Fail(SyntaxError(c, "exceeded max depth"));
      stack.push_back(c);
      ++i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return Fail(EndError(stream));
      if ((c == '{' && s[i] == '}') || (c == '[' && s[i] == ']')) {
        stack.pop_back();
        ++i;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      auto r = ScanString(s, i, stream);
      if (!r) return r;
      i = *r;
    } else if (c == '-' || IsDigit(c)) {
      auto r = ScanNumber(s, i);
      if (!r) return r.error().Text().empty() ? Fail(EndError(stream)) : r;
      i = *r;
    } else if (c == 't' || c == 'f' || c == 'n') {
      auto r = ScanLiteral(s, i, c == 't' ? "true" : c == 'f' ? "false" : "null", stream);
      if (!r) return r;
      i = *r;
    } else {
      return Fail(SyntaxError(c, "looking for beginning of value"));
    }
    if (opened && stack.back() == '{') {
      auto r = ScanKey(s, i, stream);
      if (!r) return r;
      i = *r;
      continue;
    }
    if (opened) continue;  // first element of an array
    // After a complete value: close containers or go to the next member.
    while (true) {
      if (stack.empty()) return i;
      i = SkipSpace(s, i);
      if (i >= s.size()) return Fail(EndError(stream));
      char d = s[i];
      if (stack.back() == '{') {
        if (d == '}') {
          stack.pop_back();
          ++i;
          continue;
        }
        if (d != ',') return Fail(SyntaxError(d, "after object key:value pair"));
        i = SkipSpace(s, i + 1);
        if (i >= s.size()) return Fail(EndError(stream));
        auto r = ScanKey(s, i, stream);
        if (!r) return r;
        i = *r;
        break;
      }
      if (d == ']') {
        stack.pop_back();
        ++i;
        continue;
      }
      if (d != ',') return Fail(SyntaxError(d, "after array element"));
      ++i;
      break;
    }
  }
}

Result<void> CheckJSON(std::string_view s) {
  auto end = ScanJSONValue(s, 0);
  if (!end) return Fail(end.error());
  size_t i = SkipSpace(s, *end);
  if (i < s.size()) return Fail(SyntaxError(s[i], "after top-level value"));
  return {};
}

void AppendCompactJSON(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size());
  // Bytes kept as they are are copied in runs; only white space outside
  // strings is dropped and only the HTML characters and the two line
  // separators inside strings are rewritten.
  size_t run = 0;
  auto flush = [&](size_t end) {
    out.append(v.data() + run, end - run);
  };
  bool in_string = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (!in_string) {
      if (IsJSONSpace(static_cast<char>(c))) {
        flush(i);
        run = i + 1;
      } else if (c == '"') {
        in_string = true;
      }
      continue;
    }
    if (c == '\\') {
      ++i;  // the escaped byte is kept whatever it is
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      flush(i);
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      run = i + 1;
      continue;
    }
    if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(v[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(v[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 2;
      run = i + 1;
    }
  }
  flush(v.size());
}

void appendReplyData(std::string& out, const RawJSON& data) {
  if (data.compact) {
    out += data.bytes;
  } else {
    AppendCompactJSON(out, data.bytes);
  }
}

std::string CompactJSON(std::string_view v) {
  std::string out;
  AppendCompactJSON(out, v);
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char32_t Read4(std::string_view s, size_t i) {
  char32_t r = 0;
  for (size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<char32_t>(HexValue(s[i + k]));
  return r;
}

}  // namespace

std::string UnquoteJSON(std::string_view lit) {
  std::string out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t r = Read4(s, i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t lo = Read4(s, i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                text::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            r = text::kRuneError;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = text::kRuneError;
          }
          text::AppendRune(out, r);
          break;
        }
        default: out.push_back(e); break;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      // A run of plain ASCII is appended at once.
      size_t end = i + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80 && s[end] != '\\') ++end;
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.size == 1) {
      text::AppendRune(out, text::kRuneError);
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool JSONKeyMatches(std::string_view key, std::string_view field) {
  // encoding/json folds both names (ToUpper(ToLower(r))); for ASCII field
  // names only ASCII letters, the long s and the Kelvin sign can match.
  size_t i = 0, f = 0;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  while (i < key.size() && f < field.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = upper(field[f]);
    if (c < 0x80) {
      if (upper(static_cast<char>(c)) != want) return false;
      ++i;
    } else {
      text::DecodedRune d = text::DecodeRune(key.substr(i));
      if (!((d.rune == 0x17F && want == 'S') || (d.rune == 0x212A && want == 'K'))) return false;
      i += static_cast<size_t>(d.size);
    }
    ++f;
  }
  return i == key.size() && f == field.size();
}

namespace {

// The members of a valid object as (unquoted key, raw value) pairs.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view v) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(v, 0) + 1;
  while (true) {
    i = SkipSpace(v, i);
    if (v[i] == '}') break;
    size_t kend = *ScanString(v, i, false);
    std::string key = UnquoteJSON(v.substr(i, kend - i));
    i = SkipSpace(v, kend) + 1;
    i = SkipSpace(v, i);
    size_t vend = *ScanJSONValue(v, i);
    out.emplace_back(std::move(key), v.substr(i, vend - i));
    i = SkipSpace(v, vend);
    if (v[i] == ',') ++i;
  }
  return out;
}

std::vector<std::string_view> Elements(std::string_view v) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(v, 0) + 1;
  while (true) {
    i = SkipSpace(v, i);
    if (v[i] == ']') break;
    size_t end = *ScanJSONValue(v, i);
    out.push_back(v.substr(i, end - i));
    i = SkipSpace(v, end);
    if (v[i] == ',') ++i;
  }
  return out;
}

std::string_view KindOf(std::string_view raw) {
  switch (raw[0]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

struct Decoder {
  std::string_view record;
  std::optional<Error> first;

  void TypeError(std::string_view what, std::string_view key, std::string_view type) {
    if (first) return;
    first = Error("json: cannot unmarshal " + std::string(what) + " into Go struct field " + std::string(record) +
                  "." + std::string(key) + " of type " + std::string(type));
  }

  // An integer of Go's int: an integral literal in range.
  std::optional<int64_t> Int(std::string_view raw, std::string_view key, std::string_view type, bool is_unsigned) {
    if (KindOf(raw) != "number") {
      TypeError(KindOf(raw), key, type);
      return std::nullopt;
    }
    if (is_unsigned) {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), u);
      if (ec != std::errc() || p != raw.data() + raw.size()) {
        TypeError("number " + std::string(raw), key, type);
        return std::nullopt;
      }
      return static_cast<int64_t>(u);
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || p != raw.data() + raw.size()) {
      TypeError("number " + std::string(raw), key, type);
      return std::nullopt;
    }
    return v;
  }

  void Set(std::string_view key, std::string_view raw, const JSONField::Target& target) {
    bool null = raw == "null";
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, RawJSON>) {
            p->bytes = std::string(raw);
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (null) return;
            if (raw[0] != '"') return TypeError(KindOf(raw), key, "string");
            *p = UnquoteJSON(raw);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (null) return;
            if (raw[0] != 't' && raw[0] != 'f') return TypeError(KindOf(raw), key, "bool");
            *p = raw[0] == 't';
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            if (null) return p->reset();
            if (raw[0] != 't' && raw[0] != 'f') return TypeError(KindOf(raw), key, "bool");
            *p = raw[0] == 't';
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (null) return;
            if (auto v = Int(raw, key, "int", false)) *p = *v;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            if (null) return;
            if (auto v = Int(raw, key, "uint64", true)) *p = static_cast<uint64_t>(*v);
          } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
            if (null) return p->reset();
            if (auto v = Int(raw, key, "int", false)) *p = *v;
          } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
            if (null) return p->clear();
            if (raw[0] != '[') return TypeError(KindOf(raw), key, "[]int");
            p->clear();
            for (std::string_view e : Elements(raw)) {
              if (e == "null") {
                p->push_back(0);
              } else if (auto v = Int(e, key, "int", false)) {
                p->push_back(*v);
              } else {
                p->push_back(0);
              }
            }
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (null) return p->clear();
            if (raw[0] != '[') return TypeError(KindOf(raw), key, "[]string");
            p->clear();
            for (std::string_view e : Elements(raw)) {
              if (e != "null" && e[0] != '"') TypeError(KindOf(e), key, "string");
              p->push_back(e[0] == '"' ? UnquoteJSON(e) : std::string());
            }
          } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
            if (null) return p->clear();
            if (raw[0] != '{') return TypeError(KindOf(raw), key, "map[string]string");
            for (auto& [k, ev] : Members(raw)) {
              if (ev == "null") {
                (*p)[k];
              } else if (ev[0] != '"') {
                TypeError(KindOf(ev), std::string(key) + "." + k, "string");
              } else {
                (*p)[k] = UnquoteJSON(ev);
              }
            }
          }
        },
        target);
  }
};

}  // namespace

Result<void> DecodeJSONObject(std::string_view v, std::string_view record, std::span<const JSONField> fields) {
  size_t start = SkipSpace(v, 0);
  std::string_view raw = v.substr(start);
  while (!raw.empty() && IsJSONSpace(raw.back())) raw.remove_suffix(1);
  if (raw == "null") return {};
  if (raw[0] != '{') {
    return Fail(Error("json: cannot unmarshal " + std::string(KindOf(raw)) + " into Go value of type coreadapter." +
                      std::string(record)));
  }
  Decoder d{record, std::nullopt};
  for (auto& [key, value] : Members(raw)) {
    const JSONField* match = nullptr;
    for (const JSONField& f : fields)
      if (key == f.key) match = &f;
    if (!match)
      for (const JSONField& f : fields)
        if (JSONKeyMatches(key, f.key)) {
          match = &f;
          break;
        }
    if (match) d.Set(match->key, value, match->target);
  }
  if (d.first) return Fail(*d.first);
  return {};
}

}  // namespace zarvo::coreadapter::protocol
