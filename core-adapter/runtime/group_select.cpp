#include "core-adapter/runtime/group_select.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/route_switch.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::runtime {

namespace {

outboundgroup::ProxyGroup* asGroup(const constant::ProxyAdapterPtr& a) {
  return dynamic_cast<outboundgroup::ProxyGroup*>(a.get());
}

}  // namespace

Result<constant::ProxyPtr> selectGroupMember(const ProxyTable& table, const std::string& group,
                                             const std::string& name) {
  auto it = table.find(group);
  if (it == table.end() || !it->second)
    return Fail(protocol::NewAPIError("GROUP_NOT_FOUND", "找不到策略组", false));
  const constant::ProxyPtr proxy = it->second;
  auto adapter = proxy->Adapter();
  auto* selectable = dynamic_cast<outboundgroup::SelectAble*>(adapter.get());
  auto* members = asGroup(adapter);
  if (!selectable || !members || !canRetireGroupConnections(proxy))
    return Fail(protocol::NewAPIError("GROUP_NOT_SELECTABLE", "此策略组不支持手动选择", false));
  if (!hasGroupMember(proxy, name))
    return Fail(protocol::NewAPIError("NODE_NOT_FOUND", "该出口不是当前策略组的直接成员", false));
  if (group == "GLOBAL") {
    if (auto r = validateGlobalSelectionWithProxies(table, name); !r) return Fail(r.error());
  }
  auto* fallback = dynamic_cast<outboundgroup::Fallback*>(adapter.get());
  const std::string remembered = fallback ? fallback->ZarvoFixed() : std::string();
  if (auto r = WaitOnRuntime(selectable->Set(name), adapter); !r)
    return Fail(protocol::NewAPIError("NODE_NOT_FOUND", r.error().Text(), false));
  std::string now = members->Now();
  const bool took = !fallback || (now == name && fallback->ZarvoFixed() == name);
  if (!took) {
    fallback->ForceSet(remembered);
    now = members->Now();
    if (!remembered.empty() && now != remembered)
      return Fail(protocol::NewAPIError("RESTORE_FAILED", "原节点也已失效，故障转移组已重新选择出口", true));
    return Fail(protocol::NewAPIError("NODE_UNAVAILABLE", "所选节点不可用，已恢复原选择", true));
  }
  if (now == name) retireGroupConnections(proxy, name);
  return proxy;
}

SelectionResult selectionResult(const std::string& group, const std::string& name,
                                const constant::ProxyPtr& proxy) {
  SelectionResult r;
  r.group = group;
  r.now = name;
  if (proxy) {
    auto adapter = proxy->Adapter();
    if (auto* g = asGroup(adapter)) r.now = g->Now();
    r.fixed = fixedMember(proxy);
  }
  return r;
}

std::string selectionResultJSON(const SelectionResult& r) {
  std::string out = "{\"group\":" + value::QuoteJSON(r.group) + ",\"now\":" + value::QuoteJSON(r.now);
  if (r.fixed) out += ",\"fixed\":" + value::QuoteJSON(*r.fixed);
  out += ",\"revision\":" + value::QuoteJSON(r.revision) +
         ",\"instanceId\":" + value::QuoteJSON(r.instanceId) +
         ",\"generation\":" + std::to_string(r.generation) + "}";
  return out;
}

Selections currentSelections(const ProxyTable& table) {
  Selections out;
  for (const auto& [name, proxy] : table) {
    if (!proxy) continue;
    auto adapter = proxy->Adapter();
    if (auto* g = asGroup(adapter)) out[name] = g->Now();
  }
  return out;
}

}  // namespace zarvo::coreadapter::runtime
