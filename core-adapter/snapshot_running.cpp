/*
 * Collects the state of a running engine into records and writes them as JSON text into a
 * Snapshot. fillRunningSnapshot fetches the engine's proxies and connection manager.
 * collectRunningSnapshot builds the groups first, because nodes then look up which group uses them
 * and how their dialer resolves, and it takes the connections last. writeRunningSnapshot encodes
 * the three lists and copies the counts. Adapters that are a ProxyGroup are read directly, others
 * through their own JSON.
 */
#include "core-adapter/snapshot_running.h"

#include <algorithm>
#include <cctype>

#include "core-adapter/builtin_proxies.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/text/time.h"
#include "engine/common/value/json.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

namespace {

using detail::Put;
using detail::PutString;

// Limits the records, not the totals: with counts given, 700 connections yield 500 records and a
// connection count of 700.
constexpr size_t kMaxConnectionRecords = 500;

std::string_view TypeName(const constant::ProxyPtr& p) { return constant::String(p->Type()); }

// The group test comes first, so a group is reported as "group" even if it is built in.
// snapshotDialerProtocol relies on that word to decide whether to walk on.
std::string_view MemberKind(const constant::ProxyPtr& p) {
  if (isGroupType(p->Type())) return "group";
  if (isBuiltinProxy(p)) return "builtin";
  return "node";
}

// Keys of a JSON object matched as the record's decoder matches them:
// without regard to case.
bool KeyIs(std::string_view key, std::string_view want) {
  return key.size() == want.size() && std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// A null is accepted and leaves out as it was, so the field keeps its earlier value. Other values
// that are not strings are refused.
bool ReadText(const value::Value& v, std::string& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out = v.AsString();
  return true;
}

// Unlike in ReadText, null empties the result. Texts gather in a local list that replaces out only
// when each item has fitted: a list of "a" and 1 fails with out unchanged, while "a" and null
// gives "a" and an empty text.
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

// Follows ReadTexts: null clears the list, and out changes only on full success. Unknown keys of a
// member are skipped, but a known key with a value of the wrong type fails the whole list.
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
  // The copy starts from g, so keys absent from the JSON keep the caller's values, and an early
  // return drops half-read changes.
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
      // Null means that nothing is fixed, which differs from an empty text: ProxyGroupJSON leaves
      // out an unset value but writes an empty one.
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
      // Null keeps the value the caller worked out from the adapter; a value that is neither null
      // nor a bool fails the record.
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

std::string HistoryJSON(const std::vector<constant::DelayHistory>& history) {
  std::string out = "[";
  for (const auto& h : history) {
    // The opening bracket alone makes the size 1, so a comma goes before each element except the
    // first.
    if (out.size() > 1) out += ',';
    out += "{\"time\":";
    out += value::QuoteJSON(text::FormatRFC3339Nano(h.Time));
    out += ",\"delay\":";
    out += std::to_string(h.Delay);
    out += '}';
  }
  return out + "]";
}

// encode must return finished JSON for one item, because its text is appended without quoting or
// checks. An empty list gives [].
template <class T, class F>
std::string ArrayJSON(const std::vector<T>& items, F encode) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ',';
    out += encode(item);
  }
  return out + "]";
}

}  // namespace

// The local adapter stays in scope while the raw pointer from the cast is used. A null proxy or
// one that is not a group gives an empty list.
std::vector<constant::ProxyPtr> directGroupMembers(const constant::ProxyPtr& proxy) {
  if (!proxy) return {};
  auto adapter = proxy->Adapter();
  if (auto* group = dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get())) return group->ZarvoMembers();
  return {};
}

std::string ProxyGroupJSON(const ProxyGroup& g) {
  std::string o = "{";
  PutString(o, "source", g.source);
  PutString(o, "name", g.name);
  PutString(o, "type", g.type);
  PutString(o, "now", g.now);
  if (g.fixed) PutString(o, "fixed", *g.fixed);
  Put(o, "all", ArrayJSON(g.all, [](const std::string& n) { return value::QuoteJSON(n); }));
  Put(o, "members", ArrayJSON(g.members, [](const ProxyGroupMember& m) {
        std::string e = "{";
        PutString(e, "name", m.name);
        PutString(e, "type", m.type);
        PutString(e, "kind", m.kind);
        return e + "}";
      }));
  Put(o, "selectable", g.selectable ? "true" : "false");
  return o + "}";
}

