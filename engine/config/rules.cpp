// The document's named listeners, rule providers, sub-rules, rules and
// hosts. Every rule target is checked against the proxies and sub-rules,
// every rule set against the rule providers; alias chains of the hosts are
// walked for cycles.
#include <mutex>
#include <set>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/config/config.h"
#include "engine/config/internal.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/log/log.h"
#include "engine/rules/bundle/bundle.h"
#include "engine/rules/common/base.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"
#include "engine/rules/provider/ruleset.h"
#include "engine/rules/wrapper/wrapper.h"

namespace zarvo::config {

namespace {

// A scalar, or a list of scalars, as texts in their default print form.
Result<std::vector<std::string>> Texts(const value::Value& v) {
  std::vector<std::string> out;
  if (v.IsScalar()) {
    out.push_back(value::ToText(v));
    return out;
  }
  if (!v.IsSequence()) return Fail(Error(text::Sprintf("cannot use %v as a text or a list of texts", v)));
  for (const auto& e : v.AsSequence()) {
    if (!e.IsScalar()) return Fail(Error(text::Sprintf("cannot use %v as a text", e)));
    out.push_back(value::ToText(e));
  }
  return out;
}

std::mutex& listerMu() {
  static std::mutex mu;
  return mu;
}
InterfaceLister& lister() {
  static InterfaceLister l;
  return l;
}

Result<std::vector<platform::NetInterface>> ListInterfaces() {
  InterfaceLister l;
  {
    std::lock_guard lk(listerMu());
    l = lister();
  }
  return l ? l() : platform::ListNetInterfaces();
}

// Every address of the machine that is neither loopback nor link-local
// unicast, in interface order.
Result<std::vector<std::string>> LanAddresses() {
  auto ifaces = ListInterfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<std::string> out;
  for (const auto& iface : *ifaces) {
    for (const auto& a : iface.addrs) {
      netip::Addr addr;
      if (a.ip.size() == 4) {
        addr = netip::Addr::V4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
      } else if (a.ip.size() == 16) {
        std::array<uint8_t, 16> b{};
        std::copy(a.ip.begin(), a.ip.end(), b.begin());
        addr = netip::Addr::V6(b).Unmap();
      } else {
        continue;
      }
      if (addr.IsLoopback() || addr.IsLinkLocalUnicast()) continue;
      out.push_back(addr.ToString());
    }
  }
  return out;
}

Error HostsCycle(std::string_view key) { return text::Errorf("%s, there is a cycle in domain name mapping", key); }

// Follows the aliases from target. An entry already met ends the walk as a
// cycle: a wildcard whose target falls under its own pattern leads back to
// itself.
Result<void> WalkAliases(const trie::DomainTrie<resolver::HostValue>& tree, std::string_view key,
                         std::string target) {
  std::set<const void*> visited;
  for (;;) {
    const auto* node = tree.Search(target);
    if (!node || !node->Inited()) return {};
    const resolver::HostValue& v = node->Data();
    if (!v.IsDomain) return {};
    if (v.Domain == key || !visited.insert(node).second) return Fail(HostsCycle(key));
    target = v.Domain;
  }
}

// The depth-first walk over SUB-RULE targets, kept on a stack of its own
// (a long chain of sub-rules must not exhaust the thread's stack).
struct SubRuleWalk {
  const SubRuleMap& subRules;
  // Names whose every reachable sub-rule was walked without a fault: no
  // walk through them can find one, so they are not walked again.
  std::set<std::string, std::less<>> clean;

  Result<void> Walk(const std::string& start, std::vector<std::string> path) {
    if (clean.contains(start)) return {};
    std::multiset<std::string, std::less<>> onPath(path.begin(), path.end());
    struct Frame {
      std::string name;
      const RuleList* rules;
      size_t next;
    };
    std::vector<Frame> frames;
    auto enter = [&](const std::string& name) {
      auto it = subRules.find(name);
      path.push_back(name);
      onPath.insert(name);
      frames.push_back({name, it == subRules.end() ? nullptr : &it->second, 0});
    };
    enter(start);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (!f.rules || f.next >= f.rules->size()) {
        clean.insert(f.name);
        onPath.erase(onPath.find(f.name));
        path.pop_back();
        frames.pop_back();
        continue;
      }
      const size_t i = f.next++;
      const auto& rule = (*f.rules)[i];
      if (rule->RuleType() != constant::RuleType::SubRules) continue;
      const std::string target = rule->Adapter();
      if (!subRules.contains(target))
        return Fail(text::Errorf("sub-rule[%d:%s] error: [%s] not found", i, f.name, target));
      if (onPath.contains(target)) {
        std::string chain;
        for (const auto& p : path) chain += p + "->";
        chain += target;
        return Fail(text::Errorf("sub-rule error: circular references [%s]", chain));
      }
      if (clean.contains(target)) continue;
      enter(target);  // f is not used past this point
    }
    return {};
  }
};

}  // namespace

void SetHostsInterfaceListerForTest(InterfaceLister l) {
  std::lock_guard lk(listerMu());
  lister() = std::move(l);
}

Result<ListenerMap> parseListeners(const RawConfig& cfg) {
  ListenerMap listeners;
  for (size_t i = 0; i < cfg.Listeners.size(); i++) {
    const value::Value& entry = cfg.Listeners[i];
    if (!entry.IsMapping()) return Fail(text::Errorf("listener %d: %w", i, NotAMapping(entry)));
    auto l = linbound::ParseListener(entry.AsMapping());
    if (!l) return Fail(text::Errorf("listener %d: %w", i, l.error()));
    std::string name = (*l)->Name();
    if (listeners.contains(name)) return Fail(text::Errorf("listener %s is the duplicate name", name));
    listeners.emplace(std::move(name), *l);
  }
  return listeners;
}

