// Rules on the geography of a flow: the country of an address (GEOIP,
// SRC-GEOIP), its autonomous system (IP-ASN, SRC-IP-ASN) and the host
// name against a GeoSite list (GEOSITE), plus the DNS fallback filter's
// view of a GEOIP rule. The data behind them belongs to the geodata front
// and the IP databases; a match-time failure is a silent non-match.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/netip/netip.h"
#include "engine/component/geodata/router/condition.h"
#include "engine/rules/common/base.h"

namespace zarvo::rules::common {

class GEOIP : public Base, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool no_resolve, bool is_src)
      : country_(std::move(country)), adapter_(std::move(adapter)), noResolveIP_(no_resolve), isSourceIP_(is_src) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override;
  // For "geoip:" entries: reads and writes no metadata.
  bool MatchIp(const netip::Addr& ip) const override;

  const std::string& Country() const { return country_; }

 private:
  std::string country_;  // lower-cased
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Whether an address in a DNS answer calls for the fallback servers.
class DnsFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<const GEOIP> g) : geoip_(std::move(g)) {}
  bool MatchIp(const netip::Addr& ip) const override;
  const GEOIP& Rule() const { return *geoip_; }

 private:
  std::shared_ptr<const GEOIP> geoip_;
};

// Lower-cases the country; unless "lan", makes sure the data is there
// ("can't initial GeoIP: %s") and, in geodata mode, loads the matcher
// ("[GeoIP] %w").
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool is_src,
                                        bool no_resolve);
// The fallback view of a GEOIP rule on the filter's country.
Result<std::shared_ptr<DnsFallbackFilter>> NewDnsFallbackFilter(std::string_view country);

class GEOSITE final : public Base, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  bool MatchDomain(std::string_view domain) const override;
  // The list's matcher from the front's cache ("load GeoSite data error, %w").
  Result<router::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;  // letter case unchanged
  std::string adapter_;
};

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool no_resolve, bool is_src)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), noResolveIP_(no_resolve), isSourceIP_(is_src) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override;

 private:
  std::string asn_;
  std::string adapter_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// Makes sure the ASN database is there ("can't initial ASN: %s").
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool is_src, bool no_resolve);

}  // namespace zarvo::rules::common
