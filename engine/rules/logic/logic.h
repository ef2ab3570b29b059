// Logic rules: AND, OR and NOT over inner rules written in parentheses,
// and SUB-RULE, which hands a flow that meets its condition to a named
// sub-rule set. Inner rules are built by the rule-building function given
// to the constructors (the rule parser itself), so they may be of any kind,
// logic rules included, to at most kMaxDepth levels.
//
// Payload syntax: ((DOMAIN,shop.test),(NETWORK,UDP)) for AND and OR, one
// group for NOT, ((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,TCP)) to
// nest. Parentheses are counted without regard to quoting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/rule.h"

namespace zarvo::rules::logic {

// Named ordered rule lists. A SUB-RULE rule refers to its table without
// owning it (rules inside the table refer back to it): whoever holds the
// rules holds the table too, and the table outlives every rule built with
// it.
using SubRuleTable = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;

// The rule parser's shape: type, payload, target, parameters, sub-rule
// table (or none).
using ParseFunc = std::function<Result<constant::RulePtr>(
    std::string_view type, std::string_view payload, std::string_view target, std::span<const std::string> params,
    const SubRuleTable* sub_rules)>;

// Logic payloads nest at most this deep (a top-level AND is level 1).
inline constexpr int kMaxDepth = 32;

// "logic rule nested deeper than 32 levels".
const Error& ErrTooDeep();

class Logic final : public constant::Rule {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType type, std::vector<constant::RulePtr> rules,
        const SubRuleTable* sub_rules);

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // AND, OR and NOT report their inner rules by type name and payload,
  // "((Domain,shop.test) && (Network,tcp))", computed once on first call.
  std::string Payload() const override;
  // The inner rules' provider names, in rule order.
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return type_; }

  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

 private:
  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType type_;
  std::vector<constant::RulePtr> rules_;
  const SubRuleTable* sub_rules_;
  mutable std::once_flag payload_once_;
};

// Errors: "payload format error", "missing '('", "format error is missing
// )", "[<group>] format is error", "unsupported rule type [<type>] on logic
// rule", ErrTooDeep(), and inner rules' own errors unchanged.
Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter, const ParseFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter, const ParseFunc& parse);
// Exactly one inner rule, else "not rule must contain one rule".
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter, const ParseFunc& parse);
// The payload is one condition (NETWORK,TCP); adapter names the set. Exactly
// one inner rule, else "Sub-Rule rule must contain one rule".
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const SubRuleTable* sub_rules, const ParseFunc& parse);

// The answer of the set called `name`: its first matching rule that is not
// passed over (target "PASS-RULE", or one the helper's CheckPassRule
// names). A SUB-RULE entry whose condition holds answers with its own set,
// and that answer (a match or not) ends the walk. A walk that comes back to
// a set it has entered (a cyclic table) answers no match.
constant::RuleMatch MatchSubRules(constant::Metadata& m, std::string_view name, const SubRuleTable* sub_rules,
                                  const constant::RuleMatchHelper& h);

}  // namespace zarvo::rules::logic