// Name, type and history are written in each case, history as [] when there is none. The other
// keys appear only when they carry something, so a reader must take a missing selected as false.
std::string ProxyNodeJSON(const ProxyNode& n) {
  std::string o = "{";
  PutString(o, "name", n.name);
  PutString(o, "type", n.type);
  if (!n.provider_name.empty()) PutString(o, "providerName", n.provider_name);
  if (!n.dialer_proxy.empty()) PutString(o, "dialerProxy", n.dialer_proxy);
  if (!n.dialer_protocol.empty()) PutString(o, "dialerProtocol", n.dialer_protocol);
  if (n.delay) Put(o, "delay", std::to_string(*n.delay));
  if (!n.delay_status.empty()) PutString(o, "delayStatus", n.delay_status);
  if (n.selected) Put(o, "selected", "true");
  if (!n.group.empty()) PutString(o, "group", n.group);
  Put(o, "history", HistoryJSON(n.history));
  return o + "}";
}

// proxy must not be null, as it is used at once; collectRunningSnapshot filters null entries
// before calling. That caller also sets source afterwards, replacing whatever an adapter's JSON
// put there.
ProxyGroup snapshotProxyGroup(std::string_view name, const constant::ProxyPtr& proxy) {
  ProxyGroup g;
  g.name = name;
  g.type = TypeName(proxy);
  auto adapter = proxy->Adapter();
  g.selectable = dynamic_cast<outboundgroup::SelectAble*>(adapter.get()) != nullptr;
  if (auto* group = dynamic_cast<outboundgroup::ProxyGroup*>(adapter.get())) {
    for (const auto& m : directGroupMembers(proxy)) {
      // Null members are left out of both lists, so all and members stay in step: the same index
      // means the same member.
      if (!m) continue;
      g.all.push_back(m->Name());
      g.members.push_back({g.all.back(), std::string(TypeName(m)), std::string(MemberKind(m))});
    }
    g.now = group->Now();
    // fixed stays unset for group kinds other than Fallback and URLTest.
    if (auto* f = dynamic_cast<outboundgroup::Fallback*>(adapter.get())) g.fixed = f->ZarvoFixed();
    if (auto* u = dynamic_cast<outboundgroup::URLTest*>(adapter.get())) g.fixed = u->ZarvoFixed();
    return g;
  }
  if (!adapter) return g;
  // The JSON may carry a name of its own, so the table's name is put back after a successful read.
  // A type in the JSON does replace the one set above.
  if (auto json = adapter->MarshalJSON(); json && ReadGroupJSON(*json, g)) g.name = name;
  return g;
}

