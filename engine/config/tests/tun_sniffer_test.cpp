/*
 * Checks how raw tun, sniffer and authentication settings become runtime structures, by calling
 * the parsers directly on hand-built input. The tun tests let parseTun write into a General, then
 * compare its Inbound.Tun as address text or as JSON of the whole struct. The sniffer tests share
 * one base section with its flags on, change a few fields and check the returned config, the error
 * or the log. They pass no rule providers, so a rule-set reference in a matcher list has to fail.
 */
#include <gtest/gtest.h>

#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/config/tests/fixtures.h"
#include "tests/support/log_capture.h"

namespace zarvo::config {
namespace {

using sniff::Kind;

std::vector<std::string> Texts(const std::vector<netip::Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.ToString());
  return out;
}

TEST(TunSettings, AdapterAddressFromTheFakeIPRange) {
  struct Case {
    const char* range;  // "" for none
    const char* want;
  } cases[] = {{"", "198.18.0.1/30"}, {"10.0.0.5/8", "10.0.0.5/30"}, {"198.18.0.1/16", "198.18.0.1/30"}};
  for (const auto& c : cases) {
    DNS dnsCfg;
    // An empty string leaves FakeIPRange unset, which makes parseTun fall back to its own default
    // range.
    if (*c.range) dnsCfg.FakeIPRange = *netip::ParsePrefix(c.range);
    General general;
    ASSERT_TRUE(parseTun(dnsCfg, general, RawTun{}));
    EXPECT_EQ(Texts(general.Inbound.Tun.Inet4Address), std::vector<std::string>{c.want}) << c.range;
  }
}

TEST(TunSettings, EveryFieldCopied) {
  RawTun raw;
  raw.Enable = true;
  raw.Device = "utun9";
  raw.Stack = constant::TUNStack::Mips;
  raw.DNSHijack = {"0.0.0.0:53"};
  raw.AutoRoute = raw.AutoDetectInterface = true;
  raw.MTU = 1500;
  raw.Inet6Address = {*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
  raw.LoopbackAddress = {*netip::ParseAddr("10.7.0.1")};
  raw.ExcludeDstPortRange = {"1:100"};
  raw.UDPTimeout = 60;
  raw.Inet6RouteExcludeAddress = {*netip::ParsePrefix("fc00::/7")};
  raw.RecvMsgX = true;
  raw.ProcessorsPerChannel = 1;
  General general;
  // The expected struct leaves this list empty, so the test fails if parseTun merges into the old
  // settings instead of replacing them.
  general.Inbound.Tun.Inet4RouteAddress = {*netip::ParsePrefix("1.0.0.0/8")};  // from an earlier parse
  ASSERT_TRUE(parseTun(DNS{}, general, raw));
  const lconfig::Tun& t = general.Inbound.Tun;

  lconfig::Tun want;
  want.Enable = true;
  want.Device = "utun9";
  want.Stack = constant::TUNStack::Mips;
  want.DNSHijack = {"0.0.0.0:53"};
  want.AutoRoute = want.AutoDetectInterface = true;
  want.MTU = 1500;
  // The raw settings hold no such address: it is derived from the default range, because the DNS
  // settings are empty.
  want.Inet4Address = {*netip::ParsePrefix("198.18.0.1/30")};
  want.Inet6Address = raw.Inet6Address;
  want.LoopbackAddress = raw.LoopbackAddress;
  want.ExcludeDstPortRange = {"1:100"};
  want.UDPTimeout = 60;
  want.Inet6RouteExcludeAddress = raw.Inet6RouteExcludeAddress;
  want.RecvMsgX = true;
  want.ProcessorsPerChannel = 1;
  // The JSON form covers every field, the ignored lists included.
  EXPECT_EQ(*value::ToJSON(t.ToValue()), *value::ToJSON(want.ToValue()));
}

RawSniffer Sniffer() {
  RawSniffer s;
  s.Enable = true;
  s.OverrideDest = true;
  s.ForceDnsMapping = true;
  s.ParsePureIP = true;
  return s;
}

TEST(SnifferSettings, SniffMapping) {
  RawSniffer raw = Sniffer();
  // Port lists and override values are set per protocol. nullopt takes the section's OverrideDest,
  // which is true here, while an explicit false wins over it. "Http" also shows that the case of a
  // name doesn't matter.
  raw.Sniff = {{"tls", {{"443", "8443"}, std::nullopt}}, {"Http", {{"80", "8080-8880"}, false}}};
  raw.Sniffing = {"QUIC"};  // the older keys are ignored next to `sniff`
  // "x" is no port number, so success here proves that the older list isn't even parsed.
  raw.Ports = {"x"};
  testing::LogCapture logs;
  auto r = parseSniffer({}, raw);
  ASSERT_TRUE(r) << r.error().Text();
  const sniff::Config& c = **r;
  EXPECT_TRUE(c.Enable && c.ForceDnsMapping && c.ParsePureIp);
  ASSERT_EQ(c.Sniffers.size(), 2u);
  const auto& tls = c.Sniffers.at(Kind::TLS);
  EXPECT_TRUE(tls.OverrideDest) << "inherits the section's value";
  ASSERT_EQ(tls.Ports.size(), 2u);
  EXPECT_EQ(tls.Ports[1].start, 8443);
  const auto& http = c.Sniffers.at(Kind::HTTP);
  EXPECT_FALSE(http.OverrideDest);
  EXPECT_EQ(http.Ports[1].start, 8080);
  EXPECT_EQ(http.Ports[1].end, 8880);
  EXPECT_FALSE(logs.Has("Deprecated"));
}

TEST(SnifferSettings, OlderKeys) {
  RawSniffer raw = Sniffer();
  raw.OverrideDest = false;
  raw.Sniffing = {"tls", "quic"};
  raw.Ports = {"443"};
  testing::LogCapture logs;
  auto r = parseSniffer({}, raw);
  ASSERT_TRUE(r) << r.error().Text();
  // One warning for the section, although two sniffers are named.
  EXPECT_EQ(logs.Count("Deprecated: Use Sniff instead"), 1u);
  ASSERT_EQ((*r)->Sniffers.size(), 2u);
  EXPECT_FALSE((*r)->Sniffers.at(Kind::QUIC).OverrideDest);
  // The older form has a single port list, which both sniffers receive.
  EXPECT_EQ((*r)->Sniffers.at(Kind::QUIC).Ports.size(), 1u);
}

TEST(SnifferSettings, Errors) {
  // want is compared as a prefix of the error, so the empty string of the "bad port" case accepts
  // whatever error comes back.
  struct Case {
    const char* name;
    void (*edit)(RawSniffer&);
    const char* want;
  } cases[] = {
      {"unknown sniffer", [](RawSniffer& s) { s.Sniff = {{"Ssh", {}}}; }, "not find the sniffer[Ssh]"},
      {"unknown older name", [](RawSniffer& s) { s.Sniffing = {"tls", "smtp"}; }, "not find the sniffer[smtp]"},
      {"bad port", [](RawSniffer& s) { s.Sniff = {{"tls", {{"70000"}, std::nullopt}}}; }, ""},
      {"skip-dst", [](RawSniffer& s) { s.SkipDstAddress = {"10.0.0.1"}; },
       R"(error in skip-dst-address, error:netip.ParsePrefix("10.0.0.1"): no '/')"},
      {"skip-src", [](RawSniffer& s) { s.SkipSrcAddress = {"rule-set:none"}; },
       "error in skip-src-address, error:not found rule-set: none"},
      {"force-domain", [](RawSniffer& s) { s.ForceDomain = {"a..b"}; }, "sniffer.force-domain[0]: invalid domain"},
      {"skip-domain", [](RawSniffer& s) { s.SkipDomain = {"ok.lan", "rule-set:none"}; },
       R"(sniffer.skip-domain[1] "rule-set:none": not found rule-set: none)"},
  };
  for (const auto& c : cases) {
    // A fresh section per case keeps one edit from causing the next case's error.
    RawSniffer raw = Sniffer();
    c.edit(raw);
    auto r = parseSniffer({}, raw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.name << ": " << r.error().Text();
  }
}

TEST(SnifferSettings, MatcherLists) {
  RawSniffer raw = Sniffer();
  raw.ForceDomain = {"+.force.lan"};
  raw.SkipSrcAddress = {"192.168.0.0/16"};
  raw.SkipDstAddress = {"10.0.0.0/8", "fd00::/8"};
  raw.SkipDomain = {"skip.lan"};
  auto r = parseSniffer({}, raw);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*r)->ForceDomain.at(0)->MatchDomain("a.force.lan"));
  EXPECT_TRUE((*r)->SkipSrcAddress.at(0)->MatchIp(*netip::ParseAddr("192.168.3.4")));
  // The address falls under the second prefix but is found through the first matcher, so both
  // prefixes share one matcher.
  EXPECT_TRUE((*r)->SkipDstAddress.at(0)->MatchIp(*netip::ParseAddr("fd00::1")));
  EXPECT_TRUE((*r)->SkipDomain.at(0)->MatchDomain("skip.lan"));
  // Being enabled adds no sniffers by itself; they come from the named entries, and this section
  // has none.
  EXPECT_TRUE((*r)->Sniffers.empty());
}

TEST(Authentication, CutAtTheFirstColon) {
  auto users = parseAuthentication({"nocolon", "alice:pa:ss", ":", "bob:"});
  // Three of four records remain: "nocolon" is dropped, while ":" counts as a user with an empty
  // name and password.
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].User, "alice");
  EXPECT_EQ(users[0].Pass, "pa:ss");
  EXPECT_EQ(users[1].User, "");
  EXPECT_EQ(users[1].Pass, "");
  EXPECT_EQ(users[2].User, "bob");
  EXPECT_TRUE(parseAuthentication({}).empty());
}

}  // namespace
}  // namespace zarvo::config
