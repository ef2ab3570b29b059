// Rule lines become rule objects: ParseRulePayload (rules/common) splits a
// line, ParseRule looks its type up in the keyword table and builds the
// rule. ParseRule never wraps a rule; the main rule list wraps each one
// (rules/wrapper).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/constant/rule.h"
#include "engine/rules/logic/logic.h"

namespace zarvo::rules {

// Builds one rule. `type` is matched case-sensitively against the
// upper-case keywords (callers pass ParseRulePayload's type). Errors:
// "missing subsequent parameters: <type>" for an empty payload (MATCH
// excepted), "unsupported rule type: <type>", and the kinds' own errors
// unchanged. GEOIP, SRC-GEOIP, GEOSITE, IP-ASN and SRC-IP-ASN need geo data,
// which this build does not load yet: "<type> rules are not available in
// this build". RULE-SET rules find their provider when they match. The sub-rule table reaches
// SUB-RULE rules only.
Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                                    std::span<const std::string> params,
                                    const logic::SubRuleTable* sub_rules = nullptr);

// A whole line with its target: split, then built.
Result<constant::RulePtr> ParseRuleLine(std::string_view line, const logic::SubRuleTable* sub_rules = nullptr);

}  // namespace zarvo::rules
