/*
 * Reads, checks, stores and restores the chosen members of the groups in a name-to-proxy table.
 * Restoring resets first and applies second, and each saved pair is checked against the table as
 * it stands now, so pairs whose group or member is gone drop out. A choice for GLOBAL must also
 * pass a walk over members and dialer proxies that refuses a path back to GLOBAL.
 */
#include "core-adapter/runtime/selections.h"

#include <memory>
#include <type_traits>
#include <unordered_set>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/builtin_proxies.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::runtime {

// The three names must be one type so that a configuration's map and the index's merged map can
// both be passed as a table without conversion.
static_assert(std::is_same_v<ProxyTable, ProxyMembers> && std::is_same_v<ProxyTable, config::ProxyMap>);

using constant::AdapterType;
using constant::ProxyPtr;

namespace {

constexpr std::string_view kGlobal = "GLOBAL";

// The result is borrowed from the adapter, so callers keep the shared pointer in a local for as
// long as they use it.
outboundgroup::ProxyGroup* groupOf(const constant::ProxyAdapterPtr& a) {
  return dynamic_cast<outboundgroup::ProxyGroup*>(a.get());
}

}  // namespace

std::vector<ProxyPtr> directGroupMembers(const ProxyPtr& proxy) {
  if (!proxy) return {};
  auto adapter = proxy->Adapter();
  if (auto* g = groupOf(adapter)) return g->ZarvoMembers();
  return {};
}

bool hasGroupMember(const ProxyPtr& proxy, std::string_view name) {
  // An unset choice is thus never taken for a member, and callers can pass one without testing it
  // first.
  if (name.empty()) return false;
  for (const auto& m : directGroupMembers(proxy))
    if (m && m->Name() == name) return true;
  return false;
}

std::optional<std::string> fixedMember(const ProxyPtr& proxy) {
  if (!proxy) return std::nullopt;
  auto adapter = proxy->Adapter();
  if (auto* f = dynamic_cast<outboundgroup::Fallback*>(adapter.get())) return f->ZarvoFixed();
  if (auto* u = dynamic_cast<outboundgroup::URLTest*>(adapter.get())) return u->ZarvoFixed();
  return std::nullopt;
}

Result<void> validateGlobalSelectionWithProxies(const ProxyTable& table, std::string_view name) {
  auto start = table.find(name);
  // A name the table does not hold passes, as there is nothing to walk; callers check membership
  // themselves.
  if (start == table.end()) return {};
  // Depth first, members in list order before the proxy's dialer proxy; an
  // explicit stack, since a profile may nest groups and dialers deeply.
  std::vector<ProxyPtr> stack{start->second};
  std::unordered_set<const constant::Proxy*> visited;
  while (!stack.empty()) {
    ProxyPtr p = std::move(stack.back());
    stack.pop_back();
    if (!p) continue;
    if (p->Name() == kGlobal)
      return Fail(protocol::NewAPIError(
          "GLOBAL_GROUP_CYCLE", "该出口通过策略组或节点拨号代理引用 GLOBAL，会形成循环，未修改当前选择",
          false));
    // Keyed by object, not by name. This ends the walk when groups refer to each other in a loop
    // that does not involve GLOBAL.
    if (!visited.insert(p.get()).second) continue;
    // The dialer proxy is walked after every member.
    std::string dialer = p->ProxyInfo().DialerProxy;
    if (!dialer.empty()) {
      auto it = table.find(dialer);
      if (it != table.end()) stack.push_back(it->second);
    }
    if (isGroupType(p->Type())) {
      auto adapter = p->Adapter();
      auto* g = groupOf(adapter);
      // A proxy of a group type whose members cannot be listed is refused, because a path to
      // GLOBAL through it could not be ruled out.
      if (!g)
        return Fail(protocol::NewAPIError("GLOBAL_GROUP_UNVERIFIABLE",
                                          "当前策略组未提供可核验的出口成员，未修改全局选择", false));
      auto members = g->Proxies();
      // Pushed in reverse because the stack pops from the back: for members A and B and dialer D
      // the stack holds D, B, A, so A is walked first and D last.
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(*it);
    }
  }
  return {};
}

