#include "core-adapter/snapshot/snapshot_running.h"

#include <algorithm>
#include <cctype>

#include "core-adapter/runtime/builtin_proxies.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/text/time.h"
#include "engine/common/value/json.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter::snapshot {

namespace {

constexpr size_t kMaxConnectionRecords = 500;

std::string_view TypeName(const constant::ProxyPtr& p) { return constant::String(p->Type()); }

// Only the six built-in names can be built-in proxies: the full check
// (type and provider) is asked for those alone.
bool MaybeBuiltin(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "COMPATIBLE" ||
         name == "PASS" || name == "PASS-RULE";
}

std::string_view MemberKind(const constant::ProxyPtr& p, constant::AdapterType type, std::string_view name) {
  if (runtime::isGroupType(type)) return "group";
  if (MaybeBuiltin(name) && runtime::isBuiltinProxy(p)) return "builtin";
  return "node";
}

// Keys of a JSON object matched as the record's decoder matches them:
// without regard to case.
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() && std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool ReadText(const value::Value& v, std::string& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out = v.AsString();
  return true;
}

bool ReadTexts(const value::Value& v, std::vector<std::string>& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (!v.IsSequence()) return false;
  std::vector<std::string> texts;
  for (const auto& item : v.AsSequence()) {
    texts.emplace_back();
    if (!ReadText(item, texts.back())) return false;
  }
  out = std::move(texts);
  return true;
}

bool ReadMembers(const value::Value& v, std::vector<ProxyGroupMember>& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (!v.IsSequence()) return false;
  std::vector<ProxyGroupMember> members;
  for (const auto& item : v.AsSequence()) {
    if (!item.IsMapping()) return false;
    ProxyGroupMember m;
    for (const auto& e : item.AsMapping().entries()) {
      if (!e.key.IsString()) continue;
      const std::string& k = e.key.AsString();
      bool ok = KeyIs(k, "name")   ? ReadText(e.value, m.name)
                : KeyIs(k, "type") ? ReadText(e.value, m.type)
                : KeyIs(k, "kind") ? ReadText(e.value, m.kind)
                                   : true;
      if (!ok) return false;
    }
    members.push_back(std::move(m));
  }
  out = std::move(members);
  return true;
}

// Reads an adapter's own JSON view into the record by the record's keys;
// false (record untouched) when it does not fit.
bool ReadGroupJSON(std::string_view json, ProxyGroup& g) {
  auto v = value::ParseJSON(json);
  if (!v || !v->IsMapping()) return false;
  ProxyGroup r = g;
  for (const auto& e : v->AsMapping().entries()) {
    if (!e.key.IsString()) continue;
    const std::string& k = e.key.AsString();
    bool ok = true;
    if (KeyIs(k, "source")) {
      ok = ReadText(e.value, r.source);
    } else if (KeyIs(k, "name")) {
      ok = ReadText(e.value, r.name);
    } else if (KeyIs(k, "type")) {
      ok = ReadText(e.value, r.type);
    } else if (KeyIs(k, "now")) {
      ok = ReadText(e.value, r.now);
    } else if (KeyIs(k, "fixed")) {
      if (e.value.IsNull()) {
        r.fixed.reset();
      } else {
        std::string fixed;
        ok = ReadText(e.value, fixed);
        r.fixed = std::move(fixed);
      }
    } else if (KeyIs(k, "all")) {
      ok = ReadTexts(e.value, r.all);
    } else if (KeyIs(k, "members")) {
      ok = ReadMembers(e.value, r.members);
    } else if (KeyIs(k, "selectable")) {
      if (e.value.IsBool()) {
        r.selectable = e.value.AsBool();
      } else {
        ok = e.value.IsNull();
      }
    }
    if (!ok) return false;
  }
  g = std::move(r);
  return true;
}

// Items of a list written one after another into out as a JSON array.
template <class T, class F>
void AppendArray(std::string& out, const std::vector<T>& items, F append) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append(out, items[i]);
  }
  out += ']';
}

}  // namespace

void AppendProxyGroupJSON(std::string& out, const ProxyGroup& g) {
  detail::ObjectWriter w(out);
  w.String("source", g.source);
  w.String("name", g.name);
  w.String("type", g.type);
  w.String("now", g.now);
  if (g.fixed) w.String("fixed", *g.fixed);
  w.Key("all");
  AppendArray(out, g.all, detail::AppendQuoted);
  w.Key("members");
  AppendArray(out, g.members, [](std::string& o, const ProxyGroupMember& m) {
    detail::ObjectWriter e(o);
    e.String("name", m.name);
    e.String("type", m.type);
    e.String("kind", m.kind);
    e.End();
  });
  w.Bool("selectable", g.selectable);
  w.End();
}

