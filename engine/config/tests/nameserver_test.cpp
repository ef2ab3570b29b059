/*
 * Checks how DNS server entries are read, from bringing one string into URL form up to whole
 * policy tables. Scheme, address, default port, proxy name and parameters are taken from each
 * entry, and equal results are merged. Policy tables add a domain or a reference as the key and
 * keep document order. The same parser is also reached through a process-wide hook that the engine
 * calls. Error texts are compared closely, since they tell the user which entry is wrong.
 */
#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"
#include "engine/config/config.h"
#include "engine/config/tests/fixtures.h"

namespace zarvo::config {
namespace {

using Params = std::map<std::string, std::string>;

// Turns a bare entry into a URL so that later steps can read one form. An IPv6 address gains
// brackets, an entry that has a scheme passes unchanged, and no port is added yet.
TEST(PureDNSServer, Normalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"system", "system://"},
      {"8.8.8.8", "udp://8.8.8.8"},
      {"2001:db8::1", "udp://[2001:db8::1]"},
      {"1.1.1.1:5353", "udp://1.1.1.1:5353"},
      {"dns.lan", "udp://dns.lan"},
      {"tls://dns.lan", "tls://dns.lan"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePureDNSServer(c.in), c.want) << c.in;
}

// A bracketed IPv6 address can take a port. A bare ::1 is refused, because its colons can't be
// told from a port separator.
TEST(HostWithDefaultPort, AddsPortOnlyWhenMissing) {
  EXPECT_EQ(*hostWithDefaultPort("1.1.1.1", "53"), "1.1.1.1:53");
  EXPECT_EQ(*hostWithDefaultPort("1.1.1.1:54", "53"), "1.1.1.1:54");
  EXPECT_EQ(*hostWithDefaultPort("[::1]", "853"), "[::1]:853");
  auto bad = hostWithDefaultPort("::1", "53");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "address ::1: too many colons in address");
}

TEST(NameServer, EntriesByScheme) {
  struct Case {
    const char* in;
    const char* net;
    const char* addr;
    const char* proxy;
    Params params;
  } cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"1.1.1.1:5353", "", "1.1.1.1:5353", "", {}},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53", "", {}},
      {"tls://dns.lan", "tls", "dns.lan:853", "", {}},
      {"quic://dns.lan#skip-cert-verify=true", "quic", "dns.lan:853", "", Params{{"skip-cert-verify", "true"}}},
      {"https://u:p@doh.lan/dns-query?x=1#proxy-a", "https", "https://u:p@doh.lan:443/dns-query", "proxy-a", {}},
      {"HTTPS://doh.lan/q", "https", "https://doh.lan:443/q", "", {}},
      {"http://doh.lan:8080/q", "https", "http://doh.lan:8080/q", "", {}},
      {"http://doh.lan/q", "https", "http://doh.lan:80/q", "", {}},
      {"dhcp://eth0", "dhcp", "eth0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      // The address keeps the fragment; only a rest of exactly "system" is
      // the system client.
      {"dhcp://eth0#disable-ipv6=true", "dhcp", "eth0#disable-ipv6=true", "", Params{{"disable-ipv6", "true"}}},
      {"dhcp://eth0#p", "dhcp", "eth0#p", "p", {}},
      {"dhcp://system#proxy-a", "dhcp", "system#proxy-a", "proxy-a", {}},
      {"system", "system", "", "", {}},
      {"system://", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"et://mesh-a", "easytier", "mesh-a", "", {}},
      {"tailscale://ts-1", "tailscale", "ts-1", "", {}},
      {"tls://dns.lan#a&h3=true&b", "tls", "dns.lan:853", "b", Params{{"h3", "true"}}},
      {"udp://1.1.1.1#ecs=1.2.3.0/24&ecs=5.6.7.0/24&skip-cert-verify=a=b", "", "1.1.1.1:53", "",
       Params{{"ecs", "5.6.7.0/24"}, {"skip-cert-verify", "a=b"}}},
  };
  for (const auto& c : cases) {
    // Each entry is parsed alone, so duplicate removal can't hide a result, and both switches are
    // off, so a proxy name comes from the fragment or stays empty.
    auto r = parseNameServer({c.in}, false, false);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << c.in;
    const auto& ns = (*r)[0];
    EXPECT_EQ(ns.Net, c.net) << c.in;
    EXPECT_EQ(ns.Addr, c.addr) << c.in;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.in;
    EXPECT_EQ(ns.Params, c.params) << c.in;
    EXPECT_FALSE(ns.PreferH3);
    EXPECT_EQ(ns.ProxyAdapter, nullptr);
  }
}

// The number in the message is the zero-based position in the list, so valid entries before the
// bad one count. The rcode name is case-sensitive: refused is accepted in the table above, REFUSED
// is not.
TEST(NameServer, Errors) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {{"8.8.8.8", "rcode://REFUSED"}, "DNS NameServer[1] format error: unsupported RCode type: REFUSED"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"easytier://"}, "DNS NameServer[0] format error: missing EasyTier proxy name"},
      {{"1.1.1.1", "8.8.8.8", "sdns://abc"}, "DNS NameServer[2] unsupport scheme: sdns"},
      {{"tls://::1"}, "DNS NameServer[0] format error: address ::1: too many colons in address"},
      {{"udp://a b"}, "DNS NameServer[0] format error: parse \"udp://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto r = parseNameServer(c.in, false, false);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(NameServer, RespectRulesPreferH3AndDuplicates) {
  auto r = parseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "tls://1.1.1.1#proxy", "1.1.1.1#ecs=1.0.0.0/8", "8.8.8.8"},
                           true, true);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 4u) << "the second entry equals the first";
  EXPECT_EQ((*r)[0].Addr, "1.1.1.1:53");
  EXPECT_EQ((*r)[0].ProxyName, "RULES");
  // A proxy named in the entry takes precedence over RULES, which fills in only where none is
  // given.
  EXPECT_EQ((*r)[1].ProxyName, "proxy");
  EXPECT_EQ((*r)[2].Params, (Params{{"ecs", "1.0.0.0/8"}}));
  EXPECT_EQ((*r)[3].Addr, "8.8.8.8:53");
  for (const auto& ns : *r) EXPECT_TRUE(ns.PreferH3);

  auto plain = parseNameServer({"1.1.1.1"}, false, false);
  EXPECT_EQ((*plain)[0].ProxyName, "");
}

