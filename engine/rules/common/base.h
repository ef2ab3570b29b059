// What every rule kind of this package shares: the Base record (no rule
// providers), the payload error, and splitting rule lines.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/rule.h"

namespace zarvo::rules::common {

// The record names every kind uses.
using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using Kind = constant::RuleType;

// "payloadRule error": a payload the kind cannot read (ports, prefixes).
const Error& ErrPayload();

// A rule's answer: its adapter when matched; nothing otherwise (callers
// read the adapter only on a match, so a miss copies no text).
inline constant::RuleMatch Answer(bool matched, const std::string& adapter) {
  return matched ? constant::RuleMatch{true, adapter} : constant::RuleMatch{};
}

// Rule kinds that use no rule provider.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// One rule line split into its fields.
struct RulePayload {
  std::string type;  // upper-cased
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits a line at every "," (no quoting), trims blanks (the space
// character only) from each field and upper-cases the first. Kinds whose
// payload may hold commas (logic rules, SUB-RULE, the regular-expression
// kinds) get every middle field back, re-joined with ",": the last field is
// the target when one is wanted. MATCH takes its target from the second
// field. Never fails.
RulePayload ParseRulePayload(std::string_view line, bool need_target);

struct Params {
  bool is_src = false;
  bool no_resolve = false;  // also set by "src"
};
// Only "src" and "no-resolve", written exactly so, count.
Params ParseParams(std::span<const std::string> params);

}  // namespace zarvo::rules::common
