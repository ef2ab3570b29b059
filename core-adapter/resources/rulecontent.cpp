/*
 * Turns the bytes of a fetched rule file into the behavior, format and content that get stored, or
 * fails with an error carrying the content mark. normalizeRemoteRuleContent drives it: bytes that
 * open with the zstd magic are streamed through inspectRemoteHRS and kept as they are, and
 * anything else is cut into lines and read as YAML items or as plain lines. Both text forms then
 * meet in classifyRemoteRules, which settles one behavior for the whole list, and in render, which
 * writes it out. Lines and items travel as string views, so the buffers they point into must
 * outlive these steps.
 */
#include "core-adapter/resources/rulecontent.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/yaml.h"
#include "engine/component/trie/domain.h"
#include "engine/rules/common/base.h"
#include "engine/rules/parser.h"

namespace zarvo::coreadapter::resources {

Error newRemoteRuleContentError(std::string text) {
  return Error::WithPayload(std::move(text), remoteRuleContentError{});
}

bool isRemoteRuleContentError(const Error& err) { return As<remoteRuleContentError>(err) != nullptr; }

std::optional<Error> firstRemoteRuleContentError(const Error& err) {
  if (err.PayloadAs<remoteRuleContentError>()) return err;
  for (const Error& c : err.Causes())
    if (auto found = firstRemoteRuleContentError(c)) return found;
  return std::nullopt;
}

namespace {

Unexpected contentFail(std::string text) { return Fail(newRemoteRuleContentError(std::move(text))); }

constexpr std::string_view kBOM = "\xef\xbb\xbf";
constexpr size_t kMaxDomainBytes = 4096;
constexpr uint64_t kMaxHRSRules = 64ull * 1024 * 1024;
constexpr uint64_t kMaxPreviewRanges = 200'000;
constexpr uint64_t kMaxPreviewLevel = 255;
constexpr uint64_t kMaxPreviewListing = 16ull * 1024 * 1024;

// One text serves the structural faults of an HRS set; the preview range limit has a message of
// its own.
const char* const kBadHRS = "Harlun HRS 规则集无效或超过可解析大小";

}  // namespace

std::vector<std::string_view> remoteRuleLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // One piece more than there are line feeds is the exact count, so the vector does not grow
  // again.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  // "a\nb\n" gives "a", "b" and an empty last piece, and an empty text gives one empty piece. A
  // carriage return stays on its line, so readers trim. The views point into text.
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// ---------------------------------------------------------------------------
// HRS

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  // The shift binds tighter than the or, so bytes ending in 01 02 give 1 * 256 + 2 = 258.
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// An HRS stream inflated as it is read, through a small window: at most
// kMaxHRSBytes of output in all, with the decoder's window (and so its
// memory) bounded the same way. Any fault of the stream ends it.
class HRSStream {
 public:
  // The input is referenced, not copied, so content must outlive the stream.
  explicit HRSStream(std::string_view content) : in_{content.data(), content.size(), 0}, buf_(128 * 1024) {
    // A null context or a refused parameter sets the fault at once, and fill then does not touch
    // the decoder. A frame that asks for a larger window than this makes the decoder return an
    // error.
    if (!ctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, 26)))  // 64 MiB
      fault_ = true;
  }
  ~HRSStream() { ZSTD_freeDCtx(ctx_); }
  // A copy would free the same decoder context twice.
  HRSStream(const HRSStream&) = delete;
  HRSStream& operator=(const HRSStream&) = delete;

  // Exactly n bytes (into dst unless it is null); false when the data ends
  // first or the stream is damaged.
  bool read(uint8_t* dst, uint64_t n) {
    while (n > 0) {
      // The window is refilled once it is used up, because fill overwrites it from the start.
      // Bytes taken before a failure are gone, so a caller has to give up after false.
      if (pos_ == len_ && !fill()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
      // With a null destination the bytes are inflated and counted but dropped, which is how the
      // extra block and the label bytes are passed over without storing them.
      if (dst) {
        std::memcpy(dst, buf_.data() + pos_, take);
        dst += take;
      }
      pos_ += take;
      n -= take;
    }
    return true;
  }
  // n bytes in place when the window holds them, else copied to scratch;
  // null when the data ends first.
  const uint8_t* next(size_t n, uint8_t* scratch) {
    // The pointer handed out leads into the window and holds until a later read refills it. An
    // item that straddles two windows is joined in scratch instead, so scratch needs room for n
    // bytes.
    if (len_ - pos_ >= n) {
      const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
      pos_ += n;
      return p;
    }
    return read(scratch, n) ? scratch : nullptr;
  }
  bool u64(uint64_t& v) {
    uint8_t b[8];
    if (!read(b, 8)) return false;
    v = be64(b);
    return true;
  }
  // n big-endian words, memory following the data as it arrives.
  bool words(uint64_t n, std::vector<uint64_t>& out) {
    uint8_t b[8 * 1024];
    // out must start empty, since its size is compared with n. As n comes from the stream, nothing
    // is reserved from it: a huge count with little data behind it fails at the first short block
    // of up to 1,024 words.
    while (out.size() < n) {
      const uint64_t take = std::min<uint64_t>(n - out.size(), sizeof b / 8);
      if (!read(b, take * 8)) return false;
      for (uint64_t i = 0; i < take; ++i) out.push_back(be64(b + i * 8));
    }
    return true;
  }
  // The stream ends here: no byte left, every frame whole, no fault.
  bool atEnd() { return pos_ == len_ && !fill() && !fault_; }

 private:
  // Gives true with at least one new byte in the window. A fault sticks, so later calls fail as
  // well, which lets atEnd tell a whole stream from a broken one.
  bool fill() {
    while (!fault_) {
      // Input used up between frames is the regular end. With input left over, decoding goes on,
      // so further frames are read as part of the same data and stray bytes after a frame become a
      // fault.
      if (in_.pos == in_.size && left_ == 0) return false;
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      const size_t before = in_.pos;
      // zstd returns 0 once a frame is decoded and flushed, an error code, or otherwise a nonzero
      // hint of the input it wants next.
      left_ = ZSTD_decompressStream(ctx_, &o, &in_);
      if (ZSTD_isError(left_)) break;
      total_ += o.pos;
      // Checked before the window is handed out, so output beyond the limit does not reach a
      // reader. Exactly 64 MiB still passes.
      if (total_ > kMaxHRSBytes) break;
      if (o.pos > 0) {
        pos_ = 0;
        len_ = o.pos;
        return true;
      }
      // A call may take the last input without giving output, so one more call is made; the frame
      // counts as cut off when that one moves nothing either.
      if (in_.pos == in_.size && in_.pos == before) break;  // the input ended inside a frame
    }
    fault_ = true;
    return false;
  }

  ZSTD_DCtx* ctx_ = ZSTD_createDCtx();
  ZSTD_inBuffer in_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  // Starting at 1 makes empty input a fault rather than a regular end between frames.
  size_t left_ = 1;  // what the frame still needs; 0 between frames
  uint64_t total_ = 0;
  bool fault_ = false;
};

