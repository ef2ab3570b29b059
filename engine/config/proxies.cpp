// The document's proxies, proxy providers and proxy groups: the built-in
// outbounds, the document's proxies, the providers, the groups in an order
// where every group comes after the groups it names, the "default" provider
// over GLOBAL's members and the GLOBAL select group itself.
#include <algorithm>
#include <deque>
#include <optional>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/structure/structure.h"
#include "engine/common/text/format.h"
#include "engine/config/config.h"
#include "engine/config/internal.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::config {

namespace {

using constant::AdapterType;

const structure::DecoderOption& GroupOption() {
  static const structure::DecoderOption opt{"group", true, nullptr};
  return opt;
}

// One name met while sorting the groups: a group (data set) or a name that
// groups only refer to.
struct graphNode {
  int indegree = 0;
  int topo = -1;
  const value::Mapping* data = nullptr;
  int outdegree = 0;
  std::optional<outboundgroup::GroupCommonOption> option;
  std::vector<std::string> from;
};

// The graph in the order its names were first met, so that every walk over
// it is reproducible.
class Graph {
 public:
  graphNode* Find(const std::string& name) {
    auto it = nodes_.find(name);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  graphNode& Add(const std::string& name) {
    auto [it, fresh] = nodes_.try_emplace(name);
    if (fresh) order_.push_back(name);
    return it->second;
  }
  void Remove(const std::string& name) { nodes_.erase(name); }
  bool Empty() const { return nodes_.empty(); }
  // Names still present, in the order they were first met.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& n : order_)
      if (nodes_.contains(n)) out.push_back(n);
    return out;
  }

 private:
  std::map<std::string, graphNode, std::less<>> nodes_;
  std::vector<std::string> order_;
};

constant::ProxyPtr Wrap(constant::ProxyAdapterPtr adapter) { return adapter::NewProxy(std::move(adapter)); }

}  // namespace

Result<void> proxyGroupsDagSort(value::Sequence& groupsConfig) {
  // The mappings are read from a copy while the list is rewritten.
  const value::Sequence groups = groupsConfig;
  Graph graph;
  structure::Decoder decoder(GroupOption());

  for (const auto& entry : groups) {
    outboundgroup::GroupCommonOption option;
    if (!entry.IsMapping()) return Fail(text::Errorf("ProxyGroup %s: %s", option.Name, NotAMapping(entry).Text()));
    if (auto r = decoder.Decode(entry.AsMapping(), &option); !r)
      return Fail(text::Errorf("ProxyGroup %s: %s", option.Name, r.error().Text()));
    const std::string groupName = option.Name;
    if (graphNode* node = graph.Find(groupName)) {
      if (node->data) return Fail(text::Errorf("ProxyGroup %s: duplicate group name", groupName));
      node->data = &entry.AsMapping();
      node->option = option;
    } else {
      graphNode& fresh = graph.Add(groupName);
      fresh.data = &entry.AsMapping();
      fresh.option = option;
    }
    for (const auto& member : option.Proxies) {
      if (graphNode* node = graph.Find(member)) {
        node->indegree++;
      } else {
        graph.Add(member).indegree = 1;
      }
    }
  }

  // Groups nobody names first; each is written from the end of the list so
  // that a group lands after every group it names.
  std::deque<std::string> queue;
  for (const auto& name : graph.Names())
    if (graph.Find(name)->indegree == 0) queue.push_back(name);
  const size_t count = groupsConfig.size();
  size_t index = 0;
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    graphNode* node = graph.Find(name);
    if (node->data) {
      node->topo = static_cast<int>(index);
      groupsConfig[count - 1 - index] = value::Value(*node->data);
      index++;
      for (const auto& member : node->option->Proxies) {
        graphNode* m = graph.Find(member);
        if (--m->indegree == 0) queue.push_back(member);
      }
    }
    graph.Remove(name);
  }
  if (graph.Empty()) return {};

  // A loop: peel off, from the far end, every node that leads to no loop.
  // What stays is on a loop or between two loops.
  for (const auto& name : graph.Names()) {
    graphNode* node = graph.Find(name);
    if (!node->data) continue;
    for (const auto& member : node->option->Proxies) {
      node->outdegree++;
      graph.Find(member)->from.push_back(name);
    }
  }
  for (const auto& name : graph.Names())
    if (graph.Find(name)->outdegree == 0) queue.push_back(name);
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    for (const auto& f : graph.Find(name)->from) {
      graphNode* user = graph.Find(f);
      if (--user->outdegree == 0) queue.push_back(f);
    }
    graph.Remove(name);
  }
  auto names = graph.Names();
  std::sort(names.begin(), names.end());
  std::string list = "[";
  for (size_t i = 0; i < names.size(); i++) list += (i ? " " : "") + names[i];
  list += "]";
  return Fail(text::Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s", list));
}

