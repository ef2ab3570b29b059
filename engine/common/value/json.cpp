#include "engine/common/value/json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::value {

namespace {

constexpr int kMaxJSONDepth = 10000;

// Builds values straight from the parser's events, so member order is the
// document's and deep documents need no recursion here.
class JSONBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JSONBuilder(const JSONReadOptions& o) : opts_(o) {}

  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override {
    return Put(opts_.numbers_as_float ? Value(static_cast<double>(v)) : Value(static_cast<int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Put(opts_.numbers_as_float ? Value(static_cast<double>(v)) : Value(static_cast<uint64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return Put(Value(static_cast<double>(v))); }
  bool string(string_t& v) override { return Put(Value(std::move(v))); }
  bool binary(binary_t&) override { return Put(Value()); }
  bool start_object(std::size_t) override { return Open(Value(Mapping())); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value(Sequence())); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    error_ = "json: " + what;
    (void)pos;
    return false;
  }

  std::optional<Value> root;
  std::string error_;

 private:
  // Stores a finished value in its parent (or as the root).
  bool Put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.IsSequence()) {
      parent.AsSequence().push_back(std::move(v));
    } else {
      // Go keeps the last of duplicate members.
      parent.AsMapping().Set(std::string_view(key_), std::move(v));
    }
    return true;
  }
  bool Open(Value v) {
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    keys_.push_back(std::move(key_));
    stack_.push_back(std::move(v));
    return true;
  }
  bool Close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(keys_.back());
    keys_.pop_back();
    return Put(std::move(v));
  }

  const JSONReadOptions& opts_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;  // the key each open container goes under
  std::string key_;
};

}  // namespace

Result<Value> ParseJSON(std::string_view text, const JSONReadOptions& opts) {
  JSONBuilder b(opts);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok || !b.root) {
    if (b.error_.empty()) b.error_ = "json: unexpected end of JSON input";
    return Fail(Error(b.error_));
  }
  return std::move(*b.root);
}

namespace {

// Bytes a JSON string holds as they are: printable ASCII other than the
// quote and the backslash (the HTML characters apart, as asked).
struct PlainBytes {
  bool plain[2][256] = {};
  constexpr PlainBytes() {
    for (int html = 0; html < 2; ++html)
      for (int b = 0x20; b < 0x80; ++b)
        plain[html][b] = b != '"' && b != '\\' && (html == 0 || (b != '<' && b != '>' && b != '&'));
  }
};
constexpr PlainBytes kPlain;

// True when none of the eight bytes of w needs an escape: each is printable
// ASCII other than the quote and the backslash (and the HTML characters).
bool PlainWord(uint64_t w, bool escape_html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_byte = [](uint64_t x, unsigned char b) {
    const uint64_t y = x ^ (kOnes * b);
    return ((y - kOnes) & ~y & kHigh) != 0;
  };
  if ((w & kHigh) != 0) return false;
  if (((w - kOnes * 0x20) & ~w & kHigh) != 0) return false;  // below 0x20
  if (has_byte(w, '"') || has_byte(w, '\\')) return false;
  return !escape_html || !(has_byte(w, '<') || has_byte(w, '>') || has_byte(w, '&'));
}

#if defined(__SSE2__)
// How many of the sixteen bytes at p, from the first, need no escape.
size_t PlainPrefix16(const char* p, bool escape_html) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: the bytes from 0x80 count as below 0x20 too.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if (escape_html) {
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
  return mask == 0 ? 16 : static_cast<size_t>(std::countr_zero(mask));
}
#endif

}  // namespace