// Bit i of big-endian words, counted from each word's least significant bit.
bool bitAt(std::span<const uint64_t> words, uint64_t i) { return (words[i / 64] >> (i % 64)) & 1; }

}  // namespace

bool validRemoteHRSDomain(std::span<const uint64_t> leaves, std::span<const uint64_t> bitmap, uint64_t labels,
                          bool preview) {
  // Keeps 2 * labels + 64 below from wrapping around.
  if (labels > (UINT64_MAX - 64) / 2) return false;
  if (leaves.size() < labels / 64 + 1) return false;  // at least labels + 1 bits
  // The word count is 2 * labels + 1 bits rounded up: 31 labels need 63 bits and one word, 32
  // labels need 65 bits and two.
  if (bitmap.size() != (2 * labels + 64) / 64) return false;
  const uint64_t bits = 2 * labels + 1;
  // Counts nodes announced but not yet closed, beginning with the root. A 0 bit announces a child
  // and a 1 bit closes the current node. For two labels, 0 0 1 1 1 runs 2, 3, 2, 1, 0 and is
  // valid: a root with two children.
  uint64_t balance = 1;
  uint64_t node = 0, level = 0, level_left = 1, next_level = 0, total = 0;
  for (uint64_t i = 0; i < bits; ++i) {
    // Besides refusing bits after a finished tree, this keeps node in range: while the balance is
    // positive, closed nodes do not outnumber the 0 bits seen, so node is at most labels and its
    // leaf bit lies within the words checked above.
    if (balance == 0) return false;  // reached 0 before the last bit
    if (!bitAt(bitmap, i)) {
      ++balance;
      ++next_level;
      continue;
    }
    --balance;
    if (preview) {
      if (level > kMaxPreviewLevel) return false;
      if (bitAt(leaves, node)) {
        // A leaf at depth level spells level bytes, and one more is counted for its line in the
        // listing.
        total += level + 1;
        if (total > kMaxPreviewListing) return false;
      }
      // Nodes arrive level by level, so the children counted during one level are the size of the
      // next. In 0 0 1 1 1 the first 1 bit ends level 0 and sets level_left to 2.
      if (--level_left == 0) {
        ++level;
        level_left = next_level;
        next_level = 0;
      }
    }
    ++node;
  }
  return balance == 0;
}

