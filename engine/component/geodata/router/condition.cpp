/*
 * Turns decoded domain and address lists into matchers. One domain builder puts exact names and
 * whole domains in a compact set and tries substrings and regular expressions one after another;
 * the other gives its patterns of all four kinds to a single matcher group. The address builder
 * merges the ranges into one set. Each builder fills its matcher completely before handing it out
 * as a shared pointer, and matching is const from then on. The negating wrappers invert the answer
 * and keep the count of what they wrap.
 */
#include "engine/component/geodata/router/condition.h"

#include <algorithm>
#include <array>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/geodata/strmatcher/strmatcher.h"
#include "engine/component/cidr/cidr.h"
#include "engine/component/trie/domain_set.h"

namespace zarvo::router {

namespace {

using strmatcher::Type;

class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  trie::DomainSetPtr set;
  std::vector<strmatcher::MatcherPtr> otherMatchers;
  int count = 0;

  bool ApplyDomain(std::string_view domain) const override {
    // The set is asked first; the other patterns are tried one by one after that, so a miss costs
    // more with each one added.
    if (set && set->Has(domain)) return true;
    for (const auto& m : otherMatchers) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count; }
};

class MphDomainMatcher final : public DomainMatcher {
 public:
  strmatcher::MphMatcherGroup matchers;
  int count = 0;
  bool ApplyDomain(std::string_view domain) const override {
    return !matchers.Match(text::ToLower(domain)).empty();
  }
  int Count() const override { return count; }
};

class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

class GeoIPMatcher final : public IPMatcher {
 public:
  cidr::IpCidrSet cidrSet;
  int count = 0;
  int Count() const override { return count; }
  // A zone is dropped before the lookup, so fe80::1%eth0 is tested as fe80::1.
  bool Match(const netip::Addr& ip) const override { return cidrSet.IsContain(ip.WithoutZone()); }
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  int Count() const override { return m_->Count(); }
  bool Match(const netip::Addr& ip) const override { return !m_->Match(ip); }

 private:
  IPMatcherPtr m_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<SuccinctDomainMatcher>();
  // The count is the length of the input list, including items of a type that the switch below
  // passes over.
  m->count = static_cast<int>(domains.size());
  trie::DomainSetBuilder set;
  for (const auto& d : domains) {
    switch (d.Type) {
      case Domain_Type::Plain: {
        auto s = strmatcher::New(Type::Substr, d.Value);
        m->otherMatchers.push_back(std::move(*s));
        break;
      }
      case Domain_Type::Regex: {
        auto r = strmatcher::New(Type::Regex, d.Value);
        if (!r) return Fail(r.error());
        m->otherMatchers.push_back(std::move(*r));
        break;
      }
      case Domain_Type::Domain:
      case Domain_Type::Full: {
        // The "+." prefix keeps the two kinds apart in one set: a Domain item "a.test" goes in as
        // "+.a.test", a Full item as "a.test".
        std::string key = d.Type == Domain_Type::Domain ? "+." + d.Value : d.Value;
        auto r = set.Insert(key);
        if (!r) return Fail(r.error());
        break;
      }
      default:
        break;
    }
  }
  m->set = set.Build();
  return DomainMatcherPtr(std::move(m));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<MphDomainMatcher>();
  for (const auto& d : domains) {
    Type t;
    switch (d.Type) {
      case Domain_Type::Plain:
        t = Type::Substr;
        break;
      case Domain_Type::Regex:
        t = Type::Regex;
        break;
      case Domain_Type::Domain:
        t = Type::Domain;
        break;
      case Domain_Type::Full:
        t = Type::Full;
        break;
      default:
        // Unlike the succinct builder, which ignores an unknown type, this one fails the whole
        // list.
        return Fail(text::Errorf("unsupported domain type %v", static_cast<int32_t>(d.Type)));
    }
    auto r = m->matchers.AddPattern(d.Value, t);
    if (!r) return Fail(r.error());
  }
  auto b = m->matchers.Build();
  if (!b) return Fail(b.error());
  m->count = static_cast<int>(domains.size());
  return DomainMatcherPtr(std::move(m));
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m) { return std::make_shared<NotDomainMatcher>(std::move(m)); }

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto m = std::make_shared<GeoIPMatcher>();
  m->count = static_cast<int>(cidrs.size());
  for (const auto& c : cidrs) {
    netip::Addr a;
    std::array<uint8_t, 16> b{};
    // Copies at most 16 bytes, so a longer Ip cannot overrun b; its real size is checked next and
    // has to be 4 or 16.
    std::copy(c.Ip.begin(), c.Ip.begin() + std::min<size_t>(c.Ip.size(), 16), b.begin());
    if (c.Ip.size() == 4) {
      a = netip::Addr::V4({b[0], b[1], b[2], b[3]});
    } else if (c.Ip.size() == 16) {
      a = netip::Addr::V6(b);
    } else {
      return Fail(text::Errorf("error when loading GeoIP: invalid IP: %s", c.Ip));
    }
    // Compared while still unsigned, so a huge prefix cannot turn negative in the cast below. An
    // IPv4 range takes up to 32, so 24 passes and 33 fails.
    if (c.Prefix > static_cast<uint32_t>(a.BitLen())) {
      static const Error kInvalidPrefix("not valid ipcidr range: invalid Prefix");
      return Fail(text::Errorf("error when loading GeoIP: %w", kInvalidPrefix));
    }
    auto added = m->cidrSet.AddIpCidr(netip::Prefix(a, static_cast<int>(c.Prefix)));
    if (!added) return Fail(text::Errorf("error when loading GeoIP: %w", added.error()));
  }
  // Merging comes after the last range is added and before the matcher is shared.
  if (auto merged = m->cidrSet.Merge(); !merged) return Fail(merged.error());
  return IPMatcherPtr(std::move(m));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m) { return std::make_shared<NotIPMatcher>(std::move(m)); }

}  // namespace zarvo::router
