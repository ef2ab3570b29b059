// The `dns` section: checks, nameserver lists and policies, the fake-IP
// pools and filter, and the fallback filter. Checks run in a fixed order and
// the first failure ends the parse.
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/config/config.h"
#include "engine/config/matchers.h"
#include "engine/log/log.h"
#include "engine/rules/common/base.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/parser.h"

namespace zarvo::config {

namespace {

using constant::provider::RuleBehavior;

bool IsIPLiteral(std::string_view s) { return netip::ParseIP(s).has_value(); }

// A bootstrap server must be reachable without a lookup of its own.
bool PureIP(const dns::NameServer& ns) {
  if (ns.Net == "system") return true;
  if (auto hp = netip::SplitHostPort(ns.Addr); hp && IsIPLiteral(hp->host)) return true;
  auto u = url::Parse(ns.Addr);
  if (!u || IsIPLiteral(u->host)) return true;
  auto hp = netip::SplitHostPort(u->host);
  return hp && IsIPLiteral(hp->host);
}

bool DomainRuleKind(constant::RuleType t) {
  using constant::RuleType;
  switch (t) {
    case RuleType::Domain:
    case RuleType::DomainSuffix:
    case RuleType::DomainKeyword:
    case RuleType::DomainRegex:
    case RuleType::DomainWildcard:
    case RuleType::GeoSite:
    case RuleType::RuleSet:
    case RuleType::Match:
      return true;
    default:
      return false;
  }
}

Result<void> BuildFakeIP(const RawConfig& cfg, const RuleProviderMap& ruleProviders, DNS& out) {
  const RawDNS& raw = cfg.DNS;
  std::optional<trie::DomainSetBuilder> fallbackNames;
  if (raw.FakeIPFilterMode != constant::FilterMode::Rule && !out.Fallback.empty()) {
    fallbackNames.emplace();
    for (const auto& ns : out.Fallback) {
      if (IsIPLiteral(ns.Addr)) continue;
      if (auto r = fallbackNames->Insert(ns.Addr); !r)
        log::Warnln("skip fallback nameserver in fake-ip filter: %s", r.error().Text());
    }
  }

  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Mode = raw.FakeIPFilterMode;
  if (raw.FakeIPFilterMode == constant::FilterMode::Rule) {
    auto filter = parseFakeIPRules(raw.FakeIPFilter, ruleProviders);
    if (!filter) return Fail(filter.error());
    skipper->Rules = std::move(*filter);
  } else {
    auto host = parseDomain(raw.FakeIPFilter, fallbackNames ? &*fallbackNames : nullptr, "dns.fake-ip-filter",
                            ruleProviders);
    if (!host) return Fail(host.error());
    skipper->Host = std::move(*host);
  }
  out.FakeIPSkipper = std::move(skipper);
  out.FakeIPTTL = raw.FakeIPTTL;

  for (auto [range, pool] : {std::pair{&out.FakeIPRange, &out.FakeIPPool}, {&out.FakeIPRange6, &out.FakeIPPool6}}) {
    if (!range->IsValid()) continue;
    auto p = fakeip::New(*range, 1000, cfg.Profile.StoreFakeIP);
    if (!p) return Fail(p.error());
    *pool = std::move(*p);
  }
  if (!out.FakeIPPool && !out.FakeIPPool6)
    return Fail(Error("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
  return {};
}

Result<void> BuildFallbackFilter(const RawFallbackFilter& raw, DNS& out) {
  if (raw.GeoIP) {
    auto f = rules::common::NewDnsFallbackFilter(raw.GeoIPCode);
    if (!f) return Fail(text::Errorf("load GeoIP dns fallback filter error, %w", f.error()));
    out.FallbackIPFilter.push_back(std::move(*f));
  }
  if (!raw.IPCIDR.empty()) {
    cidr::IpCidrSet set;
    for (size_t i = 0; i < raw.IPCIDR.size(); ++i)
      if (auto r = set.AddIpCidrForString(raw.IPCIDR[i]); !r)
        return Fail(text::Errorf("DNS FallbackIP[%d] format error: %w", i, r.error()));
    auto m = BuildIpMatcher(set);
    if (!m) return Fail(m.error());
    if (*m) out.FallbackIPFilter.push_back(std::move(*m));
  }
  if (!raw.Domain.empty()) {
    trie::DomainSetBuilder builder;
    for (size_t i = 0; i < raw.Domain.size(); ++i)
      if (auto r = builder.Insert(raw.Domain[i]); !r)
        return Fail(text::Errorf("DNS FallbackDomain[%d] format error: %w", i, r.error()));
    if (auto m = BuildDomainMatcher(builder)) out.FallbackDomainFilter.push_back(std::move(m));
  }
  if (!raw.GeoSite.empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t i = 0; i < raw.GeoSite.size(); ++i) {
      auto m = rules::common::NewGEOSITE(raw.GeoSite[i], "dns.fallback-filter.geosite");
      if (!m) return Fail(text::Errorf("DNS FallbackGeosite[%d] format error: %w", i, m.error()));
      out.FallbackDomainFilter.push_back(std::move(*m));
    }
  }
  return {};
}

}  // namespace

Result<RuleList> parseFakeIPRules(const std::vector<std::string>& lines, const RuleProviderMap& ruleProviders) {
  RuleList out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::common::ParseRulePayload(line, true);
    std::string action = text::ToLower(p.target);
    if (action != "fake-ip" && action != "real-ip")
      return Fail(text::Errorf("dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'",
                               i, line, action));
    if (p.type == "RULE-SET") {
      auto it = ruleProviders.find(p.payload);
      if (it == ruleProviders.end() || !it->second)
        return Fail(text::Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", i, line, p.payload));
      RuleBehavior behavior = it->second->Behavior();
      if (behavior == RuleBehavior::IPCIDR)
        return Fail(text::Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or classical",
                                 i, line, constant::provider::String(behavior)));
      if (behavior == RuleBehavior::Classical)
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.payload,
                    constant::provider::String(behavior));
    }
    auto rule = rules::ParseRule(p.type, p.payload, action, p.params);
    if (!rule) return Fail(text::Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, line, rule.error()));
    if (!DomainRuleKind((*rule)->RuleType()))
      return Fail(text::Errorf(
          "dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules allowed", i, line,
          p.type));
    out.push_back(std::move(*rule));
  }
  return out;
}