Result<std::string> inspectRemoteHRS(std::string_view content, bool preview) {
  auto bad = [] { return contentFail(kBadHRS); };
  // Read as it inflates: the same answers as checking the whole inflated
  // text (an extra length or an array count beyond the bytes that follow
  // runs into the end), without holding the ranges or the label bytes.
  HRSStream in(content);
  uint8_t head[5];
  uint64_t count = 0, extra = 0;
  // The fields are read in stream order: five head bytes, the rule count, the length of an extra
  // block, that block, a version byte, then the body that head[4] selects.
  if (!in.read(head, 5) || !in.u64(count) || !in.u64(extra)) return bad();
  if (head[0] != 'H' || head[1] != 'R' || head[2] != 'S' || head[3] != 0x01) return bad();
  if (count < 1 || count > kMaxHRSRules) return bad();
  uint8_t version = 0;
  if (extra > kMaxHRSBytes || !in.read(nullptr, extra) || !in.read(&version, 1) || version != 1) return bad();
  const uint8_t behavior = head[4];
  if (behavior > 1) return bad();
  if (behavior == 0) {
    std::vector<uint64_t> leaves, bitmap;
    uint64_t n = 0, labels = 0;
    if (!in.u64(n) || n < 1 || !in.words(n, leaves)) return bad();
    if (!in.u64(n) || n < 1 || !in.words(n, bitmap)) return bad();
    // The label bytes are measured but not looked at. Requiring the end right after them refuses
    // both a short body and trailing data.
    if (!in.u64(labels) || labels < 1 || labels > kMaxHRSBytes || !in.read(nullptr, labels) || !in.atEnd())
      return bad();
    if (!validRemoteHRSDomain(leaves, bitmap, labels, preview)) return bad();
    return std::string("domain");
  }
  // Both ends of a range in one family (an IPv4-mapped address is IPv4),
  // start not after end: within a family the 16-byte forms order as the
  // addresses do.
  auto mapped = [](const uint8_t* a) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(a, a + 12, kPrefix);
  };
  uint64_t n = 0;
  // A range takes 32 bytes, so more than 2,097,152 of them could not fit in the 64 MiB limit.
  if (!in.u64(n) || n < 1 || n > kMaxHRSBytes / 32) return bad();
  // Remembered rather than returned at once, so that a preview with too many ranges gets the range
  // message below even when one of them is also malformed.
  bool malformed = false;
  uint8_t scratch[32];
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* first = in.next(32, scratch);
    if (!first) return bad();
    const uint8_t* last = first + 16;
    malformed = malformed || mapped(first) != mapped(last) || std::memcmp(first, last, 16) > 0;
  }
  if (!in.atEnd()) return bad();
  if (preview && n > kMaxPreviewRanges) return contentFail("HRS 网段过多，无法在规则页面预览");
  if (malformed) return bad();
  return std::string("ipcidr");
}

// ---------------------------------------------------------------------------
// Text and YAML lists

