/*
 * Resolves a RULE-SET rule to its provider on each match and asks that provider. The tunnel set by
 * SetTunnel is a process-wide atomic pointer; Match takes it, then the table, then the provider,
 * and a gap at any step means no match.
 */
#include "engine/rules/provider/ruleset.h"

#include <atomic>

namespace zarvo::rules::provider {
namespace {

std::atomic<std::shared_ptr<constant::provider::Tunnel>>& TunnelRef() {
  static std::atomic<std::shared_ptr<constant::provider::Tunnel>> t;
  return t;
}

}  // namespace

void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel) { TunnelRef().store(std::move(tunnel)); }
std::shared_ptr<constant::provider::Tunnel> GetTunnel() { return TunnelRef().load(); }

constant::RuleMatch RuleSet::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto tunnel = GetTunnel();
  if (!tunnel) return {};
  auto table = tunnel->RuleProviders();
  if (!table) return {};
  auto it = table->find(provider_);
  if (it == table->end() || !it->second) return {};

  constant::RuleMatchHelper h = helper;
  // Clearing it in a copy leaves the caller's helper intact for later rules; IpCidrStrategy then
  // tests the address as it stands.
  if (no_resolve_) h.ResolveIP = nullptr;
  struct Unswap {
    constant::Metadata* m;
    ~Unswap() {
      if (m) m->SwapSrcDst();
    }
  } unswap{nullptr};
  if (is_src_) {
    m.SwapSrcDst();
    // Armed only after the swap, so the destructor never reverses one that did not happen.
    unswap.m = &m;
  }
  bool matched = it->second->Match(m, h);
  return {matched, adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata m;
  m.Host = std::string(domain);
  return Match(m, {}).matched;
}

bool RuleSet::MatchIp(const netip::Addr& ip) const {
  constant::Metadata m;
  m.DstIP = ip;
  return Match(m, {}).matched;
}

std::shared_ptr<RuleSet> NewRuleSet(std::string_view provider, std::string_view adapter, bool is_src,
                                    bool no_resolve) {
  return std::make_shared<RuleSet>(std::string(provider), std::string(adapter), is_src, no_resolve);
}

}  // namespace zarvo::rules::provider
