#include "engine/common/value/yaml.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "engine/common/text/encoding.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::value {

// ---------------------------------------------------------------------------
// Scalar resolution

namespace {

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The parser turns the escapes "\N" and "\_" of a double-quoted scalar into
// the single bytes 0x85 and 0xA0, which are not UTF-8; they stand for U+0085
// and U+00A0. In a document that is valid UTF-8 such a byte, outside any
// well-formed sequence, can only have come from those escapes.
std::string FixLatinEscapes(const std::string& s) {
  if (s.find_first_of("\x85\xa0") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool whole = len > 0 && i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
    if (whole) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    if (c == 0x85 || c == 0xA0) out.push_back('\xC2');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

Value ResolvePlainScalar(std::string_view in) {
  // Only words starting with one of these resolve to anything but a string
  // (most scalars of a profile, rule lines and names, start otherwise).
  if (!in.empty()) {
    const char first = in[0];
    if (first != '~' && first != 'n' && first != 'N' && first != 't' && first != 'T' && first != 'f' &&
        first != 'F' && first != '.' && first != '+' && first != '-' && !(first >= '0' && first <= '9'))
      return Value(in);
  }
  if (IsOneOf(in, {"", "~", "null", "Null", "NULL"})) return Value();
  if (IsOneOf(in, {"true", "True", "TRUE"})) return Value(true);
  if (IsOneOf(in, {"false", "False", "FALSE"})) return Value(false);
  if (IsOneOf(in, {".nan", ".NaN", ".NAN"})) return Value(std::nan(""));
  if (IsOneOf(in, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return Value(HUGE_VAL);
  if (IsOneOf(in, {"-.inf", "-.Inf", "-.INF"})) return Value(-HUGE_VAL);
  char c = in[0];
  if (c == '.') {
    if (auto f = text::ParseFloat(in)) return Value(*f);
    return Value(in);
  }
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    std::string plain;
    for (char ch : in)
      if (ch != '_') plain += ch;
    if (auto i = text::ParseInt(plain, 0, 64)) return Value(*i);
    if (auto u = text::ParseUint(plain, 0, 64)) return Value(*u);
    if (YamlStyleFloat(plain)) {
      if (auto f = text::ParseFloat(plain)) return Value(*f);
    }
  }
  return Value(in);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

constexpr size_t kMaxYAMLDepth = 2000;
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Mark ToMark(const YAML::Mark& m) {
  if (m.is_null()) return {};
  return {static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

std::string LinePrefix(Mark m) { return "yaml: line " + std::to_string(m.line) + ": "; }

size_t CountValues(const Value& v) {
  size_t n = 1;
  if (v.IsSequence())
    for (const auto& e : v.AsSequence()) n += CountValues(e);
  if (v.IsMapping())
    for (const auto& e : v.AsMapping()) n += CountValues(e.key) + CountValues(e.value);
  return n;
}

// Long block sequences of short one-line entries (a profile's rule list,
// thousands of "  - DOMAIN-SUFFIX,example.com,P" lines) are the parser's
// slowest input: it tests every byte against its token patterns. Such a run
// is handed to the parser as one entry, a placeholder, and the builder puts
// the entries in where the placeholder arrives (and moves the marks of the
// lines below by the lines the parser did not see). An entry qualifies when its
// line is spaces, "- " and a plain scalar of letters, digits and
// ",._/:+-()*?=" that starts with a letter or digit and does not end in
// ':': such a line reads as that scalar text wherever it stands in a block
// sequence. Where the lines stand elsewhere (inside a block or quoted
// scalar, a flow collection) the placeholder arrives inside another value
// or not at all, and the document is read again as written.
constexpr std::string_view kRunMark = "ZARVO-CONDENSED-RUN-";

struct EntryRun {
  uint32_t line = 0;         // the first entry's line
  uint32_t column = 0;       // where the entries' scalars start
  uint32_t parsed_line = 0;  // the placeholder's line in the text parsed
  uint32_t dropped = 0;      // lines left out up to the end of this run
  std::vector<std::string_view> items;
  bool used = false;
};

// The scalar of a qualifying entry line, with the column of its dash.
std::optional<std::pair<size_t, std::string_view>> SimpleEntry(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (line.substr(i, 2) != "- ") return std::nullopt;
  std::string_view s = line.substr(i + 2);
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (s.empty() || !alnum(s[0]) || s.back() == ':') return std::nullopt;
  for (char c : s)
    if (!alnum(c) && std::string_view(",._/:+-()*?=").find(c) == std::string_view::npos) return std::nullopt;
  return std::pair{i, s};
}

// The text the parser reads, with every run of at least min_run entries
// (all of one dash column, on consecutive lines) but its last entry put
// into `runs`; empty when there is none.
std::string Condense(std::string_view text, size_t min_run, std::vector<EntryRun>& runs) {
  if (min_run == 0 || text.find(kRunMark) != std::string_view::npos) return {};
  struct Line {
    std::string_view text;
    std::optional<std::pair<size_t, std::string_view>> entry;
  };
  std::vector<Line> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(at, nl - at);
    lines.push_back({l, SimpleEntry(l)});
    at = nl + 1;
  }
  std::string out;
  bool any = false;
  for (size_t i = 0; i < lines.size();) {
    size_t end = i + 1;
    if (lines[i].entry)
      while (end < lines.size() && lines[end].entry && lines[end].entry->first == lines[i].entry->first)
        ++end;
    // The run's last entry stays with the parser: lines below it may
    // continue its scalar.
    if (lines[i].entry && end - i >= min_run && end - i >= 2) {
      if (!any) {
        out.reserve(text.size());
        for (size_t j = 0; j < i; ++j) (out += lines[j].text) += '\n';
        any = true;
      }
      EntryRun run;
      run.line = static_cast<uint32_t>(i + 1);
      run.column = static_cast<uint32_t>(lines[i].entry->first + 3);
      const uint32_t before = runs.empty() ? 0 : runs.back().dropped;
      run.parsed_line = run.line - before;
      run.dropped = before + static_cast<uint32_t>(end - i - 2);
      for (size_t j = i; j + 1 < end; ++j) run.items.push_back(lines[j].entry->second);
      out.append(lines[i].entry->first, ' ');
      ((out += "- ") += kRunMark) += std::to_string(runs.size());
      out += '\n';
      runs.push_back(std::move(run));
      i = end - 1;
    }
    for (; i < end; ++i) {
      if (!any) continue;
      out += lines[i].text;
      if (i + 1 < lines.size()) out += '\n';
    }
  }
  if (!any) return {};
  return out;
}

// Builds values straight from the parser's events: anchors, tags, marks and
// merge keys are all visible here, and documents are taken one at a time.
class YAMLBuilder : public YAML::EventHandler {
 public:
  YAMLBuilder(std::string_view text, size_t budget, size_t alias_budget)
      : text_(text), budget_(budget), alias_budget_(alias_budget) {
    // Where each line starts; marks are lines and byte columns, and the
    // parser does not count a leading byte order mark.
    line_starts_.push_back(text.starts_with("\xef\xbb\xbf") ? 3 : 0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') line_starts_.push_back(i + 1);
  }

  std::optional<Error> error;
  std::optional<Value> root;
  Mark doc_mark;
  // The runs the parser reads as placeholders; set when one arrived
  // anywhere but as an entry of a block sequence at its own line, or twice.
  std::vector<EntryRun>* runs = nullptr;
  bool spoiled = false;

  void Reset() {
    root.reset();
    stack_.clear();
  }

  void OnDocumentStart(const YAML::Mark& mark) override { doc_mark = At(mark); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Value v;
    v.set_mark(At(mark));
    Add(std::move(v), anchor, false);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error) return;
    last_line_ = At(mark).line;
    if (!CheckBlockKey(mark)) return;
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      Fail(LinePrefix(At(mark)) + "anchor value contains itself");
      return;
    }
    const Value& v = *anchors_[anchor];
    size_t n = CountValues(v);
    if (n > budget_ || n > alias_budget_) {
      Fail("yaml: document contains excessive aliasing");
      return;
    }
    budget_ -= n;
    alias_budget_ -= n;
    Add(Value(v), YAML::NullAnchor, false);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (error) return;
    Mark m = At(mark);
    last_line_ = m.line;
    if (!CheckBlockKey(mark)) return;
    bool plain = tag == "?" || tag.empty();
    if (runs && value.find(kRunMark) != std::string::npos) {
      if (plain && anchor == YAML::NullAnchor && ExpandRun(value, m)) return;
      spoiled = true;
    }
    Value v;
    if (!Scalar(tag, value, m, v)) return;
    v.set_mark(m);
    Add(std::move(v), anchor, plain && value == "<<");
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    last_line_ = At(mark).line;
    Open(Frame::kSeq, At(mark), anchor, style != YAML::EmitterStyle::Flow);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    last_line_ = At(mark).line;
    Open(Frame::kMap, At(mark), anchor, style != YAML::EmitterStyle::Flow);
  }
  void OnMapEnd() override { Close(); }

  // The parser stopped with "illegal map value" or "end of map not found"
  // while a block mapping waited for its next key: the line of that would-be
  // key, which has no ':' (the first line after the last node that starts at
  // the mapping's column and is not a sequence entry).
  std::optional<uint32_t> MissingColonLine(const std::string& msg) const {
    if (msg != "illegal map value" && msg != "end of map not found") return std::nullopt;
    if (stack_.empty() || stack_.back().kind != Frame::kMap || !stack_.back().block || stack_.back().key)
      return std::nullopt;
    const uint32_t col = stack_.back().mark.column;
    for (uint32_t line = last_line_ + 1; line <= line_starts_.size(); ++line) {
      std::string_view l = text_.substr(line_starts_[line - 1]);
      l = l.substr(0, l.find('\n'));
      size_t first = l.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || l[first] == '#') continue;
      if (first + 1 != col) continue;
      std::string_view rest = l.substr(first);
      if (rest == "-" || rest.starts_with("- ") || rest.starts_with("-\t")) return std::nullopt;
      return line;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    Value key;
    Value value;
    bool merge = false;
  };
  struct Frame {
    enum Kind { kSeq, kMap } kind;
    Mark mark;
    YAML::anchor_t anchor;
    bool block;
    Sequence seq;
    std::vector<Entry> entries;
    std::optional<Value> key;
    bool key_is_merge = false;
  };

  void Fail(std::string text) {
    if (!error) error = Error(std::move(text));
  }

  // A parser mark as a mark of the text: lines below a condensed run move
  // down by the lines left out.
  Mark At(const YAML::Mark& mark) const {
    Mark m = ToMark(mark);
    if (!runs || runs->empty() || m.line == 0) return m;
    auto after = std::upper_bound(runs->begin(), runs->end(), m.line,
                                  [](uint32_t line, const EntryRun& r) { return line <= r.parsed_line; });
    if (after != runs->begin()) m.line += std::prev(after)->dropped;
    return m;
  }

  // The entries of the run whose placeholder is `value`, arrived at mark m,
  // added to the block sequence being read.
  bool ExpandRun(std::string_view value, Mark m) {
    if (stack_.empty() || stack_.back().kind != Frame::kSeq || !stack_.back().block) return false;
    if (!value.starts_with(kRunMark)) return false;
    std::string_view digits = value.substr(kRunMark.size());
    size_t k = 0;
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      k = k * 10 + static_cast<size_t>(c - '0');
    }
    if (k >= runs->size()) return false;
    EntryRun& run = (*runs)[k];
    if (run.used || run.line != m.line || run.column != m.column) return false;
    run.used = true;
    for (size_t j = 0; j < run.items.size(); ++j) {
      const Mark at{run.line + static_cast<uint32_t>(j), run.column};
      last_line_ = at.line;
      Value v;
      if (!Scalar("?", std::string(run.items[j]), at, v)) return true;
      v.set_mark(at);
      Add(std::move(v), YAML::NullAnchor, false);
    }
    return true;
  }

  bool Scalar(const std::string& tag, const std::string& s, Mark m, Value& out) {
    if (tag == "?" || tag.empty()) {
      out = ResolvePlainScalar(s);
      return true;
    }
    if (tag == "!") {
      out = Value(FixLatinEscapes(s));
      return true;
    }
    std::string_view t = tag;
    if (!t.starts_with(kTagPrefix)) {
      out = ResolvePlainScalar(s);  // application tags: the scalar as written
      return true;
    }
    std::string_view kind = t.substr(kTagPrefix.size());
    auto bad = [&] {
      Fail(LinePrefix(m) + "cannot decode !!str `" + text::Excerpt(s) + "` as a !!" + std::string(kind));
      return false;
    };
    if (kind == "str") {
      out = Value(FixLatinEscapes(s));
      return true;
    }
    if (kind == "null") {
      out = Value();
      return true;
    }
    if (kind == "binary") {
      auto d = text::StdEncoding.DecodeString(s);
      if (!d) {
        Fail(LinePrefix(m) + "!!binary value contains invalid base64 data");
        return false;
      }
      out = Value(std::move(*d));
      return true;
    }
    Value r = ResolvePlainScalar(s);
    if (kind == "int" && !r.IsInt()) return bad();
    if (kind == "float") {
      if (r.kind() == Kind::kInt) r = Value(static_cast<double>(r.AsInt()));
      if (r.kind() == Kind::kUint) r = Value(static_cast<double>(r.AsUint()));
      if (!r.IsFloat()) return bad();
    }
    if (kind == "bool" && !r.IsBool()) return bad();
    out = std::move(r);
    return true;
  }

  void Open(Frame::Kind kind, Mark mark, YAML::anchor_t anchor, bool block) {
    if (error) return;
    if (stack_.size() >= kMaxYAMLDepth) {
      Fail("yaml: exceeded max depth of " + std::to_string(kMaxYAMLDepth));
      return;
    }
    if (budget_ == 0) {
      Fail("yaml: document contains excessive aliasing");
      return;
    }
    --budget_;
    if (anchor != YAML::NullAnchor) Anchor(anchor, std::nullopt);
    stack_.push_back(Frame{kind, mark, anchor, block, {}, {}, std::nullopt, false});
  }

  void Close() {
    if (error || stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (f.kind == Frame::kSeq) {
      v = Value(std::move(f.seq));
    } else {
      auto m = FinishMap(std::move(f.entries));
      if (!m) return;
      v = Value(std::move(*m));
    }
    v.set_mark(f.mark);
    Add(std::move(v), f.anchor, false);
  }

  void Anchor(YAML::anchor_t anchor, std::optional<Value> v) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = std::move(v);
  }

  void Add(Value v, YAML::anchor_t anchor, bool merge_key) {
    if (error) return;
    if (budget_ == 0) {
      Fail("yaml: document contains excessive aliasing");
      return;
    }
    --budget_;
    if (anchor != YAML::NullAnchor) Anchor(anchor, v);
    if (stack_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.kind == Frame::kSeq) {
      f.seq.push_back(std::move(v));
    } else if (!f.key) {
      f.key = std::move(v);
      f.key_is_merge = merge_key;
    } else {
      f.entries.push_back(Entry{std::move(*f.key), std::move(v), f.key_is_merge});
      f.key.reset();
      f.key_is_merge = false;
    }
  }

  static std::string KeyText(const Value& k) {
    return k.IsString() ? text::Quote(text::Excerpt(k.AsString())) : text::Excerpt(ToText(k));
  }

  // Duplicate keys are errors; merge keys ("<<") bring in the entries of the
  // merged mappings that the mapping does not define itself, at the place of
  // the "<<"; of several merged mappings, the earlier wins.
  std::optional<Mapping> FinishMap(std::vector<Entry> entries) {
    Mapping m;
    std::unordered_map<std::string, size_t> string_keys;
    auto index_of = [&](const Value& k) -> std::optional<size_t> {
      if (k.IsString()) {
        auto it = string_keys.find(k.AsString());
        if (it == string_keys.end()) return std::nullopt;
        return it->second;
      }
      for (size_t i = 0; i < m.size(); ++i)
        if (m.entries()[i].key == k) return i;
      return std::nullopt;
    };
    auto append = [&](Value k, Value v) {
      if (k.IsString()) string_keys.emplace(k.AsString(), m.size());
      m.entries().push_back(MappingEntry{std::move(k), std::move(v)});
    };
    std::vector<bool> from_merge;
    // Explicit keys first, to know which merged keys they shadow.
    for (auto& e : entries) {
      if (e.merge) continue;
      if (auto i = index_of(e.key)) {
        Fail("yaml: unmarshal errors:\n  line " + std::to_string(e.key.mark().line) + ": mapping key " + KeyText(e.key) +
             " already defined at line " + std::to_string(m.entries()[*i].key.mark().line));
        return std::nullopt;
      }
      append(e.key, Value());
    }
    bool any_merge = false;
    for (const auto& e : entries) any_merge = any_merge || e.merge;
    if (!any_merge) {
      for (size_t i = 0, j = 0; i < entries.size(); ++i) m.entries()[j++].value = std::move(entries[i].value);
      return m;
    }
    Mapping out;
    std::unordered_map<std::string, bool> taken;
    Mapping taken_other;
    auto is_taken = [&](const Value& k) {
      if (index_of(k)) return true;
      if (k.IsString()) return taken.count(k.AsString()) > 0;
      return taken_other.Find(k) != nullptr;
    };
    auto take = [&](const Value& k) {
      if (k.IsString())
        taken[k.AsString()] = true;
      else
        taken_other.entries().push_back(MappingEntry{k, Value()});
    };
    for (auto& e : entries) {
      if (!e.merge) {
        out.entries().push_back(MappingEntry{std::move(e.key), std::move(e.value)});
        continue;
      }
      std::vector<const Mapping*> sources;
      if (e.value.IsMapping()) {
        sources.push_back(&e.value.AsMapping());
      } else if (e.value.IsSequence()) {
        for (const auto& item : e.value.AsSequence()) {
          if (!item.IsMapping()) {
            Fail(LinePrefix(item.mark()) + "map merge requires map or sequence of maps as the value");
            return std::nullopt;
          }
          sources.push_back(&item.AsMapping());
        }
      } else {
        Fail(LinePrefix(e.value.mark()) + "map merge requires map or sequence of maps as the value");
        return std::nullopt;
      }
      for (const Mapping* src : sources) {
        for (const auto& se : *src) {
          if (is_taken(se.key)) continue;
          take(se.key);
          out.entries().push_back(se);
        }
      }
    }
    return out;
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t'; }
  static bool IsBreakOrEnd(std::string_view s, size_t i) { return i >= s.size() || s[i] == '\n' || s[i] == '\r'; }

  // A scalar or alias about to become a key of a block mapping must be an
  // implicit key: on one line and followed by ':' there. The parser would
  // otherwise take "a: 1\nb" as b: null. Explicit keys ("? b") need no ':'.
  bool CheckBlockKey(const YAML::Mark& mark) {
    if (stack_.empty() || stack_.back().kind != Frame::kMap || !stack_.back().block || stack_.back().key) return true;
    Mark m = At(mark);
    if (m.line == 0 || m.line > line_starts_.size()) return true;
    size_t p = line_starts_[m.line - 1] + (m.column > 0 ? m.column - 1 : 0);
    if (p >= text_.size()) return true;
    // An explicit key: the nearest thing before it is a lone "?".
    size_t q = p;
    while (q > 0 && (IsSpace(text_[q - 1]) || text_[q - 1] == '\n' || text_[q - 1] == '\r')) --q;
    if (q > 0 && text_[q - 1] == '?' && (q == 1 || IsSpace(text_[q - 2]) || text_[q - 2] == '\n')) return true;
    if (KeyHasColon(p)) return true;
    Fail(LinePrefix(m) + "could not find expected ':'");
    return false;
  }

  bool KeyHasColon(size_t i) const {
    std::string_view t = text_;
    // Properties first: "&anchor", "!tag".
    while (i < t.size() && (t[i] == '&' || t[i] == '!')) {
      while (i < t.size() && !IsSpace(t[i]) && !IsBreakOrEnd(t, i)) ++i;
      while (i < t.size() && IsSpace(t[i])) ++i;
    }
    if (i >= t.size()) return false;
    if (t[i] == '"' || t[i] == '\'') {
      const char quote = t[i++];
      for (;; ++i) {
        if (IsBreakOrEnd(t, i)) return false;  // a key cannot span lines
        if (quote == '"' && t[i] == '\\') {
          ++i;
          if (IsBreakOrEnd(t, i)) return false;
          continue;
        }
        if (t[i] != quote) continue;
        if (quote == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
          ++i;
          continue;
        }
        ++i;
        break;
      }
      while (i < t.size() && IsSpace(t[i])) ++i;
      return i < t.size() && t[i] == ':';
    }
    // Plain scalar or alias: up to ": ", ":" at the end of the line, a
    // comment or the line break.
    for (size_t start = i; !IsBreakOrEnd(t, i); ++i) {
      if (t[i] == ':' && (i + 1 >= t.size() || IsSpace(t[i + 1]) || IsBreakOrEnd(t, i + 1))) return true;
      if (t[i] == '#' && i > start && IsSpace(t[i - 1])) return false;
    }
    return false;
  }

  std::string_view text_;
  std::vector<size_t> line_starts_;
  uint32_t last_line_ = 0;
  size_t budget_;
  size_t alias_budget_;
  std::vector<Frame> stack_;
  std::vector<std::optional<Value>> anchors_;
};

std::string ParserErrorText(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
}

// Whether a document starting at `pos` is separated from the previous one
// (which started at `prev`) by a "---" or "..." line. The parser otherwise
// starts a new document when content follows a finished root node
// ("- a\nb: c"), or even without consuming anything.
bool MarkedDocument(std::string_view text, size_t prev, size_t pos) {
  // Lines that start after the previous document's start, up to and
  // including the line holding the new document's start.
  for (size_t at = prev; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
    if (at > pos) break;
    std::string_view line = text.substr(at);
    if (line.starts_with("---") || line.starts_with("...")) return true;
  }
  return false;
}

// Reads the documents of a stream; `max_docs` 1 stops after the first (the
// rest of the stream is only checked for a proper document break).
// `parsed` is what the parser reads: the text itself, or the text with its
// entry runs condensed (`runs`; *spoiled then tells whether the builder
// could put them all back).
Result<std::vector<Value>> ReadDocsOf(std::string_view text, std::string_view parsed,
                                      std::vector<EntryRun>* runs, size_t max_docs,
                                      const YAMLReadOptions& opts, bool* spoiled) {
  std::string owned(parsed);
  std::istringstream in(owned);
  std::vector<Value> out;
  try {
    YAML::Parser parser(in);
    YAMLBuilder b(text, text.size() * 64 + 100000, opts.max_alias_values);
    b.runs = runs;
    struct Report {
      YAMLBuilder& b;
      bool* spoiled;
      ~Report() {
        if (spoiled) *spoiled = b.spoiled;
      }
    } report{b, spoiled};
    size_t prev_pos = 0;
    bool have_prev = false;
    while (true) {
      b.Reset();
      b.doc_mark = {};
      YAML::Mark start_mark;
      bool more;
      try {
        more = parser.HandleNextDocument(b);
      } catch (const YAML::Exception& e) {
        // A broken document after the first one, properly separated, is
        // left alone when only the first is wanted.
        if (out.size() >= max_docs) break;
        if (auto line = b.MissingColonLine(e.msg))
          return Fail(Error("yaml: line " + std::to_string(*line) + ": could not find expected ':'"));
        throw;
      }
      if (!more) break;
      // Positions: the document mark is line/column; find its offset.
      size_t pos = 0;
      {
        uint32_t line = 1;
        size_t i = 0;
        for (; i < text.size() && line < b.doc_mark.line; ++i)
          if (text[i] == '\n') ++line;
        pos = std::min(text.size(), i + (b.doc_mark.column > 0 ? b.doc_mark.column - 1 : 0));
      }
      if (have_prev && !MarkedDocument(text, prev_pos, pos))
        return Fail(Error("yaml: line " + std::to_string(b.doc_mark.line) + ": did not find expected <document start>"));
      if (out.size() >= max_docs) break;
      if (b.error) return Fail(*b.error);
      out.push_back(b.root ? std::move(*b.root) : Value());
      prev_pos = pos;
      have_prev = true;
    }
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own nesting limit (it stops before the builder's).
    return Fail(Error("yaml: exceeded max depth of " + std::to_string(e.depth() - 1)));
  } catch (const YAML::Exception& e) {
    return Fail(Error(ParserErrorText(e)));
  } catch (const std::exception& e) {
    return Fail(Error(std::string("yaml: ") + e.what()));
  }
  return out;
}

Result<std::vector<Value>> ReadDocs(std::string_view text, size_t max_docs, const YAMLReadOptions& opts) {
  std::vector<EntryRun> runs;
  if (std::string condensed = Condense(text, opts.min_condensed_run, runs); !condensed.empty()) {
    bool spoiled = false;
    auto r = ReadDocsOf(text, condensed, &runs, max_docs, opts, &spoiled);
    const bool all = std::all_of(runs.begin(), runs.end(), [](const EntryRun& run) { return run.used; });
    if (r && !spoiled && all) return r;
  }
  return ReadDocsOf(text, text, nullptr, max_docs, opts, nullptr);
}

}  // namespace

Result<Value> ParseYAML(std::string_view text, const YAMLReadOptions& opts) {
  auto docs = ReadDocs(text, 1, opts);
  if (!docs) return Fail(docs.error());
  if (docs->empty()) return Result<Value>(std::in_place);
  return std::move(docs->front());
}

Result<std::vector<Value>> ParseYAMLAll(std::string_view text, const YAMLReadOptions& opts) {
  return ReadDocs(text, SIZE_MAX, opts);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

bool Printable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsBreak(char32_t c) { return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

struct ScalarAnalysis {
  bool flow_plain = true, block_plain = true, single = true, block = true;
  bool multiline = false;
};

// What the emitter allows for a string (libyaml's analysis).
ScalarAnalysis Analyze(std::string_view s) {
  ScalarAnalysis a;
  if (s.empty()) {
    a.flow_plain = a.block_plain = a.block = false;
    return a;
  }
  bool block_ind = false, flow_ind = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, prev_space = false, prev_break = false;
  if (s.starts_with("---") || s.starts_with("...")) block_ind = flow_ind = true;
  // One buffer per thread: a document writes many scalars.
  thread_local std::vector<char32_t> runes;
  runes.clear();
  for (auto [off, r, size] : text::Runes(s)) runes.push_back(r);
  bool preceded_ws = true;
  for (size_t i = 0; i < runes.size(); ++i) {
    char32_t c = runes[i];
    char32_t next = i + 1 < runes.size() ? runes[i + 1] : 0;
    bool followed_ws = next == 0 || IsBlank(next) || IsBreak(next);
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(static_cast<char>(c)) != std::string_view::npos && c < 0x80)
        flow_ind = block_ind = true;
      if (c == '?' || c == ':') {
        flow_ind = true;
        if (followed_ws) block_ind = true;
      }
      if (c == '-' && followed_ws) flow_ind = block_ind = true;
    } else {
      if (c < 0x80 && std::string_view(",?[]{}").find(static_cast<char>(c)) != std::string_view::npos) flow_ind = true;
      if (c == ':') {
        flow_ind = true;
        if (followed_ws) block_ind = true;
      }
      if (c == '#' && preceded_ws) flow_ind = block_ind = true;
    }
    if (!Printable(c)) special = true;
    if (IsBreak(c)) line_breaks = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + 1 == runes.size()) trailing_space = true;
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (IsBreak(c)) {
      if (i == 0) leading_break = true;
      if (i + 1 == runes.size()) trailing_break = true;
      if (prev_space) space_break = true;
      prev_break = true;
      prev_space = false;
    } else {
      prev_space = prev_break = false;
    }
    preceded_ws = IsBlank(c) || IsBreak(c);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
  if (trailing_space) a.block = false;
  if (break_space) a.flow_plain = a.block_plain = a.single = false;
  if (space_break || special) a.flow_plain = a.block_plain = a.single = a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

bool IsOldBool(std::string_view s) {
  return IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO", "off", "Off", "OFF"});
}

// [A-Za-z][A-Za-z0-9.,_/-]*
bool IsPlainWord(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == ',' || c == '-' || c == '_' || c == '/';
    if (!word) return false;
  }
  return true;
}

// [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 2) ++i;
    size_t n = i - start;
    if (n == 0 || (n == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  }
  return i == s.size();
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  for (auto [off, c, size] : text::Runes(s)) {
    switch (c) {
      case 0: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x85: out += "\\u0085"; continue;  // the reader turns "\N" into a lone byte
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (Printable(c)) {
      out.append(s.substr(off, static_cast<size_t>(size)));
      continue;
    }
    int width;
    if (c <= 0xFF) {
      out += "\\x";
      width = 2;
    } else if (c <= 0xFFFF) {
      out += "\\u";
      width = 4;
    } else {
      out += "\\U";
      width = 8;
    }
    for (int k = (width - 1) * 4; k >= 0; k -= 4) out += hex[(c >> k) & 0xF];
  }
  out += '"';
}

void AppendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Go's shortest form, with ".0" added where that would read back as an
// integer ("2" -> "2.0"), so a float stays a float through a round trip.
std::string FloatText(double f) {
  std::string t = text::FormatFloat(f, 'g', -1, 64);
  if (t.find_first_of(".eE") == std::string::npos) t += ".0";
  return t;
}

class Writer {
 public:
  explicit Writer(const YAMLWriteOptions& o) : indent_(o.indent < 1 ? 2 : o.indent), flow_(o.flow) {}

  std::string Document(const Value& v) {
    if (flow_) {
      Flow(v);
    } else if (v.IsMapping() && !v.AsMapping().empty()) {
      BlockMapping(v.AsMapping(), 0);
      return std::move(out_);
    } else if (v.IsSequence() && !v.AsSequence().empty()) {
      BlockSequence(v.AsSequence(), 0);
      return std::move(out_);
    } else {
      Scalar(v, false, false, 0);
    }
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void Pad(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // A scalar (or empty collection) at the current position. `key`: a simple
  // key (must stay on one line); `flow`: inside a flow collection.
  void Scalar(const Value& v, bool key, bool flow, int level) {
    switch (v.kind()) {
      case Kind::kNull: out_ += "null"; return;
      case Kind::kBool: out_ += v.AsBool() ? "true" : "false"; return;
      case Kind::kInt:
      case Kind::kUint: out_ += ToText(v); return;
      case Kind::kFloat: {
        double f = v.AsFloat();
        if (std::isnan(f))
          out_ += ".nan";
        else if (std::isinf(f))
          out_ += f > 0 ? ".inf" : "-.inf";
        else
          out_ += FloatText(f);
        return;
      }
      case Kind::kString: String(v.AsString(), key, flow, level); return;
      case Kind::kSequence: Flow(v); return;
      case Kind::kMapping: Flow(v); return;
    }
  }

  void String(const std::string& s, bool key, bool flow, int level) {
    // Outside flow collections a word of ASCII letters, digits and ".,-_/"
    // that starts with a letter (rule lines, names, most values) holds no
    // indicator, blank, break or special character: it is written plain
    // unless it reads back as a null or a boolean, exactly as the checks
    // below would decide, without them.
    if (!flow && IsPlainWord(s)) {
      if (IsOneOf(s, {"null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"}) || IsOldBool(s))
        AppendDoubleQuoted(out_, s);
      else
        out_ += s;
      return;
    }
    if (!text::ValidUTF8(s)) {
      out_ += "!!binary ";
      out_ += text::StdEncoding.EncodeToString(s);
      return;
    }
    ScalarAnalysis a = Analyze(s);
    bool resolves_other = !ResolvePlainScalar(s).IsString() || s == "<<" || IsOldBool(s) || IsBase60Float(s);
    // Literal blocks for text with line breaks; text that starts with a
    // break or a blank, or is only breaks, stays double-quoted, where it
    // cannot be misread.
    if (s.find('\n') != std::string::npos && !flow && !key && a.block && s.front() != '\n' && s.front() != ' ') {
      Literal(s, level);
      return;
    }
    if (resolves_other || a.multiline) {
      AppendDoubleQuoted(out_, s);
      return;
    }
    bool plain = flow ? a.flow_plain : a.block_plain;
    if (plain) {
      out_ += s;
    } else if (a.single) {
      AppendSingleQuoted(out_, s);
    } else {
      AppendDoubleQuoted(out_, s);
    }
  }

  void Literal(const std::string& s, int level) {
    out_ += '|';
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    if (trailing == 0)
      out_ += '-';
    else if (trailing > 1)
      out_ += '+';
    std::string_view body(s);
    if (trailing >= 1) body.remove_suffix(1);
    size_t start = 0;
    while (true) {
      size_t nl = body.find('\n', start);
      std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out_ += '\n';
      if (!line.empty()) {
        Pad(level + indent_);
        out_ += line;
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  static bool IsBlockCollection(const Value& v) {
    return (v.IsMapping() && !v.AsMapping().empty()) || (v.IsSequence() && !v.AsSequence().empty());
  }

  void Key(const Value& k) {
    if (k.IsScalar()) {
      Scalar(k, true, false, 0);
    } else {
      Flow(k);
    }
  }

  // Entries start at column `level`; the first one continues the current line
  // when the caller already wrote "- ".
  void BlockMapping(const Mapping& m, int level, bool continue_line = false) {
    bool first = true;
    for (const auto& e : m) {
      if (!(first && continue_line)) Pad(level);
      first = false;
      Key(e.key);
      out_ += ':';
      const Value& v = e.value;
      if (IsBlockCollection(v)) {
        out_ += '\n';
        if (v.IsMapping())
          BlockMapping(v.AsMapping(), level + indent_);
        else
          BlockSequence(v.AsSequence(), level + indent_);
      } else {
        out_ += ' ';
        Scalar(v, false, false, level);
        out_ += '\n';
      }
    }
  }

  void BlockSequence(const Sequence& s, int level, bool continue_line = false) {
    bool first = true;
    for (const auto& v : s) {
      if (!(first && continue_line)) Pad(level);
      first = false;
      out_ += "- ";
      if (v.IsMapping() && !v.AsMapping().empty()) {
        BlockMapping(v.AsMapping(), level + 2, true);
      } else if (v.IsSequence() && !v.AsSequence().empty()) {
        BlockSequence(v.AsSequence(), level + 2, true);
      } else {
        Scalar(v, false, false, level);
        out_ += '\n';
      }
    }
  }

  void Flow(const Value& v) {
    if (v.IsSequence()) {
      out_ += '[';
      bool first = true;
      for (const auto& e : v.AsSequence()) {
        if (!first) out_ += ", ";
        first = false;
        Flow(e);
      }
      out_ += ']';
    } else if (v.IsMapping()) {
      out_ += '{';
      bool first = true;
      for (const auto& e : v.AsMapping()) {
        if (!first) out_ += ", ";
        first = false;
        if (e.key.IsScalar())
          Scalar(e.key, true, true, 0);
        else
          Flow(e.key);
        out_ += ": ";
        Flow(e.value);
      }
      out_ += '}';
    } else {
      Scalar(v, false, true, 0);
    }
  }

  int indent_;
  bool flow_;
  std::string out_;
};

}  // namespace

std::string ToYAML(const Value& v, const YAMLWriteOptions& opts) { return Writer(opts).Document(v); }

}  // namespace zarvo::value
