/*
 * Sorts proxies by name together with type, class or provider, because a name alone could also
 * belong to a configured proxy; a null proxy is never built in.
 */
#include "core-adapter/runtime/builtin_proxies.h"

#include <string_view>

#include "engine/adapter/outboundgroup/groups.h"

namespace zarvo::coreadapter::runtime {

using constant::AdapterType;

bool isGroupType(AdapterType t) {
  return t == AdapterType::Relay || t == AdapterType::Selector || t == AdapterType::Fallback ||
         t == AdapterType::URLTest || t == AdapterType::LoadBalance;
}

bool isBuiltinProxy(const constant::ProxyPtr& p) {
  if (!p) return false;
  struct Builtin {
    std::string_view name;
    AdapterType type;
  };
  static constexpr Builtin kBuiltins[] = {
      {"DIRECT", AdapterType::Direct}, {"REJECT", AdapterType::Reject},
      {"REJECT-DROP", AdapterType::RejectDrop}, {"COMPATIBLE", AdapterType::Compatible},
      {"PASS", AdapterType::Pass},     {"PASS-RULE", AdapterType::PassRule},
  };
  // The first row with this name decides: a Selector named DIRECT gives false without trying other
  // rows.
  std::string name = p->Name();
  for (const Builtin& b : kBuiltins)
    if (b.name == name) return p->Type() == b.type && p->ProxyInfo().ProviderName.empty();
  return false;
}

bool builtInGlobal(const constant::ProxyPtr& p) {
  if (!p || p->Name() != "GLOBAL") return false;
  auto adapter = p->Adapter();
  // The cast gives null for an adapter that is no ProxyGroup, so a plain proxy named GLOBAL ends
  // at the next check.
  auto* group = dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get());
  if (!group) return false;
  for (const auto& provider : group->Providers())
    if (provider && provider->Name() == "default") return true;
  return false;
}

}  // namespace zarvo::coreadapter::runtime
