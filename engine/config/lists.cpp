// Domain and address lists of the document ("dns.fake-ip-filter",
// "sniffer.skip-src-address", ...): plain entries go into one set matcher,
// "geosite:", "geoip:" and "rule-set:" references become matchers of their
// own, placed before the set in entry order.
#include <optional>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/config/config.h"
#include "engine/config/matchers.h"
#include "engine/log/log.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/provider/ruleset.h"

namespace zarvo::config {

namespace {

using constant::provider::RuleBehavior;

// "geosite:cn,private:x" names "cn" and "private": the text between the
// first and the second ":", split at ",", as written.
std::vector<std::string> ReferenceNames(std::string_view entry) {
  auto fields = SplitAll(entry, ':');
  // The callers have already seen the prefix, so a second field exists. Spaces are kept:
  // "geosite:cn, private" asks for "cn" and " private". "geosite:" alone gives one empty name,
  // which is looked up like any other.
  return SplitAll(fields.size() > 1 ? fields[1] : std::string(), ',');
}

// The rule-set matcher for a provider of the wanted behaviour; a classical
// provider is taken with a warning (only its rules of the wanted kind can
// match).
Result<std::shared_ptr<rules::provider::RuleSet>> RuleSetFor(std::string_view name, std::string_view adapterName,
                                                             const RuleProviderMap& ruleProviders,
                                                             RuleBehavior refused, std::string_view expect,
                                                             std::string_view classicalWarning) {
  auto it = ruleProviders.find(name);
  // A name mapped to a null provider is reported as missing, which also keeps the call below from
  // a null pointer.
  if (it == ruleProviders.end() || !it->second) return Fail(text::Errorf("not found rule-set: %s", name));
  RuleBehavior behavior = it->second->Behavior();
  // Each caller refuses the one behaviour that cannot match its kind: domain lists refuse IPCIDR,
  // address lists refuse Domain.
  if (behavior == refused)
    return Fail(text::Errorf("rule provider type error, expect %s,actual %s", expect,
                             constant::provider::String(behavior)));
  if (behavior == RuleBehavior::Classical)
    log::Warnln(classicalWarning, name, constant::provider::String(behavior));
  return rules::provider::NewRuleSet(name, adapterName, false, true);
}

}  // namespace

// Never returns an empty vector, so callers may take element 0, and keeps empty parts: "a,,b"
// gives "a", "", "b".
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::AsciiEqualFold(s.substr(0, prefix.size()), prefix);
}

constant::DomainMatcherPtr BuildDomainMatcher(trie::DomainSetBuilder& builder) {
  // This test has to come before Build, which empties the builder. Returning null lets the caller
  // add no matcher instead of one that never matches.
  if (builder.Keys().empty()) return nullptr;
  return std::make_shared<DomainSetMatcher>(builder.Build());
}

// There are three outcomes: an error, a null matcher for an empty set, or a matcher. Callers must
// test the result first and the pointer second.
Result<constant::IpMatcherPtr> BuildIpMatcher(cidr::IpCidrSet& set) {
  if (set.Len() == 0) return constant::IpMatcherPtr();
  if (auto r = set.Merge(); !r) return Fail(r.error());
  // The matcher gets its own copy, so ranges added to the caller's set later do not change a
  // matcher in use.
  return constant::IpMatcherPtr(std::make_shared<IpCidrSetMatcher>(std::make_shared<cidr::IpCidrSet>(set)));
}

Result<constant::DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view adapterName,
                                                      const RuleProviderMap& ruleProviders) {
  auto rs = RuleSetFor(name, adapterName, ruleProviders, RuleBehavior::IPCIDR, "domain",
                       "%s provider is %s, only matching it contain domain rule");
  if (!rs) return Fail(rs.error());
  return constant::DomainMatcherPtr(*rs);
}

Result<constant::IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view adapterName,
                                              const RuleProviderMap& ruleProviders) {
  auto rs = RuleSetFor(name, adapterName, ruleProviders, RuleBehavior::Domain, "ipcidr",
                       "%s provider is %s, only matching it contain ip rule");
  if (!rs) return Fail(rs.error());
  return constant::IpMatcherPtr(*rs);
}

// With a null builder the plain entries go into a local one; with the caller's builder they join
// whatever it already holds. For "a.com", "geosite:cn", "b.com" and a null builder the result is
// two matchers: the geosite one, then a set with both domains.
Result<std::vector<constant::DomainMatcherPtr>> parseDomain(const std::vector<std::string>& list,
                                                            trie::DomainSetBuilder* builder,
                                                            std::string_view adapterName,
                                                            const RuleProviderMap& ruleProviders) {
  std::vector<constant::DomainMatcherPtr> matchers;
  // Declared outside the loop because builder may point into it until the end.
  std::optional<trie::DomainSetBuilder> own;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (HasPrefixFold(entry, "geosite:")) {
      for (const auto& name : ReferenceNames(entry)) {
        auto m = rules::common::NewGEOSITE(name, adapterName);
        // The index counts from 0, so the third entry is reported as [2].
        if (!m) return Fail(text::Errorf("%s[%d] %q: %w", adapterName, i, entry, m.error()));
        matchers.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : ReferenceNames(entry)) {
        auto m = parseDomainRuleSet(name, adapterName, ruleProviders);
        if (!m) return Fail(text::Errorf("%s[%d] %q: %w", adapterName, i, entry, m.error()));
        matchers.push_back(*m);
      }
    } else {
      if (builder == nullptr) builder = &own.emplace();
      if (auto r = builder->Insert(entry); !r) return Fail(text::Errorf("%s[%d]: %w", adapterName, i, r.error()));
    }
  }
  // This also sees patterns that the caller's builder held before the call, so a list without
  // plain entries may still yield a set matcher.
  if (builder != nullptr)
    if (auto set = BuildDomainMatcher(*builder)) matchers.push_back(std::move(set));
  return matchers;
}

// Works as parseDomain does, but returns errors as they come, without adding the list name or
// index.
Result<std::vector<constant::IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& list, cidr::IpCidrSet* set,
                                                        std::string_view adapterName,
                                                        const RuleProviderMap& ruleProviders) {
  std::vector<constant::IpMatcherPtr> matchers;
  std::optional<cidr::IpCidrSet> own;
  for (const auto& entry : list) {
    if (HasPrefixFold(entry, "geoip:")) {
      for (const auto& name : ReferenceNames(entry)) {
        auto m = rules::common::NewGEOIP(name, adapterName, false, false);
        if (!m) return Fail(m.error());
        matchers.push_back(*m);
      }
    } else if (HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : ReferenceNames(entry)) {
        auto m = parseIPRuleSet(name, adapterName, ruleProviders);
        if (!m) return Fail(m.error());
        matchers.push_back(*m);
      }
    } else {
      if (set == nullptr) set = &own.emplace();
      if (auto r = set->AddIpCidrForString(entry); !r) return Fail(r.error());
    }
  }
  // The caller's set is merged in place and keeps its ranges, so passing the same set for a second
  // list gives a matcher that covers both lists.
  if (set != nullptr) {
    auto m = BuildIpMatcher(*set);
    if (!m) return Fail(m.error());
    if (*m) matchers.push_back(std::move(*m));
  }
  return matchers;
}

}  // namespace zarvo::config
