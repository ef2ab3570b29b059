// YAML and text rule-set content into every strategy: bad lines are
// skipped, never fatal; what a domain or IP strategy accepts converts to
// HRS and reads back with the same count.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/hrs.h"

using namespace zarvo;
using namespace zarvo::rules::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::SetOutput(log::DiscardWriter());
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const RuleFormat format = data[0] & 1 ? RuleFormat::TextRule : RuleFormat::YamlRule;
  std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParseFunc parse = [](std::string_view type, std::string_view payload, std::string_view target,
                       std::span<const std::string> params, const rules::logic::SubRuleTable* sub) {
    return rules::ParseRule(type, payload, target, params, sub);
  };
  for (RuleBehavior b : {RuleBehavior::Domain, RuleBehavior::IPCIDR, RuleBehavior::Classical}) {
    auto s = NewStrategy(b, parse);
    if (!RulesParse(content, *s, format)) continue;
    constant::Metadata m;
    m.Host = "www.example.lan";
    (void)s->Match(m, {});
    if (b == RuleBehavior::Classical || s->Count() == 0) continue;
    std::ostringstream out;
    if (!ConvertToHrs(content, b, format, out)) std::abort();
    auto t = NewStrategy(b, parse);
    if (!RulesParse(out.str(), *t, RuleFormat::HrsRule) || t->Count() != s->Count()) std::abort();
  }
  return 0;
}
