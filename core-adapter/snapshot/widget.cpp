/*
 * Builds the tray widget's state from a proxy table and a rule lookup, and writes it as JSON.
 * widgetSnapshot resolves both the requested group and the mode's route to leaf nodes through
 * widgetSelectedNode, which walks from a group to its current member. The final rule's target is
 * fetched at most once per snapshot. decodeWidgetGroup reads the request's group, and
 * WidgetSnapshotJSON writes the reply.
 */
#include "core-adapter/snapshot/widget.h"

#include <optional>

#include "core-adapter/protocol/envelope.h"
#include "core-adapter/runtime/builtin_proxies.h"
#include "core-adapter/snapshot/snapshot.h"
#include "engine/adapter/outboundgroup/groups.h"

namespace zarvo::coreadapter::snapshot {

namespace {

// The result points into the table, so it is valid only while the table keeps that entry. An entry
// holding a null proxy counts as missing, so callers need just one check.
const constant::ProxyPtr* LookUp(const runtime::ProxyTable& table, std::string_view name) {
  auto it = table.find(name);
  return it == table.end() || !it->second ? nullptr : &it->second;
}

bool IsGroupIn(const runtime::ProxyTable& table, std::string_view name) {
  const constant::ProxyPtr* p = LookUp(table, name);
  return p && runtime::isGroupType((*p)->Type());
}

}  // namespace

std::string widgetSelectedNode(const runtime::ProxyTable& table, std::string_view name) {
  std::string current(name);
  // The step limit ends cycles: two groups naming each other in a two-entry table give two steps,
  // then an empty result. A walk without a cycle still reaches its leaf, since it visits no entry
  // twice.
  for (size_t step = 0; step < table.size() && !current.empty(); ++step) {
    const constant::ProxyPtr* p = LookUp(table, current);
    if (!p) return "";
    const constant::AdapterType type = (*p)->Type();
    if (!runtime::isGroupType(type)) return current;
    if (type == constant::AdapterType::LoadBalance || type == constant::AdapterType::Relay) return "";
    auto adapter = (*p)->Adapter();
    auto* group = dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get());
    if (!group) return "";
    current = group->Now();
  }
  return "";
}

std::string widgetRuleTarget(const std::vector<constant::RulePtr>& rules) {
  for (const auto& rule : rules) {
    if (!rule || rule->RuleType() != constant::RuleType::Match) continue;
    if (auto* w = dynamic_cast<const constant::RuleWrapper*>(rule.get()); w && w->IsDisabled()) continue;
    return rule->Adapter();
  }
  return "";
}

WidgetSnapshot widgetSnapshot(std::string_view group, bool running, std::string mode,
                              const WidgetInputs& in) {
  WidgetSnapshot w;
  w.running = running;
  w.mode = std::move(mode);
  if (!running) return w;
  w.up = in.up;
  w.down = in.down;
  static const runtime::ProxyTable kEmpty;
  const runtime::ProxyTable& table = in.table ? *in.table : kEmpty;
  std::optional<std::string> ruleTarget;
  auto finalTarget = [&]() -> const std::string& {
    if (!ruleTarget) ruleTarget = in.ruleTarget ? in.ruleTarget() : std::string();
    return *ruleTarget;
  };

  const bool groupShown = IsGroupIn(table, group);
  // A requested name that is missing or not a group falls back to the final rule's target.
  const std::string display = groupShown ? std::string(group) : finalTarget();
  const std::string leaf = widgetSelectedNode(table, display);
  if (const constant::ProxyPtr* p = LookUp(table, leaf); p && !runtime::isBuiltinProxy(*p))
    w.selected_node = leaf;

  std::string route;
  // selected_node is already set here, so direct mode still reports the group's chosen node beside
  // DIRECT.
  if (w.mode == "direct") {
    w.node = "DIRECT";
    return w;
  }
  if (w.mode == "global") {
    route = "GLOBAL";
  } else if (groupShown && !runtime::builtInGlobal(*LookUp(table, group))) {
    route = std::string(group);
  } else {
    route = finalTarget();
  }
  // When the route is the displayed name, the walk above already has the answer.
  w.node = route == display ? leaf : widgetSelectedNode(table, route);
  return w;
}

Result<std::string> decodeWidgetGroup(std::string_view payload) {
  std::string group;
  const protocol::JSONField fields[] = {{"group", &group}};
  if (auto r = protocol::decodePayload(payload, "widgetRequest", fields); !r) return Fail(r.error());
  return group;
}

std::string WidgetSnapshotJSON(const WidgetSnapshot& w) {
  std::string out;
  detail::ObjectWriter o(out);
  o.Bool("running", w.running);
  o.Int("up", w.up);
  o.Int("down", w.down);
  o.String("mode", w.mode);
  if (!w.node.empty()) o.String("node", w.node);
  if (!w.selected_node.empty()) o.String("selectedNode", w.selected_node);
  o.End();
  return out;
}

}  // namespace zarvo::coreadapter::snapshot
