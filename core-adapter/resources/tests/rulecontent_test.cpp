// Remote rule-set content in this process: the normaliser over tables of
// text, YAML and HRS files (HRS built by make_hrs.py from the layout alone,
// with python3's struct and the zstd tool), the conversions through the
// engine's own rule parser, and the content pages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core-adapter/resources/rulecontent.h"
#include "core-adapter/resources/rulepages.h"
#include "engine/constant/metadata.h"
#include "engine/rules/common/base.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/hrs.h"
#include "core-adapter/engine.h"
#include "core-adapter/resources/remoterules.h"
#include "core-adapter/tests/core_test_support.h"
#include "engine/common/value/json.h"
#include "tests/support/dirs.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::resourcestest {
namespace {

namespace fs = std::filesystem;
using resources::normalizeRemoteRuleContent;

// Reads in binary so the compressed bytes arrive unchanged. A path that can't be opened gives an
// empty string, not an error, so a script that made no file shows up as empty content in the
// caller's checks.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// HRS files from make_hrs.py for JSON specs (see the script), made by one
// run of it.
std::vector<std::string> MakeHRSAll(const std::vector<std::string>& specs) {
  // The folder and the counter are shared by all calls in the process, so the numbers keep rising
  // and two calls do not write over one another's outputs.
  static zarvo::testing::TempDir dir;
  static int n = 0;
  std::string list = "[";
  std::vector<fs::path> outs;
  // The list holds only "[" on the first pass, so no comma goes before the first object. Cutting
  // the first character of a spec removes its "{": {"count": 0} becomes
  // {"out":"…/out0.hrs","count": 0}. A spec must therefore start with "{" without leading space
  // and hold at least one key, or the JSON breaks.
  for (const std::string& spec : specs) {
    outs.push_back(fs::path(dir.path()) / ("out" + std::to_string(n++) + ".hrs"));
    // Each spec is an object: its file goes in as the first key.
    list += (list.size() > 1 ? ",{\"out\":" : "{\"out\":") + value::QuoteJSON(outs.back().string()) + "," +
            spec.substr(1);
  }
  list += "]";
  // The counter has already moved past this call's outputs, so the name differs between calls:
  // specs1.json after a first call with one spec, specs4.json after a second with three.
  const fs::path spec_file = fs::path(dir.path()) / ("specs" + std::to_string(n) + ".json");
  // The stream is a temporary that flushes and closes at the end of this statement, so the script
  // started below finds the whole list.
  std::ofstream(spec_file) << list;
  const fs::path script = fs::path(zarvo::testing::TestDataDir()) / "../resources/tests/make_hrs.py";
  const std::string cmd = "python3 '" + script.string() + "' < '" + spec_file.string() + "'";
  // A fatal ASSERT can't be used in a function that returns a value. A failing script is recorded
  // here, and the reads below still go on, with empty strings for files that were not written.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> files;
  // Results keep the order of the specs, so files[i] belongs to specs[i]. HRSChecks pairs its
  // cases with the files by this index.
  for (const fs::path& out : outs) files.push_back(ReadAll(out));
  return files;
}
// Starts a python process for a single spec. Tables with many cases pass their specs to MakeHRSAll
// together and pay for one start.
std::string MakeHRS(const std::string& spec) { return MakeHRSAll({spec}).front(); }

// Holds one of two outcomes. With error set, the other fields are ignored; with error empty,
// behavior and format must match, and content is compared only when it is not empty, as for the
// "%YAML 1.2" case, which states no content.
struct Want {
  std::string behavior, format, content;  // content: the stored form
  std::string error;                      // when it must fail
};

// Runs one input through the normaliser, then feeds the result back in to show that the stored
// form is stable. A failed ASSERT returns from this helper alone, so a table loop that calls it
// goes on to its next case, and the label has to tell which case failed.
void ExpectNormalised(std::string_view content, std::string_view behavior, std::string_view format,
                      const Want& want, const std::string& label) {
  auto got = normalizeRemoteRuleContent(content, behavior, format);
  if (!want.error.empty()) {
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().Text(), want.error) << label;
    // The text alone is not enough: the error must also carry the content error type, which
    // callers look for after it has been wrapped or joined.
    EXPECT_TRUE(resources::isRemoteRuleContentError(got.error())) << label;
    return;
  }
  ASSERT_TRUE(got) << label << ": " << got.error().Text();
  EXPECT_EQ(got->behavior, want.behavior) << label;
  EXPECT_EQ(got->format, want.format) << label;
  if (!want.content.empty()) {
    EXPECT_EQ(got->content, want.content) << label;
  }
  // What is stored reads back to itself under its own behavior and format.
  auto again = normalizeRemoteRuleContent(got->content, got->behavior, got->format);
  // Asking again with the stored behavior and format would fail if rendering had produced
  // something the reader refuses, such as a quote not doubled in YAML.
  ASSERT_TRUE(again) << label << ": " << again.error().Text();
  EXPECT_EQ(again->content, got->content) << label;
}

