// How a parsed configuration is prepared for the engine: the parse with the
// core's additions and the rules the user switched off.
#include "core-adapter/runtime/runtime_apply.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/routing_rules.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::runtime {

namespace {

// Without the core's installer a rule provider the desktop host manages
// cannot be served.
Result<void> refuseManagedRuleSets(const value::Value& doc) {
  if (!doc.IsMapping()) return {};  // the parser accepted it: nothing managed to find
  const value::Value* providers = doc.AsMapping().Find(std::string_view("rule-providers"));
  if (!providers || !providers->IsMapping()) return {};
  for (const auto& entry : providers->AsMapping()) {
    if (!entry.value.IsMapping()) continue;
    const value::Value* managed = entry.value.AsMapping().Find(std::string_view("x-zarvo-managed"));
    if (!managed || managed->IsNull() || (managed->IsBool() && !managed->AsBool())) continue;
    return Fail(protocol::NotImplemented("x-zarvo-managed"));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<config::Config>> parseCoreConfig(const value::Value& doc, const ManagedRuleInstaller& install) {
  auto cfg = config::ParseDocument(doc);
  if (!cfg) return Fail(std::move(cfg.error()));
  if (auto r = install ? install(doc, **cfg) : refuseManagedRuleSets(doc); !r) {
    closeConfigProviders(**cfg);
    return Fail(std::move(r.error()));
  }
  return std::move(*cfg);
}

Result<std::shared_ptr<config::Config>> prepareProfileRuntimeConfig(const value::Value& doc,
                                                                    const std::vector<int64_t>& disabled,
                                                                    const ManagedRuleInstaller& install) {
  auto cfg = parseCoreConfig(doc, install);
  if (!cfg) {
    if (protocol::OwnAPIError(cfg.error())) return Fail(std::move(cfg.error()));
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "Harlun 拒绝配置：" + cfg.error().Text(), false));
  }
  if (auto r = applyDisabledRoutingIndices((*cfg)->Rules, disabled); !r) {
    closeConfigProviders(**cfg);
    return Fail(std::move(r.error()));
  }
  return std::move(*cfg);
}

}  // namespace zarvo::coreadapter::runtime
