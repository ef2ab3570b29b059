/*
 * Checks how a configuration document becomes the general and controller records, and how the
 * general record is applied to the running engine and read back. Documents go through Raw into
 * parseGeneral or parseController; updateGeneral then writes the switches and GetGeneral collects
 * them into a new record. Those switches, the path settings, the listener's tun record, the
 * interface source and an environment variable are shared by the whole process, so tests that
 * change them save the old state first and put it back. The remaining tests cover the IPv6 check,
 * fed from a fake interface list, and the key order of the written record.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/component/geodata/geodata.h"
#include "engine/component/iface/iface.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/listener/listener.h"
#include "engine/constant/path/path.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::config {
namespace {

using LogLines = testing::LogCapture;

// A document that fails to parse is recorded as a test failure, but the caller still gets the
// defaults and runs on. ASSERT macros can't be used here, since they return without a value.
RawConfig Raw(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : DefaultRawConfig();
}

// Puts the switches back as they were when the test began.
class GeneralTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetGeneral(); }
  // False keeps the restore from writing the lines of a real apply. SetUp must have filled saved_,
  // which is dereferenced unchecked.
  void TearDown() override { updateGeneral(*saved_, false); }
  std::shared_ptr<General> saved_;
};

// Stops at the parsed record and never calls updateGeneral, so the values seen here come from the
// document or the defaults, not from the running switches.
TEST_F(GeneralTest, ParseGeneralCopiesTheDocument) {
  // The capture has to exist before the document is read, because the notice about the removed key
  // is logged on the way through Raw and parseGeneral.
  LogLines logs;
  auto g = parseGeneral(Raw(R"(
port: 1
socks-port: 2
redir-port: 3
tproxy-port: 4
mixed-port: 5
ss-config: ss://x
allow-lan: true
bind-address: 127.0.0.1
lan-disallowed-ips: [192.168.0.0/16]
mode: direct
log-level: debug
ipv6: false
interface-name: eth9
routing-mark: 255
geox-url: {geoip: g1, mmdb: m1, asn: a1, geosite: s1}
geo-auto-update: true
geo-update-interval: 6
geodata-loader: standard
geosite-matcher: mph
tcp-concurrent: true
find-process-mode: off
global-ua: agent/1
etag-support: false
keep-alive-idle: 15
keep-alive-interval: 30
disable-keep-alive: true
authentication: ["a:b"]
global-client-fingerprint: chrome
)"));
  EXPECT_TRUE(logs.Has("The `global-client-fingerprint` configuration is removed, please set "
                       "`client-fingerprint` directly on the proxy instead"));
  EXPECT_EQ(g->Inbound.Port, 1);
  EXPECT_EQ(g->Inbound.MixedPort, 5);
  EXPECT_EQ(g->Inbound.ShadowSocksConfig, "ss://x");
  EXPECT_TRUE(g->Inbound.AllowLan);
  EXPECT_EQ(g->Inbound.BindAddress, "127.0.0.1");
  // The document has no lan-allowed-ips, so these two prefixes are the defaults. The disallowed
  // list below holds the one prefix that was given.
  EXPECT_EQ(g->Inbound.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(g->Inbound.LanDisAllowedIPs.size(), 1u);
  EXPECT_TRUE(g->Inbound.Authentication.empty());  // becomes the users of the configuration
  EXPECT_FALSE(g->Inbound.Tun.Enable);
  EXPECT_EQ(g->Mode, tunnel::TunnelMode::Direct);
  EXPECT_EQ(g->LogLevel, log::LogLevel::Debug);
  EXPECT_FALSE(g->IPv6);
  EXPECT_EQ(g->Interface, "eth9");
  EXPECT_EQ(g->RoutingMark, 255);
  EXPECT_EQ(g->GeoXUrl.GeoIp, "g1");
  EXPECT_EQ(g->GeoXUrl.Mmdb, "m1");
  EXPECT_EQ(g->GeoXUrl.ASN, "a1");
  EXPECT_EQ(g->GeoXUrl.GeoSite, "s1");
  EXPECT_TRUE(g->GeoAutoUpdate);
  EXPECT_EQ(g->GeoUpdateInterval, 6);
  EXPECT_EQ(g->GeodataLoader, "standard");
  EXPECT_EQ(g->GeositeMatcher, "mph");
  EXPECT_TRUE(g->TCPConcurrent);
  EXPECT_EQ(g->FindProcessMode, process::FindProcessMode::Off);
  // No key in the document above sets this one.
  EXPECT_FALSE(g->Sniffing);
  EXPECT_EQ(g->GlobalUA, "agent/1");
  EXPECT_FALSE(g->ETagSupport);
  EXPECT_EQ(g->KeepAliveIdle, 15);
  EXPECT_EQ(g->KeepAliveInterval, 30);
  EXPECT_TRUE(g->DisableKeepAlive);
}

// Runs the full circle: document, record, running switches, new record. A switch that
// updateGeneral fails to write or GetGeneral fails to read shows up as a stale value.
TEST_F(GeneralTest, UpdateWritesEverySwitchAndGetReadsItBack) {
  auto g = parseGeneral(Raw(R"(
mode: global
find-process-mode: always
ipv6: false
tcp-concurrent: true
inbound-tfo: true
inbound-mptcp: true
keep-alive-idle: 15
keep-alive-interval: 7
disable-keep-alive: true
unified-delay: true
interface-name: eth7
routing-mark: 0
geodata-mode: true
geodata-loader: memc
geosite-matcher: hybrid
geox-url: {geoip: g1, mmdb: m1, asn: a1, geosite: s1}
global-ua: agent/2
etag-support: false
)"));
  updateGeneral(*g, false);
  auto got = GetGeneral();
  EXPECT_EQ(got->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(got->FindProcessMode, process::FindProcessMode::Always);
  EXPECT_FALSE(got->IPv6);
  EXPECT_TRUE(got->TCPConcurrent);
  EXPECT_TRUE(got->Inbound.InboundTfo);
  EXPECT_TRUE(got->Inbound.InboundMPTCP);
  EXPECT_EQ(got->KeepAliveIdle, 15);
  EXPECT_EQ(got->KeepAliveInterval, 7);
  EXPECT_TRUE(got->DisableKeepAlive);
  EXPECT_TRUE(got->UnifiedDelay);
  EXPECT_EQ(got->Interface, "eth7");
  EXPECT_EQ(got->RoutingMark, 0);
  EXPECT_TRUE(got->GeodataMode);
  // Loader and matcher don't come back as they were written: the alias memc is read as
  // memconservative, and hybrid is read as mph.
  EXPECT_EQ(got->GeodataLoader, "memconservative");
  EXPECT_EQ(got->GeositeMatcher, "mph");
  EXPECT_EQ(got->GeoXUrl.GeoIp, "g1");
  EXPECT_EQ(got->GeoXUrl.Mmdb, "m1");
  EXPECT_EQ(got->GeoXUrl.ASN, "a1");
  EXPECT_EQ(got->GeoXUrl.GeoSite, "s1");
  EXPECT_EQ(got->GlobalUA, "agent/2");
  EXPECT_FALSE(got->ETagSupport);

  struct Names {
    const char* loader;
    const char* wantLoader;
    const char* matcher;
    const char* wantMatcher;
  };
  // The matcher comes back in one of two forms here: mph stays mph, while an empty or other name
  // such as trie becomes succinct. The loader behaves differently, since an unknown name like
  // "other" is stored unchanged.
  for (const Names& n : {Names{"standard", "standard", "", "succinct"}, Names{"memc", "memconservative", "mph", "mph"},
                         Names{"other", "other", "trie", "succinct"}}) {
    // The same record is applied again with just these two fields changed, so the earlier switches
    // stay as they were.
    g->GeodataLoader = n.loader;
    g->GeositeMatcher = n.matcher;
    updateGeneral(*g, false);
    EXPECT_EQ(GetGeneral()->GeodataLoader, n.wantLoader);
    EXPECT_EQ(GetGeneral()->GeositeMatcher, n.wantMatcher);
  }
}

// The second argument of updateGeneral decides whether the lines are logged. The same record is
// applied with false and then with true, and each block has its own capture so that lines from one
// can't satisfy or spoil the next.
TEST_F(GeneralTest, LinesOnlyDuringARealApply) {
  auto g = parseGeneral(Raw("routing-mark: 255\ntcp-concurrent: true\n"));
  {
    LogLines logs;
    updateGeneral(*g, false);
    EXPECT_FALSE(logs.Has("Use routing mark"));
    EXPECT_FALSE(logs.Has("Use tcp concurrent"));
  }
  {
    LogLines logs;
    updateGeneral(*g, true);
    // The mark is printed in hexadecimal: 255 becomes 0xff.
    EXPECT_TRUE(logs.Has("Use routing mark: 0xff"));
    EXPECT_TRUE(logs.Has("Use tcp concurrent"));
  }
  {
    LogLines logs;
    // A real apply stays silent about switches that are off: a zero mark and a disabled
    // tcp-concurrent give no line even with true.
    g->RoutingMark = 0;
    g->TCPConcurrent = false;
    updateGeneral(*g, true);
    EXPECT_FALSE(logs.Has("Use routing mark"));
    EXPECT_FALSE(logs.Has("Use tcp concurrent"));
  }
}

// The callable returned by temporaryUpdateGeneral undoes the update. The checks in between show
// that the values really changed; without them the final comparison would also pass if the update
// had done nothing.
TEST_F(GeneralTest, TemporaryUpdateRestoresWhatRan) {
  auto before = GetGeneral();
  auto g = parseGeneral(Raw(R"(
mode: direct
ipv6: false
tcp-concurrent: true
keep-alive-idle: 99
interface-name: tmp0
routing-mark: 77
geodata-loader: standard
geosite-matcher: mph
global-ua: temporary
etag-support: false
geox-url: {geoip: tmp}
)"));
  auto restore = temporaryUpdateGeneral(*g);
  auto during = GetGeneral();
  EXPECT_EQ(during->Mode, tunnel::TunnelMode::Direct);
  EXPECT_EQ(during->Interface, "tmp0");
  EXPECT_EQ(during->GlobalUA, "temporary");
  EXPECT_EQ(during->GeoXUrl.GeoIp, "tmp");
  restore();
  auto after = GetGeneral();
  // Comparing the whole written records catches any written field that restore left behind,
  // including ones not looked at while the update was active.
  EXPECT_EQ(value::Value(after->ToValue()), value::Value(before->ToValue()));
}

// The tun part of the record is taken from the listener manager, so the test stores it through
// ReCreateTun and not through updateGeneral. Enable is never set, yet the other fields must still
// come back.
TEST_F(GeneralTest, TunRecordReadBackFromTheListenerManager) {
  lconfig::Tun old = listener::GetTunConf();
  lconfig::Tun tun;
  tun.Device = "utun9";
  tun.Stack = constant::TUNStack::System;
  tun.MTU = 9000;
  tun.DNSHijack = {"any:53"};
  tun.Inet4Address = {*netip::ParsePrefix("198.18.0.1/30")};
  tun.ExcludeSrcPort = {53};
  tun.RecvMsgX = true;
  listener::ReCreateTun(tun, nullptr);
  lconfig::Tun got = GetGeneral()->Inbound.Tun;
  // Put back before the checks start, because a failing ASSERT leaves the test at once and would
  // otherwise keep utun9 in the manager.
  listener::ReCreateTun(old, nullptr);
  EXPECT_FALSE(got.Enable);
  EXPECT_EQ(got.Device, "utun9");
  EXPECT_EQ(got.Stack, constant::TUNStack::System);
  EXPECT_EQ(got.MTU, 9000u);
  EXPECT_EQ(got.DNSHijack, std::vector<std::string>{"any:53"});
  // Must stop the test on a wrong size, since the next line indexes the first element.
  ASSERT_EQ(got.Inet4Address.size(), 1u);
  EXPECT_EQ(got.Inet4Address[0].ToString(), "198.18.0.1/30");
  EXPECT_EQ(got.ExcludeSrcPort, std::vector<uint16_t>{53});
  EXPECT_TRUE(got.RecvMsgX);
}

// The path rules are process-wide. The test narrows them to an empty temporary home with no extra
// safe paths, so the outcome doesn't depend on the settings it found.
TEST(ControllerTest, PathsAreChecked) {
  testing::TempDir home;
  std::string oldHome = path::Path().HomeDir();
  bool oldAllow = path::Path().AllowUnsafePath();
  auto oldSafe = path::Path().SafePaths();
  path::Path().SetHomeDir(home.path());
  path::Path().SetAllowUnsafePath(false);
  path::Path().SetSafePaths({});

  auto c = parseController(Raw(R"(
external-controller: 127.0.0.1:9090
external-controller-tls: 127.0.0.1:9443
external-controller-unix: ctl.sock
external-controller-pipe: \\.\pipe\ctl
external-controller-routing-mark: 5
external-ui: ui
external-ui-name: dash/v2
external-doh-server: /dns-query
secret: s3
external-controller-cors: {allow-origins: [https://a.example]}
)"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->ExternalController, "127.0.0.1:9090");
  EXPECT_EQ((*c)->ExternalControllerTLS, "127.0.0.1:9443");
  // The relative socket path is checked against home but kept as written, not turned into an
  // absolute one.
  EXPECT_EQ((*c)->ExternalControllerUnix, "ctl.sock");
  // The raw string in the document holds two leading backslashes and YAML leaves a plain scalar
  // alone, so this escaped literal spells the same text.
  EXPECT_EQ((*c)->ExternalControllerPipe, "\\\\.\\pipe\\ctl");
  EXPECT_EQ((*c)->ExternalControllerRoutingMark, 5);
  EXPECT_EQ((*c)->ExternalUI, "ui");
  EXPECT_EQ((*c)->ExternalUIName, "dash/v2");
  // Not set in the document, so it is the default address. AllowPrivateNetwork further down is
  // likewise a default that survives a cors section naming just the origins.
  EXPECT_TRUE((*c)->ExternalUIURL.ends_with("gh-pages.zip"));
  EXPECT_EQ((*c)->ExternalDohServer, "/dns-query");
  EXPECT_EQ((*c)->Secret, "s3");
  EXPECT_EQ((*c)->Cors.AllowOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE((*c)->Cors.AllowPrivateNetwork);

  // With unsafe paths off and the safe list empty, home is the one allowed root, which is why the
  // message lists nothing else.
  auto bad = parseController(Raw("external-ui: /etc\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "path is not subpath of home directory or SAFE_PATHS: /etc \n allowed paths: [" +
                                    home.path() + "]");

  struct Case {
    const char* name;
    bool local;
  };
  // A name is judged by where it ends up: a/../b resolves to b and stays inside, while a/../../x
  // climbs one level above the start. Windows forms are refused here too: a drive prefix, a
  // leading backslash, backslashes used to climb, and reserved device names, even in a subfolder
  // with an extension.
  const Case cases[] = {
      {"ui", true},          {"a/b", true},         {"a/../b", true},     {"./x", true},
      {"..", false},         {"../x", false},       {"a/../../x", false}, {"/abs", false},
      {"\\abs", false},      {"c:ui", false},       {"NUL", false},       {"a/com1.txt", false},
      {"a\\..\\..\\x", false},
  };
  for (const Case& tc : cases) {
    // Starting from the defaults each time leaves the name as the single difference between cases.
    RawConfig raw = DefaultRawConfig();
    raw.ExternalUIName = tc.name;
    auto r = parseController(raw);
    EXPECT_EQ(r.has_value(), tc.local) << tc.name;
    if (!r) {
      EXPECT_EQ(r.error().Text(), std::string("external UI name is not local: ") + tc.name);
    }
  }

  path::Path().SetHomeDir(oldHome);
  path::Path().SetAllowUnsafePath(oldAllow);
  path::Path().SetSafePaths(oldSafe);
}

// Builds an interface address from text, with a 16-byte mask whose first bits are set. For 10
// bits, i from 0 to 7 fills byte 0 with 0xff, then i of 8 and 9 add 0x80 and 0x40 to give 0xc0 in
// byte 1. The text must parse, and bits must not exceed 128 or the index runs past the mask.
platform::NetInterfaceAddr V6(const char* text, int bits) {
  auto a = *netip::ParseAddr(text);
  auto bytes = a.As16();
  platform::NetInterfaceAddr out{.ip = std::vector<uint8_t>(bytes.begin(), bytes.end()), .mask = {}};
  out.mask.assign(16, 0);
  for (int i = 0; i < bits; ++i) out.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

TEST(VerifyIP6Test, GlobalAddressesOnly) {
  const char* oldEnv = std::getenv("SKIP_SYSTEM_IPV6_CHECK");
  // The text is copied because the pointer from getenv may become invalid once the environment
  // changes. Later oldEnv is just tested for null, which tells an unset variable from an empty
  // one.
  std::string saved = oldEnv ? oldEnv : "";
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");

  std::vector<platform::NetInterfaceAddr> addrs;
  bool fail = false;
  // The source reads addrs and fail by reference, so a case changes the result by assigning them.
  // It must be removed before these locals go out of scope.
  iface::testing::SetSource([&]() -> Result<std::vector<platform::NetInterface>> {
    if (fail) return Fail(Error("netlink: permission denied"));
    platform::NetInterface n{.index = 2, .mtu = 1500, .name = "dummy0", .flags = 1};
    n.addrs = addrs;
    return std::vector<platform::NetInterface>{n};
  });
  struct Case {
    std::vector<platform::NetInterfaceAddr> addrs;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{V6("fe80::1", 64)}, false},                                 // link-local only
      {{V6("::1", 128), V6("ff02::1", 128)}, false},                // loopback, multicast
      {{V6("::ffff:8.8.8.8", 128)}, false},                         // IPv4-mapped counts as IPv4
      {{V6("fe80::1", 64), V6("fd12:3456::1", 64)}, true},          // unique-local is global unicast
      {{V6("2001:db8::5", 64)}, true},
  };
  for (const Case& tc : cases) {
    addrs = tc.addrs;
    // Interface lists are cached, so without a flush the check could still see the addresses of
    // the previous case.
    iface::FlushCache();
    EXPECT_EQ(verifyIP6(), tc.want) << tc.addrs.size() << " addresses";
  }
  fail = true;
  iface::FlushCache();
  EXPECT_TRUE(verifyIP6());  // a listing error counts as connected

  fail = false;
  // An empty list gives false on its own, as in the first case. So the true below can come just
  // from the variable, and the value "no" shows that being set isn't enough.
  addrs = {};
  iface::FlushCache();
  setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  EXPECT_TRUE(verifyIP6());
  setenv("SKIP_SYSTEM_IPV6_CHECK", "no", 1);
  EXPECT_FALSE(verifyIP6());

  // Drops the lambda that refers to this test's locals, then flushes so that later callers don't
  // get the fake interface.
  iface::testing::SetSource(nullptr);
  iface::FlushCache();
  if (oldEnv)
    setenv("SKIP_SYSTEM_IPV6_CHECK", saved.c_str(), 1);
  else
    unsetenv("SKIP_SYSTEM_IPV6_CHECK");
}

// Comparing the collected keys as a vector fixes their order as well as the set, so adding,
// dropping or moving a field in ToValue has to be matched in this list.
TEST(GeneralJSONTest, DocumentKeysInRecordOrder) {
  RawConfig raw = Raw("mixed-port: 7890\nmode: global\nfind-process-mode: off\nlan-allowed-ips: [10.0.0.0/8]\n");
  auto g = parseGeneral(raw);
  // Set by hand, since the document doesn't turn it on and a true value is easy to tell from the
  // default.
  g->Sniffing = true;
  value::Value v = g->ToValue();
  std::vector<std::string> keys;
  for (const auto& e : v.AsMapping()) keys.push_back(e.key.AsString());
  const std::vector<std::string> want = {
      "port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "tun", "tuic-server", "ss-config",
      "vmess-config", "authentication", "skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "allow-lan",
      "bind-address", "inbound-tfo", "inbound-mptcp", "mode", "unified-delay", "log-level", "ipv6",
      "interface-name", "routing-mark", "geox-url", "geo-auto-update", "geo-update-interval", "geodata-mode",
      "geodata-loader", "geosite-matcher", "tcp-concurrent", "find-process-mode", "sniffing", "global-ua",
      "etag-support", "keep-alive-idle", "keep-alive-interval", "disable-keep-alive"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(v["mixed-port"].AsInt(), 7890);
  EXPECT_EQ(v["mode"].AsString(), "global");
  EXPECT_EQ(v["find-process-mode"].AsString(), "off");
  EXPECT_EQ(v["log-level"].AsString(), "info");
  EXPECT_EQ(v["lan-allowed-ips"][0].AsString(), "10.0.0.0/8");
  EXPECT_TRUE(v["sniffing"].AsBool());
  EXPECT_EQ(v["geox-url"].AsMapping().size(), 4u);
  // The written names differ from the ones read: the document uses geoip and geosite, the record
  // writes geo-ip and geo-site.
  EXPECT_TRUE(v["geox-url"]["geo-ip"].AsString().ends_with("geoip.dat"));
  EXPECT_TRUE(v["geox-url"]["geo-site"].AsString().ends_with("geosite.dat"));
  EXPECT_FALSE(v["tuic-server"]["enable"].AsBool());
  EXPECT_TRUE(v["tun"].IsMapping());
}

}  // namespace
}  // namespace zarvo::config
