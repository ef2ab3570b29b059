/*
 * Checks how raw settings become parsed ones, with the `dns` section at the centre. Most tests
 * take the hand-built record from Raw(), edit a few fields, pass it to parseDNS and then look at
 * either the parsed DNS object or the error text. The fake-ip rule lines are also given straight
 * to parseFakeIPRules, with inline rule providers to refer to. The last two tests start from YAML
 * text instead: UnmarshalRawConfig decodes it over the defaults, parseDNS runs first, and parseTun
 * then takes its result, since the TUN address is derived from the fake-IP range.
 */
#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"
#include "engine/config/config.h"
#include "engine/config/tests/fixtures.h"
#include "tests/support/log_capture.h"

namespace zarvo::config {
namespace {

using constant::provider::RuleBehavior;

// The `dns` section as a fresh document has it.
RawConfig Raw() {
  // Fields not set below keep the initialisers of the struct, so DNS is off, there is no fallback
  // and no IPv6 fake-ip range. Several tests rely on those gaps.
  RawConfig c;
  RawDNS& d = c.DNS;
  d.IPv6Timeout = 100;
  d.UseHosts = true;
  d.UseSystemHosts = true;
  d.NameServer = {"https://doh.example/dns-query", "tls://223.5.5.5:853"};
  // This has no effect while Fallback is empty. A test that adds a fallback must switch it off or
  // provide a country database, or parseDNS fails on loading the GeoIP data.
  d.FallbackFilter.GeoIP = true;
  d.FallbackFilter.GeoIPCode = "CN";
  d.EnhancedMode = constant::DNSMode::Mapping;
  d.FakeIPRange = "198.18.0.1/16";
  d.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  d.FakeIPTTL = 1;
  d.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};
  return c;
}

// Success is turned into the text "ok", so a case that unexpectedly parses fails its text
// comparison and shows why, instead of reading an error that is not there.
std::string DNSErrorOf(const RawConfig& c, const RuleProviderMap& providers = {}) {
  auto r = parseDNS(c, providers);
  return r ? std::string("ok") : r.error().Text();
}

// The parse result is dereferenced unchecked, so pass only text known to be a valid YAML mapping.
// The mapping is returned by value because the parsed document is a temporary that ends with this
// statement.
value::Mapping YamlMapping(std::string_view y) { return value::ParseYAML(y)->AsMapping(); }

TEST(DNSSettings, DefaultsParse) {
  auto r = parseDNS(Raw(), {});
  ASSERT_TRUE(r) << r.error().Text();
  const DNS& d = **r;
  EXPECT_FALSE(d.Enable);
  EXPECT_EQ(d.IPv6Timeout, 100u);
  EXPECT_TRUE(d.UseHosts && d.UseSystemHosts);
  ASSERT_EQ(d.NameServer.size(), 2u);
  EXPECT_EQ(d.NameServer[0].Net, "https");
  EXPECT_EQ(d.NameServer[1].Addr, "223.5.5.5:853");
  EXPECT_EQ(d.DefaultNameserver.size(), 4u);
  EXPECT_EQ(d.FakeIPRange.ToString(), "198.18.0.1/16");
  EXPECT_EQ(d.FakeIPPool, nullptr) << "pools only in fake-ip mode";
  EXPECT_EQ(d.FakeIPSkipper, nullptr);
  // Raw() asks for 1, but outside fake-ip mode the setting is not carried over.
  // FakeIPPoolsAndFilter shows it kept in fake-ip mode.
  EXPECT_EQ(d.FakeIPTTL, 0);
  // The GeoIP filter is on in Raw(), yet nothing is built because there is no fallback for it to
  // guard.
  EXPECT_TRUE(d.FallbackIPFilter.empty());
}

// Some cases hold two faults at once, and the expected text pins which check comes first.
// Reordering the checks in parseDNS can therefore break a case even though every fault is still
// detected.
TEST(DNSSettings, ChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a lambda with
    // captures would not convert to it.
    void (*edit)(RawConfig&);
    const char* want;
  } cases[] = {
      {"enabled without nameservers",
       [](RawConfig& c) {
         // Respect-rules without a proxy-server nameserver is a fault too, but the empty
         // NameServer list has to be reported first.
         c.DNS.Enable = true;
         c.DNS.NameServer.clear();
         c.DNS.RespectRules = true;
       },
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"respect-rules before any list is read",
       [](RawConfig& c) {
         // The bogus scheme would fail when the list is read, so getting the respect-rules message
         // proves that this check runs before the nameservers are parsed.
         c.DNS.RespectRules = true;
         c.DNS.NameServer = {"bogus://x"};
       },
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"nameserver entry", [](RawConfig& c) { c.DNS.NameServer = {"1.1.1.1", "sdns://x"}; },
       "DNS NameServer[1] unsupport scheme: sdns"},
      {"policy without proxy-server nameservers",
       [](RawConfig& c) { c.DNS.ProxyServerNameserverPolicy = YamlMapping("a.lan: 1.1.1.1"); },
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"direct nameserver", [](RawConfig& c) { c.DNS.DirectNameServer = {"rcode://nope"}; },
       "DNS NameServer[0] format error: unsupported RCode type: nope"},
      {"empty default, DNS off", [](RawConfig& c) { c.DNS.DefaultNameserver.clear(); },
       "default nameserver should have at least one nameserver"},
      {"default by name", [](RawConfig& c) { c.DNS.DefaultNameserver = {"1.1.1.1", "tls://dns.lan"}; },
       "default nameserver should be pure IP"},
      {"default DoH by name", [](RawConfig& c) { c.DNS.DefaultNameserver = {"https://doh.lan/dns-query"}; },
       "default nameserver should be pure IP"},
      {"IPv6 fake-ip range, normal mode", [](RawConfig& c) { c.DNS.FakeIPRange = "fc00::/18"; },
       "dns.fake-ip-range must be a IPv4 prefix"},
      {"IPv4 fake-ip range6", [](RawConfig& c) { c.DNS.FakeIPRange6 = "198.18.0.1/16"; },
       "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"bad range", [](RawConfig& c) { c.DNS.FakeIPRange = "198.18.0.1"; },
       R"(netip.ParsePrefix("198.18.0.1"): no '/')"},
      {"fake-ip without ranges",
       [](RawConfig& c) {
         c.DNS.EnhancedMode = constant::DNSMode::FakeIP;
         // Clearing the IPv4 range is sufficient, as Raw() leaves the IPv6 one empty.
         c.DNS.FakeIPRange.clear();
       },
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"fallback ipcidr",
       [](RawConfig& c) {
         c.DNS.Fallback = {"1.1.1.1"};
         c.DNS.FallbackFilter.GeoIP = false;
         // The first prefix is valid, so the index 1 in the message shows that entries are counted
         // from zero and that the faulty one is named.
         c.DNS.FallbackFilter.IPCIDR = {"10.0.0.0/8", "x"};
       },
       "DNS FallbackIP[1] format error: netip.ParsePrefix(\"x\"): no '/'"},
      {"fallback domain",
       [](RawConfig& c) {
         c.DNS.Fallback = {"1.1.1.1"};
         c.DNS.FallbackFilter.GeoIP = false;
         c.DNS.FallbackFilter.Domain = {"a..b"};
       },
       "DNS FallbackDomain[0] format error: invalid domain"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps one edit from leaking into the next.
    RawConfig raw = Raw();
    c.edit(raw);
    // Only the start of the message is compared, so a case may leave out trailing detail.
    EXPECT_TRUE(DNSErrorOf(raw).starts_with(c.want)) << c.name << ": " << DNSErrorOf(raw);
  }
}

TEST(DNSSettings, PureIPDefaults) {
  RawConfig c = Raw();
  // TLS and HTTPS servers pass here because their host is an IP literal; the table above has the
  // same schemes refused for a host name. Five entries go in and four come out, as the two
  // spellings of the system resolver are merged.
  c.DNS.DefaultNameserver = {"system", "tls://1.1.1.1", "https://1.1.1.1/dns-query", "[2001:db8::1]:5353",
                             "dhcp://system"};
  auto r = parseDNS(c, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->DefaultNameserver.size(), 4u) << "system and dhcp://system are one entry";
}

TEST(DNSSettings, RespectRulesOnlyForTheRoutedLists) {
  RawConfig c = Raw();
  c.DNS.RespectRules = true;
  c.DNS.PreferH3 = true;
  // The same server is used in the lists below, so a difference in ProxyName can only come from
  // the list it was read from.
  c.DNS.NameServer = {"1.1.1.1"};
  c.DNS.Fallback = {"1.1.1.1"};
  c.DNS.FallbackFilter.GeoIP = false;
  c.DNS.NameServerPolicy = YamlMapping("a.lan: 1.1.1.1");
  // Needed twice over: both respect-rules and a proxy-server policy are refused when this list is
  // empty.
  c.DNS.ProxyServerNameserver = {"1.1.1.1"};
  c.DNS.ProxyServerNameserverPolicy = YamlMapping("b.lan: 1.1.1.1");
  c.DNS.DirectNameServer = {"1.1.1.1"};
  c.DNS.DirectNameServerFollowPolicy = true;
  c.DNS.DefaultNameserver = {"1.1.1.1"};
  auto r = parseDNS(c, {});
  ASSERT_TRUE(r) << r.error().Text();
  const DNS& d = **r;
  // Ordinary, fallback and policy nameservers are routed through the rules. The proxy-server,
  // direct and default ones checked below keep an empty ProxyName even with respect-rules on.
  EXPECT_EQ(d.NameServer[0].ProxyName, "RULES");
  EXPECT_EQ(d.Fallback[0].ProxyName, "RULES");
  EXPECT_EQ(d.NameServerPolicy[0].NameServers[0].ProxyName, "RULES");
  EXPECT_EQ(d.ProxyServerNameserver[0].ProxyName, "");
  EXPECT_EQ(d.ProxyServerPolicy[0].NameServers[0].ProxyName, "");
  EXPECT_EQ(d.DirectNameServer[0].ProxyName, "");
  EXPECT_EQ(d.DefaultNameserver[0].ProxyName, "");
  EXPECT_TRUE(d.NameServer[0].PreferH3);
  EXPECT_TRUE(d.DirectFollowPolicy);
}

TEST(DNSSettings, FakeIPPoolsAndFilter) {
  RawConfig c = Raw();
  c.DNS.EnhancedMode = constant::DNSMode::FakeIP;
  c.DNS.FakeIPRange6 = "fdfe:dcba:9876::1/64";
  c.DNS.FakeIPTTL = 7;
  c.DNS.Fallback = {"tls://fallback.lan"};
  c.DNS.FallbackFilter.GeoIP = false;
  auto r = parseDNS(c, {});
  ASSERT_TRUE(r) << r.error().Text();
  const DNS& d = **r;
  ASSERT_NE(d.FakeIPPool, nullptr);
  ASSERT_NE(d.FakeIPPool6, nullptr);
  EXPECT_EQ(d.FakeIPPool->IPNet().ToString(), "198.18.0.1/16");
  EXPECT_TRUE(d.FakeIPPool6->First().Is6());
  EXPECT_EQ(d.FakeIPTTL, 7);
  ASSERT_NE(d.FakeIPSkipper, nullptr);
  EXPECT_EQ(d.FakeIPSkipper->Mode, constant::FilterMode::BlackList);
  // In blacklist mode a listed name is skipped, meaning it gets no fake address, while an unlisted
  // one is not skipped.
  EXPECT_TRUE(d.FakeIPSkipper->ShouldSkipped("www.msftconnecttest.com"));
  EXPECT_FALSE(d.FakeIPSkipper->ShouldSkipped("example.com"));
  EXPECT_EQ(d.FallbackLazyQuery, false);

  // One address family is enough for fake-ip mode: with the IPv4 range gone, only the IPv6 pool is
  // built.
  c.DNS.FakeIPRange.clear();
  auto only6 = parseDNS(c, {});
  ASSERT_TRUE(only6) << only6.error().Text();
  EXPECT_EQ((*only6)->FakeIPPool, nullptr);
  EXPECT_NE((*only6)->FakeIPPool6, nullptr);
}

TEST(DNSSettings, LazyQueryOnlyWithFallback) {
  RawConfig c = Raw();
  c.DNS.FallbackLazyQuery = true;
  // The flag is set in the document but dropped, because without a fallback there is nothing to
  // query lazily.
  EXPECT_FALSE((*parseDNS(c, {}))->FallbackLazyQuery);
  c.DNS.Fallback = {"8.8.8.8"};
  c.DNS.FallbackFilter.GeoIP = false;
  c.DNS.FallbackFilter.IPCIDR = {"240.0.0.0/4", "0.0.0.0/32"};
  c.DNS.FallbackFilter.Domain = {"+.google.com"};
  auto r = parseDNS(c, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->FallbackLazyQuery);
  ASSERT_EQ((*r)->FallbackIPFilter.size(), 1u);
  EXPECT_TRUE((*r)->FallbackIPFilter[0]->MatchIp(*netip::ParseAddr("240.1.2.3")));
  ASSERT_EQ((*r)->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE((*r)->FallbackDomainFilter[0]->MatchDomain("www.google.com"));
}

TEST(FakeIPRules, ActionsKindsAndProviders) {
  RuleProviderMap providers = {{"ads", InlineProvider("ads", RuleBehavior::Domain)},
                               {"cidr", InlineProvider("cidr", RuleBehavior::IPCIDR)},
                               {"mixed", InlineProvider("mixed", RuleBehavior::Classical)}};
  // The capture must exist before the call, or the message about the classical provider checked
  // below would be missed.
  testing::LogCapture logs;
  // Rule type and action are read without regard to case: `rule-set` and `FAKE-IP` are accepted,
  // and the stored adapter is the lower-case form. A classical provider is allowed with a log
  // message, whereas an IPCIDR one is an error in the cases below.
  auto ok = parseFakeIPRules({"DOMAIN-SUFFIX,lan,real-ip", "rule-set,ads,FAKE-IP", "RULE-SET,mixed,real-ip",
                              "MATCH,real-ip"},
                             providers);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[1]->Adapter(), "fake-ip");
  EXPECT_EQ((*ok)[3]->RuleType(), constant::RuleType::Match);
  EXPECT_TRUE(logs.Has("mixed provider is Classical, only matching domain rules in fake-ip-filter"));

  // The message quotes the rule line as written but the action in lower case, so DIRECT appears as
  // 'direct'.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"DOMAIN,a.lan,DIRECT", "dns.fake-ip-filter[0] [DOMAIN,a.lan,DIRECT] error: invalid action 'direct', must be "
                              "'fake-ip' or 'real-ip'"},
      {"IP-CIDR,10.0.0.0/8,real-ip", "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IP-CIDR' "
                                     "not supported, only domain-based rules allowed"},
      {"RULE-SET,nope,real-ip", "dns.fake-ip-filter[0] [RULE-SET,nope,real-ip] error: rule-set 'nope' not found"},
      {"RULE-SET,cidr,real-ip",
       "dns.fake-ip-filter[0] [RULE-SET,cidr,real-ip] error: rule-set behavior is IPCIDR, must be domain or classical"},
      {"BOGUS,x,real-ip", "dns.fake-ip-filter[0] [BOGUS,x,real-ip] error: unsupported rule type: BOGUS"},
  };
  for (const auto& c : cases) {
    // Lines are parsed one at a time, which is why every expected message carries index 0.
    auto r = parseFakeIPRules({c.line}, providers);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(DNSSettings, FakeIPRuleMode) {
  RawConfig c = Raw();
  c.DNS.EnhancedMode = constant::DNSMode::FakeIP;
  c.DNS.FakeIPFilterMode = constant::FilterMode::Rule;
  // In rule mode the filter entries are rule lines, and the action decides: real-ip means skipped,
  // fake-ip means not. So nas.lan stops at the suffix rule and is skipped, while example.com falls
  // through to MATCH and is not.
  c.DNS.FakeIPFilter = {"DOMAIN-SUFFIX,lan,real-ip", "MATCH,fake-ip"};
  auto r = parseDNS(c, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->FakeIPSkipper->Rules.size(), 2u);
  EXPECT_TRUE((*r)->FakeIPSkipper->ShouldSkipped("nas.lan"));
  EXPECT_FALSE((*r)->FakeIPSkipper->ShouldSkipped("example.com"));

  c.DNS.FakeIPFilter = {"IP-CIDR,10.0.0.0/8,real-ip"};
  EXPECT_TRUE(DNSErrorOf(c).ends_with("only domain-based rules allowed"));
}

class DNSGeo : public GeoFixture {};

TEST_F(DNSGeo, FallbackFilterGeoIPAndGeoSite) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  // Both data sets have to be written before parseDNS is called, because it loads them while
  // building the fallback filters.
  WriteGeoSite();
  WriteCountryDb();
  RawConfig c = Raw();
  c.DNS.Fallback = {"8.8.8.8"};
  c.DNS.FallbackFilter.GeoSite = {"cn", "private"};
  testing::LogCapture logs;
  auto r = parseDNS(c, {});
  ASSERT_TRUE(r) << r.error().Text();
  // Two geosite names are configured, but the deprecation notice appears once per parse, not once
  // per name.
  EXPECT_EQ(logs.Count("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future"), 1u);
  ASSERT_EQ((*r)->FallbackIPFilter.size(), 1u);
  const auto& geo = (*r)->FallbackIPFilter[0];
  // This filter works the opposite way to an ipcidr one: it matches addresses outside the
  // configured country. Those inside it, and LAN addresses, do not match.
  EXPECT_FALSE(geo->MatchIp(*netip::ParseAddr("1.2.3.4"))) << "in the country";
  EXPECT_FALSE(geo->MatchIp(*netip::ParseAddr("192.168.1.1"))) << "LAN";
  EXPECT_TRUE(geo->MatchIp(*netip::ParseAddr("8.8.8.8")));
  ASSERT_EQ((*r)->FallbackDomainFilter.size(), 2u);
  // Matchers keep the order of the configured names, so index 1 is the one for `private`.
  EXPECT_TRUE((*r)->FallbackDomainFilter[1]->MatchDomain("router.lan"));

  c.DNS.FallbackFilter.GeoSite = {"cn", "nope"};
  auto bad = parseDNS(c, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("DNS FallbackGeosite[1] format error: load GeoSite data error"))
      << bad.error().Text();
}