void AppendProxyNodeJSON(std::string& out, const ProxyNode& n) {
  detail::ObjectWriter w(out);
  w.String("name", n.name);
  w.String("type", n.type);
  if (!n.provider_name.empty()) w.String("providerName", n.provider_name);
  if (!n.dialer_proxy.empty()) w.String("dialerProxy", n.dialer_proxy);
  if (!n.dialer_protocol.empty()) w.String("dialerProtocol", n.dialer_protocol);
  if (n.delay) w.Int("delay", *n.delay);
  if (!n.delay_status.empty()) w.String("delayStatus", n.delay_status);
  if (n.selected) w.Bool("selected", true);
  if (!n.group.empty()) w.String("group", n.group);
  w.Key("history");
  AppendArray(out, n.history, [](std::string& o, const constant::DelayHistory& h) {
    detail::ObjectWriter e(o);
    e.Key("time");
    o += '"';
    detail::AppendTimeUTC(o, h.Time.Unix(), h.Time.Nanosecond());
    o += '"';
    e.Int("delay", h.Delay);
    e.End();
  });
  w.End();
}

std::string ProxyGroupJSON(const ProxyGroup& g) {
  std::string out;
  AppendProxyGroupJSON(out, g);
  return out;
}

std::string ProxyNodeJSON(const ProxyNode& n) {
  std::string out;
  AppendProxyNodeJSON(out, n);
  return out;
}

ProxyGroup snapshotProxyGroup(std::string_view name, const constant::ProxyPtr& proxy) {
  ProxyGroup g;
  g.name = name;
  g.type = TypeName(proxy);
  auto adapter = proxy->Adapter();
  g.selectable = dynamic_cast<outboundgroup::SelectAble*>(adapter.get()) != nullptr;
  if (auto* group = dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get())) {
    auto members = runtime::directGroupMembers(proxy);
    g.all.reserve(members.size());
    g.members.reserve(members.size());
    for (const auto& m : members) {
      if (!m) continue;
      const constant::AdapterType type = m->Type();
      g.all.push_back(m->Name());
      g.members.push_back({g.all.back(), std::string(constant::String(type)),
                           std::string(MemberKind(m, type, g.all.back()))});
    }
    g.now = group->Now();
    g.fixed = runtime::fixedMember(proxy);
    return g;
  }
  if (!adapter) return g;
  if (auto json = adapter->MarshalJSON(); json && ReadGroupJSON(*json, g)) g.name = name;
  return g;
}

std::string snapshotDialerProtocol(std::string_view dialer, const runtime::ProxyTable& engineProxies,
                                   const GroupsByName& groups) {
  auto it = engineProxies.find(dialer);
  if (it == engineProxies.end() || !it->second) return "";
  const std::string own(TypeName(it->second));
  if (!runtime::isGroupType(it->second->Type())) return own;
  std::string_view current = dialer;
  for (size_t step = 0; step < groups.size(); ++step) {
    auto g = groups.find(current);
    if (g == groups.end()) return own;
    const ProxyGroup& rec = *g->second;
    if (rec.now.empty() || rec.type == "LoadBalance" || rec.type == "Relay") return own;
    auto m = std::find_if(rec.members.begin(), rec.members.end(),
                          [&](const ProxyGroupMember& x) { return x.name == rec.now; });
    if (m == rec.members.end()) return own;
    if (m->kind != "group") return m->type;
    if (m->name == current) return own;
    current = m->name;
  }
  return own;
}

bool failedNodeDelayForURL(const constant::ProxyPtr& proxy, const std::string& url) {
  if (proxy->AliveForTestUrl(url)) return false;
  if (auto* p = dynamic_cast<const adapter::Proxy*>(proxy.get())) {
    auto history = p->DelayHistoryForTestUrl(url);
    return !history.empty() && history.back().Delay == 0;
  }
  auto states = proxy->ExtraDelayHistories();
  auto s = states.find(url);
  if (s == states.end() || s->second.Alive) return false;
  return !s->second.History.empty() && s->second.History.back().Delay == 0;
}

std::vector<ConnectionRecord> connectionRecords(statistic::Manager& manager, RecordCounts* counts,
                                                RequestHistory* history) {
  // Infos are taken during the walk and converted after it.
  std::vector<statistic::TrackerInfoPtr> picked;
  picked.reserve(kMaxConnectionRecords);
  manager.Range([&](const statistic::TrackerPtr& t) {
    auto info = t ? t->Info() : nullptr;
    if (!info || !info->Metadata) return true;
    if (!counts) {
      picked.push_back(std::move(info));
      return picked.size() < kMaxConnectionRecords;
    }
    if (history) history->observe(info);
    ++counts->connections;
    if (info->Metadata->NetWork == constant::NetWork::TCP) ++counts->tcp;
    if (info->Metadata->NetWork == constant::NetWork::UDP) ++counts->udp;
    if (picked.size() < kMaxConnectionRecords) picked.push_back(std::move(info));
    return true;
  });
  // Newest first by the start moment itself: the texts drop trailing zeros
  // of the fraction, so they do not sort as the times do. The flows are put
  // in order before they are converted.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const statistic::TrackerInfoPtr& a, const statistic::TrackerInfoPtr& b) {
                     return a->Start > b->Start;
                   });
  std::vector<ConnectionRecord> records;
  records.reserve(picked.size());
  for (const auto& info : picked) records.push_back(connectionRecord(*info));
  return records;
}