std::string defaultGlobalMember(const ProxyTable& table) {
  auto global = table.find(kGlobal);
  if (global == table.end()) return "";
  auto members = directGroupMembers(global->second);
  // Groups first, then single nodes.
  for (bool groups : {true, false}) {
    for (const auto& m : members) {
      // With members node1, groupA, groupB the first round looks at groupA and groupB only, and
      // node1 gets its turn when neither passes the cycle check.
      if (!m || isBuiltinProxy(m) || isGroupType(m->Type()) != groups) continue;
      std::string name = m->Name();
      if (validateGlobalSelectionWithProxies(table, name)) return name;
    }
  }
  return "";
}

void applySelections(const ProxyTable& table, const Selections& selections) {
  for (const auto& [group, member] : selections) {
    auto it = table.find(group);
    if (it == table.end() || !hasGroupMember(it->second, member)) continue;
    if (group == kGlobal && !validateGlobalSelectionWithProxies(table, member)) continue;
    auto adapter = it->second->Adapter();
    // The outcome of Set is dropped, so one choice that cannot be set does not stop the rest.
    if (auto* s = dynamic_cast<outboundgroup::SelectAble*>(adapter.get()))
      (void)WaitOnRuntime(s->Set(member), adapter);
  }
}

void resetAndRestoreSelections(const ProxyTable& table, const Selections& selections, bool resetAll,
                               bool globalMode, bool syntheticGlobal) {
  for (const auto& [name, proxy] : table) {
    if (!proxy) continue;
    auto adapter = proxy->Adapter();
    auto* s = dynamic_cast<outboundgroup::SelectAble*>(adapter.get());
    // Without resetAll, groups of other types that can be set, such as those with a fixed member,
    // keep their present state.
    if (!s || (!resetAll && proxy->Type() != AdapterType::Selector)) continue;
    std::string choice;
    // GLOBAL gets a usable member already in the reset: the saved one if it is still a member and
    // free of cycles, else the default.
    if (name == kGlobal && (syntheticGlobal || (globalMode && builtInGlobal(proxy)))) {
      auto saved = selections.find(std::string(kGlobal));
      if (saved != selections.end() && hasGroupMember(proxy, saved->second) &&
          validateGlobalSelectionWithProxies(table, saved->second)) {
        choice = saved->second;
      } else {
        choice = defaultGlobalMember(table);
      }
    }
    s->ForceSet(std::move(choice));
  }
  // Must follow the loop, which would otherwise overwrite the restored choices.
  applySelections(table, selections);
}

Selections restorableSelections(const ProxyTable& table) {
  Selections out;
  for (const auto& [name, proxy] : table) {
    if (!proxy) continue;
    auto adapter = proxy->Adapter();
    if (proxy->Type() == AdapterType::Selector) {
      if (auto* s = dynamic_cast<outboundgroup::Selector*>(adapter.get())) {
        std::string selected = s->ZarvoSelected();
        if (hasGroupMember(proxy, selected)) out[name] = std::move(selected);
      }
      continue;
    }
    auto* g = groupOf(adapter);
    // fixedMember is empty for group kinds other than fallback and url-test, so those are left out
    // of the result.
    if (!g || !fixedMember(proxy)) continue;
    // Asking for the current member first lets a fallback group drop a
    // fixed member that is no longer alive.
    (void)g->Now();
    // Read again after Now, because the value tested above may have been dropped by that call.
    std::string fixed = fixedMember(proxy).value_or("");
    if (hasGroupMember(proxy, fixed)) out[name] = std::move(fixed);
  }
  return out;
}

}  // namespace zarvo::coreadapter::runtime
