#include "core-adapter/services/answer_json.h"

#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::services {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Value(AnswerValue& out, size_t depth) {
    if (depth > kAnswerDepth) return false;
    Space();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out.kind = AnswerValue::Kind::String;
      return String(out.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    if (Word("true")) {
      out.kind = AnswerValue::Kind::Bool;
      out.boolean = true;
      return true;
    }
    if (Word("false")) {
      out.kind = AnswerValue::Kind::Bool;
      return true;
    }
    if (Word("null")) return true;
    return false;
  }

  bool AtEnd() {
    Space();
    return pos_ == s_.size();
  }

 private:
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool Number(AnswerValue& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    out.kind = AnswerValue::Kind::Number;
    out.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(s_[pos_++]);
      if (h < 0) return false;
      out = out * 16 + static_cast<char32_t>(h);
    }
    return true;
  }
  // Invalid UTF-8 is kept as it came (the readers judge it); escapes are
  // decoded, lone surrogates as U+FFFD.
  bool String(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(r)) return false;
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            char32_t lo = 0;
            if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = back;
              r = 0xFFFD;
            }
          } else if (r >= 0xD800 && r < 0xE000) {
            r = 0xFFFD;
          }
          text::AppendRune(out, r);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Array(AnswerValue& out, size_t depth) {
    ++pos_;
    out.kind = AnswerValue::Kind::Array;
    Space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      AnswerValue item;
      if (!Value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      Space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_++] != ',') return false;
    }
  }
  bool Object(AnswerValue& out, size_t depth) {
    ++pos_;
    out.kind = AnswerValue::Kind::Object;
    Space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      Space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!String(name)) return false;
      Space();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      AnswerValue v;
      if (!Value(v, depth + 1)) return false;
      out.members.push_back(AnswerMember{std::move(name), std::move(v)});
      Space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_++] != ',') return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const AnswerValue* AnswerValue::Find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

const AnswerValue* AnswerValue::Field(std::string_view name) const {
  if (const AnswerValue* v = Find(name)) return v;
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : members)
    if (text::AsciiEqualFold(k, name)) return &v;
  return nullptr;
}

const AnswerValue* AnswerValue::Path(std::initializer_list<std::string_view> names) const {
  const AnswerValue* at = this;
  for (std::string_view n : names) {
    at = at->Find(n);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<AnswerValue> parseAnswer(std::string_view text) {
  Reader r(text);
  AnswerValue v;
  if (!r.Value(v, 0) || !r.AtEnd()) return std::nullopt;
  return v;
}

}  // namespace zarvo::coreadapter::services