TEST_F(DNSGeo, FallbackGeoIPWithoutData) {
  // No database is written here and Raw() leaves the GeoIP filter on, so adding a fallback is all
  // it takes to reach the load error.
  RawConfig c = Raw();
  c.DNS.Fallback = {"8.8.8.8"};
  auto r = parseDNS(c, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("load GeoIP dns fallback filter error, ")) << r.error().Text();
}

}  // namespace
}  // namespace zarvo::config

namespace zarvo::config {
namespace {

// The sections read from document text over the defaults.
TEST(DNSDocument, SectionsFromText) {
  auto raw = UnmarshalRawConfig(R"(
profile: {store-fake-ip: false}
dns:
  enable: true
  respect-rules: true
  enhanced-mode: FAKE-IP
  fake-ip-range: 10.0.0.5/8
  fake-ip-filter-mode: whitelist
  fake-ip-filter: [+.wanted.lan]
  nameserver: [1.1.1.1]
  proxy-server-nameserver: ["tls://1.0.0.1"]
  nameserver-policy:
    "b.lan,a.lan": 9.9.9.9
    "+.c.lan": [system, "8.8.8.8#proxy-a"]
tun:
  enable: true
  stack: system
  inet6-address: []
sniffer:
  enable: true
  sniff:
    TLS: {ports: [443]}
    http: {ports: ["80", 8080-8880], override-destination: false}
  skip-dst-address: [10.0.0.0/8]
authentication: ["alice:secret:1", "nobody"]
)");
  ASSERT_TRUE(raw) << raw.error().Text();

  auto d = parseDNS(*raw, {});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE((*d)->Enable);
  EXPECT_EQ((*d)->EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_EQ((*d)->NameServer[0].ProxyName, "RULES");
  // The text gives no port, so the TLS scheme supplies 853.
  EXPECT_EQ((*d)->ProxyServerNameserver[0].Addr, "1.0.0.1:853");
  // Two keys give three policies: the comma-separated key is split, and its parts stay in written
  // order, b.lan before a.lan.
  ASSERT_EQ((*d)->NameServerPolicy.size(), 3u);
  EXPECT_EQ((*d)->NameServerPolicy[0].Domain, "b.lan");
  EXPECT_EQ((*d)->NameServerPolicy[1].Domain, "a.lan");
  // A proxy named after `#` takes precedence over the RULES that respect-rules would otherwise put
  // there.
  EXPECT_EQ((*d)->NameServerPolicy[2].NameServers[1].ProxyName, "proxy-a");
  ASSERT_NE((*d)->FakeIPSkipper, nullptr);
  EXPECT_FALSE((*d)->FakeIPSkipper->ShouldSkipped("x.wanted.lan")) << "whitelisted names get fake addresses";
  EXPECT_TRUE((*d)->FakeIPSkipper->ShouldSkipped("example.com"));
  ASSERT_NE((*d)->FakeIPPool, nullptr);

  General general;
  ASSERT_TRUE(parseTun(**d, general, raw->Tun));
  const auto& t = general.Inbound.Tun;
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Stack, constant::TUNStack::System);
  EXPECT_EQ(t.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  ASSERT_EQ(t.Inet4Address.size(), 1u);
  EXPECT_EQ(t.Inet4Address[0].ToString(), "10.0.0.5/30");
  EXPECT_TRUE(t.Inet6Address.empty());

  auto s = parseSniffer({}, raw->Sniffer);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ((*s)->Sniffers.size(), 2u);
  // The TLS entry does not mention override-destination and ends up true, while the explicit false
  // of http is kept. The raw field is optional so that absent and false can be told apart.
  EXPECT_TRUE((*s)->Sniffers.at(sniff::Kind::TLS).OverrideDest);
  EXPECT_FALSE((*s)->Sniffers.at(sniff::Kind::HTTP).OverrideDest);
  // Ports counts ranges, not single ports: 80 is one entry and 8080-8880 another.
  EXPECT_EQ((*s)->Sniffers.at(sniff::Kind::HTTP).Ports.size(), 2u);
  EXPECT_TRUE((*s)->SkipDstAddress.at(0)->MatchIp(*netip::ParseAddr("10.1.2.3")));

  auto users = parseAuthentication(raw->Authentication);
  // The entry without a colon is dropped. The other is split at its first colon only, so a
  // password may itself contain colons.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Pass, "secret:1");
}

TEST(DNSDocument, DefaultDocumentParses) {
  // Empty text is a valid document and yields the bare defaults, so this guards against a default
  // that its own parser would refuse.
  auto raw = UnmarshalRawConfig("");
  ASSERT_TRUE(raw) << raw.error().Text();
  auto d = parseDNS(*raw, {});
  ASSERT_TRUE(d) << d.error().Text();
  General general;
  ASSERT_TRUE(parseTun(**d, general, raw->Tun));
  EXPECT_EQ(general.Inbound.Tun.Inet4Address.at(0).ToString(), "198.18.0.1/30");
  auto s = parseSniffer({}, raw->Sniffer);
  ASSERT_TRUE(s) << s.error().Text();
}

}  // namespace
}  // namespace zarvo::config