TEST(RemoteRuleContent, TextAndYAMLLists) {
  const std::string kNotText = "规则文件需要 UTF-8 文本或 Harlun HRS 格式";
  // The behavior and format here are what the request asks for, and empty means detect. In text
  // lists the number in an error counts lines, comments included: two comment lines, a good domain
  // and "exa mple.com" give 4, not 2. In YAML it counts list items. The input with a zero byte
  // passes its length, 12, because a plain literal would end at that byte.
  struct Case {
    std::string content, behavior, format;
    Want want;
  } cases[] = {
      {"example.com\n+.example.org\n", "", "", {"domain", "text", "example.com\n+.example.org\n"}},
      {"\xef\xbb\xbf# note\nexample.com # the site\r\n\n", "", "", {"domain", "text", "example.com\n"}},
      {"1.2.3.4\n10.0.0.0/8\n2001:db8::1\n", "", "", {"ipcidr", "text", "1.2.3.4/32\n10.0.0.0/8\n2001:db8::1/128\n"}},
      {"fe80::1%eth0\n", "", "", {.error = "第 1 项不是有效域名、IP 网段或 Harlun 经典规则"}},
      {"// c\n; c\nexample.com\nexa mple.com\n", "", "", {.error = "第 4 项不是有效域名、IP 网段或 Harlun 经典规则"}},
      // Mixed kinds become classical, each entry converted.
      {"example.com\n10.0.0.0/8\n", "", "", {"classical", "text", "DOMAIN,example.com\nIP-CIDR,10.0.0.0/8\n"}},
      {"10.0.0.0/8\n", "domain", "", {.error = "规则内容与所选类型不匹配，请使用自动识别或选择对应类型"}},
      {"DOMAIN,a.example\n", "domain", "text", {.error = "规则内容与所选类型不匹配，请使用自动识别或选择对应类型"}},
      {"+.example.com\n*.example.net\n.example.org\n", "classical", "text",
       {"classical", "text",
        "DOMAIN-SUFFIX,example.com\nDOMAIN-REGEX,(?i)^[^.]+\\.example\\.net$\n"
        "DOMAIN-REGEX,(?i)^(?:[^.]+\\.)+example\\.org$\n"}},
      {"+.*.example.com\n", "classical", "", {"classical", "text", "DOMAIN-REGEX,(?i)^(?:[^.]+\\.)*[^.]+\\.example\\.com$\n"}},
      {"domain-suffix , Example.com,no-resolve\nGEOIP,CN\nAND,((DOMAIN,a.example),(NETWORK,tcp))\n", "", "",
       {"classical", "text", "DOMAIN-SUFFIX, Example.com,no-resolve\nGEOIP,CN\nAND,((DOMAIN,a.example),(NETWORK,tcp))\n"}},
      // Inner rules of logic rules go through the same check.
      {"NOT,((GEOSITE,cn))\nOR,((SRC-IP-ASN,13335),(IP-ASN,1))\n", "", "",
       {"classical", "text", "NOT,((GEOSITE,cn))\nOR,((SRC-IP-ASN,13335),(IP-ASN,1))\n"}},
      {"MATCH,DIRECT\n", "", "", {.error = "第 1 项经典规则类型或内容无效"}},
      {"RULE-SET,other\n", "", "", {.error = "第 1 项经典规则类型或内容无效"}},
      {"AND,((RULE-SET,x),(NETWORK,tcp))\n", "", "", {.error = "第 1 项经典规则类型或内容无效"}},
      {"DOMAIN,\n", "", "", {.error = "第 1 项经典规则类型或内容无效"}},
      {"[Rule]\nexample.com\n", "", "", {"domain", "text", "example.com\n"}},
      {"[a.example, b.example]\n", "", "", {"domain", "yaml", "payload:\n  - 'a.example'\n  - 'b.example'\n"}},
      {"# c\n\n", "", "", {.error = "服务器返回的规则列表没有有效规则"}},
      {"", "", "", {.error = "服务器返回的规则列表没有有效规则"}},
      {"a.example\n\x01.example\n", "", "", {.error = "第 2 项规则包含非法换行或控制字符"}},
      {std::string("a.example\n\0b", 12), "", "", {.error = kNotText}},
      {"a.example\n\xff\n", "", "", {.error = kNotText}},
      {"\xef\xbb\xbf<html><body>x</body></html>\n", "", "", {.error = "服务器返回了网页，请填写规则文件的原始下载地址"}},
      {"a.example\n", "", "hrs", {.error = "服务器返回的内容不是 Harlun HRS 文件"}},
      // Formats follow the request, else the detection.
      {"payload:\n  - a.example\n  - 'it.example'\n", "", "", {"domain", "yaml", "payload:\n  - 'a.example'\n  - 'it.example'\n"}},
      {"payload:\n  - a.example\n", "", "text", {"domain", "text", "a.example\n"}},
      {"a.example\n", "", "yaml", {"domain", "yaml", "payload:\n  - 'a.example'\n"}},
      {"DOMAIN-KEYWORD,it's\n", "", "yaml", {"classical", "yaml", "payload:\n  - 'DOMAIN-KEYWORD,it''s'\n"}},
      {"rules: [a.example]\npayload: [b.example]\npayload: [c.example]\nrules: [d.example]\n", "", "",
       {"domain", "yaml", "payload:\n  - 'c.example'\n"}},
      {"rules: [a.example]\nrules: [d.example]\n", "", "", {"domain", "yaml", "payload:\n  - 'a.example'\n"}},
      {"'payload' : [a.example]\n", "", "", {"domain", "yaml", "payload:\n  - 'a.example'\n"}},
      {"%YAML 1.2\n---\n[a.example]\n", "", "", {"domain", "yaml"}},
      {"- a.example\n- '1.2.3.4'\n", "", "", {"classical", "yaml", "payload:\n  - 'DOMAIN,a.example'\n  - 'IP-CIDR,1.2.3.4/32'\n"}},
      // Items that are not text, in every way a YAML list can say so; the
      // same item quoted passes.
      {"payload:\n  - a.example\n  - 123\n", "", "", {.error = "YAML 的第 2 项规则不是文本"}},
      {"payload:\n  - '123'\n", "", "", {"domain", "yaml", "payload:\n  - '123'\n"}},
      {"payload:\n  - true\n", "", "", {.error = "YAML 的第 1 项规则不是文本"}},
      {"payload:\n  - a.example\n  - ~\n", "", "", {.error = "YAML 的第 2 项规则不是文本"}},
      {"payload:\n  - a.example\n  -\n", "", "", {.error = "YAML 的第 2 项规则不是文本"}},
      {"payload:\n  - &x a.example\n  - *x\n", "", "", {.error = "YAML 的第 2 项规则不是文本"}},
      {"payload:\n  - [a.example]\n", "", "", {.error = "YAML 的第 1 项规则不是文本"}},
      {"payload:\n  - !!int '5'\n", "", "", {.error = "YAML 的第 1 项规则不是文本"}},
      {"payload:\n  - !!str 5\n", "", "", {"domain", "yaml", "payload:\n  - '5'\n"}},
      {"{a: 1}\n", "", "", {.error = "规则 YAML 需要 payload 或 rules 列表"}},
      {"payload: a.example\n", "", "", {.error = "规则 YAML 需要 payload 或 rules 列表"}},
      {"{x: &l [a.example], payload: *l}\n", "", "", {.error = "规则 YAML 需要 payload 或 rules 列表"}},
      {"payload: [a.example\n", "", "", {.error = "远程规则 YAML 格式无效"}},
      {"---\n", "", "", {.error = "规则 YAML 需要 payload 或 rules 列表"}},
      // The parser turns the escape \N into a lone byte: no UTF-8 text.
      {R"(payload: ["DOMAIN-KEYWORD,a\N"])", "", "", {.error = "第 1 项规则包含非法换行或控制字符"}},
      {R"(payload: ["DOMAIN-KEYWORD,a\u00e9"])", "", "", {"classical", "yaml", "payload:\n  - 'DOMAIN-KEYWORD,a\xc3\xa9'\n"}},
  };
  // The first 60 bytes of the content serve as the label. substr shortens the cut for shorter
  // inputs and accepts the empty one.
  for (const Case& c : cases) ExpectNormalised(c.content, c.behavior, c.format, c.want, c.content.substr(0, 60));
  // The one stored form that detection reads otherwise: a text list whose
  // first entry is "---" (its readers take the stored format).
  auto dashes = normalizeRemoteRuleContent("payload:\n  - '---'\n", "", "text");
  // The YAML item is quoted, so "---" is a plain string there. Rendered as text it stands bare on
  // its line, where detection would take it for the start of a YAML document.
  ASSERT_TRUE(dashes);
  EXPECT_EQ(dashes->content, "---\n");
  // Passing the stored format skips detection, so the line comes back as the one entry it was.
  auto pages = resources::ruleSetTextEntries(dashes->content, "domain", "text");
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, std::vector<std::string>{"---"});
}

