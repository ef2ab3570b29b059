// A refreshed subscription applied to the running engine without an apply:
// a new rule list (rules whose text did not change keep their objects and
// counts) or renamed nodes. Open flows go on.
#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <vector>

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

// The first entry under the string key "rules" (nullptr when none).
const value::MappingEntry* rulesEntry(const value::Mapping& doc) {
  for (const value::MappingEntry& e : doc)
    if (e.key.IsString() && e.key.AsString() == "rules") return &e;
  return nullptr;
}

// The two documents equal once each loses its first "rules" entry, read in
// place (keys in any order, as Mapping's equality).
bool equalBesideRules(const value::Mapping& a, const value::MappingEntry* a_rules, const value::Mapping& b,
                      const value::MappingEntry* b_rules) {
  if (a.size() - (a_rules ? 1 : 0) != b.size() - (b_rules ? 1 : 0)) return false;
  for (const value::MappingEntry& e : a) {
    if (&e == a_rules) continue;
    const value::Value* other = nullptr;
    for (const value::MappingEntry& f : b)
      if (&f != b_rules && f.key == e.key) {
        other = &f.value;
        break;
      }
    if (other == nullptr || !(*other == e.value)) return false;
  }
  return true;
}

Error invalidRule(std::string message) {
  return protocol::NewAPIError("INVALID_CONFIG", std::move(message), false);
}

}  // namespace

Result<bool> Engine::refreshRoutingLocked(std::string_view rendered, std::string_view hash,
                                          const std::vector<int64_t>& disabled) {
  if (!current_) return false;
  // The running document as the last refresh kept it, else its text read.
  std::shared_ptr<const value::Mapping> old_doc;
  if (active_doc_ && active_doc_hash_ == config_hash_) {
    old_doc = active_doc_;
  } else if (auto read = yamlMapping(active_config_)) {
    old_doc = std::make_shared<const value::Mapping>(std::move(*read));
  }
  auto read_new = yamlMapping(rendered);
  if (!old_doc || !read_new) return false;
  auto new_doc = std::make_shared<const value::Mapping>(std::move(*read_new));
  // Kept for the next refresh once this one applies.
  auto keep = [&] {
    active_doc_ = new_doc;
    active_doc_hash_ = std::string(hash);
  };
  const tunnel::TunnelPtr& tunnel = tunnel::Default();
  // The rules are compared apart from the rest of the documents.
  const value::MappingEntry* old_entry = rulesEntry(*old_doc);
  const value::MappingEntry* new_entry = rulesEntry(*new_doc);
  const value::Value* old_rules = old_entry ? &old_entry->value : nullptr;
  const value::Value* new_rules = new_entry ? &new_entry->value : nullptr;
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
    auto renamed = refreshStaticNamesLocked(*old_doc, *new_doc);
    if (!renamed) return Fail(std::move(renamed.error()));
    if (!*renamed) return false;
    if (auto r = runtime::applyDisabledRoutingIndices(rules, disabled); !r) return Fail(std::move(r.error()));
    keep();
    return true;
  }
  if (new_rules && !new_rules->IsSequence()) return false;
  if (!equalBesideRules(*old_doc, old_entry, *new_doc, new_entry)) return false;

  // Running rule objects by their text (read in the running document),
  // equal texts chained in list order.
  auto running = tunnel->Rules();
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::unordered_map<std::string_view, size_t> first_by_text;
  std::vector<size_t> next_same;
  if (running && old_rules && old_rules->IsSequence() && old_rules->AsSequence().size() == running->size()) {
    const auto& texts = old_rules->AsSequence();
    first_by_text.reserve(texts.size());
    next_same.assign(texts.size(), kNone);
    std::vector<size_t> last(texts.size(), kNone);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].IsString()) continue;
      auto [it, fresh] = first_by_text.try_emplace(texts[i].AsString(), i);
      if (!fresh) next_same[last[it->second]] = i;
      last[it->second] = i;
    }
  }

  config::RuleList next;
  const value::Sequence empty_seq;
  const value::Sequence& entries = new_rules ? new_rules->AsSequence() : empty_seq;
  next.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t n = i + 1;
    if (!entries[i].IsString()) return Fail(invalidRule(fmt::format("第 {} 条规则格式无效", n)));
    const std::string& line = entries[i].AsString();
    if (auto it = first_by_text.find(line); it != first_by_text.end() && it->second != kNone) {
      next.push_back((*running)[it->second]);
      it->second = next_same[it->second];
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
  keep();
  return true;
}

}  // namespace zarvo::coreadapter