Result<std::shared_ptr<DNS>> parseDNS(const RawConfig& cfg, const RuleProviderMap& ruleProviders) {
  const RawDNS& raw = cfg.DNS;
  if (raw.Enable && raw.NameServer.empty())
    return Fail(Error("if DNS configuration is turned on, NameServer cannot be empty"));
  if (raw.RespectRules && raw.ProxyServerNameserver.empty())
    return Fail(Error("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"));

  auto out = std::make_shared<DNS>();
  out->Enable = raw.Enable;
  out->PreferH3 = raw.PreferH3;
  out->IPv6 = raw.IPv6;
  out->IPv6Timeout = raw.IPv6Timeout;
  out->UseHosts = raw.UseHosts;
  out->UseSystemHosts = raw.UseSystemHosts;
  out->Listen = raw.Listen;
  out->ListenRoutingMark = raw.ListenRoutingMark;
  out->EnhancedMode = raw.EnhancedMode;
  out->CacheAlgorithm = raw.CacheAlgorithm;
  out->CacheMaxSize = raw.CacheMaxSize;

  auto read = [](const std::vector<std::string>& list, bool respectRules, bool preferH3,
                 std::vector<dns::NameServer>& into) -> Result<void> {
    auto r = parseNameServer(list, respectRules, preferH3);
    if (!r) return Fail(r.error());
    into = std::move(*r);
    return {};
  };
  auto readPolicy = [&](const value::Mapping& m, std::string_view name, bool respectRules,
                        std::vector<dns::Policy>& into) -> Result<void> {
    auto r = parseNameServerPolicy(m, name, ruleProviders, respectRules, raw.PreferH3);
    if (!r) return Fail(r.error());
    into = std::move(*r);
    return {};
  };
  if (auto r = read(raw.NameServer, raw.RespectRules, raw.PreferH3, out->NameServer); !r) return Fail(r.error());
  if (auto r = read(raw.Fallback, raw.RespectRules, raw.PreferH3, out->Fallback); !r) return Fail(r.error());
  if (auto r = readPolicy(raw.NameServerPolicy, "dns.nameserver-policy", raw.RespectRules, out->NameServerPolicy); !r)
    return Fail(r.error());
  if (auto r = read(raw.ProxyServerNameserver, false, raw.PreferH3, out->ProxyServerNameserver); !r)
    return Fail(r.error());
  if (auto r = readPolicy(raw.ProxyServerNameserverPolicy, "dns.proxy-server-nameserver-policy", false,
                          out->ProxyServerPolicy);
      !r)
    return Fail(r.error());
  if (!out->ProxyServerPolicy.empty() && out->ProxyServerNameserver.empty())
    return Fail(Error("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"));

  if (auto r = read(raw.DirectNameServer, false, raw.PreferH3, out->DirectNameServer); !r) return Fail(r.error());
  out->DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  if (raw.DefaultNameserver.empty()) return Fail(Error("default nameserver should have at least one nameserver"));
  if (auto r = read(raw.DefaultNameserver, false, raw.PreferH3, out->DefaultNameserver); !r) return Fail(r.error());
  for (const auto& ns : out->DefaultNameserver)
    if (!PureIP(ns)) return Fail(Error("default nameserver should be pure IP"));

  if (!raw.FakeIPRange.empty()) {
    auto p = netip::ParsePrefix(raw.FakeIPRange);
    if (!p) return Fail(p.error());
    if (!p->addr().Is4()) return Fail(Error("dns.fake-ip-range must be a IPv4 prefix"));
    out->FakeIPRange = *p;
  }
  if (!raw.FakeIPRange6.empty()) {
    auto p = netip::ParsePrefix(raw.FakeIPRange6);
    if (!p) return Fail(p.error());
    if (!p->addr().Is6()) return Fail(Error("dns.fake-ip-range6 must be a IPv6 prefix"));
    out->FakeIPRange6 = *p;
  }

  if (raw.EnhancedMode == constant::DNSMode::FakeIP)
    if (auto r = BuildFakeIP(cfg, ruleProviders, *out); !r) return Fail(r.error());

  if (!out->Fallback.empty()) {
    if (auto r = BuildFallbackFilter(raw.FallbackFilter, *out); !r) return Fail(r.error());
    out->FallbackLazyQuery = raw.FallbackLazyQuery;
  }
  return out;
}

}  // namespace zarvo::config