// Returns a type name, not a proxy name. A dialer that is no group gives its own type; a group is
// followed through the recorded current members. If A's current member is group B and B's is a
// node, the node's type is returned. A chain that cannot be followed to its end falls back to the
// type of the dialer itself, and an unknown dialer gives an empty text.
std::string snapshotDialerProtocol(std::string_view dialer, const ProxyTable& engineProxies,
                                   const GroupsByName& groups) {
  auto it = engineProxies.find(dialer);
  if (it == engineProxies.end() || !it->second) return "";
  const std::string own(TypeName(it->second));
  if (!isGroupType(it->second->Type())) return own;
  std::string_view current = dialer;
  // Bounds the walk when groups form a cycle: with only A and B recorded, each naming the other,
  // it stops after two steps and returns A's own type.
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

// True only when the proxy is not alive for this URL and its latest recorded test has a delay of
// 0. A proxy never tested with the URL has no history and so is not reported as failed.
bool failedNodeDelayForURL(const constant::ProxyPtr& proxy, const std::string& url) {
  if (proxy->AliveForTestUrl(url)) return false;
  if (auto* p = dynamic_cast<const adapter::Proxy*>(proxy.get())) {
    auto history = p->DelayHistoryForTestUrl(url);
    return !history.empty() && history.back().Delay == 0;
  }
  // Proxies of another class are judged by the same rule from their per-URL states.
  auto states = proxy->ExtraDelayHistories();
  auto s = states.find(url);
  if (s == states.end() || s->second.Alive) return false;
  return !s->second.History.empty() && s->second.History.back().Delay == 0;
}

void observeRequestHistory(const statistic::TrackerInfo&) {}

// counts selects the mode. When it is null, the walk stops as soon as the record limit is reached.
// When it is given, the walk goes on past the limit so that the totals are complete. The totals
// are added to what counts already holds, so it should start at zero.
std::vector<ConnectionRecord> connectionRecords(statistic::Manager& manager, RecordCounts* counts) {
  // Infos are taken during the walk and converted after it.
  std::vector<statistic::TrackerInfoPtr> picked;
  picked.reserve(kMaxConnectionRecords);
  manager.Range([&](const statistic::TrackerPtr& t) {
    auto info = t ? t->Info() : nullptr;
    // Trackers without info or metadata are neither recorded nor counted, which lets the code
    // below read Metadata freely.
    if (!info || !info->Metadata) return true;
    if (!counts) {
      picked.push_back(std::move(info));
      return picked.size() < kMaxConnectionRecords;
    }
    observeRequestHistory(*info);
    ++counts->connections;
    if (info->Metadata->NetWork == constant::NetWork::TCP) ++counts->tcp;
    if (info->Metadata->NetWork == constant::NetWork::UDP) ++counts->udp;
    // This moves info away, so the counting that reads its metadata has to come before it.
    if (picked.size() < kMaxConnectionRecords) picked.push_back(std::move(info));
    return true;
  });
  std::vector<ConnectionRecord> records;
  records.reserve(picked.size());
  for (const auto& info : picked) records.push_back(connectionRecord(*info));
  // Newest first by the start moment itself: the texts drop trailing zeros
  // of the fraction, so they do not sort as the times do.
  std::stable_sort(records.begin(), records.end(),
                   [](const ConnectionRecord& a, const ConnectionRecord& b) { return a.start > b.start; });
  return records;
}

RunningSnapshot collectRunningSnapshot(const ProxyMembers& all, const ProxyTable& engineProxies,
                                       statistic::Manager& manager, const std::string& testURL) {
  RunningSnapshot r;
  // `all` is ordered by name bytes: both lists come out in that order.
  std::map<std::string_view, std::string_view, std::less<>> usedBy;  // member -> last group using it
  for (const auto& [name, proxy] : all) {
    if (!proxy || !isGroupType(proxy->Type())) continue;
    ProxyGroup g = snapshotProxyGroup(name, proxy);
    g.source = builtInGlobal(proxy) ? "internal" : "subscription";
    r.groups.push_back(std::move(g));
  }
  // Filled only once r.groups is complete: the map keeps pointers to its elements and usedBy keeps
  // views of their texts. Adding a group after this point could move the elements and leave both
  // dangling.
  GroupsByName groups;
  for (const ProxyGroup& g : r.groups) {
    groups.emplace(g.name, &g);
    // A later group overwrites an earlier one: if A and B both have n1 as current member, n1 is
    // reported under B.
    if (!g.now.empty()) usedBy[g.now] = g.name;
  }

  std::map<std::string, std::string, std::less<>> protocols;  // per dialer name, for this snapshot
  for (const auto& [name, proxy] : all) {
    if (!proxy || isGroupType(proxy->Type()) || isBuiltinProxy(proxy)) continue;
    ProxyNode n;
    n.name = name;
    n.type = TypeName(proxy);
    constant::ProxyInfo info = proxy->ProxyInfo();
    n.provider_name = std::move(info.ProviderName);
    n.dialer_proxy = std::move(info.DialerProxy);
    if (!n.dialer_proxy.empty()) {
      // Several nodes may share a dialer, so the walk runs once per dialer name. An empty result
      // is kept as well, and an unknown dialer is not looked up again.
      auto cached = protocols.find(n.dialer_proxy);
      if (cached == protocols.end())
        cached = protocols.emplace(n.dialer_proxy, snapshotDialerProtocol(n.dialer_proxy, engineProxies, groups))
                     .first;
      n.dialer_protocol = cached->second;
    }
    if (auto used = usedBy.find(name); used != usedBy.end()) {
      n.selected = true;
      n.group = used->second;
    }
    n.history = proxy->DelayHistory();
    uint16_t delay = proxy->LastDelayForTestUrl(testURL);
    // Delays of 0 and 65535 are not shown. The failure test runs only for those, so a node has a
    // delay, a failed status or neither, but not both.
    if (delay >= 1 && delay <= 65534) {
      n.delay = delay;
    } else if (failedNodeDelayForURL(proxy, testURL)) {
      n.delay_status = "failed";
    }
    r.nodes.push_back(std::move(n));
  }

  r.connections = connectionRecords(manager, &r.counts);
  return r;
}

// The counts are the full totals and can exceed the number of records in connections_json.
void writeRunningSnapshot(Snapshot& s, const RunningSnapshot& r) {
  s.groups_json = ArrayJSON(r.groups, ProxyGroupJSON);
  s.nodes_json = ArrayJSON(r.nodes, ProxyNodeJSON);
  s.connections_json = ArrayJSON(r.connections, ConnectionRecordJSON);
  s.record_counts.connections = r.counts.connections;
  s.record_counts.tcp = r.counts.tcp;
  s.record_counts.udp = r.counts.udp;
}

void fillRunningSnapshot(Snapshot& s, const ProxyMembers& all, std::string_view testURL) {
  // May be null; an empty table then takes its place. Groups and nodes still come from all, only
  // the dialer protocols stay empty.
  auto engineProxies = tunnel::Default()->Proxies();
  static const ProxyTable kNone;
  writeRunningSnapshot(s, collectRunningSnapshot(all, engineProxies ? *engineProxies : kNone,
                                                 statistic::DefaultManager(), std::string(testURL)));
}

}  // namespace zarvo::coreadapter
