/*
 * Builds logic rules from parenthesised payloads and matches flows against them. A payload is
 * split into its groups, and each group goes to the caller's parse function, which may come back
 * here for a nested logic rule; a per-thread count bounds that recursion. Matching asks the inner
 * rules in order and stops as soon as the answer is settled. A sub-rule entry whose condition
 * holds goes on to walk a named set, in a loop that follows from set to set.
 */
#include "engine/rules/logic/logic.h"

#include <algorithm>
#include <unordered_set>

#include "engine/common/text/format.h"
#include "engine/rules/common/base.h"

namespace zarvo::rules::logic {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;
using Kind = constant::RuleType;

// One shared object, so callers can test an error against it with Is. The 32 in the text is
// written out and has to follow kMaxDepth.
const Error& ErrTooDeep() {
  static const Error e("logic rule nested deeper than 32 levels");
  return e;
}

namespace {

// Logic payloads being parsed on this thread, outermost first. Parsing is
// a plain call chain (parser -> logic constructor -> parser ...), so the
// count bounds the nesting whatever rule-building function the caller
// passes.
thread_local int t_depth = 0;

// The destructor takes the level back on every return path, errors included; otherwise one refused
// line would shrink the limit for later lines on the same thread. A copy would count down twice,
// hence no copying.
struct DepthScope {
  DepthScope() { ++t_depth; }
  ~DepthScope() { --t_depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};

// The texts inside the top-level parenthesis groups, in order: the groups
// directly inside a pair spanning the whole payload, else the outermost
// ones. One pass over the text; deeper groups are left to the inner rules'
// own parsing.
Result<std::vector<std::string_view>> TopGroups(std::string_view s) {
  if (s.empty() || s.front() != '(' || s.back() != ')') return Fail(Error("payload format error"));
  struct Pair {
    size_t open, close;
  };
  std::vector<size_t> open;
  std::vector<Pair> outer, inner;  // pairs at depth 0 and 1, in order of position
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      open.push_back(i);
    } else if (s[i] == ')') {
      if (open.empty()) return Fail(Error("missing '('"));
      const size_t o = open.back();
      open.pop_back();
      // After the pop, the stack's size is the depth of the pair just closed. In "((A),(B))" the
      // pairs around A and B close with one still open and go to inner, then the whole closes into
      // outer. Deeper pairs are checked for balance only.
      if (open.empty()) {
        outer.push_back({o, i});
      } else if (open.size() == 1) {
        inner.push_back({o, i});
      }
    }
  }
  if (!open.empty()) return Fail(Error("format error is missing )"));
  const bool spanning = outer.size() == 1 && outer[0].open == 0 && outer[0].close == s.size() - 1;
  std::vector<std::string_view> groups;
  // The groups are views into s, so the payload's text must outlive their use.
  for (const Pair& p : spanning ? inner : outer) groups.push_back(s.substr(p.open + 1, p.close - p.open - 1));
  return groups;
}

Result<RulePtr> PayloadToRule(std::string_view group, const ParseFunc& parse) {
  common::RulePayload p = common::ParseRulePayload(group, false);
  if (p.type.empty()) return Fail(text::Errorf("[%s] format is error", group));
  if (p.type == "MATCH" || p.type == "SUB-RULE") {
    return Fail(text::Errorf("unsupported rule type [%s] on logic rule", p.type));
  }
  // The inner rule gets no target, because a logic rule answers with its own adapter, and no
  // sub-rule table, because SUB-RULE was refused above.
  return parse(p.type, p.payload, "", p.params, nullptr);
}

Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseFunc& parse) {
  // Tested before this level is counted: with 32 payloads already open the 33rd is refused, and
  // its text is not scanned.
  if (t_depth >= kMaxDepth) return Fail(ErrTooDeep());
  DepthScope scope;
  auto groups = TopGroups(payload);
  if (!groups) return Fail(groups.error());
  std::vector<RulePtr> rules;
  rules.reserve(groups->size());
  for (std::string_view g : *groups) {
    auto rule = PayloadToRule(g, parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::shared_ptr<Logic>> New(std::string_view payload, std::string_view adapter, Kind type,
                                   const ParseFunc& parse) {
  auto rules = ParsePayload(payload, parse);
  if (!rules) return Fail(rules.error());
  if (type == Kind::NOT && rules->size() != 1) return Fail(Error("not rule must contain one rule"));
  return std::make_shared<Logic>(std::string(payload), std::string(adapter), type, std::move(*rules), nullptr);
}

// Whether a SUB-RULE entry's condition holds (not its set's answer).
bool ConditionHolds(const constant::Rule& rule, Metadata& m, const RuleMatchHelper& h) {
  // Asks the condition directly, since the entry's own Match would also walk its set, and nested
  // sets would then recurse.
  if (const auto* logic = dynamic_cast<const Logic*>(&rule); logic && !logic->Rules().empty()) {
    return logic->Rules().front()->Match(m, h).matched;
  }
  return rule.Match(m, h).matched;
}

// The sets a walk has entered; a hash set once the walk is long.
class Entered {
 public:
  // False when `set` was entered before.
  bool Enter(const void* set) {
    if (!many_.empty()) return many_.insert(set).second;
    if (std::find(few_.begin(), few_.end(), set) != few_.end()) return false;
    few_.push_back(set);
    // The 17th set copies all entered so far into the hash set. From then on many_ is not empty
    // and few_ is no longer used.
    if (few_.size() > 16) many_.insert(few_.begin(), few_.end());
    return true;
  }

 private:
  std::vector<const void*> few_;
  std::unordered_set<const void*> many_;
};

}  // namespace

Logic::Logic(std::string payload, std::string adapter, Kind type, std::vector<RulePtr> rules,
             const SubRuleTable* sub_rules)
    : payload_(std::move(payload)),
      adapter_(std::move(adapter)),
      type_(type),
      rules_(std::move(rules)),
      sub_rules_(sub_rules) {}

// An AND without inner rules matches and an OR without them does not. The order of rules_ matters
// beyond speed: inner rules may ask the helper for lookups, and those after the deciding rule are
// not asked. An inner rule's adapter is ignored.
RuleMatch Logic::Match(Metadata& m, const RuleMatchHelper& h) const {
  switch (type_) {
    case Kind::AND:
      for (const auto& r : rules_) {
        if (!r->Match(m, h).matched) return {};
      }
      return {true, adapter_};
    case Kind::OR:
      for (const auto& r : rules_) {
        if (r->Match(m, h).matched) return {true, adapter_};
      }
      return {};
    case Kind::NOT:
      return common::Answer(rules_.empty() || !rules_.front()->Match(m, h).matched, adapter_);
    case Kind::SubRules:
      // Here adapter_ is the name of the set to walk, and the answer carries the target of the
      // rule matched there. A table in the helper takes precedence over the one given at
      // construction.
      if (!rules_.empty() && rules_.front()->Match(m, h).matched)
        return MatchSubRules(m, adapter_, h.SubRules ? h.SubRules : sub_rules_, h);
      return {};
    default:
      return {};
  }
}

std::string Logic::Payload() const {
  // This const method writes payload_, so call_once makes concurrent first callers wait for the
  // finished text. A SUB-RULE keeps the text it was built with.
  std::call_once(payload_once_, [this] {
    auto item = [](const RulePtr& r) { return text::Sprintf("(%s,%s)", constant::String(r->RuleType()), r->Payload()); };
    if (type_ == Kind::NOT) {
      if (!rules_.empty()) payload_ = "(!" + item(rules_.front()) + ")";
    } else if (type_ == Kind::AND || type_ == Kind::OR) {
      const std::string_view sep = type_ == Kind::AND ? " && " : " || ";
      std::string joined;
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (i) joined += sep;
        joined += item(rules_[i]);
      }
      payload_ = "(" + joined + ")";
    }
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& r : rules_) {
    auto inner = r->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }
  return names;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter, const ParseFunc& parse) {
  return New(payload, adapter, Kind::AND, parse);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter, const ParseFunc& parse) {
  return New(payload, adapter, Kind::OR, parse);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter, const ParseFunc& parse) {
  return New(payload, adapter, Kind::NOT, parse);
}

Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          const SubRuleTable* sub_rules, const ParseFunc& parse) {
  std::string condition;
  condition.reserve(payload.size() + 2);
  // TopGroups drops a pair that spans the whole text, so a bare (NETWORK,TCP) would yield no
  // groups. Wrapped as ((NETWORK,TCP)) it yields one, and two conditions side by side yield two
  // and are refused below.
  condition.append(1, '(').append(payload).append(1, ')');
  auto rules = ParsePayload(condition, parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error("Sub-Rule rule must contain one rule"));
  return std::make_shared<Logic>(std::string(payload), std::string(adapter), Kind::SubRules, std::move(*rules),
                                 sub_rules);
}

RuleMatch MatchSubRules(Metadata& m, std::string_view name, const SubRuleTable* sub_rules,
                        const RuleMatchHelper& h) {
  if (!sub_rules) return {};
  Entered entered;
  // A SUB-RULE entry's answer is its set's answer, which ends the walk of
  // the current set either way: so entering a set is a tail step, and the
  // walk is a loop, however long the chain of sets.
  for (auto set = sub_rules->find(name); set != sub_rules->end();) {
    // A set is known by its address in the map. With a leading to b and b back to a, the third
    // step finds a already entered and ends without a match.
    if (!entered.Enter(&set->second)) return {};
    auto next = sub_rules->end();
    bool descend = false;
    for (const auto& rule : set->second) {
      if (rule->RuleType() == Kind::SubRules) {
        if (!ConditionHolds(*rule, m, h)) continue;
        // The next set is looked up in the table being walked, not in the entry's own. An unknown
        // name gives end(), which stops the outer loop with no match.
        next = sub_rules->find(rule->Adapter());
        descend = true;
        break;
      }
      RuleMatch r = rule->Match(m, h);
      if (!r.matched) continue;
      // CheckPassRule may be unset, so it is tested before the call.
      if (r.adapter == "PASS-RULE" || (h.CheckPassRule && h.CheckPassRule(r.adapter))) continue;
      return r;
    }
    if (!descend) return {};
    set = next;
  }
  return {};
}

}  // namespace zarvo::rules::logic
