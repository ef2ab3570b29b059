// Rules and the matchers that rules, sniffers and DNS filters share. Rules
// are immutable once built and shared by every flow task; the only state a
// match writes is the flow's own Metadata (lazy addresses, country codes,
// process fields) and a wrapper's atomic counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/constant/metadata.h"
#include "engine/constant/types.h"

namespace zarvo::constant {

// The actions the tunnel hands to every rule match. They are plain calls:
// a match never suspends. ResolveIP and FindProcess each act at most once
// per flow; where the lookup has to wait, the tunnel may answer "not yet"
// (the fields stay unset), do the lookup after the rule has answered and
// ask that rule again, so a rule must answer from the metadata alone.
class Rule;
// Named ordered rule lists, as SUB-RULE rules name them.
using SubRuleSetTable = std::map<std::string, std::vector<std::shared_ptr<Rule>>, std::less<>>;

struct RuleMatchHelper {
  // Fills DstIP from Host when the flow has a name but no address.
  std::function<void()> ResolveIP;
  // Fills Process, ProcessPath and Uid from the owning process.
  std::function<void()> FindProcess;
  // True when a rule with this outbound is to be passed over for the flow.
  std::function<bool(std::string_view adapter)> CheckPassRule;
  // When this rule walk began. Rule wrappers stamp hits and misses with it,
  // so a walk over many rules reads the clock once; left unset, each
  // wrapper reads the clock itself.
  std::chrono::system_clock::time_point Now{};
  // The sub-rule lists the walk's rules were installed with (the tunnel
  // keeps them together); SUB-RULE rules look their lists up here first,
  // so the table they were parsed with need not outlive the parse.
  const SubRuleSetTable* SubRules = nullptr;
};

struct RuleMatch {
  bool matched = false;
  std::string adapter;  // the outbound to use when matched
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target outbound name.
  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  virtual std::string Payload() const = 0;
  // The rule providers the rule uses.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule with hit/miss statistics and an on/off switch.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netip::Addr& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<const IpMatcher>;

}  // namespace zarvo::constant
