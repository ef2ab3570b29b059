// Pure node renamings and the proxy table rebuilt for them.
#include "core-adapter/runtime/static_names.h"

#include <fmt/format.h>

#include <set>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/common/value/yaml.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter::runtime {

namespace {

constexpr size_t kMaxRenames = 32;
constexpr size_t kMaxGroups = 128;
constexpr const char* kBuiltinProxies[] = {"DIRECT",     "REJECT", "REJECT-DROP",
                                           "COMPATIBLE", "PASS",   "PASS-RULE"};

// The sequence under key, taken out of doc; none when it is absent, an
// empty sequence for null, and a failure for any other shape.
std::optional<value::Sequence> takeList(value::Mapping& doc, std::string_view key, bool& ok) {
  value::Value* v = doc.Find(key);
  if (!v || v->IsNull()) {
    doc.Erase(key);
    return value::Sequence{};
  }
  if (!v->IsSequence()) {
    ok = false;
    return std::nullopt;
  }
  value::Sequence out = std::move(v->AsSequence());
  doc.Erase(key);
  return out;
}

const std::string* textField(const value::Value& entry, std::string_view key) {
  if (!entry.IsMapping()) return nullptr;
  const value::Value* v = entry.AsMapping().Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

Error invalidConfig(std::string message) {
  return protocol::NewAPIError("INVALID_CONFIG", std::move(message), false);
}

}  // namespace

std::optional<PureRenaming> findPureRenaming(value::Mapping old_doc, value::Mapping new_doc) {
  if (const value::Value* p = new_doc.Find(std::string_view("proxy-providers"));
      p && !p->IsNull() && !(p->IsMapping() && p->AsMapping().empty()))
    return std::nullopt;
  bool ok = true;
  auto old_proxies = takeList(old_doc, "proxies", ok);
  auto new_proxies = takeList(new_doc, "proxies", ok);
  auto old_groups = takeList(old_doc, "proxy-groups", ok);
  auto new_groups = takeList(new_doc, "proxy-groups", ok);
  if (!ok || new_proxies->empty() || new_proxies->size() != old_proxies->size() ||
      new_groups->size() != old_groups->size() || new_groups->size() > kMaxGroups)
    return std::nullopt;
  if (!(old_doc == new_doc)) return std::nullopt;

  PureRenaming plan;
  for (size_t i = 0; i < new_proxies->size(); ++i) {
    value::Value& old_entry = (*old_proxies)[i];
    const value::Value& new_entry = (*new_proxies)[i];
    if (!old_entry.IsMapping() || !new_entry.IsMapping()) return std::nullopt;
    if (new_entry.AsMapping().Contains("dialer-proxy")) return std::nullopt;
    const std::string* old_name = textField(old_entry, "name");
    const std::string* new_name = textField(new_entry, "name");
    if (!old_name || !new_name || old_name->empty() || new_name->empty()) return std::nullopt;
    const std::string was = *old_name;
    old_entry.AsMapping().Set("name", value::Value(*new_name));
    if (!(old_entry == new_entry)) return std::nullopt;
    if (was != *new_name) plan.renames[was] = *new_name;
  }
  if (plan.renames.empty() || plan.renames.size() > kMaxRenames) return std::nullopt;
  // Anything else that still names an old node (a rule, a setting) would
  // lose it.
  const std::string rest = value::ToYAML(value::Value(new_doc));
  for (const auto& [was, now] : plan.renames)
    if (rest.find(was) != std::string::npos) return std::nullopt;

  for (size_t i = 0; i < new_groups->size(); ++i) {
    value::Value& old_entry = (*old_groups)[i];
    if (!old_entry.IsMapping()) return std::nullopt;
    if (value::Value* members = old_entry.AsMapping().Find(std::string_view("proxies"));
        members && members->IsSequence()) {
      for (value::Value& m : members->AsSequence()) {
        if (!m.IsString()) return std::nullopt;
        if (auto it = plan.renames.find(m.AsString()); it != plan.renames.end()) m = value::Value(it->second);
      }
    }
    if (!(old_entry == (*new_groups)[i])) return std::nullopt;
  }
  plan.proxies = std::move(*new_proxies);
  plan.groups = std::move(*new_groups);
  return plan;
}

namespace {

// What a failed rebuild must close: the providers of the new table and the
// proxies built for it (never the running objects it reuses).
struct RebuildGuard {
  RenamedTables tables;
  std::vector<constant::ProxyPtr> created;
  bool committed = false;
  ~RebuildGuard() {
    if (committed) return;
    for (const auto& [name, p] : tables.providers)
      if (p) (void)p->Close();
    for (const auto& p : created)
      if (p) (void)p->Close();
  }
};

// Whether every member the group lists is in the table already.
bool membersPresent(const value::Value& group, const ProxyTable& table) {
  const value::Value* members =
      group.IsMapping() ? group.AsMapping().Find(std::string_view("proxies")) : nullptr;
  if (!members || !members->IsSequence()) return true;
  for (const value::Value& m : members->AsSequence())
    if (!m.IsString() || !table.contains(m.AsString())) return false;
  return true;
}

}  // namespace

Result<RenamedTables> buildRenamedTables(const ProxyTable& running, const PureRenaming& plan,
                                         const Selections& running_selections, bool global_mode,
                                         const NodeRetryInstaller& installRetry) {
  std::set<std::string, std::less<>> new_names;
  for (const auto& [was, now] : plan.renames) new_names.insert(now);
  RebuildGuard guard;
  ProxyTable& table = guard.tables.proxies;
  ProviderTable& providers = guard.tables.providers;
  for (const char* name : kBuiltinProxies)
    if (auto it = running.find(name); it != running.end()) table.emplace(name, it->second);
  std::vector<std::string> all_names{"DIRECT", "REJECT"};
  std::vector<std::string> node_names;

  const constant::TunnelPtr tunnel = tunnel::Default();
  for (const value::Value& entry : plan.proxies) {
    const std::string name = *textField(entry, "name");
    if (table.contains(name)) return Fail(invalidConfig("订阅含有重复节点名称"));
    constant::ProxyPtr proxy;
    auto kept = running.find(name);
    if (new_names.contains(name) || kept == running.end()) {
      auto built = adapter::ParseProxy(entry.AsMapping(), {adapter::WithTunnelForAPI(tunnel)});
      if (!built) return Fail(invalidConfig(fmt::format("节点 {} 配置无效：{}", name, built.error().Text())));
      proxy = std::move(*built);
      guard.created.push_back(proxy);
      if (installRetry) {
        if (auto r = installRetry(proxy, entry.AsMapping(), tunnel); !r)
          return Fail(invalidConfig(fmt::format("节点 {} 无法配置入口拨号：{}", name, r.error().Text())));
      }
    } else {
      proxy = kept->second;
    }
    table.emplace(name, std::move(proxy));
    all_names.push_back(name);
    node_names.push_back(name);
  }
  for (const value::Value& group : plan.groups) {
    const std::string* name = textField(group, "name");
    all_names.push_back(name ? *name : std::string());
  }

  std::vector<const value::Value*> pending;
  for (const value::Value& group : plan.groups) pending.push_back(&group);
  while (!pending.empty()) {
    std::vector<const value::Value*> waiting;
    for (const value::Value* group : pending) {
      if (!membersPresent(*group, table)) {
        waiting.push_back(group);
        continue;
      }
      const std::string* name = textField(*group, "name");
      const std::string gname = name ? *name : std::string();
      if (table.contains(gname)) return Fail(invalidConfig("节点与策略组名称重复"));
      auto built = outboundgroup::ParseProxyGroup(group->AsMapping(), table, providers, node_names, {});
      if (!built)
        return Fail(invalidConfig(fmt::format("策略组 {} 配置无效：{}", gname, built.error().Text())));
      table.emplace(gname, adapter::NewProxy(*built));
    }
    if (waiting.size() == pending.size()) return Fail(invalidConfig("策略组成员缺失或形成循环引用"));
    pending = std::move(waiting);
  }

  std::vector<constant::ProxyPtr> members;
  for (const auto& name : all_names)
    if (auto it = table.find(name); it != table.end()) members.push_back(it->second);
  auto hc = provider::NewHealthCheck(members, "", 5000, 0, true, {});
  auto fallback_provider = provider::NewCompatibleProvider("default", members, hc);
  if (!fallback_provider) return Fail(std::move(fallback_provider.error()));
  providers["default"] = *fallback_provider;
  if (!table.contains("GLOBAL")) {
    outboundgroup::GroupCommonOption option;
    option.Name = "GLOBAL";
    auto global = outboundgroup::NewSelector("", table.at("COMPATIBLE"), {*fallback_provider}, option);
    if (!global) return Fail(text::Errorf("new GLOBAL proxy group error: %w", global.error()));
    table["GLOBAL"] = adapter::NewProxy(*global);
  }

  Selections selections = running_selections;
  for (auto& [group, member] : selections)
    if (auto it = plan.renames.find(member); it != plan.renames.end()) member = it->second;
  for (const auto& [name, p] : providers) {
    auto r = WaitOnRuntime(p->Initial(), p);
    if (!r) return Fail(std::move(r.error()));
  }
  resetAndRestoreSelections(table, selections, /*resetAll=*/false, global_mode, /*syntheticGlobal=*/false);
  guard.committed = true;
  return std::move(guard.tables);
}

}  // namespace zarvo::coreadapter::runtime
