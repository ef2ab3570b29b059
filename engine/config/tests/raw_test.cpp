/*
 * Checks how UnmarshalRawConfig turns YAML text into a RawConfig, before any proxy, rule or DNS
 * server is built from it. Decoding starts from the defaults and the document overrides only the
 * keys it gives, at every nesting level tested here. The tests go from those defaults through
 * value conversion, type errors, merge keys and aliases to the sections whose order matters. Read
 * is for documents that should decode and ReadError for those that should not.
 */
#include "engine/config/raw.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/component/geodata/geodata.h"
#include "engine/constant/version.h"

namespace zarvo::config {
namespace {

// On failure the error is recorded and an empty RawConfig is returned, so the checks that follow
// may fail too; the first message is the one to look at.
RawConfig Read(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : RawConfig{};
}

// Gives the marker "<no error>" when the document is accepted, so a search for an expected error
// text in it fails.
std::string ReadError(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  return r ? std::string("<no error>") : r.error().Text();
}

// Lists the keys in the mapping's own order, which is what the order test compares with the
// document.
std::vector<std::string> Keys(const value::Mapping& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.key.AsString());
  return out;
}

// An empty text, a lone comment and a bare document marker all hold no value, and none of them may
// be taken for an error.
TEST(RawConfigTest, EmptyDocumentIsTheDefaults) {
  for (std::string_view doc : {"", "# only a comment\n", "---\n"}) {
    RawConfig c = Read(doc);
    EXPECT_EQ(c.Port, 0);
    EXPECT_EQ(c.BindAddress, "*");
    // The size is asserted before the elements are read, since a failing ASSERT leaves the test
    // and so keeps the indexing in range.
    ASSERT_EQ(c.LanAllowedIPs.size(), 2u);
    EXPECT_EQ(c.LanAllowedIPs[0].ToString(), "0.0.0.0/0");
    EXPECT_EQ(c.LanAllowedIPs[1].ToString(), "::/0");
    EXPECT_EQ(c.Mode, tunnel::TunnelMode::Rule);
    EXPECT_EQ(c.LogLevel, log::LogLevel::Info);
    EXPECT_TRUE(c.IPv6);
    EXPECT_EQ(c.ExternalControllerCors.AllowOrigins, std::vector<std::string>{"*"});
    EXPECT_TRUE(c.ExternalControllerCors.AllowPrivateNetwork);
    EXPECT_TRUE(c.ExternalUIURL.ends_with("/archive/refs/heads/gh-pages.zip"));
    EXPECT_EQ(c.GeoUpdateInterval, 24);
    EXPECT_EQ(c.GeodataLoader, "memconservative");
    EXPECT_EQ(c.GeositeMatcher, "");
    EXPECT_EQ(c.FindProcessMode, process::FindProcessMode::Strict);
    // Built from EngineVersion(), so a new engine version doesn't break the test.
    EXPECT_EQ(c.GlobalUA, "plenk.orvo/" + constant::EngineVersion());
    EXPECT_TRUE(c.ETagSupport);
    EXPECT_TRUE(c.Hosts.empty());
    EXPECT_TRUE(c.Proxy.empty());
    EXPECT_TRUE(c.Rule.empty());
    EXPECT_TRUE(c.Tunnels.empty());
    // Nested sections.
    EXPECT_EQ(c.NTP.Port, 123);
    EXPECT_EQ(c.NTP.Interval, 30);
    EXPECT_FALSE(c.NTP.Server.empty());
    EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
    EXPECT_EQ(c.TuicServer.AuthenticationTimeout, 1000);
    EXPECT_EQ(c.TuicServer.ALPN, std::vector<std::string>{"h3"});
    EXPECT_EQ(c.TuicServer.MaxUdpRelayPacketSize, 1500);
    EXPECT_EQ(c.IPTables.InboundInterface, "lo");
    EXPECT_TRUE(c.IPTables.DnsRedirect);
    EXPECT_TRUE(c.Experimental.QUICGoDisableECN);
    EXPECT_FALSE(c.Experimental.QUICGoDisableGSO);
    EXPECT_TRUE(c.Profile.StoreSelected);
    EXPECT_FALSE(c.Profile.StoreFakeIP);
    EXPECT_TRUE(c.GeoXUrl.GeoIp.ends_with("/releases/download/latest/geoip.dat"));
    EXPECT_TRUE(c.GeoXUrl.Mmdb.ends_with("/releases/download/latest/geoip.vexadb"));
    EXPECT_TRUE(c.GeoXUrl.ASN.ends_with("/releases/download/latest/GeoLite2-ASN.mmdb"));
    EXPECT_TRUE(c.GeoXUrl.GeoSite.ends_with("/releases/download/latest/geosite.dat"));
    // dns
    EXPECT_FALSE(c.DNS.Enable);
    EXPECT_EQ(c.DNS.IPv6Timeout, 100u);
    EXPECT_TRUE(c.DNS.UseHosts);
    EXPECT_TRUE(c.DNS.UseSystemHosts);
    ASSERT_EQ(c.DNS.NameServer.size(), 2u);
    // Only the scheme of each default server is checked, and the port of the second, so the hosts
    // can change without touching the test.
    EXPECT_TRUE(c.DNS.NameServer[0].starts_with("https://"));
    EXPECT_TRUE(c.DNS.NameServer[1].starts_with("tls://") && c.DNS.NameServer[1].ends_with(":853"));
    EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
    EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "CN");
    EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::Mapping);
    EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
    EXPECT_EQ(c.DNS.FakeIPFilter.size(), 3u);
    EXPECT_EQ(c.DNS.FakeIPFilterMode, constant::FilterMode::BlackList);
    EXPECT_EQ(c.DNS.FakeIPTTL, 1);
    EXPECT_EQ(c.DNS.DefaultNameserver.size(), 4u);
    // tun
    EXPECT_EQ(c.Tun.Stack, constant::TUNStack::Mips);
    EXPECT_EQ(c.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(c.Tun.AutoRoute);
    EXPECT_TRUE(c.Tun.AutoDetectInterface);
    ASSERT_EQ(c.Tun.Inet6Address.size(), 1u);
    EXPECT_EQ(c.Tun.Inet6Address[0].ToString(), "fdfe:dcba:9876::1/126");
    EXPECT_TRUE(c.Tun.RecvMsgX);
    EXPECT_FALSE(c.Tun.SendMsgX);
    EXPECT_EQ(c.Tun.ProcessorsPerChannel, 1);
    // sniffer
    EXPECT_FALSE(c.Sniffer.Enable);
    EXPECT_TRUE(c.Sniffer.OverrideDest);
    EXPECT_TRUE(c.Sniffer.ForceDnsMapping);
    EXPECT_TRUE(c.Sniffer.ParsePureIP);
    EXPECT_TRUE(c.Sniffer.Sniff.empty());
  }
}

