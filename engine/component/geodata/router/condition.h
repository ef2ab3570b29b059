// Matchers ("conditions") built from one GeoSite list or one GeoIP country,
// and their negations. Immutable once built; shared by every rule naming
// the same list or country.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/component/geodata/router/geodata.h"

namespace zarvo::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // Entries the matcher was built from (rules log it as the record count).
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const netip::Addr& ip) const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Domain and Full entries go into one domain set (which folds letter case
// itself); keyword and regular-expression entries stay single matchers that
// see the name as given. Unknown entry types are skipped.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// Everything in one MphMatcherGroup; the name is lower-cased first. An
// unknown entry type fails with "unsupported domain type %v".
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m);

// 4-byte ips are IPv4, 16-byte ones IPv6 (a mapped IPv4 stays IPv6).
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m);

}  // namespace zarvo::router
