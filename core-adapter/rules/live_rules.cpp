/*
 * Answers the two rule-list methods from a borrowed view of the running engine. A request is
 * decoded first, then checked against the running state, then against the revision and profile,
 * and only then does it read or switch a rule. Both paths build their rows with the same function,
 * so a switch answers with the same shape as one entry of the list.
 */
#include "core-adapter/rules/live_rules.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"

namespace zarvo::coreadapter::rulemgmt {

namespace {
// Null when the rule is not a wrapper and so has no switch or count. Both callers turn that into
// UNSUPPORTED_CAPABILITY.
constant::RuleWrapper* wrapperOf(const constant::RulePtr& rule) {
  return dynamic_cast<constant::RuleWrapper*>(rule.get());
}
}  // namespace

Result<RoutingRuleRequest> decodeRoutingRuleRequest(std::string_view payload) {
  RoutingRuleRequest r;
  const protocol::JSONField fields[] = {
      {"revision", &r.revision}, {"profileId", &r.profileId}, {"index", &r.index}, {"disabled", &r.disabled}};
  if (auto d = protocol::decodePayload(payload, "routingRuleRequest", fields); !d)
    return Fail(std::move(d.error()));
  return r;
}

// hits is quoted because a JSON reader that keeps numbers as doubles loses exactness above 2^53.
void appendRuleHit(std::string& out, int64_t index, const constant::RuleWrapper& rule) {
  out += "{\"index\":";
  out += std::to_string(index);
  out += rule.IsDisabled() ? ",\"disabled\":true" : ",\"disabled\":false";
  out += ",\"hits\":\"";
  out += std::to_string(rule.HitCount());
  out += "\"}";
}

Result<protocol::RawJSON> routingRules(std::string_view method, std::string_view payload,
                                       const RunningRules& run, const std::function<void()>& switched) {
  auto req = decodeRoutingRuleRequest(payload);
  if (!req) return Fail(std::move(req.error()));
  if (!run.running || !run.rules)
    return Fail(protocol::NewAPIError("NOT_RUNNING", "连接后才能读取实时规则", true));
  if (req->revision.empty() || req->revision != run.revision || req->profileId != run.profileId)
    return Fail(protocol::NewAPIError("PROFILE_CHANGED", "内核运行配置已变化，请重新读取规则", true));
  const config::RuleList& rules = *run.rules;
  std::string out;
  if (method == "core.rules.set") {
    // Valid positions run from 0 to size - 1: with three rules, 3 is refused. The sign is tested
    // before the cast to unsigned.
    if (!req->index || *req->index < 0 || static_cast<uint64_t>(*req->index) >= rules.size() ||
        !req->disabled)
      return Fail(protocol::NewAPIError("INVALID_REQUEST", "规则序号或开关无效", false));
    auto* w = wrapperOf(rules[static_cast<size_t>(*req->index)]);
    if (!w) return Fail(protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "当前规则不支持热更新", false));
    w->SetDisabled(*req->disabled);
    if (switched) switched();
    appendRuleHit(out, *req->index, *w);
    return protocol::RawJSON{std::move(out)};
  }
  out += '[';
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto* w = wrapperOf(rules[i]);
    // One rule without a wrapper refuses the whole list, so a reader never gets rows with gaps.
    if (!w) return Fail(protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "当前规则不提供命中数", false));
    if (i) out += ',';
    appendRuleHit(out, static_cast<int64_t>(i), *w);
  }
  out += ']';
  return protocol::RawJSON{std::move(out)};
}

}  // namespace zarvo::coreadapter::rulemgmt