std::optional<std::vector<std::string>> remoteBlockRules(std::span<const std::string_view> lines,
                                                         std::string_view header) {
  std::vector<std::string> items;
  bool in_block = false;
  size_t indent = 0;
  for (std::string_view line : lines) {
    std::string_view t = text::TrimSpace(line);
    // Blank and comment lines may stand anywhere, even before the header.
    if (t.empty() || t.front() == '#') continue;
    if (!in_block) {
      if (t != header) return std::nullopt;
      in_block = true;
      continue;
    }
    // Another key after the list ends up here too, so a file with more than the one list goes to
    // the full reader.
    if (!t.starts_with("- ")) return std::nullopt;
    size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    // The first item sets the indentation. A different one may mean nesting, which this reader
    // does not follow.
    if (items.empty()) {
      indent = spaces;
    } else if (spaces != indent) {
      return std::nullopt;
    }
    std::string_view item = text::TrimSpace(t.substr(2));
    if (!item.empty() && item.front() == '\'') {
      // The size test catches a lone quote, which would otherwise count as both the opening and
      // the closing one. A quote inside means the doubled escape, which is left to the full
      // reader.
      if (item.size() < 2 || item.back() != '\'') return std::nullopt;
      item = item.substr(1, item.size() - 2);
      if (item.find('\'') != std::string_view::npos) return std::nullopt;
    } else {
      if (item.empty() || item.starts_with("- ")) return std::nullopt;
      // These characters open double-quoted text, block scalars, aliases, anchors, tags or flow
      // collections, none of which is a plain scalar.
      if (std::string_view("\"|>&*!{[").find(item.front()) != std::string_view::npos) return std::nullopt;
      // In YAML "a #b" carries a comment, while "a: b" and "a:" are mappings, so taking the whole
      // text as the item would differ from the full reader.
      if (item.find(" #") != std::string_view::npos || item.find(": ") != std::string_view::npos ||
          item.back() == ':')
        return std::nullopt;
      // What the full reader would not take as text (a number, a boolean,
      // null, a comment, a reserved indicator) is left to it, so that both
      // give the same answer.
      if (std::string_view("#%@`").find(item.front()) != std::string_view::npos ||
          !value::ResolvePlainScalar(item).IsString())
        return std::nullopt;
    }
    items.emplace_back(item);
  }
  if (items.empty()) return std::nullopt;
  return items;
}