// The fast path may decline an input, but it must not give other entries than the full reader.
// Cases marked false pin down the forms it has to leave alone, such as escapes, trailing comments,
// mappings and items that are not text.
TEST(RemoteRuleContent, BlockListFastPathAgreesWithTheFullReader) {
  struct Case {
    std::string content;
    bool fast;  // the fast path takes it
  } cases[] = {
      {"payload:\n  - a.example\n  - 'b.example'\n\n  # note\n  - c.example\n", true},
      {"payload:\n- a.example\n- b.example\n", true},
      {"payload:\n  - a.example\n    - b.example\n", false},   // indentation differs
      {"payload:\n  - 'it''s'\n", false},                      // a doubled quote
      {"payload:\n  - a.example # note\n", false},
      {"payload:\n  - \"a.example\"\n", false},
      {"payload:\n  - a: b\n", false},
      {"payload:\n  - a.example:\n", false},
      {"payload:\n  - 123\n", false},
      {"payload:\n  - #x\n", false},
      {"payload:\n", false},                                   // no item
      {"payload:\nother: 1\n", false},
      {"# c\nx\npayload:\n  - a.example\n", false},            // a line before the header
  };
  for (const Case& c : cases) {
    // The lines are views into c.content, which lives in the table for the whole loop, so nothing
    // is copied.
    std::vector<std::string_view> lines;
    std::string_view rest = c.content;
    // Each round cuts one line and drops its newline. What is left afterwards is pushed too, so
    // content ending in a newline gives a last empty line: "payload:\n- a\n" becomes "payload:",
    // "- a" and "".
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      lines.push_back(rest.substr(0, nl));
    lines.push_back(rest);
    auto fast = resources::remoteBlockRules(lines, "payload:");
    EXPECT_EQ(fast.has_value(), c.fast) << c.content;
    // When the fast path declines there is no result to compare, and such a case ends here.
    if (!fast) continue;
    auto full = resources::remoteYAMLRules(c.content);
    ASSERT_TRUE(full) << c.content;
    EXPECT_EQ(*fast, *full) << c.content;
  }
}

// Hostile YAML ends quickly with bounded memory: aliases are never expanded.
TEST(RemoteRuleContent, HostileYAML) {
  // The wanted list comes first and the aliases sit under other keys, so the input is still a
  // valid rule file and must be read, not refused.
  std::string bomb = "payload:\n  - a.example\n";
  bomb += "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Every level lists the one below it ten times. l0 holds 10 items, l1 stands for 100, and l39
  // would stand for 10^40, so a reader that expanded aliases could not finish.
  for (int i = 1; i < 40; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  ExpectNormalised(bomb, "", "", {"domain", "yaml", "payload:\n  - 'a.example'\n"}, "alias bomb beside the list");
  // Item 1 defines the anchor and is ordinary text, so it passes. The first alias is item 2, and
  // the error names it although 999 more follow.
  std::string items = "payload:\n  - &a a.example\n";
  for (int i = 0; i < 1000; ++i) items += "  - *a\n";
  ExpectNormalised(items, "", "", {.error = "YAML 的第 2 项规则不是文本"}, "aliases as items");
  // 100,000 brackets are opened and none closed. The expected answer is the ordinary format error,
  // so the depth must not exhaust the stack of a reader that works by recursion.
  std::string deep = "payload: " + std::string(100000, '[') + "\n";
  ExpectNormalised(deep, "", "", {.error = "远程规则 YAML 格式无效"}, "deep nesting");
  // One line of 16 MiB, as text and as a list item.
  const std::string line(resources::kMaxRuleContentBytes, 'a');
  ExpectNormalised(line, "", "", {.error = "第 1 项不是有效域名、IP 网段或 Harlun 经典规则"}, "one long line");
  // The header, the dash and the final newline add 14 bytes (9 + 4 + 1). Taking 16 off the line
  // leaves the whole input 2 bytes under the limit, so here too the entry is refused and not the
  // size.
  ExpectNormalised("payload:\n  - " + line.substr(0, line.size() - 16) + "\n", "", "",
                   {.error = "第 1 项不是有效域名、IP 网段或 Harlun 经典规则"}, "one long item");
}

TEST(RemoteRuleContent, RenderingCap) {
  // Just under 16 MiB of rules renders as text, but not with the quotes
  // and dashes of YAML.
  const std::string rule = "DOMAIN-KEYWORD," + std::string(1000, 'k') + "\n";
  std::string content;
  while (content.size() + rule.size() <= resources::kMaxRuleContentBytes) content += rule;
  auto text = normalizeRemoteRuleContent(content, "", "");
  ASSERT_TRUE(text) << text.error().Text();
  // Classical rules already in stored form are rendered byte for byte as they came in, so the size
  // stays under the cap.
  EXPECT_EQ(text->content, content);
  // YAML adds six bytes to a rule, for the indent, dash and two quotes. That is about 99 KB over
  // 16,513 rules, so an input within the limit yields an output past it, and the cap has to apply
  // to the rendered result as well.
  auto yaml = normalizeRemoteRuleContent(content, "", "yaml");
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().Text(), "整理后的规则集超过 16 MiB");
}

