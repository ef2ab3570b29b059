// HRS content for both behaviours. The first byte chooses whether the rest
// is the decompressed layout (compressed here first, so the fuzzer reaches
// the header and payload checks) or the raw stream. Whatever is accepted
// must match, list, and convert back to a file that reads again.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/rules/provider/hrs.h"

using namespace zarvo;
using namespace zarvo::rules::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string content = rest;
  if (data[0] & 1) {
    content.resize(ZSTD_compressBound(rest.size()));
    size_t n = ZSTD_compress(content.data(), content.size(), rest.data(), rest.size(), 1);
    if (ZSTD_isError(n)) return 0;
    content.resize(n);
  }
  for (RuleBehavior b : {RuleBehavior::Domain, RuleBehavior::IPCIDR}) {
    auto s = NewStrategy(b, nullptr);
    if (!RulesParse(content, *s, RuleFormat::HrsRule)) continue;
    constant::Metadata m;
    m.Host = "www.example.lan";
    m.DstIP = *netip::ParseAddr("10.1.2.3");
    (void)s->Match(m, {});
    std::ostringstream lines;
    if (ConvertToHrs(content, b, RuleFormat::HrsRule, lines) && s->Count() > 0) {
      // The listing converts back into a file that reads.
      std::ostringstream again;
      if (ConvertToHrs(lines.str(), b, RuleFormat::TextRule, again)) {
        auto t = NewStrategy(b, nullptr);
        if (!RulesParse(again.str(), *t, RuleFormat::HrsRule)) std::abort();
      }
    }
  }
  return 0;
}
