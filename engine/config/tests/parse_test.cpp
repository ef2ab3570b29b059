/*
 * Runs whole YAML documents through Parse and checks two things: the Config that comes back, and
 * the process-wide switches once the parse is over. A parse puts a document's switches into force
 * only while it runs, so the fixture takes a snapshot with GetGeneral before each test and the
 * tests compare Switches() before and after. MustParse serves the documents that should succeed
 * and ParseError those that should fail. Some tests also replace an environment variable or the
 * interface source, and these have to be put back or later tests in the same process would see
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/component/iface/iface.h"
#include "engine/config/config.h"
#include "engine/common/value/json.h"
#include "engine/config/tests/fixtures.h"
#include "tests/support/log_capture.h"

namespace zarvo::config {
namespace {

// Offline geodata in a home folder of its own; the engine-wide switches
// are put back after each test.
class ParseTest : public GeoFixture {
 protected:
  // The snapshot is taken last, so it holds whatever GeoFixture::SetUp left in place, and TearDown
  // undoes only what the test itself changed.
  void SetUp() override {
    GeoFixture::SetUp();
    const char* env = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
    // The value is copied into a string because the setenv below may invalidate the pointer getenv
    // returned. The optional keeps an unset variable apart from one set to an empty value, which
    // TearDown needs to choose between setenv and unsetenv.
    oldEnv_ = env ? std::optional<std::string>(env) : std::nullopt;
    setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
    before_ = GetGeneral();
  }
  void TearDown() override {
    // Undoing runs in the reverse order of SetUp: switches, then the variable, then the base
    // fixture.
    updateGeneral(*before_, false);
    if (oldEnv_)
      setenv("SKIP_SYSTEM_IPV6_CHECK", oldEnv_->c_str(), 1);
    else
      unsetenv("SKIP_SYSTEM_IPV6_CHECK");
    GeoFixture::TearDown();
  }
  // Records a failure with the error text and returns null instead of stopping, since gtest's
  // ASSERT macros can't be used in a function that returns a value. Callers therefore need their
  // own ASSERT_TRUE before they dereference the result.
  std::shared_ptr<Config> MustParse(std::string_view doc) {
    auto r = Parse(doc);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : nullptr;
  }
  // A success gives the marker "<no error>", so a test that expects a failure shows clearly when
  // the parse went through.
  std::string ParseError(std::string_view doc) {
    auto r = Parse(doc);
    return r ? std::string("<no error>") : r.error().Text();
  }
  // The switches as JSON, to compare before and after.
  static value::Value Switches() { return GetGeneral()->ToValue(); }

  std::shared_ptr<General> before_;
  std::optional<std::string> oldEnv_;
};

TEST_F(ParseTest, EmptyDocument) {
  testing::LogCapture logs;
  auto cfg = MustParse("");
  ASSERT_TRUE(cfg);
  // The general record is the defaults' plus the TUN and TUIC records the
  // later steps fill in.
  General general = *cfg->General;
  EXPECT_EQ(general.Inbound.Tun.Stack, constant::TUNStack::Mips);
  EXPECT_EQ(general.Inbound.Tun.Inet4Address.size(), 1u);
  general.Inbound.Tun = {};
  general.Inbound.TuicServer = {};
  EXPECT_EQ(*value::ToJSON(general.ToValue()), *value::ToJSON(parseGeneral(DefaultRawConfig())->ToValue()));
  EXPECT_TRUE(cfg->Proxies.contains("DIRECT"));
  EXPECT_TRUE(cfg->Proxies.contains("REJECT"));
  EXPECT_TRUE(cfg->Proxies.contains("GLOBAL"));
  // The loop is the other half of the three contains checks: those prove that names are present,
  // this one that nothing beyond the built-ins slipped in.
  for (const auto& [name, p] : cfg->Proxies)
    EXPECT_TRUE(name == "GLOBAL" || name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" ||
                name == "PASS" || name == "PASS-RULE" || name == "COMPATIBLE")
        << name;
  EXPECT_TRUE(cfg->Rules.empty());
  EXPECT_TRUE(cfg->SubRules.empty());
  for (const auto& [name, p] : cfg->Providers) EXPECT_EQ(name, "default");  // GLOBAL's own
  EXPECT_TRUE(cfg->RuleProviders.empty());
  EXPECT_TRUE(cfg->Listeners.empty());
  EXPECT_TRUE(cfg->Tunnels.empty());
  EXPECT_TRUE(cfg->Users.empty());
  ASSERT_TRUE(cfg->Hosts);
  EXPECT_TRUE(cfg->Hosts->Search("localhost", false).found);
  EXPECT_FALSE(cfg->Hosts->Search("nothing.invalid", false).found);
  ASSERT_TRUE(cfg->DNS && cfg->Sniffer && cfg->Controller && cfg->NTP && cfg->TLS && cfg->Profile &&
              cfg->Experimental && cfg->IPTables);
  EXPECT_FALSE(cfg->DNS->Enable);
  EXPECT_EQ(cfg->NTP->Port, 123);
  EXPECT_TRUE(cfg->Profile->StoreSelected);
  EXPECT_TRUE(cfg->Experimental->QUICGoDisableECN);
  EXPECT_EQ(cfg->IPTables->InboundInterface, "lo");
  EXPECT_FALSE(cfg->General->Inbound.TuicServer.Enable);
  EXPECT_EQ(cfg->General->Inbound.TuicServer.MaxIdleTime, 15000);

  // The lines of a parse, in order.
  std::string all = logs.All();
  size_t a = all.find("Start initial configuration in progress");
  size_t b = all.find("Geodata Loader mode: memconservative");
  size_t c = all.find("Geosite Matcher implementation: succinct");
  size_t d = all.find("Initial configuration complete, total time: ");
  // The npos checks have to precede the order check. npos is the largest size_t, so a missing last
  // line would still satisfy c < d.
  ASSERT_NE(a, std::string::npos) << all;
  ASSERT_NE(b, std::string::npos) << all;
  ASSERT_NE(c, std::string::npos) << all;
  ASSERT_NE(d, std::string::npos) << all;
  EXPECT_TRUE(a < b && b < c && c < d);
  // The search starts at d, so that an "ms" in an earlier line can't satisfy it.
  EXPECT_NE(all.find("ms", d), std::string::npos);
}

// Parses one body three times, changing only what decides whether IPv6 is usable: the ipv6 key
// first, then the machine's interfaces. Losing IPv6 must clear the fake-IP range and the TUN
// address, yet the parse itself still succeeds.
TEST_F(ParseTest, IPv6OffDropsTheIPv6RangeAndAddress) {
  const std::string body = R"(
dns:
  enable: true
  enhanced-mode: fake-ip
  fake-ip-range6: fdfe:dcba:9877::/64
tun:
  inet6-address: [fdfe:dcba:9876::1/126]
)";
  auto on = MustParse("ipv6: true\n" + body);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->DNS->FakeIPRange6.IsValid());
  EXPECT_EQ(on->General->Inbound.Tun.Inet6Address.size(), 1u);

  auto off = MustParse("ipv6: false\n" + body);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->DNS->FakeIPRange6.IsValid());
  EXPECT_FALSE(off->DNS->FakeIPPool6);
  EXPECT_TRUE(off->General->Inbound.Tun.Inet6Address.empty());

  // On a machine without a global IPv6 address the same happens.
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  // An empty interface list stands for a machine with no address at all. The cache is flushed
  // after the source is swapped, or the parse could still work from interfaces read earlier.
  iface::testing::SetSource([]() -> Result<std::vector<platform::NetInterface>> {
    return std::vector<platform::NetInterface>{};
  });
  iface::FlushCache();
  auto none = MustParse("ipv6: true\n" + body);
  // The real source comes back before the ASSERT below, because a failing ASSERT leaves the test
  // at once and the fake would stay for the tests that follow.
  iface::testing::SetSource(nullptr);
  iface::FlushCache();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->DNS->FakeIPRange6.IsValid());
  EXPECT_TRUE(none->General->Inbound.Tun.Inet6Address.empty());
}

// The three entries cover a tunnel without a proxy, one naming a proxy of the document and one
// naming a built-in. A name found in neither place fails the whole parse.
TEST_F(ParseTest, TunnelsWithAndWithoutProxy) {
  auto cfg = MustParse(R"(
proxies:
  - {name: out, type: direct}
tunnels:
  - tcp,127.0.0.1:10001,192.0.2.1:80
  - tcp/udp,127.0.0.1:10002,192.0.2.1:53,out
  - {network: [udp], address: 127.0.0.1:10003, target: 192.0.2.1:53, proxy: DIRECT}
)");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Tunnels.size(), 3u);
  EXPECT_EQ(cfg->Tunnels[1].Proxy, "out");
  EXPECT_EQ(ParseError("tunnels: [\"tcp,127.0.0.1:10001,192.0.2.1:80,missing\"]\n"),
            "tunnel proxy missing not found");
}

TEST_F(ParseTest, TuicServerSection) {
  auto cfg = MustParse(R"(
tuic-server:
  enable: true
  listen: 127.0.0.1:10443
  token: [t1]
  users: {00000000-0000-0000-0000-000000000001: pw}
  certificate: c.pem
  private-key: k.pem
  congestion-controller: bbr
  max-idle-time: 3000
  alpn: [h3, h3-29]
  cwnd: 32
)");
  ASSERT_TRUE(cfg);
  // A reference into cfg, which has to stay alive while t is used.
  const sing::TuicServer& t = cfg->General->Inbound.TuicServer;
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Listen, "127.0.0.1:10443");
  EXPECT_EQ(t.Token, std::vector<std::string>{"t1"});
  ASSERT_EQ(t.Users.size(), 1u);
  // The users mapping of the document has become a list of pairs here, with the password as the
  // second member.
  EXPECT_EQ(t.Users[0].second, "pw");
  EXPECT_EQ(t.Certificate, "c.pem");
  EXPECT_EQ(t.CongestionController, "bbr");
  EXPECT_EQ(t.MaxIdleTime, 3000);
  // The document doesn't set this one or MaxUdpRelayPacketSize, so both show the default surviving
  // next to keys that were given.
  EXPECT_EQ(t.AuthenticationTimeout, 1000);
  EXPECT_EQ(t.ALPN, (std::vector<std::string>{"h3", "h3-29"}));
  EXPECT_EQ(t.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(t.CWND, 32);
}

TEST_F(ParseTest, AFailedParseLeavesEverySwitchAsItWas) {
  auto before = Switches();
  // Values such as mode direct and ipv6 false differ from the document defaults, rule and true, so
  // one left behind shows up in the comparison. The text ends in a newline, which lets each
  // failing tail be appended as a further top-level key.
  const std::string switches = R"(
mode: direct
ipv6: false
tcp-concurrent: true
unified-delay: true
inbound-tfo: true
interface-name: parse0
routing-mark: 99
keep-alive-idle: 42
geodata-mode: true
geodata-loader: standard
geosite-matcher: mph
global-ua: during/parse
etag-support: false
find-process-mode: always
geox-url: {geoip: x, mmdb: y, asn: z, geosite: w}
)";
  // Failures early (controller), in the middle (rules, DNS) and last (tunnels).
  const char* failing[] = {
      "external-ui-name: ../out\n",
      "rules: [\"NO-SUCH-RULE,x,DIRECT\"]\n",
      "dns: {enable: true, nameserver: []}\n",
      "tunnels: [\"tcp,127.0.0.1:1,192.0.2.1:1,nowhere\"]\n",
      "proxies: [{name: a, type: no-such-type}]\n",
  };
  for (const char* tail : failing) {
    EXPECT_NE(ParseError(switches + tail), "<no error>") << tail;
    // Compared inside the loop, so a leftover is reported with the tail that caused it and not
    // blamed on a later one.
    EXPECT_EQ(Switches(), before) << tail;
  }
  // A successful parse restores them too: the executor applies them later.
  ASSERT_TRUE(MustParse(switches));
  EXPECT_EQ(Switches(), before);
  // An unreadable document never touches them.
  EXPECT_NE(ParseError(switches + "port: x\n"), "<no error>");
  EXPECT_EQ(Switches(), before);
}

// Two threads parse 20 times each with different values for the same switches. Without mutual
// exclusion, one could save the other's values as the originals: a sets a0, b saves a0, a
// restores, b finishes and puts a0 back for good.
TEST_F(ParseTest, ParsesTakeTurns) {
  auto before = Switches();
  std::atomic<int> failures{0};
  // The document is taken by value, so each thread has its own string; the failure count is shared
  // and therefore atomic.
  auto worker = [&](std::string doc) {
    for (int i = 0; i < 20; ++i)
      if (!Parse(doc)) ++failures;
  };
  std::thread a(worker, "mode: global\ninterface-name: a0\nglobal-ua: a\n");
  std::thread b(worker, "mode: direct\ninterface-name: b0\nglobal-ua: b\n");
  // Both joins come before the count and the switches are read, and before the locals that the
  // worker captures by reference go away.
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Overlapping parses would restore each other's temporary values.
  EXPECT_EQ(Switches(), before);
}

TEST_F(ParseTest, RealWorldDocument) {
  // The x- keys are unknown to the parser and serve only to hold anchors. The proxies merge one of
  // them both directly and as a one-item list, and the groups merge the other after some of their
  // own keys.
  auto cfg = MustParse(R"(
mixed-port: 7890
allow-lan: false
mode: rule
log-level: warning
ipv6: true
external-controller: 127.0.0.1:9090
secret: 123456
profile: {store-selected: true, store-fake-ip: true}
authentication: ["alice:pw1", "bob:pw2"]

x-common: &common
  udp: true
  interface-name: ""
x-group: &group
  url: http://www.gstatic.com/generate_204
  interval: 300
  lazy: true

hosts:
  router.lan: 192.168.1.1
  "+.corp.example": [10.0.0.1, 10.0.0.2]

proxies:
  - <<: *common
    name: direct-a
    type: direct
  - <<: [*common]
    name: direct-b
    type: direct
  - {name: blocked, type: reject}

proxy-groups:
  - name: Auto
    type: url-test
    <<: *group
    proxies: [direct-a, direct-b]
  - name: Proxy
    type: select
    proxies: [Auto, direct-a, direct-b, DIRECT]
  - name: Fallback
    type: fallback
    <<: *group
    proxies: [direct-b, direct-a]

rule-providers:
  ads:
    type: inline
    behavior: domain
    payload: [+.ads.example]

sub-rules:
  inner:
    - DOMAIN-SUFFIX,inner.example,Proxy
    - MATCH,DIRECT

rules:
  - RULE-SET,ads,REJECT
  - DOMAIN-SUFFIX,corp.example,DIRECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - SUB-RULE,(DOMAIN-KEYWORD,inner),inner
  - MATCH,Proxy

dns:
  enable: true
  listen: 127.0.0.1:0
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ["+.lan", "rule-set:ads"]
  default-nameserver: [127.0.0.1]
  nameserver: [udp://127.0.0.1:53]
  nameserver-policy:
    "+.corp.example": 127.0.0.1
    "rule-set:ads": [127.0.0.1]

sniffer:
  enable: true
  sniff:
    TLS: {ports: [443]}
    HTTP: {ports: [80, 8080-8880], override-destination: true}
  skip-domain: ["+.push.apple.com"]

tunnels:
  - tcp,127.0.0.1:10022,192.0.2.1:22,Proxy
)");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->General->Inbound.MixedPort, 7890);
  EXPECT_EQ(cfg->General->LogLevel, log::LogLevel::Warning);
  // The document gives the secret as a bare number, and it arrives as text.
  EXPECT_EQ(cfg->Controller->Secret, "123456");
  EXPECT_TRUE(cfg->Profile->StoreFakeIP);
  ASSERT_EQ(cfg->Users.size(), 2u);
  EXPECT_EQ(cfg->Users[1].User, "bob");
  for (const char* name : {"direct-a", "direct-b", "blocked", "Auto", "Proxy", "Fallback", "GLOBAL"})
    EXPECT_TRUE(cfg->Proxies.contains(name)) << name;
  EXPECT_EQ(cfg->Rules.size(), 5u);
  EXPECT_TRUE(cfg->SubRules.contains("inner"));
  EXPECT_TRUE(cfg->RuleProviders.contains("ads"));
  EXPECT_TRUE(cfg->Hosts->Search("router.lan", false).found);
  // The "+." pattern in hosts also covers names below the domain.
  EXPECT_TRUE(cfg->Hosts->Search("a.corp.example", false).found);
  EXPECT_TRUE(cfg->DNS->Enable);
  EXPECT_EQ(cfg->DNS->EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_TRUE(cfg->DNS->FakeIPPool);
  EXPECT_EQ(cfg->DNS->NameServerPolicy.size(), 2u);
  EXPECT_TRUE(cfg->Sniffer->Enable);
  EXPECT_EQ(cfg->Sniffer->Sniffers.size(), 2u);
  ASSERT_EQ(cfg->Tunnels.size(), 1u);
  // Proxy is a group in this document, so a tunnel may go through a group as well as through a
  // single proxy.
  EXPECT_EQ(cfg->Tunnels[0].Proxy, "Proxy");
}

}  // namespace
}  // namespace zarvo::config
