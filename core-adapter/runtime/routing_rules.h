// Switching rules of a rule list off and on by their index, as the desktop
// host remembers them per profile.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/rule.h"

namespace zarvo::coreadapter::runtime {

// Switches off exactly the rules at indices and on every other rule that
// has a switch. Every index is checked before any rule changes: one outside
// the list is INVALID_REQUEST "关闭的最终规则已不存在", one whose rule has no
// switch UNSUPPORTED_CAPABILITY "当前规则不支持开关" (neither retryable).
Result<void> applyDisabledRoutingIndices(const std::vector<constant::RulePtr>& rules,
                                         const std::vector<int64_t>& indices);

// The indices of the rules that are switched off, ascending.
std::vector<int64_t> disabledRoutingIndices(const std::vector<constant::RulePtr>& rules);

}  // namespace zarvo::coreadapter::runtime
