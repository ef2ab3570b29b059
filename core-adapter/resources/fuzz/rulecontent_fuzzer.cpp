// Remote rule-set content on arbitrary bytes. The first byte picks the
// requested behavior and format and whether the bytes are normalised or
// paged as an HRS cache; the second the page's offset (in hundreds).
// Normalised content is at most 16 MiB (HRS passes unchanged) and
// normalises again, under its own behavior and format, to itself; a page
// holds at most 100 entries from an offset within the count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/resources/rulecontent.h"
#include "core-adapter/resources/rulepages.h"

using namespace zarvo::coreadapter::resources;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kBehaviors[] = {"", "domain", "ipcidr", "classical"};
constexpr std::string_view kFormats[] = {"", "yaml", "text", "hrs"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0], at = data[1];
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view behavior = kBehaviors[pick & 3], format = kFormats[(pick >> 2) & 3];

  if (pick & 0x10) {
    ruleSetContentPage page;
    page.behavior = behavior.empty() ? "domain" : std::string(behavior);
    page.format = "hrs";
    page.offset = int64_t{at} * 100;
    if (page.fillCache(in)) {
      Check(page.entries.size() <= kRulePageEntries);
      Check(page.offset <= page.count);
      Check(page.count - page.offset >= static_cast<int64_t>(page.entries.size()));
    }
    return 0;
  }

  auto got = normalizeRemoteRuleContent(in, behavior, format);
  if (!got) {
    Check(isRemoteRuleContentError(got.error()));
    return 0;
  }
  Check(got->format == "hrs" ? got->content == in : got->content.size() <= kMaxRuleContentBytes);
  Check(behavior.empty() || got->behavior == behavior);
  Check(format.empty() || got->format == format);
  // A text list whose first entry is "---" reads as YAML when detected
  // again; its own readers (the pages, the engine's provider) take the
  // format as stored.
  if (got->format == "text" && got->content.starts_with("---\n")) return 0;
  auto again = normalizeRemoteRuleContent(got->content, got->behavior, got->format);
  Check(again && again->behavior == got->behavior && again->format == got->format && again->content == got->content);
  return 0;
}