namespace {

// Reads the parser's events without building a tree or following any
// alias: the root, the top-level keys payload and rules, and the items of
// the list they name. An alias costs nothing here, so alias bombs cannot
// grow memory whatever their size.
struct RuleList {
  bool sequence = false;
  std::vector<std::string> items;
  size_t first_bad = 0;  // position of the first item that is no text
};

// Each start event goes through Node, which pushes one frame per collection, and the matching end
// event pops it. The top of stack_ therefore tells where the next node belongs.
class RuleListReader final : public YAML::EventHandler {
 public:
  using List = RuleList;
  bool root_mapping = false;
  std::optional<List> root;  // the root when it is not a mapping
  std::optional<List> payload, rules;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Node(Kind::kOther, nullptr); }
  // An alias has no text, so as a list item it is noted as a bad one, and as a key it names no
  // list.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Node(Kind::kOther, nullptr); }
  // yaml-cpp passes the tag "?" for an untagged plain scalar and "!" for a quoted one, so 443 is a
  // number and no rule text, while '443' is text.
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t, const std::string& value) override {
    // Plain scalars resolve as the configuration reader resolves them;
    // quoted ones and those tagged !!str are text, any other tag is not.
    const bool text = tag == "?" ? value::ResolvePlainScalar(value).IsString()
                                 : tag == "!" || tag == "tag:yaml.org,2002:str";
    Node(Kind::kOther, text ? &value : nullptr);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node(Kind::kSequence, nullptr);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node(Kind::kMapping, nullptr);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  enum class Kind { kSequence, kMapping, kOther };
  // Children of a kPlain frame are ignored, so whatever is nested in a list item or under another
  // key adds neither items nor positions.
  enum class Role { kRootMapping, kList, kPlain };
  struct Frame {
    Role role;
    List* list = nullptr;
    // Children of the root mapping alternate between key and value. A collection used as a key
    // takes one turn like a scalar, because its own children meet a kPlain frame.
    bool expect_key = true;
    std::optional<std::string> key;  // the current key when it is text
  };

  // A node starts: a scalar (text when it resolves to a string), null or
  // alias, or a collection whose events follow until its end.
  void Node(Kind kind, const std::string* text) {
    List* list = nullptr;
    bool root_map = false;
    if (stack_.empty()) {
      if (kind == Kind::kMapping) {
        root_mapping = root_map = true;
      } else {
        root = List{kind == Kind::kSequence, {}, 0};
        list = &*root;
      }
    } else if (Frame& parent = stack_.back(); parent.role == Role::kRootMapping) {
      if (parent.expect_key) {
        parent.expect_key = false;
        parent.key.reset();
        if (text) parent.key = *text;
      } else {
        parent.expect_key = true;
        if (List* target = Target(parent.key)) {
          *target = List{kind == Kind::kSequence, {}, 0};
          list = target;
        }
      }
    } else if (parent.role == Role::kList) {
      List& l = *parent.list;
      const size_t position = ++positions_;
      // Zero means no bad item, which works because positions start at 1. Once one is found no
      // more text is collected, as the list will be refused anyway.
      if (!text && l.first_bad == 0) l.first_bad = position;
      if (text && l.first_bad == 0) l.items.push_back(*text);
    }
    // The reference to the parent frame is not used from here on, since push_back may move the
    // frames.
    if (kind == Kind::kOther) return;
    if (root_map) {
      stack_.push_back({Role::kRootMapping});
    } else if (list && kind == Kind::kSequence) {
      // Lists are entered from the top level alone, so two are not open at once and a single
      // counter is enough.
      positions_ = 0;
      stack_.push_back({Role::kList, list});
    } else {
      stack_.push_back({Role::kPlain});
    }
  }

  // Where a top-level value goes: payload always (the last wins), rules
  // only the first time.
  List* Target(const std::optional<std::string>& key) {
    // emplace discards an earlier payload. That list's frame has been popped by then, so no frame
    // still points at it.
    if (key == "payload") return &payload.emplace();
    if (key == "rules" && !rules_seen_) {
      rules_seen_ = true;
      return &rules.emplace();
    }
    return nullptr;
  }

  std::vector<Frame> stack_;
  size_t positions_ = 0;
  bool rules_seen_ = false;
};

}  // namespace

Result<std::vector<std::string>> remoteYAMLRules(std::string_view content) {
  RuleListReader reader;
  try {
    std::istringstream in{std::string(content)};
    YAML::Parser parser(in);
    // One call reads one document, so a second document in the file is not looked at. Input
    // without a document gives false, and malformed YAML throws.
    if (!parser.HandleNextDocument(reader)) return contentFail("远程规则 YAML 格式无效");
  } catch (const std::exception&) {
    return contentFail("远程规则 YAML 格式无效");
  }
  // payload wins over rules wherever the two stand, even if its value turns out not to be a list.
  const RuleListReader::List* list = nullptr;
  if (reader.root_mapping)
    list = reader.payload ? &*reader.payload : reader.rules ? &*reader.rules : nullptr;
  else if (reader.root)
    list = &*reader.root;
  if (!list || !list->sequence) return contentFail("规则 YAML 需要 payload 或 rules 列表");
  if (list->first_bad != 0) return contentFail(fmt::format("YAML 的第 {} 项规则不是文本", list->first_bad));
  return list->items;
}

Result<std::vector<std::string>> remoteYAMLItems(std::span<const std::string_view> lines, std::string_view first,
                                                 std::string_view content) {
  // When the fast path declines, the whole content is read again by the full reader, so errors
  // come from there.
  if (first == "payload:" || first == "rules:")
    if (auto block = remoteBlockRules(lines, first)) return std::move(*block);
  return remoteYAMLRules(content);
}

// ---------------------------------------------------------------------------
// Entries

bool validRemoteRuleDomain(std::string_view s) {
  if (s.empty() || s.size() > kMaxDomainBytes) return false;
  for (size_t i = 0; i < s.size();) {
    text::DecodedRune r = text::DecodeRune(s.substr(i));
    // U+FFFD with size 1 marks a failed decode; the real character takes three bytes.
    if (r.size == 1 && r.rune == 0xFFFD) return false;  // an invalid byte
    const char32_t c = r.rune;
    if (!(text::IsLetter(c) || text::IsNumber(c) || c == '_' || c == '.' || c == '-' || c == '+' || c == '*'))
      return false;
    i += static_cast<size_t>(r.size);
  }
  return trie::ValidAndSplitDomain(s).has_value();
}