// Every converted line is a rule the engine's parser builds, and the
// wildcard forms match what the domain set would.
TEST(RemoteRuleContent, ConversionsMatchAsTheDomainSetWould) {
  // Pairs that differ in one point show the meaning of each form: "*" stands for exactly one
  // label, a leading "." needs at least one more label, and "+" also accepts the name itself. The
  // last pair shows that "-" matches only itself.
  struct Case {
    std::string entry, host;
    bool match;
  } cases[] = {
      {"*.example.com", "a.example.com", true},       {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},    {"*.example.com", "A.EXAMPLE.COM", true},
      {"+.example.com", "example.com", true},         {"+.example.com", "a.b.example.com", true},
      {".example.com", "example.com", false},         {".example.com", "a.b.example.com", true},
      {".*.example.com", "a.example.com", false},     {".*.example.com", "x.a.example.com", true},
      {"+.*.example.com", "a.example.com", true},     {"+.*.example.com", "example.com", false},
      {"a.example.com", "a.example.com", true},       {"a.example.com", "b.a.example.com", false},
      {"*.ex-a_mple.com", "x.ex-a_mple.com", true},   {"*.ex-a_mple.com", "x.exxa_mple.com", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(resources::validRemoteRuleDomain(c.entry)) << c.entry;
    // The plain domain becomes a DOMAIN rule and "+.example.com" a DOMAIN-SUFFIX rule, while
    // "*.example.com" becomes DOMAIN-REGEX,(?i)^[^.]+\.example\.com$. The (?i) is what lets
    // A.EXAMPLE.COM match.
    const std::string line = resources::remoteEntryAsClassical("domain", c.entry);
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, false);
    auto rule = rules::ParseRule(p.type, p.payload, "", p.params);
    ASSERT_TRUE(rule) << line << ": " << rule.error().Text();
    // Only the host is filled in, so the result can depend on nothing but the name.
    constant::Metadata m;
    m.Host = c.host;
    EXPECT_EQ((*rule)->Match(m, {}).matched, c.match) << line << " vs " << c.host;
  }
  EXPECT_EQ(resources::remoteEntryAsClassical("ipcidr", "10.0.0.0/8"), "IP-CIDR,10.0.0.0/8");
  // In turn: no text, an empty label, a space, a "*" that is not a whole label, a trailing dot,
  // and a slash. Letters outside ASCII pass, as the next check shows.
  for (std::string_view bad : {"", "a..example", "a example", "*a.example", "a.example.", "a/b"})
    EXPECT_FALSE(resources::validRemoteRuleDomain(bad)) << bad;
  EXPECT_TRUE(resources::validRemoteRuleDomain("bücher.example"));
  EXPECT_FALSE(resources::validRemoteRuleDomain(std::string(4097, 'a')));
}