RunningSnapshot collectRunningSnapshot(const runtime::ProxyMembers& all,
                                       const runtime::ProxyTable& engineProxies, statistic::Manager& manager,
                                       const std::string& testURL, RequestHistory* history) {
  RunningSnapshot r;
  // `all` is ordered by name bytes: both lists come out in that order.
  std::map<std::string_view, std::string_view, std::less<>> usedBy;  // member -> last group using it
  std::vector<const std::pair<const std::string, constant::ProxyPtr>*> nodes;
  nodes.reserve(all.size());
  for (const auto& entry : all) {
    const auto& [name, proxy] = entry;
    if (!proxy) continue;
    const constant::AdapterType type = proxy->Type();
    if (!runtime::isGroupType(type)) {
      if (!MaybeBuiltin(name) || !runtime::isBuiltinProxy(proxy)) nodes.push_back(&entry);
      continue;
    }
    ProxyGroup g = snapshotProxyGroup(name, proxy);
    g.source = runtime::builtInGlobal(proxy) ? "internal" : "subscription";
    r.groups.push_back(std::move(g));
  }
  GroupsByName groups;
  for (const ProxyGroup& g : r.groups) {
    groups.emplace(g.name, &g);
    if (!g.now.empty()) usedBy[g.now] = g.name;
  }

  std::map<std::string, std::string, std::less<>> protocols;  // per dialer name, for this snapshot
  r.nodes.reserve(nodes.size());
  for (const auto* entry : nodes) {
    const auto& [name, proxy] = *entry;
    r.nodes.emplace_back();
    ProxyNode& n = r.nodes.back();
    n.name = name;
    n.type = TypeName(proxy);
    constant::ProxyInfo info = proxy->ProxyInfo();
    n.provider_name = std::move(info.ProviderName);
    n.dialer_proxy = std::move(info.DialerProxy);
    if (!n.dialer_proxy.empty()) {
      auto cached = protocols.find(n.dialer_proxy);
      if (cached == protocols.end())
        cached =
            protocols.emplace(n.dialer_proxy, snapshotDialerProtocol(n.dialer_proxy, engineProxies, groups))
                .first;
      n.dialer_protocol = cached->second;
    }
    if (auto used = usedBy.find(name); used != usedBy.end()) {
      n.selected = true;
      n.group = used->second;
    }
    n.history = proxy->DelayHistory();
    uint16_t delay = proxy->LastDelayForTestUrl(testURL);
    if (delay >= 1 && delay <= 65534) {
      n.delay = delay;
    } else if (failedNodeDelayForURL(proxy, testURL)) {
      n.delay_status = "failed";
    }
  }

  r.connections = connectionRecords(manager, &r.counts, history);
  return r;
}

void writeRunningSnapshot(Snapshot& s, const RunningSnapshot& r) {
  // Room for a typical record of each list, so the texts grow once at most.
  s.groups_json.clear();
  s.groups_json.reserve(r.groups.size() * 1024);
  AppendArray(s.groups_json, r.groups, AppendProxyGroupJSON);
  s.nodes_json.clear();
  s.nodes_json.reserve(r.nodes.size() * 256);
  AppendArray(s.nodes_json, r.nodes, AppendProxyNodeJSON);
  s.connections_json.clear();
  s.connections_json.reserve(r.connections.size() * 384);
  AppendArray(s.connections_json, r.connections, AppendConnectionRecordJSON);
  s.record_counts.connections = r.counts.connections;
  s.record_counts.tcp = r.counts.tcp;
  s.record_counts.udp = r.counts.udp;
}

void fillRunningSnapshot(Snapshot& s, const runtime::ProxyMembers& all, std::string_view testURL,
                         RequestHistory& history) {
  auto engineProxies = tunnel::Default()->Proxies();
  static const runtime::ProxyTable kNone;
  writeRunningSnapshot(
      s, collectRunningSnapshot(all, engineProxies ? *engineProxies : kNone, statistic::DefaultManager(),
                                std::string(testURL), &history));
}

}  // namespace zarvo::coreadapter::snapshot