// Reads the hook back through dns::NameServerParser and calls it like any other caller, which
// shows that the installed function uses the defaults for the two switches.
TEST(NameServer, InstalledAsTheEngineHook) {
  InstallNameServerParser();
  InstallNameServerParser();  // idempotent
  auto parser = dns::NameServerParser();
  ASSERT_TRUE(parser);
  auto r = parser({"tls://dns.lan", "8.8.8.8"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Addr, "dns.lan:853");
  EXPECT_EQ((*r)[0].ProxyName, "") << "the hook reads without respect-rules";
  EXPECT_FALSE((*r)[0].PreferH3);
  // An unknown scheme reaches the caller as an error and not as an empty list.
  EXPECT_FALSE(parser({"bogus://x"}));
}

// The text must be valid YAML with a mapping at the top, since the result is dereferenced
// unchecked.
value::Mapping Policy(std::string_view yaml) { return value::ParseYAML(yaml)->AsMapping(); }

// A key with commas is split into one entry per domain, each with the full server list, so four
// keys make five entries. A value may be a single string or an array.
TEST(NameServerPolicy, KeysInDocumentOrder) {
  RuleProviderMap providers = {{"ads", InlineProvider("ads", constant::provider::RuleBehavior::Domain)}};
  auto r = parseNameServerPolicy(Policy(R"(
"+.b.lan,a.lan": [1.1.1.1, "tls://dns.lan"]
"rule-set:ads": 8.8.8.8
"RULE-SET:ads": 9.9.9.9
"*.c.lan": system
)"),
                                 "dns.nameserver-policy", providers, true, false);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].Domain, "+.b.lan");
  EXPECT_EQ((*r)[1].Domain, "a.lan");
  EXPECT_EQ((*r)[0].NameServers.size(), 2u);
  EXPECT_EQ((*r)[1].NameServers[1].Addr, "dns.lan:853");
  EXPECT_EQ((*r)[1].NameServers[0].ProxyName, "RULES");
  // Plain domains are kept as text without a matcher; the reference keys below carry one. Code
  // that reads the result has to handle both.
  EXPECT_EQ((*r)[0].Matcher, nullptr);
  EXPECT_EQ((*r)[2].Domain, "rule-set:ads");
  EXPECT_NE((*r)[2].Matcher, nullptr);
  EXPECT_EQ((*r)[3].Domain, "rule-set:ads") << "the prefix is lower-cased, the name kept";
  EXPECT_EQ((*r)[4].Domain, "*.c.lan");
  EXPECT_EQ((*r)[4].NameServers[0].Net, "system");
}

// Faults in a value are reported without the policy's name, while a bad domain key gets name and
// position. That position counts keys from zero, so b..lan as the second key is [1].
TEST(NameServerPolicy, Errors) {
  RuleProviderMap providers = {{"cidr", InlineProvider("cidr", constant::provider::RuleBehavior::IPCIDR)}};
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"a.lan: {x: 1}", "value format error, must be string or array"},
      {"a.lan: [1.1.1.1, 'sdns://x']", "DNS NameServer[1] unsupport scheme: sdns"},
      {"'rule-set:missing': 1.1.1.1", "not found rule-set: missing"},
      {"'rule-set:cidr': 1.1.1.1", "rule provider type error, expect domain,actual IPCIDR"},
      {"a.lan: 1.1.1.1\n'b..lan': 1.1.1.1", "dns.proxy-server-nameserver-policy[1]: invalid domain"},
  };
  for (const auto& c : cases) {
    auto r = parseNameServerPolicy(Policy(c.yaml), "dns.proxy-server-nameserver-policy", providers, false, false);
    ASSERT_FALSE(r) << c.yaml;
    // Compares just the beginning, so the text may go on with further detail.
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
}

class NameServerPolicyGeo : public GeoFixture {};

// Each code in a key makes its own entry. The prefix is lower-cased but the code keeps its
// spelling, so Private stays as typed and still finds PRIVATE in the file.
TEST_F(NameServerPolicyGeo, GeoSiteKeys) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteGeoSite();
  auto r = parseNameServerPolicy(Policy(R"(
"geosite:cn,Private": 1.1.1.1
"GEOSITE:cn": 8.8.8.8
)"),
                                 "dns.nameserver-policy", {}, false, false);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Domain, "geosite:cn");
  EXPECT_EQ((*r)[1].Domain, "geosite:Private");
  EXPECT_EQ((*r)[2].Domain, "geosite:cn");
  // Both entries come from one key and so share its server.
  EXPECT_EQ((*r)[0].NameServers[0].Addr, (*r)[1].NameServers[0].Addr);
  ASSERT_NE((*r)[0].Matcher, nullptr);
  EXPECT_TRUE((*r)[0].Matcher->MatchDomain("www.cn.test"));
  EXPECT_TRUE((*r)[1].Matcher->MatchDomain("router.lan"));
  // Splitting the key must also split the matching: the entry for Private must not answer for
  // names listed under CN.
  EXPECT_FALSE((*r)[1].Matcher->MatchDomain("www.cn.test"));
}

}  // namespace
}  // namespace zarvo::config