// Each call must build its own lists. If two results shared one, clearing the servers in the first
// would leave the second with 0 instead of 2.
TEST(RawConfigTest, DefaultsAreFreshAndFollowTheEngineSwitches) {
  RawConfig a = DefaultRawConfig();
  a.DNS.NameServer.clear();
  a.LanAllowedIPs.clear();
  RawConfig b = DefaultRawConfig();
  EXPECT_EQ(b.DNS.NameServer.size(), 2u);
  EXPECT_EQ(b.LanAllowedIPs.size(), 2u);

  // The geodata mode is a process-wide switch, so it is flipped, checked and put back. The checks
  // in between are EXPECTs, which don't leave the test, so the restoring line is reached even when
  // one fails.
  bool before = geodata::GeodataMode();
  geodata::SetGeodataMode(!before);
  EXPECT_EQ(DefaultRawConfig().GeodataMode, !before);
  geodata::SetGeodataMode(before);
  EXPECT_EQ(DefaultRawConfig().GeodataMode, before);
}

TEST(RawConfigTest, NestedSectionsKeepTheirDefaults) {
  // Each section sets only a key or two, and the fallback filter does the same one level deeper:
  // the country code becomes US while GeoIP keeps its default of true.
  RawConfig c = Read(
      "dns: {enable: true, fallback-filter: {geoip-code: US}}\n"
      "tun: {enable: true, stack: system}\n"
      "sniffer: {enable: true}\n"
      "ntp: {enable: true}\n"
      "external-controller-cors: {allow-private-network: false}\n");
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_EQ(c.DNS.DefaultNameserver.size(), 4u);
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "US");
  EXPECT_TRUE(c.Tun.Enable);
  EXPECT_EQ(c.Tun.Stack, constant::TUNStack::System);
  EXPECT_EQ(c.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(c.Sniffer.Enable && c.Sniffer.ParsePureIP);
  EXPECT_TRUE(c.NTP.Enable);
  EXPECT_EQ(c.NTP.Port, 123);
  EXPECT_EQ(c.ExternalControllerCors.AllowOrigins, std::vector<std::string>{"*"});
  EXPECT_FALSE(c.ExternalControllerCors.AllowPrivateNetwork);

  // A list in the document replaces the default list; an empty one empties it.
  c = Read("dns: {nameserver: [1.2.3.4], fake-ip-filter: []}\n");
  EXPECT_EQ(c.DNS.NameServer, std::vector<std::string>{"1.2.3.4"});
  EXPECT_TRUE(c.DNS.FakeIPFilter.empty());
  // A null value keeps the default.
  c = Read("dns:\nbind-address: ~\n");
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_EQ(c.BindAddress, "*");
}

