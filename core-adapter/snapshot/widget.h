// The tray widget's compact state: connected or not, the rates, the route
// mode, and the node traffic actually leaves through (groups followed down
// their current members).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/runtime/selections.h"
#include "engine/common/errors/errors.h"
#include "engine/constant/rule.h"

namespace zarvo::coreadapter::snapshot {

struct WidgetSnapshot {
  bool running = false;
  int64_t up = 0;
  int64_t down = 0;
  std::string mode;
  std::string node;           // left out when empty
  std::string selected_node;  // left out when empty
};

// The leaf behind name: groups are followed by their current member, at
// most as many steps as the table has entries. Empty when a name is
// missing, a group reports no member, or the walk meets a load-balance or
// relay group.
std::string widgetSelectedNode(const runtime::ProxyTable& table, std::string_view name);

// The target of the first MATCH rule that is not switched off (a rule
// without a switch counts as on); empty when there is none.
std::string widgetRuleTarget(const std::vector<constant::RulePtr>& rules);

// What the widget needs of a running engine.
struct WidgetInputs {
  int64_t up = 0;
  int64_t down = 0;
  const runtime::ProxyTable* table = nullptr;  // the merged proxy table
  // The final rule's target, asked only when a name needs it.
  std::function<std::string()> ruleTarget;
};

// The reply for the requested group. running false: rates 0 and no names
// (inputs are not read).
WidgetSnapshot widgetSnapshot(std::string_view group, bool running, std::string mode, const WidgetInputs& in);

// A payload's group (decoder errors as every payload's).
Result<std::string> decodeWidgetGroup(std::string_view payload);

std::string WidgetSnapshotJSON(const WidgetSnapshot& w);

}  // namespace zarvo::coreadapter::snapshot