namespace {

// Go's regexp.QuoteMeta.
std::string quoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Examples: "+.a.com" becomes DOMAIN-SUFFIX,a.com and "a.com" becomes DOMAIN,a.com. A leading dot
// or a star has no such plain form and turns into a regular expression.
std::string remoteEntryAsClassical(std::string_view kind, std::string_view entry) {
  if (kind == "ipcidr") return "IP-CIDR," + std::string(entry);
  const bool star = entry.find('*') != std::string_view::npos;
  const bool plus_dot = entry.starts_with("+."), dot = entry.starts_with(".");
  if (plus_dot && !star) return "DOMAIN-SUFFIX," + std::string(entry.substr(2));
  if (!star && !dot && !plus_dot) return "DOMAIN," + std::string(entry);
  std::string_view rest = entry;
  if (plus_dot) rest.remove_prefix(2);
  else if (dot) rest.remove_prefix(1);
  std::string pattern;
  const std::string quoted = quoteMeta(rest);
  pattern.reserve(quoted.size() + 16);
  for (size_t i = 0; i < quoted.size(); ++i) {
    // quoteMeta has turned each star into a backslash and a star. The pair becomes "[^.]+", a run
    // within one label, so "*.a.com" gives ^[^.]+\.a\.com$, which matches x.a.com but not
    // x.y.a.com.
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '*') {
      pattern += "[^.]+";
      ++i;
    } else {
      pattern += quoted[i];
    }
  }
  // "+." also covers the bare name, so its labels may repeat zero times; "." needs at least one.
  // Thus ".a.com" matches x.a.com and x.y.a.com but not a.com.
  std::string prefix = plus_dot ? "(?:[^.]+\\.)*" : dot ? "(?:[^.]+\\.)+" : "";
  return "DOMAIN-REGEX,(?i)^" + prefix + pattern + "$";
}

namespace {

// A geo rule accepted as written: checking it would open (or download) a
// database, which a rule-set check must not do. It never matches; only the
// check sees it.
class acceptedGeoRule final : public constant::Rule {
 public:
  acceptedGeoRule(constant::RuleType type, std::string_view payload, std::string_view target)
      : type_(type), payload_(payload), target_(target) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return {}; }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_, target_;
};

std::optional<constant::RuleType> geoKind(std::string_view type) {
  using constant::RuleType;
  if (type == "GEOIP") return RuleType::GeoIP;
  if (type == "GEOSITE") return RuleType::GeoSite;
  if (type == "IP-ASN") return RuleType::IPASN;
  if (type == "SRC-GEOIP") return RuleType::SrcGeoIP;
  if (type == "SRC-IP-ASN") return RuleType::SrcIPASN;
  return std::nullopt;
}

}  // namespace

Result<constant::RulePtr> validateRemoteClassical(std::string_view type, std::string_view payload,
                                                  std::string_view target, std::span<const std::string> params,
                                                  const rules::logic::SubRuleTable*) {
  // Failures here are plain errors; classifyRemoteRules answers them with a marked one that gives
  // the entry's position.
  if (payload.empty()) return Fail(Error("规则内容为空"));
  const rules::logic::ParseFunc inner = validateRemoteClassical;
  if (type == "AND" || type == "OR" || type == "NOT") {
    auto made = type == "AND"  ? rules::logic::NewAND(payload, target, inner)
                : type == "OR" ? rules::logic::NewOR(payload, target, inner)
                               : rules::logic::NewNOT(payload, target, inner);
    if (!made) return Fail(made.error());
    return constant::RulePtr(std::move(*made));
  }
  if (type == "MATCH" || type == "RULE-SET" || type == "SUB-RULE")
    return Fail(Error("经典规则集不可嵌套规则集或定义兜底"));
  if (auto geo = geoKind(type)) return constant::RulePtr(std::make_shared<acceptedGeoRule>(*geo, payload, target));
  return rules::ParseRule(type, payload, target, params, nullptr);
}

