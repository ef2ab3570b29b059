// Preset rule providers: the wrapper, the parse of preset content and the
// install step of the profile parse.
#include "core-adapter/resources/presetrules.h"

#include <filesystem>

#include "core-adapter/resources/rulepages.h"
#include "core-adapter/runtime/providers_ready.h"
#include "engine/config/config.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"

namespace zarvo::coreadapter::resources {

builtInRuleProvider::builtInRuleProvider(constant::provider::RuleProviderPtr wrapped, std::string path)
    : wrapped_(std::move(wrapped)), path_(std::move(path)) {
  current_.store(std::make_shared<const builtInRuleStrategy>(builtInRuleStrategy{wrapped_}));
}

void builtInRuleProvider::Publish(constant::provider::RuleProviderPtr provider) {
  current_.store(std::make_shared<const builtInRuleStrategy>(builtInRuleStrategy{std::move(provider)}));
}

Result<constant::provider::RuleProviderPtr> parseBuiltInRuleProvider(std::string_view content,
                                                                     const remoteRuleRequest& r) {
  auto entries = ruleSetTextEntries(content, r.behavior, r.format);
  if (!entries) return Fail(std::move(entries.error()));
  auto behavior = rules::provider::ParseBehavior(r.behavior);
  if (!behavior) return Fail(std::move(behavior.error()));
  auto provider = rules::provider::NewInlineProvider(r.name, *behavior, std::move(*entries), rules::ParseRule);
  if (provider->Count() == 0) return Fail(Error("规则集没有可用规则"));
  return constant::provider::RuleProviderPtr(std::move(provider));
}

Result<void> installBuiltInRuleProvider(config::Config& cfg, const std::string& homeDir, const std::string& name,
                                        const std::string& source, const value::Mapping& entry) {
  auto found = cfg.RuleProviders.find(name);
  if (found == cfg.RuleProviders.end() || !found->second ||
      found->second->VehicleType() != constant::provider::VehicleType::Inline)
    return {};
  if (auto u = remoteRuleURL(source); !u) return Fail(std::move(u.error()));
  std::string format;
  if (const value::Value* f = entry.Find(std::string_view("format")); f && !f->IsNull()) {
    if (!f->IsScalar()) return Fail(Error("yaml: unmarshal errors:\n  cannot unmarshal format into string"));
    format = value::ToText(*f);
  }
  std::string behavior(constant::provider::String(found->second->Behavior()));
  for (char& c : behavior) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  remoteRuleRequest r;
  r.url = source;
  r.name = name;
  r.behavior = behavior;
  r.format = format;
  r.builtIn = true;
  if (!validBuiltInRuleRequest(r)) return Fail(Error("内置规则集参数无效"));
  auto rel = r.cachePath({});
  if (!rel) return Fail(std::move(rel.error()));
  const std::string path = (std::filesystem::path(homeDir) / *rel).string();
  auto wrapper = std::make_shared<builtInRuleProvider>(found->second, path);
  // A cache that cannot be read or parsed leaves the shipped payload.
  if (auto cached = readBoundedRuleCache(path))
    if (auto parsed = parseBuiltInRuleProvider(cached->content, r)) wrapper->Publish(std::move(*parsed));
  found->second = std::move(wrapper);
  return {};
}

std::shared_ptr<builtInRuleProvider> findBuiltInRules(const constant::provider::RuleProviderTable& providers,
                                                      std::string_view name, std::string_view path) {
  auto it = providers.find(name);
  if (it == providers.end() || !it->second) return nullptr;
  constant::provider::RuleProviderPtr p = it->second;
  if (auto* ready = dynamic_cast<const runtime::ReadyRuleProvider*>(p.get())) p = ready->Inner();
  auto preset = std::dynamic_pointer_cast<builtInRuleProvider>(p);
  if (!preset || preset->Path() != path) return nullptr;
  return preset;
}

}  // namespace zarvo::coreadapter::resources
