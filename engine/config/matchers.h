// The set matchers that the list readers of the configuration hand to the
// DNS filters and the sniffer: one compact domain set or one merged address
// range set standing for all plain entries of a list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/component/cidr/cidr.h"
#include "engine/component/trie/domain_set.h"
#include "engine/constant/rule.h"

namespace zarvo::config {

class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainSetMatcher(trie::DomainSetPtr set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view domain) const override { return set_ && set_->Has(domain); }
  const trie::DomainSetPtr& Set() const { return set_; }

 private:
  trie::DomainSetPtr set_;
};

class IpCidrSetMatcher final : public constant::IpMatcher {
 public:
  explicit IpCidrSetMatcher(cidr::IpCidrSetPtr set) : set_(std::move(set)) {}
  bool MatchIp(const netip::Addr& ip) const override { return set_ && set_->MatchIp(ip); }
  const cidr::IpCidrSetPtr& Set() const { return set_; }

 private:
  cidr::IpCidrSetPtr set_;
};

// Takes the builder's patterns out (the builder is left empty); none when
// it holds no pattern.
constant::DomainMatcherPtr BuildDomainMatcher(trie::DomainSetBuilder& builder);
// Merges the set (a merge error is returned) and makes the matcher of a
// copy of it; none when it holds no range.
Result<constant::IpMatcherPtr> BuildIpMatcher(cidr::IpCidrSet& set);

// Splits at every sep ("" gives one empty part), as the list keys are read.
std::vector<std::string> SplitAll(std::string_view s, char sep);
// s begins with prefix, compared without regard to ASCII case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace zarvo::config