Result<void> validateDialerProxies(const ProxyMap& proxies) {
  std::map<std::string, std::string, std::less<>> dialerOf;
  for (const auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer))
      return Fail(text::Errorf("proxy [%s] dialer-proxy [%s] not found", name, dialer));
    dialerOf.emplace(name, std::move(dialer));
  }

  enum class State { kUnvisited, kVisiting, kDone };
  std::map<std::string, State, std::less<>> state;
  for (const auto& [start, _] : dialerOf) {
    std::vector<std::string> path;
    std::string current = start;
    for (;;) {
      State& s = state[current];
      if (s == State::kDone) break;
      if (s == State::kVisiting) return Fail(text::Errorf("proxy [%s] has circular dialer-proxy dependency", start));
      s = State::kVisiting;
      path.push_back(current);
      auto next = dialerOf.find(current);
      if (next == dialerOf.end()) break;
      current = next->second;
    }
    for (const auto& n : path) state[n] = State::kDone;
  }
  return {};
}

Result<ProxiesResult> parseProxies(const RawConfig& cfg) {
  ProxiesResult out;
  ProxyMap& proxies = out.proxies;
  ProviderMap& providers = out.providers;
  std::vector<std::string> globalMembers{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;
  const constant::TunnelPtr tunnel = tunnel::Default();

  proxies["DIRECT"] = Wrap(outbound::NewDirect());
  proxies["REJECT"] = Wrap(outbound::NewReject());
  proxies["REJECT-DROP"] = Wrap(outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = Wrap(outbound::NewCompatible());
  proxies["PASS"] = Wrap(outbound::NewPass());
  proxies["PASS-RULE"] = Wrap(outbound::NewPassRule());

  for (size_t i = 0; i < cfg.Proxy.size(); i++) {
    const value::Value& entry = cfg.Proxy[i];
    if (!entry.IsMapping()) return Fail(text::Errorf("proxy %d: %w", i, NotAMapping(entry)));
    auto proxy = adapter::ParseProxy(entry.AsMapping(), {adapter::WithTunnelForAPI(tunnel)});
    if (!proxy) return Fail(text::Errorf("proxy %d: %w", i, proxy.error()));
    std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Fail(text::Errorf("proxy %s is the duplicate name", name));
    proxies.emplace(name, *proxy);
    globalMembers.push_back(name);
    allProxies.push_back(std::move(name));
  }

  value::Sequence groupsConfig = cfg.ProxyGroup;
  bool hasGlobal = false;
  for (size_t k = 0; k < groupsConfig.size(); k++) {
    const value::Value& name = groupsConfig[k]["name"];
    if (!name.IsString()) return Fail(text::Errorf("proxy group %d: missing name", k));
    globalMembers.push_back(name.AsString());
    if (name.AsString() == "GLOBAL") hasGlobal = true;
  }

  if (auto r = proxyGroupsDagSort(groupsConfig); !r) return Fail(r.error());

  // Document order: the same document always builds the same providers in
  // the same order.
  for (const auto& [key, mapping] : cfg.ProxyProvider) {
    const std::string name = KeyText(key);
    if (name == "default") return Fail(text::Errorf("can not defined a provider called `%s`", name));
    if (!mapping.IsMapping())
      return Fail(text::Errorf("parse proxy provider %s error: %w", name, NotAMapping(mapping)));
    auto pd = provider::ParseProxyProvider(name, mapping.AsMapping(), tunnel);
    if (!pd) return Fail(text::Errorf("parse proxy provider %s error: %w", name, pd.error()));
    providers[name] = *pd;
    allProviders.push_back(name);
  }
  std::sort(allProviders.begin(), allProviders.end());

  for (size_t m = 0; m < groupsConfig.size(); m++) {
    auto group = outboundgroup::ParseProxyGroup(groupsConfig[m].AsMapping(), proxies, providers, allProxies,
                                                allProviders);
    if (!group) return Fail(text::Errorf("proxy group[%d]: %w", m, group.error()));
    std::string name = (*group)->Name();
    if (proxies.contains(name)) return Fail(text::Errorf("proxy group %s: the duplicate name", name));
    proxies.emplace(std::move(name), Wrap(*group));
  }

  std::vector<constant::ProxyPtr> members;
  for (const auto& name : globalMembers) {
    auto it = proxies.find(name);
    if (it == proxies.end()) continue;
    const AdapterType type = it->second->Type();
    if (type == AdapterType::Pass || type == AdapterType::PassRule) continue;
    members.push_back(it->second);
  }
  auto hc = provider::NewHealthCheck(members, "", 5000, 0, true, {});
  auto pd = provider::NewCompatibleProvider("default", members, hc);
  if (!pd) return Fail(pd.error());
  providers["default"] = *pd;

  if (!hasGlobal) {
    outboundgroup::GroupCommonOption option;
    option.Name = "GLOBAL";
    auto global = outboundgroup::NewSelector("", proxies.at("COMPATIBLE"), {*pd}, option);
    if (!global) return Fail(text::Errorf("new GLOBAL proxy group error: %w", global.error()));
    proxies["GLOBAL"] = Wrap(*global);
  }

  if (auto r = validateDialerProxies(proxies); !r) return Fail(r.error());
  return out;
}

}  // namespace zarvo::config
