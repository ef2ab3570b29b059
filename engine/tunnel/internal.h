// Pieces the tunnel's sources share (package-internal).
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>

#include "engine/common/async/context.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/metadata.h"
#include "engine/rules/index/index.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::tunnel {

// One of ips (not empty), picked at random: spreads flows over the
// addresses a name resolved to.
inline netip::Addr RandomOf(const resolver::IPs& ips) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<size_t>(0, ips.size() - 1)(rng)];
}

// A flow that a mode switch does not retire: one of the engine's own (inner)
// or one bound to a named special proxy.
inline bool Detached(const constant::Metadata& m) { return m.Type == constant::Type::INNER || !m.SpecialProxy.empty(); }

// Cancels its context when the scope it guards ends, however it ends.
struct CancelOnExit {
  async::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// The rule list and the sub-rule lists together with their indexes, so a
// walk can jump over runs of host rules that cannot match its flow.
struct RuleIndexes {
  std::shared_ptr<const RuleList> rules;
  std::shared_ptr<const SubRuleSets> subRules;
  rules::index::ListIndex main;
  std::map<std::string, rules::index::ListIndex, std::less<>> subs;

  RuleIndexes(RuleList list, SubRuleSets sub)
      : rules(std::make_shared<const RuleList>(std::move(list))),
        subRules(std::make_shared<const SubRuleSets>(std::move(sub))),
        main(*rules) {
    for (const auto& [name, l] : *subRules) subs.emplace(name, rules::index::ListIndex(l));
  }

  // The index of `list` when it is one of these lists, else null.
  const rules::index::ListIndex* For(const RuleList* list) const {
    if (list == rules.get()) return &main;
    for (const auto& [name, l] : *subRules)
      if (&l == list) return &subs.find(name)->second;
    return nullptr;
  }
};

}  // namespace zarvo::tunnel