// One document with a value for each kind of conversion: integers, text, enums, address prefixes,
// lists and nested maps.
TEST(RawConfigTest, ValuesOfEveryKind) {
  RawConfig c = Read(R"(
port: 7890
mixed-port: 0x1ed6
secret: 123456
mode: Global
log-level: warning
find-process-mode: always
interface-name: eth0
lan-allowed-ips: [10.0.0.0/8, "fd00::/8"]
skip-auth-prefixes: [127.0.0.1/32]
authentication: ["u:p"]
tls: {custom-certifactes: [a, b], certificate: c}
tuic-server: {users: {alice: pw}, max-idle-time: 5}
dns:
  enhanced-mode: FAKE-IP
  fake-ip-filter-mode: whitelist
  ipv6-timeout: 200
tun:
  mtu: 9000
  exclude-src-port: [53, 65535]
  loopback-address: [10.7.0.1]
  route-address: [0.0.0.0/1]
experimental: {dialer-ip4p-convert: true}
plenk-for-android: {append-system-dns: true}
)");
  EXPECT_EQ(c.Port, 7890);
  // Hexadecimal is accepted: 0x1ed6 is 4096 + 3584 + 208 + 6 = 7894.
  EXPECT_EQ(c.MixedPort, 7894);
  // A text field takes an unquoted number as its text. The reverse is refused: a quoted number for
  // the port is among the errors of the next test.
  EXPECT_EQ(c.Secret, "123456");
  // Enum names match whatever their case: "Global" here and "FAKE-IP" in the dns section.
  EXPECT_EQ(c.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(c.LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(c.FindProcessMode, process::FindProcessMode::Always);
  EXPECT_EQ(c.Interface, "eth0");
  ASSERT_EQ(c.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(c.LanAllowedIPs[1].ToString(), "fd00::/8");
  EXPECT_EQ(c.SkipAuthPrefixes.size(), 1u);
  EXPECT_EQ(c.Authentication, std::vector<std::string>{"u:p"});
  EXPECT_EQ(c.TLS.CustomTrustCert, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.TLS.Certificate, "c");
  EXPECT_EQ(c.TuicServer.Users.at("alice"), "pw");
  EXPECT_EQ(c.TuicServer.MaxIdleTime, 5);
  // Not in the document, so the default list is still there beside the users and the idle time
  // that were given.
  EXPECT_EQ(c.TuicServer.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_EQ(c.DNS.FakeIPFilterMode, constant::FilterMode::WhiteList);
  EXPECT_EQ(c.DNS.IPv6Timeout, 200u);
  EXPECT_EQ(c.Tun.MTU, 9000u);
  // 65535 is the largest port that fits the element type; the next test shows 65536 being refused.
  EXPECT_EQ(c.Tun.ExcludeSrcPort, (std::vector<uint16_t>{53, 65535}));
  ASSERT_EQ(c.Tun.LoopbackAddress.size(), 1u);
  EXPECT_EQ(c.Tun.RouteAddress.size(), 1u);
  EXPECT_TRUE(c.Experimental.IP4PEnable);
  EXPECT_TRUE(c.PlenkForAndroid.AppendSystemDNS);
}

// An unknown key is ignored at the top level and inside a section, and the keys after it are still
// read. A known key with a value of the wrong type fails the whole document instead.
TEST(RawConfigTest, UnknownKeysAreSkippedWrongTypesFail) {
  RawConfig c = Read("no-such-key: [1, 2]\ndns: {no-such: 1, enable: true}\nport: 1\n");
  EXPECT_EQ(c.Port, 1);
  EXPECT_TRUE(c.DNS.Enable);

  struct Case {
    const char* doc;
    const char* want;  // part of the error text
  };
  // Nothing is converted to make it fit: a quoted number is not an integer, 1 is not a boolean,
  // and a single server is not a list of one. The numeric cases sit just outside their range:
  // 4294967296 is 2^32, one more than 32 bits hold, and an IPv4 prefix ends at /32. A repeated key
  // fails even when, like "a", it is unknown.
  const Case cases[] = {
      {"port: abc\n", "port"},
      {"port: \"7890\"\n", "port"},
      {"ipv6: \"yes\"\n", "ipv6"},
      {"allow-lan: 1\n", "allow-lan"},
      {"dns: [1, 2]\n", "dns"},
      {"dns: {nameserver: 1.2.3.4}\n", "nameserver"},
      {"rules: {a: b}\n", "rules"},
      {"hosts: [a]\n", "hosts"},
      {"proxies: {a: 1}\n", "proxies"},
      {"mode: sideways\n", "mode"},
      {"log-level: loud\n", "log-level"},
      {"find-process-mode: sometimes\n", "invalid find process mode"},
      {"dns: {enhanced-mode: hosts}\n", "invalid mode"},
      {"dns: {fake-ip-filter-mode: greylist}\n", "invalid mode"},
      {"tun: {stack: lwip}\n", "invalid tun stack"},
      {"tun: {mtu: -1}\n", "mtu"},
      {"tun: {mtu: 4294967296}\n", "mtu"},
      {"tun: {exclude-src-port: [65536]}\n", "exclude-src-port"},
      {"lan-allowed-ips: [10.0.0.0/33]\n", "lan-allowed-ips"},
      {"tun: {inet6-address: [nonsense]}\n", "inet6-address"},
      {"- just\n- a list\n", "expected a map"},
      {"port: [unclosed\n", "yaml"},
      {"a: 1\na: 2\n", "yaml"},
  };
  for (const Case& tc : cases) {
    std::string err = ReadError(tc.doc);
    // Looks for the expected text anywhere in the message, so only the key or reason is fixed and
    // the wording around it may change.
    EXPECT_NE(err.find(tc.want), std::string::npos) << tc.doc << " -> " << err;
  }
}

// Covers the precedence of merged values: a mapping's own key first, then the merged mappings in
// the order they are listed. For "two" that gives port 2 from extra, while cipher, which extra
// lacks, comes from base.
TEST(RawConfigTest, MergeKeysAndAliases) {
  RawConfig c = Read(R"(
base: &base {type: ss, server: a.example, port: 1, cipher: aes-128-gcm}
extra: &extra {port: 2, udp: true}
proxies:
  - <<: *base
    name: one
  - <<: [*extra, *base]
    name: two
  - name: three
    <<: *base
    port: 3
dns: &dns
  enable: true
  nameserver: &ns [1.1.1.1]
  fallback: *ns
tun:
  <<: {enable: true, mtu: 1400}
  mtu: 1500
)");
  ASSERT_EQ(c.Proxy.size(), 3u);
  // These references point into c, so c must not be reassigned while they are in use.
  const value::Value& one = c.Proxy[0];
  EXPECT_EQ(one["server"].AsString(), "a.example");
  EXPECT_EQ(one["port"].AsInt(), 1);
  EXPECT_EQ(one["name"].AsString(), "one");
  const value::Value& two = c.Proxy[1];
  EXPECT_EQ(two["port"].AsInt(), 2);  // the earlier merged mapping wins
  EXPECT_TRUE(two["udp"].AsBool());
  EXPECT_EQ(two["cipher"].AsString(), "aes-128-gcm");
  const value::Value& three = c.Proxy[2];
  EXPECT_EQ(three["port"].AsInt(), 3);  // an explicit key wins, wherever it stands
  EXPECT_EQ(three["type"].AsString(), "ss");
  // The merge key is used up by the expansion and must not reach the code that reads proxies as an
  // ordinary key.
  EXPECT_FALSE(three.AsMapping().Contains("<<"));
  EXPECT_TRUE(c.DNS.Enable);
  // The alias gives the same content as the list it points to, under a different key.
  EXPECT_EQ(c.DNS.Fallback, std::vector<std::string>{"1.1.1.1"});
  EXPECT_TRUE(c.Tun.Enable);
  // The merged mapping is written inline here instead of through an alias, and the key beside it,
  // 1500, still beats its 1400.
  EXPECT_EQ(c.Tun.MTU, 1500u);

  // Only mappings can be merged; this alias points to a list.
  EXPECT_NE(ReadError("a: &a [1]\nb: {<<: *a}\n").find("map merge requires map"), std::string::npos);
}

// Each level lists the one before it ten times, so a0 stands for 10 scalars, a1 for 100 and a11
// for 10^12. The text itself stays small, so a limit on document size would not catch it; decoding
// has to stop on the amount of expansion.
TEST(RawConfigTest, AliasExpansionIsBounded) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The separator is left out before the first item only, giving for example "[*a0, *a0, ...]".
    for (int j = 0; j < 10; ++j) doc += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  EXPECT_NE(ReadError(doc).find("excessive aliasing"), std::string::npos);
}

// The keys are written out of alphabetical order throughout, zeta before alpha and p2 before p1,
// so a sorted container in between would show.
TEST(RawConfigTest, OrderedSectionsKeepDocumentOrder) {
  RawConfig c = Read(R"(
hosts: {zeta.example: 1.1.1.1, alpha.example: [2.2.2.2, 3.3.3.3], mid.example: 4.4.4.4}
proxy-providers: {p2: {type: inline}, p1: {type: inline}}
rule-providers: {r2: {type: inline}, r1: {type: inline}}
sub-rules: {s2: [MATCH,DIRECT], s1: [MATCH,DIRECT]}
dns:
  nameserver-policy: {"+.b.example": 1.1.1.1, "+.a.example": [2.2.2.2, 3.3.3.3]}
  proxy-server-nameserver-policy: {z: 1.1.1.1, y: 2.2.2.2}
sniffer:
  sniff:
    TLS: {ports: [443, 8443]}
    http: {ports: ["80", 8080-8880], override-destination: false}
    QUIC: {}
)");
  EXPECT_EQ(Keys(c.Hosts), (std::vector<std::string>{"zeta.example", "alpha.example", "mid.example"}));
  // A host may have one address or several; the list form stays a list at this stage.
  EXPECT_TRUE(c.Hosts.Find("alpha.example")->IsSequence());
  EXPECT_EQ(Keys(c.ProxyProvider), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(Keys(c.RuleProvider), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(Keys(c.SubRules), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(Keys(c.DNS.NameServerPolicy), (std::vector<std::string>{"+.b.example", "+.a.example"}));
  EXPECT_EQ(Keys(c.DNS.ProxyServerNameserverPolicy), (std::vector<std::string>{"z", "y"}));
  ASSERT_EQ(c.Sniffer.Sniff.size(), 3u);
  EXPECT_EQ(c.Sniffer.Sniff[0].first, "TLS");
  // Ports are kept as text, since an entry may be a range such as 8080-8880; plain numbers are
  // turned into strings.
  EXPECT_EQ(c.Sniffer.Sniff[0].second.Ports, (std::vector<std::string>{"443", "8443"}));
  // An absent key has to differ from an explicit false, as the "http" entry shows next: empty
  // means the document said nothing about it.
  EXPECT_FALSE(c.Sniffer.Sniff[0].second.OverrideDest.has_value());
  // The name is kept as written, lower case included.
  EXPECT_EQ(c.Sniffer.Sniff[1].first, "http");
  EXPECT_EQ(c.Sniffer.Sniff[1].second.Ports, (std::vector<std::string>{"80", "8080-8880"}));
  EXPECT_EQ(c.Sniffer.Sniff[1].second.OverrideDest, std::optional<bool>(false));
  // An empty mapping still counts as an entry, so naming a protocol without options doesn't drop
  // it.
  EXPECT_EQ(c.Sniffer.Sniff[2].first, "QUIC");

  EXPECT_NE(ReadError("sniffer: {sniff: [TLS]}\n").find("sniff"), std::string::npos);
  EXPECT_NE(ReadError("sniffer: {sniff: {TLS: {ports: {a: 1}}}}\n").find("ports"), std::string::npos);
}

// The text form is network, address, target and an optional proxy, separated by commas, with
// several networks joined by a slash. Both forms must end up as the same Tunnel, with an empty
// proxy when none is given.
TEST(RawConfigTest, TunnelsInBothForms) {
  RawConfig c = Read(R"(
tunnels:
  - tcp/udp,127.0.0.1:6553,192.0.2.1:53,proxy-a
  - "tcp, 127.0.0.1:6554, example.com:80"
  - network: [udp]
    address: 127.0.0.1:7000
    target: 192.0.2.2:7000
    proxy: proxy-b
  - {network: [tcp], address: 127.0.0.1:7001, target: 192.0.2.3:7001}
)");
  ASSERT_EQ(c.Tunnels.size(), 4u);
  EXPECT_EQ(c.Tunnels[0], (lconfig::Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "192.0.2.1:53", "proxy-a"}));
  // The document has a space after the first comma, which must not end up in the address.
  EXPECT_EQ(c.Tunnels[1], (lconfig::Tunnel{{"tcp"}, "127.0.0.1:6554", "example.com:80", ""}));
  EXPECT_EQ(c.Tunnels[2], (lconfig::Tunnel{{"udp"}, "127.0.0.1:7000", "192.0.2.2:7000", "proxy-b"}));
  EXPECT_EQ(c.Tunnels[3], (lconfig::Tunnel{{"tcp"}, "127.0.0.1:7001", "192.0.2.3:7001", ""}));

  // Two fields are too few, because the target is required.
  EXPECT_NE(ReadError("tunnels: [\"tcp,127.0.0.1:1\"]\n").find("invalid tunnel config"), std::string::npos);
  EXPECT_NE(ReadError("tunnels: [\"sctp,127.0.0.1:1,1.1.1.1:1\"]\n").find("invalid tunnel network sctp"),
            std::string::npos);
  EXPECT_NE(ReadError("tunnels: [[tcp]]\n").find("tunnels"), std::string::npos);
  // The mapping form wants a list of networks, so a single word is refused even though the text
  // form accepts one.
  EXPECT_NE(ReadError("tunnels: [{network: tcp}]\n").find("network"), std::string::npos);
}

// The check looks at the very first characters of the document. The same marker further in is
// ordinary content, here the text of the secret.
TEST(RawConfigTest, ArmouredDocumentIsRefusedOnlyAtTheStart) {
  const std::string armour =
      "-----BEGIN AGE ENCRYPTED FILE-----\n"
      "YWdlLWVuY3J5cHRpb24ub3JnL3YxCg==\n"
      "-----END AGE ENCRYPTED FILE-----\n";
  EXPECT_EQ(ReadError(armour), "decrypt config error: no identities specified");

  RawConfig c = Read("port: 9\nsecret: |\n  -----BEGIN AGE ENCRYPTED FILE-----\n  x\n");
  EXPECT_EQ(c.Port, 9);
  // The block scalar drops the two spaces of indentation and keeps its final line break, so the
  // value ends in a newline.
  EXPECT_EQ(c.Secret, "-----BEGIN AGE ENCRYPTED FILE-----\nx\n");
  // A leading comment or blank line makes it a YAML document (then a plain
  // scalar, which is not a mapping).
  EXPECT_NE(ReadError("\n" + armour).find("expected a map"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::config
