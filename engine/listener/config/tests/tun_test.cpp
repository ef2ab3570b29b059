#include <gtest/gtest.h>

#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/config/tun.h"

namespace zarvo::lconfig {
namespace {

netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

std::vector<std::string> Texts(const std::vector<netip::Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.ToString());
  return out;
}

TEST(TunSort, PrefixesByFamilyThenLengthThenAddress) {
  Tun t;
  t.Inet4Address = {P("10.0.0.1/8"), P("198.18.0.1/30"), P("10.0.0.1/16")};
  t.RouteAddress = {P("2001:db8::/32"), P("10.0.0.0/8"), P("0.0.0.0/0"), P("::/0")};
  t.Sort();
  EXPECT_EQ(Texts(t.Inet4Address), (std::vector<std::string>{"10.0.0.1/8", "10.0.0.1/16", "198.18.0.1/30"}));
  EXPECT_EQ(Texts(t.RouteAddress),
            (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8", "::/0", "2001:db8::/32"}));
}

TEST(TunSort, TextsAndNumbersSortedTheFiveExclusionListsKept) {
  Tun t;
  t.DNSHijack = {"udp://1.1.1.1:53", "any:53"};
  t.IncludeUID = {1000, 7, 300};
  t.ExcludeSrcPort = {443, 80};
  t.LoopbackAddress = {*netip::ParseAddr("10.7.0.2"), *netip::ParseAddr("10.7.0.1")};
  t.Sort();
  EXPECT_EQ(t.DNSHijack, (std::vector<std::string>{"any:53", "udp://1.1.1.1:53"}));
  EXPECT_EQ(t.IncludeUID, (std::vector<uint32_t>{7, 300, 1000}));
  EXPECT_EQ(t.ExcludeSrcPort, (std::vector<uint16_t>{443, 80}));
  EXPECT_EQ(t.LoopbackAddress[0].ToString(), "10.7.0.2");
}

TEST(TunEqual, OrderAfterSortAndTheIgnoredLists) {
  Tun a, b;
  a.IncludeInterface = {"eth0", "wlan0"};
  b.IncludeInterface = {"wlan0", "eth0"};
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  b.ExcludeDstPort = {53};
  b.ExcludeSrcPortRange = {"1:2"};
  b.LoopbackAddress = {*netip::ParseAddr("10.7.0.1")};
  EXPECT_TRUE(a.Equal(b)) << "changes confined to the five exclusion lists are no change";

  struct Case {
    const char* name;
    void (*change)(Tun&);
  };
  const Case cases[] = {
      {"mtu", [](Tun& t) { t.MTU = 1500; }},
      {"file-descriptor", [](Tun& t) { t.FileDescriptor = 3; }},
      {"route-address element", [](Tun& t) { t.RouteAddress = {P("10.0.0.0/8")}; }},
      {"stack", [](Tun& t) { t.Stack = constant::TUNStack::System; }},
      {"processors-per-channel", [](Tun& t) { t.ProcessorsPerChannel = 2; }},
      {"inet6-address", [](Tun& t) { t.Inet6Address = {P("fdfe:dcba:9876::1/126")}; }},
  };
  for (const auto& c : cases) {
    Tun x = a;
    c.change(x);
    EXPECT_FALSE(a.Equal(x)) << c.name;
    EXPECT_FALSE(x.Equal(a)) << c.name;
  }
}

TEST(TunJSON, EmptyRecordWritesOnlyTheAlwaysFields) {
  auto text = value::ToJSON(Tun{}.ToValue());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"enable":false,"device":"","stack":"gVisor","dns-mode":"","dns-hijack":[],"auto-route":false,)"
            R"("auto-detect-interface":false,"file-descriptor":0})");
}

TEST(TunJSON, FilledFieldsInRecordOrderWithTextForms) {
  Tun t;
  t.Enable = true;
  t.Stack = constant::TUNStack::Mixed;
  t.DNSHijack = {"any:53"};
  t.MTU = 9000;
  t.Inet4Address = {P("198.18.0.1/30")};
  t.LoopbackAddress = {*netip::ParseAddr("10.7.0.1")};
  t.ExcludeDstPort = {53};
  t.UDPTimeout = 300;
  t.RecvMsgX = true;
  auto text = value::ToJSON(t.ToValue());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"enable":true,"device":"","stack":"Mixed","dns-mode":"","dns-hijack":["any:53"],"auto-route":false,)"
            R"("auto-detect-interface":false,"mtu":9000,"inet4-address":["198.18.0.1/30"],)"
            R"("loopback-address":["10.7.0.1"],"exclude-dst-port":[53],"udp-timeout":300,"file-descriptor":0,)"
            R"("recvmsgx":true})");
}

TEST(TunFields, DecodesAPartialMappingAndRoundTripsItsJSONForm) {
  auto doc = value::ParseYAML(R"(
enable: true
stack: SYSTEM
dns-hijack: [any:53, "tcp://8.8.8.8:53"]
mtu: 1500
inet4-address: [198.18.0.1/30]
inet6-address: ["fdfe:dcba:9876::1/126"]
loopback-address: [10.7.0.1]
include-uid: [1000]
exclude-src-port: [53]
udp-timeout: 60
)");
  ASSERT_TRUE(doc) << doc.error().Text();
  structure::DecoderOption opt{"inbound", true, structure::DashKeyRewriter()};
  Tun t;
  auto r = structure::Decoder(opt).Decode(doc->AsMapping(), &t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.Stack, constant::TUNStack::System);
  EXPECT_EQ(t.MTU, 1500u);
  EXPECT_EQ(Texts(t.Inet6Address), (std::vector<std::string>{"fdfe:dcba:9876::1/126"}));
  EXPECT_EQ(t.IncludeUID, (std::vector<uint32_t>{1000}));
  EXPECT_EQ(t.UDPTimeout, 60);

  Tun back;
  ASSERT_TRUE(structure::Decoder(opt).Decode(t.ToValue().AsMapping(), &back));
  EXPECT_TRUE(back.Equal(t));
  EXPECT_EQ(back.LoopbackAddress, t.LoopbackAddress);
  EXPECT_EQ(back.ExcludeSrcPort, t.ExcludeSrcPort);

  Tun bad;
  auto e1 = structure::Decoder(opt).Decode(value::Mapping{{"stack", "lwip"}}, &bad);
  ASSERT_FALSE(e1);
  EXPECT_NE(e1.error().Text().find("invalid tun stack"), std::string::npos) << e1.error().Text();
  auto e2 = structure::Decoder(opt).Decode(value::Mapping{{"inet4-address", value::Sequence{"10.0.0.1"}}}, &bad);
  EXPECT_FALSE(e2);
}

}  // namespace
}  // namespace zarvo::lconfig