// HRS sets: accepted as they are when the request allows, and every field
// checked in order.
TEST(RemoteRuleContent, HRSChecks) {
  const std::string kBad = "Harlun HRS 规则集无效或超过可解析大小";
  const std::string domains = MakeHRS(R"({"domains": ["example.com", "a.example.org", "b.example.org"]})");
  const std::string ranges = MakeHRS(R"({"ranges": [["1.0.0.0", "1.0.0.255"], ["2001:db8::", "2001:db8::ff"]]})");
  // A set accepted as HRS must come back as the very bytes that went in, which is why the input
  // itself is the expected content.
  ExpectNormalised(domains, "", "", {"domain", "hrs", domains}, "domain set");
  ExpectNormalised(domains, "domain", "hrs", {"domain", "hrs", domains}, "domain set as asked");
  ExpectNormalised(ranges, "", "hrs", {"ipcidr", "hrs", ranges}, "range set");
  // The set holds domains, so each of these requests contradicts it in behavior or in format. The
  // answer is an error, not a conversion to what was asked. The first element is a std::pair so
  // that the braces after it take the same type.
  for (auto [b, f] : {std::pair{"ipcidr", "hrs"}, {"domain", "text"}, {"classical", ""}, {"", "yaml"}})
    ExpectNormalised(domains, b, f, {.error = "HRS 内容与所选规则类型或格式不匹配"}, std::string(b) + "/" + f);

  // Most rows break one field of a set that is otherwise good. In "count x size overflows" the
  // count is 2^61 + 1: times 8 bytes it wraps in 64 bits to 8, the size of a single word, so a
  // check made after multiplying would let it pass. Limits come in pairs, the last accepted value
  // and the first refused one, such as 200,000 and 200,001 ranges.
  struct Case {
    std::string name, spec;
    std::string error;  // empty: accepted
    std::string preview_error = "=";  // "=": as without preview
  } cases[] = {
      {"count 0", R"({"domains": ["a.example"], "count": 0})", kBad},
      {"count 2^63", R"({"domains": ["a.example"], "count": 9223372036854775808})", kBad},
      {"count 2^26", R"({"domains": ["a.example"], "count": 67108864})", ""},
      {"count 2^26 + 1", R"({"domains": ["a.example"], "count": 67108865})", kBad},
      {"extra data", R"({"domains": ["a.example"], "extra": "00010203"})", ""},
      // Valid, but 64 MiB of extra data make it inflate past 64 MiB.
      {"past 64 MiB inflated", R"({"domains": ["a.example"], "extra_zeros": 67108864})", kBad},
      {"extra length past the end", R"({"domains": ["a.example"], "extra_len": 1000})", kBad},
      {"extra length 2^63", R"({"domains": ["a.example"], "extra_len": 9223372036854775808})", kBad},
      {"magic", R"({"domains": ["a.example"], "magic": "48525302"})", kBad},
      {"version", R"({"domains": ["a.example"], "version": 2})", kBad},
      {"behavior 2", R"({"domains": ["a.example"], "behavior": 2})", kBad},
      {"one trailing byte", R"({"domains": ["a.example"], "trailing": "00"})", kBad},
      {"count x size overflows", R"({"domains": ["a.example"], "counts": [2305843009213693953]})", kBad},
      {"array count 0", R"({"domains": ["a.example"], "counts": [0]})", kBad},
      {"array past the end", R"({"domains": ["a.example"], "counts": [1, 1, 100]})", kBad},
      // Bitmaps by hand: a root with one child (bits 0 1 1), then broken.
      {"balanced by hand", R"({"leaves": [2], "bitmap": [6], "labels": "61"})", ""},
      {"closes early", R"({"leaves": [2], "bitmap": [5], "labels": "61"})", kBad},
      {"never closes", R"({"leaves": [2], "bitmap": [2], "labels": "61"})", kBad},
      {"bitmap words", R"({"leaves": [2], "bitmap": [6, 0], "labels": "61"})", kBad},
      {"leaf bits short", R"({"leaves": [2], "bitmap": [6, 0, 0], "labels": ")" + std::string(128, 'a') + R"("})",
       kBad},
      {"255 levels", R"({"domains": [")" + std::string(255, 'a') + R"("]})", "", ""},
      {"256 levels", R"({"domains": [")" + std::string(256, 'a') + R"("]})", "", kBad},
      {"start after end", R"({"ranges": [["1.0.0.9", "1.0.0.1"]]})", kBad},
      {"mixed families", R"({"ranges": [["1.0.0.0", "2001:db8::1"]]})", kBad},
      {"mapped form is IPv4", R"({"ranges": [["1.0.0.0", "1.0.0.1"], ["::ffff:2.0.0.0", "2.0.0.1"]]})", ""},
      {"200,000 ranges", R"({"range_run": 200000})", "", ""},
      {"200,001 ranges", R"({"range_run": 200001})", "", "HRS 网段过多，无法在规则页面预览"},
      {"window 64 MiB", R"({"domains": ["a.example"], "zstd": ["--zstd=wlog=26"]})", ""},
      {"window 128 MiB", R"({"domains": ["a.example"], "zstd": ["--zstd=wlog=27"]})", kBad},
  };
  std::vector<std::string> specs;
  for (const Case& c : cases) specs.push_back(c.spec);
  // All specs go to one run of the script, and files[i] belongs to cases[i].
  const std::vector<std::string> files = MakeHRSAll(specs);
  for (size_t i = 0; i < files.size(); ++i) {
    const Case& c = cases[i];
    const std::string& content = files[i];
    // Each file is inspected in both modes, because preview has tighter limits. A name of 256
    // levels and a set of 200,001 ranges are accepted in the plain mode and refused in preview.
    auto plain = resources::inspectRemoteHRS(content, false);
    auto preview = resources::inspectRemoteHRS(content, true);
    const std::string& want_preview = c.preview_error == "=" ? c.error : c.preview_error;
    // An accepted file is turned into an empty string, so one comparison covers both acceptance
    // and the exact error text.
    EXPECT_EQ(plain ? std::string() : plain.error().Text(), c.error) << c.name;
    EXPECT_EQ(preview ? std::string() : preview.error().Text(), want_preview) << c.name;
  }

  // The stream itself: cut, followed by garbage, damaged, or a bomb.
  std::string damaged = domains;
  // Flips the lowest bit of the last byte and keeps the length, so the damage can't be noticed by
  // size.
  damaged.back() ^= 1;
  zarvo::testing::TempDir dir;
  const fs::path big = fs::path(dir.path()) / "big.zst";
  // Makes one zero byte more than 64 MiB (67,108,864 + 1).
  ASSERT_EQ(std::system(("head -c 67108865 /dev/zero | zstd -q -c > '" + big.string() + "'").c_str()), 0);
  const std::string bomb = ReadAll(big);
  // The compressed file is tiny, so a check of the input size can't catch it; the limit has to
  // hold while inflating.
  EXPECT_LT(bomb.size(), 64u * 1024);
  for (const std::string& content : {domains.substr(0, domains.size() - 3), domains + "x", damaged, bomb}) {
    auto r = normalizeRemoteRuleContent(content, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kBad);
  }
  // Four bytes at least make the magic; fewer are text.
  EXPECT_EQ(normalizeRemoteRuleContent("\x28\xb5\x2f", "", "").error().Text(),
            "规则文件需要 UTF-8 文本或 Harlun HRS 格式");
}

TEST(RemoteRuleContent, ContentErrorsAreFoundByType) {
  auto r = normalizeRemoteRuleContent("<html>", "", "");
  ASSERT_FALSE(r);
  // The content error is wrapped in a label and then joined behind an unrelated error, so the
  // search has to go through both layers to find it.
  Error labelled = Errorf("直连：{}", r.error());
  Error joined = *Join({Error("系统代理：连接超时"), labelled});
  EXPECT_TRUE(resources::isRemoteRuleContentError(joined));
  auto first = resources::firstRemoteRuleContentError(joined);
  ASSERT_TRUE(first);
  // The text comes back without the label in front, so the inner error itself is returned and not
  // its wrapper.
  EXPECT_EQ(first->Text(), "服务器返回了网页，请填写规则文件的原始下载地址");
  // An ordinary error with the same words is not a content error: the type decides, not the text.
  EXPECT_FALSE(resources::isRemoteRuleContentError(Error("服务器返回了网页，请填写规则文件的原始下载地址")));
}

TEST(RemoteRuleContent, DomainWalk) {
  // Bits are read from the lowest up. The walk starts with one open node; a 0 opens a child and a
  // 1 closes a node, and the count must reach 0 just at the end. 6 gives the bits 0 1 1, so 1, 2,
  // 1, 0 is accepted, while 5 gives 1 0 1 and closes the root at once. The zeros walked must equal
  // the labels: 0b11100 has two.
  struct Case {
    std::vector<uint64_t> leaves, bitmap;
    uint64_t labels;
    bool ok;
  } cases[] = {
      {{2}, {6}, 1, true},        // root - child
      {{1}, {1}, 0, true},        // a root alone
      {{2}, {5}, 1, false},       // balance 0 at the first bit
      {{2}, {0}, 1, false},       // never 0
      {{2}, {6, 0}, 1, false},    // one word too many
      {{0}, {0b11100}, 2, true},  // root with two children
      {{}, {6}, 1, false},        // no leaf words
  };
  // These trees are far too shallow for the preview limit, so both modes must agree. The failure
  // message prints bitmap[0], so a new case needs at least one bitmap word.
  for (const Case& c : cases)
    for (bool preview : {false, true})
      EXPECT_EQ(resources::validRemoteHRSDomain(c.leaves, c.bitmap, c.labels, preview), c.ok)
          << c.bitmap[0] << " preview " << preview;
}

