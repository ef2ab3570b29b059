// A refreshed subscription applied to the running engine without an apply:
// a new rule list (rules whose text did not change keep their objects and
// counts) or renamed nodes. Open flows go on.
#include <fmt/format.h>

#include <deque>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/routing_rules.h"
#include "core-adapter/settings/profile_normalize.h"
#include "engine/common/value/yaml.h"
#include "engine/config/config.h"
#include "engine/rules/common/base.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

namespace {

std::optional<value::Mapping> yamlMapping(std::string_view text) {
  auto doc = value::ParseYAML(text, settings::hostileYAML());
  if (!doc || !doc->IsMapping()) return std::nullopt;
  return std::move(doc->AsMapping());
}

Error invalidRule(std::string message) {
  return protocol::NewAPIError("INVALID_CONFIG", std::move(message), false);
}

}  // namespace

Result<bool> Engine::refreshRoutingLocked(std::string_view rendered, const std::vector<int64_t>& disabled) {
  if (!current_) return false;
  auto old_doc = yamlMapping(active_config_);
  auto new_doc = yamlMapping(rendered);
  if (!old_doc || !new_doc) return false;
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  // Taken out of the documents: the rest is compared without them.
  auto take_rules = [](value::Mapping& doc) -> std::optional<value::Value> {
    value::Value* v = doc.Find(std::string_view("rules"));
    if (!v) return std::nullopt;
    value::Value out = std::move(*v);
    doc.Erase("rules");
    return out;
  };
  const value::Mapping old_whole = *old_doc, new_whole = *new_doc;
  const std::optional<value::Value> old_rules = take_rules(*old_doc);
  const std::optional<value::Value> new_rules = take_rules(*new_doc);
  const value::Value none;
  const value::Value& old_rules_value = old_rules ? *old_rules : none;
  const value::Value& new_rules_value = new_rules ? *new_rules : none;

  if (old_rules_value == new_rules_value) {
    // The switched-off rules are checked before any node changes name.
    auto running = tunnel->Rules();
    const config::RuleList empty;
    const config::RuleList& rules = running ? *running : empty;
    for (int64_t i : disabled) {
      if (i < 0 || static_cast<size_t>(i) >= rules.size())
        return Fail(protocol::NewAPIError("INVALID_REQUEST", "关闭的最终规则已不存在", false));
      if (!std::dynamic_pointer_cast<constant::RuleWrapper>(rules[static_cast<size_t>(i)]))
        return Fail(protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "当前规则不支持开关", false));
    }
    auto renamed = refreshStaticNamesLocked(old_whole, new_whole);
    if (!renamed) return Fail(std::move(renamed.error()));
    if (!*renamed) return false;
    if (auto r = runtime::applyDisabledRoutingIndices(rules, disabled); !r) return Fail(std::move(r.error()));
    return true;
  }
  if (new_rules && !new_rules->IsSequence()) return false;
  if (!(*old_doc == *new_doc)) return false;

  // Running rule objects by their text, equal texts queued in list order.
  auto running = tunnel->Rules();
  std::map<std::string, std::deque<constant::RulePtr>, std::less<>> by_text;
  if (running && old_rules && old_rules->IsSequence() && old_rules->AsSequence().size() == running->size()) {
    const auto& texts = old_rules->AsSequence();
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i].IsString()) by_text[texts[i].AsString()].push_back((*running)[i]);
  }

  config::RuleList next;
  const value::Sequence empty_seq;
  const value::Sequence& entries = new_rules ? new_rules->AsSequence() : empty_seq;
  next.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t n = i + 1;
    if (!entries[i].IsString()) return Fail(invalidRule(fmt::format("第 {} 条规则格式无效", n)));
    const std::string& line = entries[i].AsString();
    if (auto it = by_text.find(line); it != by_text.end() && !it->second.empty()) {
      next.push_back(std::move(it->second.front()));
      it->second.pop_front();
      continue;
    }
    auto p = rules::common::ParseRulePayload(line, true);
    const bool target_known =
        !p.target.empty() && (current_->Proxies.contains(p.target) ||
                              (p.type == "SUB-RULE" && current_->SubRules.contains(p.target)));
    if (!target_known) return Fail(invalidRule(fmt::format("第 {} 条规则的出口或子规则不存在", n)));
    auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
    if (!rule) return Fail(invalidRule(fmt::format("第 {} 条规则无法解析：{}", n, rule.error().Text())));
    for (const auto& name : (*rule)->ProviderNames())
      if (!current_->RuleProviders.contains(name))
        return Fail(invalidRule(fmt::format("第 {} 条规则引用了不存在的规则集", n)));
    next.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
  }
  if (auto r = runtime::applyDisabledRoutingIndices(next, disabled); !r) return Fail(std::move(r.error()));
  tunnel->UpdateRulesBlocking(next, current_->SubRules, current_->RuleProviders);
  current_->Rules = std::move(next);
  return true;
}

}  // namespace zarvo::coreadapter
