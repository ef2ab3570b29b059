// Remote rule-set content beside the engine's own readers (inputs made
// here, fixed, no randomness):
// - normalising a 16 MiB text list of domains beside the engine provider's
//   parse of the stored output into a domain strategy;
// - the block-list fast path beside the full YAML reader on a 200,000-item
//   "payload:" list;
// - a page at offset 199,900 of a 200,000-range HRS cache (file read, check
//   with preview, listing into the page writer) beside the engine's listing
//   of the same bytes into a null writer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "core-adapter/resources/rulecontent.h"
#include "core-adapter/resources/rulepages.h"
#include "engine/rules/provider/hrs.h"
#include "engine/rules/provider/strategy.h"

namespace {

using namespace zarvo;
using namespace zarvo::coreadapter::resources;
using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

std::string DomainList(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes - 64; ++i)
    out += "host" + std::to_string(i * 7919 % 1000003) + ".zone" + std::to_string(i % 97) + ".example\n";
  return out;
}

void BM_NormaliseTextList(benchmark::State& state) {
  const std::string content = DomainList(kMaxRuleContentBytes);
  for (auto _ : state) {
    auto r = normalizeRemoteRuleContent(content, "", "");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

void BM_ProviderParseOfTheOutput(benchmark::State& state) {
  const std::string content = normalizeRemoteRuleContent(DomainList(kMaxRuleContentBytes), "", "")->content;
  for (auto _ : state) {
    auto s = rules::provider::NewStrategy(RuleBehavior::Domain, nullptr);
    auto r = rules::provider::RulesParse(content, *s, RuleFormat::TextRule);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(content.size()));
}

std::string PayloadList() {
  std::string out = "payload:\n";
  for (int i = 0; i < 200'000; ++i) out += "  - '+.host" + std::to_string(i) + ".example.com'\n";
  return out;
}

void BM_BlockFastPath(benchmark::State& state) {
  const std::string content = PayloadList();
  for (auto _ : state) {
    auto lines = remoteRuleLines(content);
    auto items = remoteBlockRules(lines, "payload:");
    if (!items) state.SkipWithError("not simple");
    benchmark::DoNotOptimize(items);
  }
}

void BM_FullYAMLReader(benchmark::State& state) {
  const std::string content = PayloadList();
  for (auto _ : state) {
    auto items = remoteYAMLRules(content);
    if (!items) state.SkipWithError(items.error().Text().c_str());
    benchmark::DoNotOptimize(items);
  }
}

struct NullBuf final : std::streambuf {
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// 200,000 one-address ranges as an HRS cache file.
const std::string& RangeCache() {
  static const std::string path = [] {
    std::string text;
    for (uint32_t i = 0; i < 200'000; ++i) {
      const uint32_t a = (10u << 24) + 2 * i;
      text += std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) +
              "." + std::to_string(a & 255) + "/32\n";
    }
    std::ostringstream hrs;
    if (!rules::provider::ConvertToHrs(text, RuleBehavior::IPCIDR, RuleFormat::TextRule, hrs)) std::abort();
    const std::string file = (std::filesystem::temp_directory_path() / "remoterules-bench.hrs").string();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << hrs.str();
    return file;
  }();
  return path;
}

void BM_PageAtOffset(benchmark::State& state) {
  const std::string& file = RangeCache();
  for (auto _ : state) {
    auto cache = readBoundedRuleCache(file);
    ruleSetContentPage page;
    page.behavior = "ipcidr";
    page.format = "hrs";
    page.offset = 199'900;
    auto r = page.fillCache(cache->content);
    if (!r || page.entries.size() != 100) state.SkipWithError("page");
    benchmark::DoNotOptimize(page);
  }
}

// The part of a page the listing does not do: the check with preview.
void BM_PreviewCheck(benchmark::State& state) {
  std::ifstream in(RangeCache(), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    auto r = inspectRemoteHRS(content, true);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_EngineListingIntoNull(benchmark::State& state) {
  std::ifstream in(RangeCache(), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  for (auto _ : state) {
    NullBuf null;
    std::ostream out(&null);
    auto r = rules::provider::ConvertToHrs(content, RuleBehavior::IPCIDR, RuleFormat::HrsRule, out);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}

BENCHMARK(BM_NormaliseTextList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderParseOfTheOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockFastPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullYAMLReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageAtOffset)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineListingIntoNull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