// The cache reader: only a regular file of 1 byte to 16 MiB, never waited
// on.
TEST(RuleContentPages, BoundedCacheReader) {
  // A link, a folder, a pipe, an absent file and an oversized one share this message. An empty
  // regular file gets another, since it exists but holds nothing to read.
  const std::string kMissing = "规则集缓存不存在或超过 16 MiB";
  zarvo::testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "a.cache", link = fs::path(dir.path()) / "link.cache", folder = fs::path(dir.path()) / "dir",
                 fifo = fs::path(dir.path()) / "fifo", empty = fs::path(dir.path()) / "empty", full = fs::path(dir.path()) / "full",
                 over = fs::path(dir.path()) / "over";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // file is read.
  std::ofstream(file) << "a.example\n";
  fs::create_symlink(file, link);
  fs::create_directory(folder);
  // The pipe has no writer, and an ordinary blocking open for reading would wait for one. A reader
  // that does so would hang the test here, not merely fail it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The braces matter: with parentheses, std::ofstream(empty); would declare a new variable named
  // empty and create no file.
  std::ofstream{empty};
  std::ofstream{full};
  // Sets the length without writing 16 MiB from the test. This file is exactly at the limit, and
  // the one below is a single byte past it.
  fs::resize_file(full, resources::kMaxRuleContentBytes);
  std::ofstream{over};
  fs::resize_file(over, resources::kMaxRuleContentBytes + 1);

  auto got = resources::readBoundedRuleCache(file.string());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->content, "a.example\n");
  EXPECT_EQ(resources::readBoundedRuleCache(full.string())->content.size(), resources::kMaxRuleContentBytes);
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {{link, kMissing},  {folder, kMissing}, {fifo, kMissing},
               {fs::path(dir.path()) / "none", kMissing}, {over, kMissing}, {empty, "规则集缓存内容无效"}};
  for (const Case& c : cases) {
    auto r = resources::readBoundedRuleCache(c.path.string());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.error) << c.path;
  }
  // Trailing zeros of the fraction are dropped, so 120 ms prints as .12, and a whole second prints
  // no fraction or dot.
  EXPECT_EQ(resources::ruleCacheTime(1'700'000'000'120'000'000), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(resources::ruleCacheTime(1'700'000'000'000'000'000), "2023-11-14T22:13:20Z");
}

// Fills in only what a request supplies. fillCache and fillBundle set the entries and the count,
// and they replace the requested offset with the effective one.
resources::ruleSetContentPage Page(std::string behavior, std::string format, int64_t offset) {
  resources::ruleSetContentPage p;
  p.name = "set";
  p.behavior = std::move(behavior);
  p.format = std::move(format);
  p.offset = offset;
  return p;
}

TEST(RuleContentPages, PagesOfTextYAMLAndHRS) {
  std::vector<std::string> domains;
  // Numbers start at 1000 so that all names have the same width, from host1000 to host1249.
  for (int i = 0; i < 250; ++i) domains.push_back("host" + std::to_string(1000 + i) + ".example");
  std::string text, yaml = "payload:\n";
  for (const std::string& d : domains) {
    text += d + "\n";
    yaml += "  - '" + d + "'\n";
  }
  std::string spec = R"({"domains": [)";
  for (size_t i = 0; i < domains.size(); ++i) spec += (i ? ",\"" : "\"") + domains[i] + "\"";
  const std::string hrs = MakeHRS(spec + "]}");
  // The engine lists domain sets in the byte order of their reversed keys.
  std::vector<std::string> listed;
  {
    std::ostringstream out;
    ASSERT_TRUE(rules::provider::ConvertToHrs(hrs, constant::provider::RuleBehavior::Domain,
                                                  constant::provider::RuleFormat::HrsRule, out));
    std::string s = out.str();
    // Each round takes the line up to the first newline and erases it together with the newline.
    // Text after the last newline would be left out.
    for (size_t nl; (nl = s.find('\n')) != std::string::npos; s.erase(0, nl + 1)) listed.push_back(s.substr(0, nl));
  }
  // The loops below index into this list up to 249, so a wrong count has to stop the test here.
  ASSERT_EQ(listed.size(), 250u);
  struct Source {
    std::string format, content;
    const std::vector<std::string>* order;
  } sources[] = {{"text", text, &domains}, {"yaml", yaml, &domains}, {"hrs", hrs, &listed}};
  // Pages hold up to 100 entries, so offset 200 of 250 gives 50. An offset past the end is pulled
  // back to the count, not refused: 999 becomes 250 with no entries.
  struct Want {
    int64_t offset, effective;
    size_t entries;
  } wants[] = {{0, 0, 100}, {100, 100, 100}, {200, 200, 50}, {249, 249, 1}, {250, 250, 0}, {999, 250, 0}};
  for (const Source& src : sources)
    for (const Want& w : wants) {
      auto page = Page("domain", src.format, w.offset);
      auto r = page.fillCache(src.content);
      ASSERT_TRUE(r) << src.format << ": " << r.error().Text();
      EXPECT_EQ(page.count, 250) << src.format;
      EXPECT_EQ(page.offset, w.effective) << src.format << " at " << w.offset;
      ASSERT_EQ(page.entries.size(), w.entries) << src.format << " at " << w.offset;
      // page.offset is the effective offset by now, so it points at the right place in the source
      // list even when the request went past the end.
      for (size_t i = 0; i < page.entries.size(); ++i)
        EXPECT_EQ(page.entries[i], (*src.order)[page.offset + i]) << src.format;
    }

  // As classical, every entry converted; HRS has no classical form.
  auto classical = Page("classical", "text", 0);
  // The cache holds plain domains, and asking for classical converts them while paging:
  // host1000.example is listed as DOMAIN,host1000.example.
  ASSERT_TRUE(classical.fillCache(text));
  EXPECT_EQ(classical.entries.front(), "DOMAIN,host1000.example");
  // Each row fails for its own reason: domains read as ranges, HRS asked for as classical or with
  // the other behavior, bytes that are not UTF-8, YAML without a list, and a range set asked for
  // as domains. The first element spells out std::tuple so that the braces after it can be
  // converted.
  for (auto [behavior, format, content] :
       {std::tuple{"ipcidr", "text", text}, {"classical", "hrs", hrs}, {"ipcidr", "hrs", hrs}, {"domain", "text", "\xff\n"},
        {"domain", "yaml", std::string("a.example\n")}, {"domain", "hrs", MakeHRS(R"({"range_run": 200001})")}}) {
    auto page = Page(behavior, format, 0);
    EXPECT_FALSE(page.fillCache(content)) << behavior << "/" << format;
  }
}