namespace {

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    text::DecodedRune r = text::DecodeRune(s.substr(i));
    // An invalid byte is refused as well: the stored form must read back as
    // UTF-8 text.
    if (r.size == 1 && r.rune == 0xFFFD) return true;
    const char32_t c = r.rune;
    // A tab is allowed; the other C0 controls, DEL and the C1 range are not.
    if (c != '\t' && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return true;
    i += static_cast<size_t>(r.size);
  }
  return false;
}

}  // namespace

Result<classifiedRemoteRules> classifyRemoteRules(std::span<const std::string_view> texts,
                                                  std::string_view behavior) {
  struct Entry {
    std::string text;
    // Points at a string literal, so it stays valid when entries are moved.
    std::string_view kind;
  };
  std::vector<Entry> entries;
  entries.reserve(texts.size());
  size_t position = 0;
  for (std::string_view raw : texts) {
    ++position;
    std::string_view t = text::TrimSpace(raw);
    if (t.empty() || t.starts_with("#") || t.starts_with("//") || t.starts_with(";") || text::EqualFold(t, "[Rule]"))
      continue;
    // A double-quoted YAML item can hold an escaped line feed. Let through, it would be written by
    // render as it is and split one entry into two lines.
    if (hasControl(t)) return contentFail(fmt::format("第 {} 项规则包含非法换行或控制字符", position));
    const size_t comma = t.find(',');
    if (comma == std::string_view::npos) {
      std::string_view cut = t.substr(0, t.find(" #"));
      cut = text::TrimSpace(cut);
      std::string entry(cut);
      if (auto addr = netip::ParseAddr(cut); addr && addr->Zone().empty())
        entry = addr->ToString() + "/" + std::to_string(addr->BitLen());
      if (netip::ParsePrefix(entry)) {
        entries.push_back({std::move(entry), "ipcidr"});
      } else if (validRemoteRuleDomain(entry)) {
        entries.push_back({std::move(entry), "domain"});
      } else {
        return contentFail(fmt::format("第 {} 项不是有效域名、IP 网段或 Harlun 经典规则", position));
      }
      continue;
    }
    rules::common::RulePayload p = rules::common::ParseRulePayload(t, false);
    // The rule is built just to see whether it parses and is then dropped; what gets stored is the
    // text.
    if (!validateRemoteClassical(p.type, p.payload, p.target, p.params, nullptr))
      return contentFail(fmt::format("第 {} 项经典规则类型或内容无效", position));
    // Only the type is put in upper case: "domain,Foo.com" is stored as "DOMAIN,Foo.com", with
    // payload and parameters as written.
    std::string entry = text::ToUpper(text::TrimSpace(t.substr(0, comma)));
    entry += ',';
    entry += t.substr(comma + 1);
    entries.push_back({std::move(entry), "classical"});
  }
  if (entries.empty()) return contentFail("服务器返回的规则列表没有有效规则");
  std::string_view common = entries.front().kind;
  for (const Entry& e : entries)
    if (e.kind != common) {
      // Mixed kinds have classical as their one common form: a domain next to a network makes the
      // whole list classical unless a behavior was requested.
      common = "classical";
      break;
    }
  classifiedRemoteRules out;
  out.behavior = behavior.empty() ? std::string(common) : std::string(behavior);
  out.entries.reserve(entries.size());
  for (Entry& e : entries) {
    if (e.kind == out.behavior) {
      out.entries.push_back(std::move(e.text));
    } else if (out.behavior == "classical") {
      // Conversion goes one way. Requesting domain for a list that holds a network or a classical
      // rule fails instead of dropping entries.
      out.entries.push_back(remoteEntryAsClassical(e.kind, e.text));
    } else {
      return contentFail("规则内容与所选类型不匹配，请使用自动识别或选择对应类型");
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Normalisation

namespace {

std::string_view firstSignificantLine(std::span<const std::string_view> lines) {
  for (std::string_view line : lines) {
    std::string_view t = text::TrimSpace(line);
    if (!t.empty() && !t.starts_with("#") && !t.starts_with("//")) return t;
  }
  return {};
}

// payload or rules, bare or quoted, then optional white space and a colon.
bool startsWithListKey(std::string_view line) {
  for (std::string_view key : {"payload", "rules", "'payload'", "'rules'", "\"payload\"", "\"rules\""}) {
    if (!line.starts_with(key)) continue;
    // After the key just white space may precede the colon, so "payload :" counts and "payloads:"
    // does not.
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with(":")) return true;
  }
  return false;
}

bool looksLikeYAML(std::string_view first) {
  // "[Rule]" would look like a flow list, but it is a section heading of text lists that
  // classifyRemoteRules skips.
  return startsWithListKey(first) || first.starts_with("{") ||
         (first.starts_with("[") && !text::EqualFold(first, "[Rule]")) || first == "---" ||
         first.starts_with("%YAML") || first.starts_with("- ");
}

Result<std::string> render(const std::vector<std::string>& entries, std::string_view format) {
  const bool yaml = format == "yaml";
  size_t size = yaml ? 9 : 0;  // "payload:\n"
  for (const std::string& e : entries) {
    size += e.size() + 1;
    // The entry a'b comes to 4 + 6 + 1 = 11 bytes: its 3 bytes and a line feed, 6 for the dash
    // form with quotes, 1 for the doubled quote. The sum is known before any output is built, so
    // the limit is enforced first.
    if (yaml) size += 6 + static_cast<size_t>(std::count(e.begin(), e.end(), '\''));  // "  - '" and "'"
    if (size > kMaxRuleContentBytes) return contentFail("整理后的规则集超过 16 MiB");
  }
  std::string out;
  out.reserve(size);
  if (yaml) out += "payload:\n";
  for (const std::string& e : entries) {
    if (yaml) {
      out += "  - '";
      for (char c : e) {
        // Inside single quotes YAML needs no other escape than doubling the quote.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += "'\n";
    } else {
      out += e;
      out += '\n';
    }
  }
  return out;
}

}  // namespace

Result<normalizedRemoteRule> normalizeRemoteRuleContent(std::string_view content, std::string_view behavior,
                                                        std::string_view format) {
  if (content.size() >= 4 && content.substr(0, 4) == "\x28\xb5\x2f\xfd") {
    // Preview limits stay off here: a set too large to be shown can still be stored.
    auto inspected = inspectRemoteHRS(content, false);
    if (!inspected) return Fail(inspected.error());
    if ((format.empty() || format == "hrs") && (behavior.empty() || behavior == *inspected))
      return normalizedRemoteRule{std::move(*inspected), "hrs", std::string(content)};
    return contentFail("HRS 内容与所选规则类型或格式不匹配");
  }
  if (format == "hrs") return contentFail("服务器返回的内容不是 Harlun HRS 文件");
  std::string_view body = content;
  // Removed before the lines are cut, or the first line would not match a list key.
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  if (!text::ValidUTF8(body) || body.find('\0') != std::string_view::npos)
    return contentFail("规则文件需要 UTF-8 文本或 Harlun HRS 格式");
  const std::vector<std::string_view> lines = remoteRuleLines(body);
  const std::string_view first = firstSignificantLine(lines);
  if (first.starts_with("<")) return contentFail("服务器返回了网页，请填写规则文件的原始下载地址");
  const bool yaml = looksLikeYAML(first);
  std::vector<std::string> items;
  std::vector<std::string_view> texts;
  if (yaml) {
    auto read = remoteYAMLItems(lines, first, body);
    if (!read) return Fail(read.error());
    items = std::move(*read);
    // These views point into items, which must stay unchanged until classification is done.
    texts.assign(items.begin(), items.end());
  }
  auto classified = classifyRemoteRules(yaml ? std::span<const std::string_view>(texts) : lines, behavior);
  if (!classified) return Fail(classified.error());
  // Without a requested format the detected one is kept; otherwise a YAML list can be stored as
  // text and a text list as YAML.
  std::string out_format = format.empty() ? std::string(yaml ? "yaml" : "text") : std::string(format);
  auto rendered = render(classified->entries, out_format);
  if (!rendered) return Fail(rendered.error());
  return normalizedRemoteRule{std::move(classified->behavior), std::move(out_format), std::move(*rendered)};
}

}  // namespace zarvo::coreadapter::resources