void AppendQuoteJSON(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool* plain = kPlain.plain[escape_html ? 1 : 0];
  out.reserve(out.size() + s.size() + 2);
  // Written through a small buffer of our own, handed to out when full:
  // one append per few kilobytes instead of one per run and escape.
  char buf[4096];
  size_t len = 0;
  // One step writes at most 16 bytes (a block, or a part of one and an
  // escape of up to six), and the closing quote one more.
  constexpr size_t kRoom = sizeof(buf) - 24;
  buf[len++] = '"';
  for (size_t i = 0; i < s.size();) {
    if (len > kRoom) {
      out.append(buf, len);
      len = 0;
    }
    // Characters that stand for themselves, a block at a time.
#if defined(__SSE2__)
    if (i + 16 <= s.size()) {
      const size_t plain_bytes = PlainPrefix16(s.data() + i, escape_html);
      std::memcpy(buf + len, s.data() + i, 16);  // the bytes past the prefix are written over
      len += plain_bytes;
      i += plain_bytes;
      if (plain_bytes == 16) continue;
    }
#endif
    if (uint64_t w; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), PlainWord(w, escape_html))) {
      std::memcpy(buf + len, &w, 8);
      len += 8;
      i += 8;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      buf[len++] = static_cast<char>(c);
      ++i;
      continue;
    }
    auto put = [&](std::string_view t) {
      std::memcpy(buf + len, t.data(), t.size());
      len += t.size();
    };
    if (c < 0x80) {
      switch (c) {
        case '"':
          put("\\\"");
          break;
        case '\\':
          put("\\\\");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        case '\b':
          put("\\b");
          break;
        case '\f':
          put("\\f");
          break;
        default:
          // Control characters and, when asked, the HTML characters.
          put("\\u00");
          buf[len++] = hex[c >> 4];
          buf[len++] = hex[c & 0xF];
      }
      ++i;
      continue;
    }
    text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.size == 1) {
      put("\\ufffd");
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      put(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      put(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  buf[len++] = '"';
  out.append(buf, len);
}

std::string QuoteJSON(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoteJSON(out, s, escape_html);
  return out;
}

namespace {

class JsonWriter {
 public:
  explicit JsonWriter(const JSONWriteOptions& o) : o_(o) {}

  bool Write(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::kNull: out += "null"; return true;
      case Kind::kBool: out += v.AsBool() ? "true" : "false"; return true;
      case Kind::kInt:
      case Kind::kUint: out += ToText(v); return true;
      case Kind::kFloat: return Float(v.AsFloat());
      case Kind::kString: out += QuoteJSON(v.AsString(), o_.escape_html); return true;
      case Kind::kSequence: {
        const Sequence& s = v.AsSequence();
        if (s.empty()) {
          out += "[]";
          return true;
        }
        out += '[';
        for (size_t i = 0; i < s.size(); ++i) {
          if (i) out += ',';
          Newline(depth + 1);
          if (!Write(s[i], depth + 1)) return false;
        }
        Newline(depth);
        out += ']';
        return true;
      }
      case Kind::kMapping: {
        const Mapping& m = v.AsMapping();
        if (m.empty()) {
          out += "{}";
          return true;
        }
        std::vector<const MappingEntry*> entries;
        for (const auto& e : m) entries.push_back(&e);
        if (o_.sort_keys)
          std::stable_sort(entries.begin(), entries.end(),
                           [](const MappingEntry* a, const MappingEntry* b) { return ToText(a->key) < ToText(b->key); });
        out += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i) out += ',';
          Newline(depth + 1);
          out += QuoteJSON(ToText(entries[i]->key), o_.escape_html);
          out += o_.indent.empty() ? ":" : ": ";
          if (!Write(entries[i]->value, depth + 1)) return false;
        }
        Newline(depth);
        out += '}';
        return true;
      }
    }
    return true;
  }

  std::string out;
  std::string error;

 private:
  void Newline(int depth) {
    if (o_.indent.empty()) return;
    out += '\n';
    for (int i = 0; i < depth; ++i) out += o_.indent;
  }

  bool Float(double f) {
    if (std::isnan(f) || std::isinf(f)) {
      error = "json: unsupported value: " + text::FormatFloat(f, 'g', -1, 64);
      return false;
    }
    double a = std::fabs(f);
    char fmt = 'f';
    if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
    std::string s = text::FormatFloat(f, fmt, -1, 64);
    if (fmt == 'e') {
      size_t n = s.size();
      if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out += s;
    return true;
  }

  const JSONWriteOptions& o_;
};

}  // namespace

Result<std::string> ToJSON(const Value& v, const JSONWriteOptions& opts) {
  JsonWriter w(opts);
  if (!w.Write(v, 0)) return Fail(Error(w.error));
  return std::move(w.out);
}

}  // namespace zarvo::value