TEST(RuleContentPages, HRSWriterCountsEveryLineAndKeepsOnePage) {
  auto page = Page("domain", "hrs", 3);
  // The writer is a stream buffer that fills the page directly, so the engine can list a large set
  // into it without the whole text being held.
  resources::ruleSetHRSWriter writer(page);
  std::ostream out(&writer);
  for (int i = 0; i < 500; ++i) out << "rule-" << i << '\n';
  // One line arrives in two writes and must count once: 500 lines plus this one give 501. A line
  // ends at its newline and not at the end of a write.
  out.write("split", 5);
  out << "-line\n";
  EXPECT_EQ(page.count, 501);
  // The page starts at offset 3 and takes 100 lines, rule-3 to rule-102. Later lines are counted
  // but not kept, and the stream must stay good so that the sender does not stop early.
  ASSERT_EQ(page.entries.size(), 100u);
  EXPECT_EQ(page.entries.front(), "rule-3");
  EXPECT_EQ(page.entries.back(), "rule-102");
  EXPECT_TRUE(out.good());
}

TEST(RuleContentPages, PageJSON) {
  auto page = Page("classical", "text", 0);
  page.source = "cache";
  page.updatedAt = "2023-11-14T22:13:20.12Z";
  ASSERT_TRUE(page.fillCache("DOMAIN-KEYWORD,\"q\"\n"));
  // Comparing the whole string fixes the order of the keys and the escaping of quotes as well as
  // the values.
  EXPECT_EQ(page.JSON(),
            R"({"name":"set","behavior":"classical","format":"text","source":"cache","entries":["DOMAIN-KEYWORD,\"q\""],)"
            R"("count":1,"offset":0,"updatedAt":"2023-11-14T22:13:20.12Z"})");
  auto bundle = Page("domain", "text", 5);
  // Offset 5 lies past the two entries, so it becomes 2 with an empty list. A bundle has no file
  // time, and updatedAt is left out instead of being written empty.
  bundle.fillBundle({"a.example", "b.example"});
  EXPECT_EQ(bundle.JSON(),
            R"({"name":"set","behavior":"domain","format":"text","source":"bundle","entries":[],"count":2,"offset":2})");
}

// resources.ruleContents through one core object: the checks in order,
// pages of the cache (scoped, else unscoped), the built-in entries when a
// preset's cache cannot be paged.
class RuleContentsCore : public ::testing::Test {
 protected:
  testutil::CoreReply Call(const std::string& payload) {
    return testutil::CallCore(engine_, "resources.ruleContents", payload);
  }
  // The cache file a request names, written with content.
  std::string Cache(const std::string& request, std::string_view content) {
    // The path comes from the same request decoding the core uses, so the file lands where the
    // core will look for it. It is joined to dir_, so a test has to initialise the engine with
    // that folder for the cache to be found.
    auto r = resources::decodeRemoteRuleRequest(request);
    EXPECT_TRUE(r);
    auto path = r->cachePath({});
    EXPECT_TRUE(path) << path.error().Text();
    const fs::path file = fs::path(dir_.path()) / *path;
    fs::create_directories(file.parent_path());
    // Truncates, so a second call for the same request replaces the content.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file.string();
  }
  // The extra text goes in just before the closing brace, so it must be empty or start with a
  // comma, as in ,"offset":-1.
  static std::string Req(const std::string& more) {
    return R"({"url":"http://rules.test/r.txt","name":"r","behavior":"domain","format":"text")" + more + "}";
  }

  // Declared before the engine and therefore destroyed after it, so the folder is still there
  // while the engine shuts down. The fixture leaves the engine uninitialised, because
  // ChecksInOrder needs that state first.
  zarvo::testing::TempDir dir_;
  Engine engine_;
};

TEST_F(RuleContentsCore, ChecksInOrder) {
  // The closing brace is left off so that cases can add fields before it.
  const std::string preset =
      R"({"url":"http://rules.test/p.txt","name":"zarvo-preset-ads","behavior":"domain","format":"text","builtIn":true)";
  std::string many = ",\"fallback\":[";
  for (int i = 0; i < 513; ++i) many += (i ? ",\"a" : "\"a") + std::to_string(i) + ".example\"";
  many += "]";
  // These calls run before Initialize. A bad field still gets its own error, which shows that the
  // request is checked before the state of the core; only the last row, a valid request, reaches
  // NOT_INITIALIZED. An empty message means the text is not compared.
  struct Case {
    std::string payload, code, message;
  } cases[] = {
      {Req(R"(,"offset":-1)"), "INVALID_REMOTE_RULE", "无效的规则集内容查询"},
      {Req(R"(,"profileId":"a/b")"), "INVALID_REMOTE_RULE", "无效的规则集内容查询"},
      {Req(R"(,"profileId":")" + std::string(129, 'p') + "\""), "INVALID_REMOTE_RULE", "无效的规则集内容查询"},
      {R"({"url":"http://rules.test/r.txt","name":"","behavior":"domain","format":"text"})", "INVALID_REMOTE_RULE",
       "无效的规则集内容查询"},
      {R"({"url":"http://rules.test/p.txt","name":"zarvo-preset-Ads","behavior":"domain","format":"text","builtIn":true})",
       "INVALID_REMOTE_RULE", "无效的规则集内容查询"},
      {preset + many + "}", "INVALID_REMOTE_RULE", "无效的规则集内容查询"},
      {R"({"url":"http://rules.test/r.txt","name":"r","behavior":"Domain","format":"text"})", "INVALID_REMOTE_RULE",
       "无效的规则集类型"},
      {R"({"url":"http://rules.test/r.txt","name":"r","behavior":"domain","format":""})", "INVALID_REMOTE_RULE",
       "无效的规则集格式"},
      {Req(R"(,"headers":{"Host":"x"})"), "INVALID_REMOTE_RULE", "无效的规则集请求头"},
      {Req(R"(,"headers":{"x-a":1})"), "INVALID_REMOTE_RULE", "无效的规则集请求头"},
      {Req(R"(,"offset":"1")"), "INVALID_REQUEST", ""},
      {Req(""), "NOT_INITIALIZED", "内核尚未初始化"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.payload);
    EXPECT_FALSE(r.ok) << c.payload;
    EXPECT_EQ(r.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
  }
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // The same valid request now gets one step further, to the cache lookup, and finds no file. It
  // is marked retryable because downloading the set will cure it.
  auto r = Call(Req(""));
  EXPECT_EQ(r.code, "REMOTE_RULE_CACHE_MISSING");
  EXPECT_EQ(r.message, "规则集尚未下载，请先手动更新");
  EXPECT_TRUE(r.retryable);
}

