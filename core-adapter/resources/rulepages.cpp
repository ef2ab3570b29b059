/*
 * Builds one page of a rule set's entries and writes it as JSON. For a cache file,
 * readBoundedRuleCache loads the bytes and fillCache picks one of two paths: HRS content is
 * streamed through ruleSetHRSWriter, which counts the lines and keeps only the page's, while text
 * and YAML are fully parsed by ruleSetTextEntries and then sliced. fillBundle slices a preset's
 * own list instead. Name, behavior, format and the requested offset must be set before filling,
 * and JSON comes last, since filling sets the count and may lower the offset.
 */
#include "core-adapter/resources/rulepages.h"

#include <algorithm>
#include <ostream>

#include "core-adapter/resources/rulecontent.h"
#include "engine/common/text/time.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/rules/provider/hrs.h"
#include "engine/rules/provider/provider.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::resources {

Result<ruleCacheFile> readBoundedRuleCache(const std::string& path) {
  static const char* const kMissing = "规则集缓存不存在或超过 16 MiB";
  static const char* const kInvalid = "规则集缓存内容无效";
  // Lstat looks at the path itself, so a link is seen as a link and refused.
  auto info = platform::Lstat(path);
  if (!info || info->kind != platform::FileKind::kRegular || info->size > kMaxRuleContentBytes)
    return Fail(Error(kMissing));
  // The open refuses a link or special file put in its place meanwhile,
  // without waiting on it.
  auto file = platform::RegularFile::Open(path, platform::RegularFile::Access::kRead, false);
  if (!file) return Fail(file.error());
  // Compares the opened file with the one examined above, so a file swapped in between the two
  // steps is not read.
  if (auto now = file->Stat(); !now || !now->SameFile(*info)) return Fail(Error(kMissing));
  ruleCacheFile out;
  out.mtimeNs = info->mtime_ns;
  // Room for the size looked at and one byte more, grown only for a file
  // that grew meanwhile, up to the cap and one byte.
  const size_t cap = kMaxRuleContentBytes + 1;
  // The spare byte lets an unchanged file finish without growing: 1000 bytes get a buffer of 1001,
  // and the second read returns 0 and ends the loop.
  out.content.resize(std::min<size_t>(info->size + 1, cap));
  size_t got = 0;
  for (;;) {
    if (got == out.content.size()) {
      // A full buffer at the cap proves the file too large, and the test after the loop refuses
      // it.
      if (got == cap) break;
      out.content.resize(std::min(cap, got * 2));
    }
    auto n = file->ReadAt(out.content.data() + got, out.content.size() - got, got);
    if (!n) return Fail(Error(kInvalid));
    if (*n == 0) break;
    got += *n;
  }
  if (got == 0 || got > kMaxRuleContentBytes) return Fail(Error(kInvalid));
  out.content.resize(got);
  return out;
}

Result<std::vector<std::string>> ruleSetTextEntries(std::string_view content, std::string_view behavior,
                                                    std::string_view format) {
  if (content.starts_with("\xef\xbb\xbf")) content.remove_prefix(3);
  if (!text::ValidUTF8(content)) return Fail(Error("规则集缓存不是有效的 UTF-8 文本"));
  const std::vector<std::string_view> lines = remoteRuleLines(content);
  std::vector<std::string> items;
  std::vector<std::string_view> texts;
  if (format == "yaml") {
    std::string_view first;
    for (std::string_view line : lines) {
      std::string_view t = text::TrimSpace(line);
      if (!t.empty() && !t.starts_with("#")) {
        first = t;
        break;
      }
    }
    auto read = remoteYAMLItems(lines, first, content);
    if (!read) return Fail(read.error());
    items = std::move(*read);
    // These views point into items, which must stay unchanged until the classification is done.
    texts.assign(items.begin(), items.end());
  }
  auto classified = classifyRemoteRules(format == "yaml" ? std::span<const std::string_view>(texts) : lines, behavior);
  if (!classified) return Fail(classified.error());
  return std::move(classified->entries);
}

std::string ruleCacheTime(int64_t mtimeNs) {
  int64_t sec = mtimeNs / 1'000'000'000, nsec = mtimeNs % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder: -1 ns becomes
  // second -1 and 999,999,999 ns.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return text::FormatRFC3339Nano(text::Time::Unix(sec, nsec).UTC());
}

ruleSetHRSWriter::int_type ruleSetHRSWriter::overflow(int_type ch) {
  // An end marker carries no character; not_eof reports success, as eof would mean failure to the
  // stream.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  xsputn(&c, 1);
  return ch;
}

std::streamsize ruleSetHRSWriter::xsputn(const char* s, std::streamsize n) {
  std::string_view rest(s, static_cast<size_t>(n));
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Writes may split a line anywhere, so the part so far waits in line_: "ab" followed by "c\n"
    // yields the one entry "abc".
    if (keeping()) line_.append(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    if (keeping()) page_.entries.push_back(std::move(line_));
    line_.clear();
    // Raised after the line is stored, because until then count is the index of the current line,
    // which keeping() compares with the offset.
    ++page_.count;
    rest.remove_prefix(nl + 1);
  }
  return n;
}

Result<void> ruleSetContentPage::fillCache(std::string_view content) {
  if (format == "hrs") {
    auto inspected = inspectRemoteHRS(content, true);
    if (!inspected) return Fail(inspected.error());
    if (*inspected != behavior) return Fail(Error("HRS 内容与所选规则类型或格式不匹配"));
    auto b = rules::provider::ParseBehavior(behavior);
    if (!b) return Fail(b.error());
    ruleSetHRSWriter writer(*this);
    std::ostream out(&writer);
    if (auto r = rules::provider::ConvertToHrs(content, *b, rules::provider::RuleFormat::HrsRule, out); !r)
      return r;
    // Lowered only now, as the writer needed the requested offset: 250 in a set of 120 becomes 120
    // with no entries.
    offset = std::min(offset, count);
    return {};
  }
  auto lines = ruleSetTextEntries(content, behavior, format);
  if (!lines) return Fail(lines.error());
  count = static_cast<int64_t>(lines->size());
  offset = std::min(offset, count);
  const auto from = lines->begin() + offset;
  // With 250 entries and offset 200, the page takes the remaining 50.
  const auto to = from + std::min<int64_t>(static_cast<int64_t>(kRulePageEntries), count - offset);
  entries.assign(std::make_move_iterator(from), std::make_move_iterator(to));
  return {};
}

// Leaves updatedAt empty, so a bundle reply has no such key.
void ruleSetContentPage::fillBundle(const std::vector<std::string>& fallback) {
  source = "bundle";
  count = static_cast<int64_t>(fallback.size());
  offset = std::min(offset, count);
  const auto from = fallback.begin() + offset;
  entries.assign(from, from + std::min<int64_t>(static_cast<int64_t>(kRulePageEntries), count - offset));
}

std::string ruleSetContentPage::JSON() const {
  std::string out = "{\"name\":" + value::QuoteJSON(name) + ",\"behavior\":" + value::QuoteJSON(behavior) +
                    ",\"format\":" + value::QuoteJSON(format) + ",\"source\":" + value::QuoteJSON(source) +
                    ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += value::QuoteJSON(entries[i]);
  }
  out += "],\"count\":" + std::to_string(count) + ",\"offset\":" + std::to_string(offset);
  if (!updatedAt.empty()) out += ",\"updatedAt\":" + value::QuoteJSON(updatedAt);
  return out + "}";
}

}  // namespace zarvo::coreadapter::resources