Result<RuleProviderMap> parseRuleProviders(const RawConfig& cfg) {
  rules::provider::SetTunnel(tunnel::RuleProviderView(tunnel::Default()));
  RuleProviderMap providers;
  for (const auto& [key, mapping] : cfg.RuleProvider) {
    const std::string name = KeyText(key);
    if (!mapping.IsMapping()) return Fail(NotAMapping(mapping));
    auto rp = rules::provider::ParseRuleProvider(name, mapping.AsMapping(), rules::ParseRule,
                                                 rules::bundle::MakeBundleFile);
    if (!rp) return Fail(rp.error());
    providers[name] = *rp;
  }
  return providers;
}

Result<RuleList> parseRules(const std::vector<std::string>& rulesConfig, const ProxyMap& proxies,
                            const RuleProviderMap& ruleProviders, const SubRuleMap& subRules,
                            std::string_view format) {
  RuleList out;
  out.reserve(rulesConfig.size());
  const bool wrap = format == "rules";
  for (size_t i = 0; i < rulesConfig.size(); i++) {
    auto p = rules::common::ParseRulePayload(rulesConfig[i], true);
    // What the errors quote of the line.
    const std::string line = text::Excerpt(rulesConfig[i]);
    if (p.target.empty()) return Fail(text::Errorf("%s[%d] [%s] error: format invalid", format, i, line));
    if (!proxies.contains(p.target)) {
      if (p.type != "SUB-RULE")
        return Fail(text::Errorf("%s[%d] [%s] error: proxy [%s] not found", format, i, line, p.target));
      if (!subRules.contains(p.target))
        return Fail(text::Errorf("%s[%d] [%s] error: sub-rule [%s] not found", format, i, line, p.target));
    }
    // No table is handed over: these tables move (into the configuration,
    // then into the tunnel) and a pointer to them would dangle. SUB-RULE
    // rules find their lists through the tunnel's match helper.
    auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
    if (!rule) return Fail(text::Errorf("%s[%d] [%s] error: %s", format, i, line, rule.error().Text()));
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(name))
        return Fail(text::Errorf("%s[%d] [%s] error: rule set [%s] not found", format, i, line, name));
    }
    if (wrap) {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

Result<void> verifySubRuleCircularReferences(const std::string& name, const SubRuleMap& subRules,
                                             std::vector<std::string> arr) {
  SubRuleWalk walk{subRules, {}};
  return walk.Walk(name, std::move(arr));
}

Result<SubRuleMap> parseSubRules(const RawConfig& cfg, const ProxyMap& proxies, const RuleProviderMap& ruleProviders) {
  SubRuleMap subRules;
  for (const auto& [key, _] : cfg.SubRules) subRules[KeyText(key)];

  for (const auto& [key, lines] : cfg.SubRules) {
    const std::string name = KeyText(key);
    if (name.empty()) return Fail(Error("sub-rule name is empty"));
    const std::string label = "sub-rules[" + name + "]";
    std::vector<std::string> texts;
    if (!lines.IsNull()) {
      if (!lines.IsSequence()) return Fail(text::Errorf("%s: expected a list of rules, got '%s'", label, lines.KindName()));
      for (const auto& l : lines.AsSequence()) {
        if (!l.IsScalar()) return Fail(text::Errorf("%s: expected a rule line, got '%s'", label, l.KindName()));
        texts.push_back(value::ToText(l));
      }
    }
    auto list = parseRules(texts, proxies, ruleProviders, subRules, label);
    if (!list) return Fail(list.error());
    subRules[name] = std::move(*list);
  }

  // One walk for all names: a sub-rule found clean is not walked again.
  SubRuleWalk walk{subRules, {}};
  for (const auto& [key, _] : cfg.SubRules) {
    if (auto r = walk.Walk(KeyText(key), {}); !r) return Fail(r.error());
  }
  return subRules;
}

Result<resolver::HostsPtr> parseHosts(const RawConfig& cfg) {
  trie::DomainTrie<resolver::HostValue> tree;
  if (auto r = tree.Insert("localhost", resolver::HostValue{false, {netip::Addr::V4Loopback()}, ""}); !r)
    log::Errorln("insert localhost to host error: %s", r.error().Text());

  // The aliases inserted, in document order, with the value the key holds
  // at the end.
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& [keyValue, raw] : cfg.Hosts) {
    const std::string key = KeyText(keyValue);
    auto texts = Texts(raw);
    if (!texts) return Fail(texts.error());
    if (texts->size() == 1 && texts->front() == "lan") {
      if (auto lan = LanAddresses(); !lan) {
        log::Errorln("insert lan to host error: %s", lan.error().Text());
      } else {
        *texts = std::move(*lan);
      }
    }
    auto value = resolver::NewHostValue(*texts);
    if (!value) return Fail(text::Errorf("%v is not a valid value", raw));
    if (value->IsDomain) {
      if (auto r = WalkAliases(tree, key, value->Domain); !r) return Fail(r.error());
    }
    const bool alias = value->IsDomain;
    std::string target = value->Domain;
    if (auto r = tree.Insert(key, std::move(*value)); !r) {
      log::Warnln("skip invalid hosts entry: %s", r.error().Text());
      continue;
    }
    std::erase_if(aliases, [&](const auto& a) { return a.first == key; });
    if (alias) aliases.emplace_back(key, std::move(target));
  }

  // Each walk above saw only the entries before it: walk every alias again
  // over the whole table, so that the order of the entries does not decide.
  for (const auto& [key, target] : aliases) {
    if (auto r = WalkAliases(tree, key, target); !r) return Fail(r.error());
  }
  return std::make_shared<const resolver::Hosts>(std::move(tree));
}

}  // namespace zarvo::config