TEST_F(RuleContentsCore, PagesTheCache) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  std::string text;
  for (int i = 0; i < 250; ++i) text += "host" + std::to_string(i) + ".example\n";
  const std::string file = Cache(Req(""), text);
  struct Case {
    int64_t offset, effective;
    size_t entries;
    std::string first;
  } cases[] = {{0, 0, 100, "host0.example"}, {100, 100, 100, "host100.example"}, {200, 200, 50, "host200.example"},
               {250, 250, 0, ""}, {400, 250, 0, ""}};
  // Offsets 250 and 400 both end at the count, with no entries, as in the direct page tests.
  for (const Case& c : cases) {
    auto r = Call(Req(",\"offset\":" + std::to_string(c.offset)));
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    EXPECT_EQ(r.data["source"].AsString(), "cache");
    EXPECT_EQ(r.data["count"].AsInt(), 250);
    EXPECT_EQ(r.data["offset"].AsInt(), c.effective);
    ASSERT_TRUE(r.data["entries"].IsSequence());
    ASSERT_EQ(r.data["entries"].AsSequence().size(), c.entries) << c.offset;
    // front() on an empty list is undefined, so the first entry is looked at only when one is
    // expected.
    if (c.entries) {
      EXPECT_EQ(r.data["entries"].AsSequence().front().AsString(), c.first);
    }
    // The time in the reply is the file's modification time, so it is read back from the same file
    // and formatted by the same function.
    EXPECT_EQ(r.data["updatedAt"].AsString(), resources::ruleCacheTime(resources::readBoundedRuleCache(file)->mtimeNs));
  }
  // A scoped request whose own cache is missing pages the unscoped one.
  auto scoped = Call(Req(R"(,"profileId":"sub-1","offset":249)"));
  ASSERT_TRUE(scoped.ok) << scoped.message;
  EXPECT_EQ(scoped.data["entries"].AsSequence().front().AsString(), "host249.example");
  // A cache that does not fit the behavior cannot be paged; a link is no
  // cache.
  Cache(R"({"url":"http://rules.test/r.txt","name":"r","behavior":"ipcidr","format":"text"})", text);
  // The file holds domain names while the request asks for ranges. The cache exists, so the error
  // speaks of content that can't be parsed and not of an absent download.
  auto ip = Call(R"({"url":"http://rules.test/r.txt","name":"r","behavior":"ipcidr","format":"text"})");
  EXPECT_EQ(ip.code, "INVALID_REMOTE_RULE_CONTENT");
  EXPECT_EQ(ip.message, "规则集缓存无法解析，请手动更新后重试");
  EXPECT_TRUE(ip.retryable);
  const std::string as_yaml = R"({"url":"http://rules.test/r.txt","name":"r","behavior":"domain","format":"yaml"})";
  // Writing an empty cache first creates the folders and yields the path. The file is then swapped
  // for a link to a good domain list, so only the link itself can be the reason it counts as
  // absent.
  const std::string yaml = Cache(as_yaml, "");
  fs::remove(yaml);
  fs::create_symlink(file, yaml);
  EXPECT_EQ(Call(as_yaml).code, "REMOTE_RULE_CACHE_MISSING");
}

TEST_F(RuleContentsCore, PresetsFallBackToTheirEntries) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // No closing brace here either; each call adds its own fields and closes the object.
  const std::string preset =
      R"({"url":"http://rules.test/p.txt","name":"zarvo-preset-ads","behavior":"domain","format":"text","builtIn":true,)"
      R"("profileId":"sub-1","fallback":["a.example","b.example","c.example"])";
  // Uses the raw reply and not the parsed one, to fix the order of the keys and the absence of
  // updatedAt. Offset 1 of three entries leaves the last two.
  const std::string raw = engine_.Invoke("resources.ruleContents", preset + R"(,"offset":1})");
  EXPECT_NE(raw.find(R"("data":{"name":"zarvo-preset-ads","behavior":"domain","format":"text","source":"bundle",)"
                     R"("entries":["b.example","c.example"],"count":3,"offset":1})"),
            std::string::npos)
      << raw;
  EXPECT_EQ(Call(preset + R"(,"offset":9})").data["offset"].AsInt(), 3);
  // Its cache (in built-in/, never scoped) wins while it can be paged.
  const std::string file = Cache(preset + "}", "x.example\n");
  EXPECT_NE(file.find("/built-in/"), std::string::npos);
  auto r = Call(preset + "}");
  EXPECT_EQ(r.data["source"].AsString(), "cache");
  EXPECT_EQ(r.data["count"].AsInt(), 1);
  // Overwrites the cache in place with a range, which does not fit a domain set. An ordinary rule
  // set would fail here with INVALID_REMOTE_RULE_CONTENT, but a preset returns to the three
  // entries sent in its request.
  std::ofstream(file, std::ios::trunc) << "10.0.0.0/8\n";
  r = Call(preset + "}");
  EXPECT_EQ(r.data["source"].AsString(), "bundle");
  EXPECT_EQ(r.data["count"].AsInt(), 3);
  // The file still exists, but its time must not appear beside entries that did not come from it.
  EXPECT_FALSE(r.data.Find("updatedAt"));
}

}  // namespace
}  // namespace zarvo::coreadapter::resourcestest
