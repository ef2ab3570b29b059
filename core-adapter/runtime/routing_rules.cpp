/*
 * Turns a list of rule indices into on and off switches and back again. Applying works in two
 * passes, first checking and marking, then switching, so a refused list leaves the rules as they
 * were.
 */
#include "core-adapter/runtime/routing_rules.h"

#include "core-adapter/protocol/api_error.h"

namespace zarvo::coreadapter::runtime {

namespace {
constant::RuleWrapper* switchOf(const constant::RulePtr& rule) {
  return dynamic_cast<constant::RuleWrapper*>(rule.get());
}
}  // namespace

Result<void> applyDisabledRoutingIndices(const std::vector<constant::RulePtr>& rules,
                                         const std::vector<int64_t>& indices) {
  // The wanted state of the whole list: for three rules and indices {2, 2} it becomes {false,
  // false, true}, so duplicates and order do not matter.
  std::vector<bool> off(rules.size(), false);
  for (int64_t i : indices) {
    if (i < 0 || static_cast<uint64_t>(i) >= rules.size())
      return Fail(protocol::NewAPIError("INVALID_REQUEST", "关闭的最终规则已不存在", false));
    if (!switchOf(rules[static_cast<size_t>(i)]))
      return Fail(protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "当前规则不支持开关", false));
    off[static_cast<size_t>(i)] = true;
  }
  // Only rules whose state differs are touched; those without a switch are skipped.
  for (size_t i = 0; i < rules.size(); ++i)
    if (auto* w = switchOf(rules[i]); w && w->IsDisabled() != off[i]) w->SetDisabled(off[i]);
  return {};
}

std::vector<int64_t> disabledRoutingIndices(const std::vector<constant::RulePtr>& rules) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < rules.size(); ++i)
    if (auto* w = switchOf(rules[i]); w && w->IsDisabled()) out.push_back(static_cast<int64_t>(i));
  return out;
}

}  // namespace zarvo::coreadapter::runtime
