// RULE-SET,name,target[,src|no-resolve]: matches when the rule provider
// called name does. The provider is looked up at match time in the
// tunnel's current table, so a reloaded or replaced provider is used at
// once. The rule also serves as a domain and an IP matcher (DNS filters).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"

namespace zarvo::rules::provider {

// The process's tunnel as rule providers see it; set by the configuration
// before it builds providers, read by rules and providers afterwards.
void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel);
std::shared_ptr<constant::provider::Tunnel> GetTunnel();

class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  // no_resolve is forced on with is_src.
  RuleSet(std::string provider, std::string adapter, bool is_src, bool no_resolve)
      : provider_(std::move(provider)), adapter_(std::move(adapter)), is_src_(is_src), no_resolve_(no_resolve || is_src) {}

  std::string Adapter() const override { return adapter_; }
  // The target comes back whether or not the provider matched; a missing
  // provider matches nothing and gives no target. With src the flow's
  // source and destination are swapped while the provider looks, and put
  // back on every way out.
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return provider_; }
  std::vector<std::string> ProviderNames() const override { return {provider_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const netip::Addr& ip) const override;

 private:
  std::string provider_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

std::shared_ptr<RuleSet> NewRuleSet(std::string_view provider, std::string_view adapter, bool is_src,
                                    bool no_resolve);

}  // namespace zarvo::rules::provider
