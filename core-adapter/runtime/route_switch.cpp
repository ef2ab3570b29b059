/*
 * Decides which member the GLOBAL group gets, stores it, and retires flows that run through other
 * members. The work is split in two: chooseGlobalMember does the checks and stores nothing, and
 * storeGlobalMember acts on the returned choice without checking again. The choice carries the
 * proxy and what was learned about it, so the second step needs no table.
 */
#include "core-adapter/runtime/route_switch.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/builtin_proxies.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outboundgroup/groups.h"

namespace zarvo::coreadapter::runtime {

namespace {

constexpr std::string_view kGlobalName = "GLOBAL";

Error notInGlobal() {
  return protocol::NewAPIError("INVALID_GLOBAL_GROUP", "当前全局策略组不包含这个订阅分组", false);
}

}  // namespace

std::optional<tunnel::TunnelMode> routeModeValue(std::string_view name) {
  const auto& table = tunnel::ModeMapping();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool canRetireGroupConnections(const constant::ProxyPtr& proxy) {
  auto* wrapper = dynamic_cast<adapter::Proxy*>(proxy.get());
  return wrapper && wrapper->HasTracker();
}

void retireGroupConnections(const constant::ProxyPtr& proxy, const std::string& member) {
  auto* wrapper = dynamic_cast<adapter::Proxy*>(proxy.get());
  if (!wrapper || !wrapper->HasTracker()) return;
  WaitOnRuntime(wrapper->ZarvoRetireGroupConnections(member), proxy);
}

Result<GlobalChoice> chooseGlobalMember(const ProxyTable& table, std::string group) {
  GlobalChoice c;
  if (auto it = table.find(kGlobalName); it != table.end()) c.global = it->second;
  if (c.global) {
    c.retire = canRetireGroupConnections(c.global);
    auto adapter = c.global->Adapter();
    c.select = dynamic_cast<outboundgroup::Selector*>(adapter.get()) != nullptr;
  }
  if (!group.empty()) {
    // select stays false when the table has no GLOBAL, so this one test also covers a missing or
    // null entry.
    if (!c.select) return Fail(notInGlobal());
    auto member = table.find(group);
    if (member == table.end() || !member->second || !isGroupType(member->second->Type()) ||
        !hasGroupMember(c.global, group))
      return Fail(notInGlobal());
    if (auto r = validateGlobalSelectionWithProxies(table, group); !r) return Fail(r.error());
    c.group = std::move(group);
    return c;
  }
  if (c.select && builtInGlobal(c.global)) {
    auto adapter = c.global->Adapter();
    std::string selected = static_cast<outboundgroup::Selector*>(adapter.get())->ZarvoSelected();
    // A stored choice that is still a direct member leaves c.group empty, and storeGlobalMember
    // then does nothing.
    if (!hasGroupMember(c.global, selected)) c.group = defaultGlobalMember(table);
  }
  return c;
}

void storeGlobalMember(const GlobalChoice& c) {
  if (c.group.empty() || !c.select) return;
  auto adapter = c.global->Adapter();
  auto* selector = static_cast<outboundgroup::Selector*>(adapter.get());
  // Compared before ForceSet, since afterwards the former member is no longer there to compare
  // with. Choosing the member already in use still stores it but leaves its flows alone.
  const bool changed = selector->Now() != c.group;
  selector->ForceSet(c.group);
  if (changed && c.retire) retireGroupConnections(c.global, c.group);
}

}  // namespace zarvo::coreadapter::runtime
