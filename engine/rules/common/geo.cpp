/*
 * Answers whether a flow's address or host belongs to a country, an autonomous system or a site
 * list. The factory functions prepare the data first, so rules should be made through them;
 * matching then looks the data up on demand. Country rules have two sources, geodata lists or the
 * IP database, chosen by GeodataMode at each call, and share their findings through the code lists
 * in the flow's metadata. The DNS fallback filter wraps a country rule and turns its question
 * round.
 */
#include "engine/rules/common/geo.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/log/log.h"
#include "engine/rules/common/ip.h"

namespace zarvo::rules::common {

namespace {

// Private, unspecified, loopback, multicast or link-local unicast.
bool IsLocal(const netip::Addr& ip) {
  return ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() || ip.IsLinkLocalUnicast();
}

// 4 bytes for IPv4, 16 otherwise (an IPv4-mapped address stays 16).
struct IPBytes {
  std::array<uint8_t, 16> b{};
  // Stays 0 for an invalid address, which makes Span empty.
  size_t n = 0;
  explicit IPBytes(const netip::Addr& ip) {
    if (ip.Is4()) {
      auto v = ip.As4();
      std::memcpy(b.data(), v.data(), 4);
      n = 4;
    } else if (ip.Is6()) {
      b = ip.As16();
      n = 16;
    }
  }
  // Points into this object, so it must not outlive it; the temporaries below last until the end
  // of the full lookup expression.
  std::span<const uint8_t> Span() const { return {b.data(), n}; }
};

std::vector<std::string> Codes(const netip::Addr& ip) {
  return mmdb::IPInstance().LookupCode(IPBytes(ip).Span());
}

bool Holds(const std::vector<std::string>& codes, const std::string& c) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

// The loader's matcher holds the address (a load failure: nullopt).
std::optional<bool> InGeodata(const std::string& country, const netip::Addr& ip) {
  // A load failure is kept apart from a miss because DnsFallbackFilter inverts the answer and must
  // not take a failure for "outside the country".
  auto m = geodata::LoadGeoIPMatcher(country);
  if (!m) return std::nullopt;
  return (*m)->Match(ip);
}

}  // namespace

// --- GEOIP --------------------------------------------------------------------------

constant::RuleType GEOIP::RuleType() const {
  return isSourceIP_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
}

constant::RuleMatch GEOIP::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  const netip::Addr& ip = RuleAddr(m, h, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {};
  // Must come before any data access: NewGEOIP prepares no data for "lan".
  if (country_ == "lan") return Answer(IsLocal(ip), adapter_);
  // Source and destination have separate lists, each shared by the country rules that test the
  // same flow.
  auto& codes = isSourceIP_ ? m.SrcGeoIP : m.DstGeoIP;
  if (geodata::GeodataMode()) {
    // In this mode the list holds only countries already found, so a hit is final but an absence
    // proves nothing and the matcher must be asked.
    if (codes && Holds(*codes, country_)) return Answer(true, adapter_);
    if (!InGeodata(country_, ip).value_or(false)) return {};
    if (!codes) codes.emplace();
    // Only hits are recorded: a later rule on the same country skips the matcher, while a miss is
    // tested again.
    codes->push_back(country_);
    return Answer(true, adapter_);
  }
  // The flow's list is its cache: one database lookup per flow.
  if (!codes) codes = Codes(ip);
  // An empty lookup result still fills the optional, so an address without a country is not looked
  // up twice.
  return Answer(Holds(*codes, country_), adapter_);
}

// With no flow at hand there is no list to reuse, so each call outside "lan" goes to the data. A
// matcher that fails to load counts as no match.
bool GEOIP::MatchIp(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLocal(ip);
  if (geodata::GeodataMode()) return InGeodata(country_, ip).value_or(false);
  return Holds(Codes(ip), country_);
}

bool DnsFallbackFilter::MatchIp(const netip::Addr& ip) const {
  // Invalid and local addresses never call for the fallback servers, whatever the country.
  if (!ip.IsValid() || IsLocal(ip)) return false;
  const std::string& c = geoip_->Country();
  // Local addresses have already left above, so whatever remains is outside "lan".
  if (c == "lan") return true;
  if (geodata::GeodataMode()) {
    auto in = InGeodata(c, ip);
    // True only for a definite miss; if the matcher cannot be loaded, the DNS answer is kept.
    return in.has_value() && !*in;
  }
  // An address without any code also counts as outside: with country "cn", both {"us"} and an
  // empty list give true.
  return !Holds(Codes(ip), c);
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool is_src,
                                        bool no_resolve) {
  std::string c = text::ToLower(country);
  // The constructor takes no_resolve before is_src, the reverse of this function. Both are bool,
  // so the compiler would not notice a swap.
  auto g = std::make_shared<GEOIP>(c, std::string(adapter), no_resolve, is_src);
  if (c == "lan") return g;
  if (auto r = geodata::InitGeoIP(); !r) {
    log::Errorln("can't initial GeoIP: %s", r.error().Text());
    return Fail(r.error());
  }
  if (geodata::GeodataMode()) {
    // Loaded here so that a missing or unreadable list fails the rule's creation; at match time
    // the same failure would only be a silent non-match.
    auto m = geodata::LoadGeoIPMatcher(c);
    if (!m) return Fail(text::Errorf("[GeoIP] %w", m.error()));
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", c, adapter, (*m)->Count());
  }
  return g;
}

Result<std::shared_ptr<DnsFallbackFilter>> NewDnsFallbackFilter(std::string_view country) {
  auto g = NewGEOIP(country, "dns.fallback-filter.geoip", false, true);
  if (!g) return Fail(g.error());
  return std::make_shared<DnsFallbackFilter>(std::move(*g));
}

// --- GEOSITE -------------------------------------------------------------------------

constant::RuleMatch GEOSITE::Match(constant::Metadata& m, const constant::RuleMatchHelper&) const {
  return Answer(MatchDomain(m.RuleHost()), adapter_);
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  // A flow without a host name cannot match, so the matcher is not fetched for it.
  if (domain.empty()) return false;
  // Fetched for each test rather than held by the rule; an error here is dropped and reads as
  // false.
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(domain);
}

Result<router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto m = geodata::LoadGeoSiteMatcher(country_);
  if (!m) return Fail(text::Errorf("load GeoSite data error, %w", m.error()));
  return m;
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (auto r = geodata::InitGeoSite(); !r) {
    log::Errorln("can't initial GeoSite: %s", r.error().Text());
    return Fail(r.error());
  }
  auto g = std::make_shared<GEOSITE>(std::string(country), std::string(adapter));
  // Tried once now, so that a bad list is reported instead of leaving a rule that never matches.
  auto m = g->GetDomainMatcher();
  if (!m) return Fail(m.error());
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", country, adapter, (*m)->Count());
  return g;
}

// --- ASN -----------------------------------------------------------------------------

constant::RuleType ASN::RuleType() const {
  return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
}

constant::RuleMatch ASN::Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const {
  const netip::Addr& ip = RuleAddr(m, h, isSourceIP_, noResolveIP_);
  if (!ip.IsValid()) return {};
  auto [number, org] = mmdb::ASNInstance().LookupASN(IPBytes(ip).Span());
  // Kept for the connection list whether or not the rule matches.
  (isSourceIP_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  // The number is compared as text, so a payload of "064500" does not equal "64500".
  return Answer(number == asn_, adapter_);
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool is_src, bool no_resolve) {
  if (auto r = geodata::InitASN(); !r) {
    log::Errorln("can't initial ASN: %s", r.error().Text());
    return Fail(r.error());
  }
  // As with GEOIP, the constructor wants no_resolve before is_src.
  return std::make_shared<ASN>(std::string(asn), std::string(adapter), no_resolve, is_src);
}

}  // namespace zarvo::rules::common
