// Text forms of the status and route modes, and the metadata fixes of the
// roads.
#include <gtest/gtest.h>

#include "engine/tunnel/tests/helpers.h"

namespace zarvo::tunnel::testing {
namespace {

TEST(TunnelMode, TextForms) {
  EXPECT_EQ(String(TunnelMode::Global), "global");
  EXPECT_EQ(String(TunnelMode::Rule), "rule");
  EXPECT_EQ(String(TunnelMode::Direct), "direct");
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(MarshalText(TunnelMode::Direct), "direct");
  struct Case {
    const char* text;
    std::optional<TunnelMode> want;
  };
  const Case cases[] = {{"direct", TunnelMode::Direct}, {"Direct", TunnelMode::Direct},
                        {"GLOBAL", TunnelMode::Global}, {"rUlE", TunnelMode::Rule},
                        {"", std::nullopt},             {"rules", std::nullopt},
                        {" rule", std::nullopt},        {"Unknown", std::nullopt}};
  for (const auto& c : cases) {
    TunnelMode m = TunnelMode::Global;
    auto r = UnmarshalText(m, c.text);
    if (c.want) {
      EXPECT_TRUE(r) << c.text;
      EXPECT_EQ(m, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), "invalid mode");
      EXPECT_EQ(m, TunnelMode::Global) << "unchanged on failure";
    }
  }
  EXPECT_EQ(ModeMapping().size(), 3u);
}

TEST(TunnelStatus, TextForms) {
  EXPECT_EQ(String(TunnelStatus::Suspend), "suspend");
  EXPECT_EQ(String(TunnelStatus::Inner), "inner");
  EXPECT_EQ(String(TunnelStatus::Running), "running");
  TunnelStatus s = TunnelStatus::Suspend;
  EXPECT_TRUE(UnmarshalText(s, "Running"));
  EXPECT_EQ(s, TunnelStatus::Running);
  EXPECT_FALSE(UnmarshalText(s, "stopped"));
  // A new tunnel serves nothing until it is told to.
  Tunnel t;
  EXPECT_EQ(t.Status(), TunnelStatus::Suspend);
  EXPECT_EQ(t.Mode(), TunnelMode::Rule);
}

TEST(FixMetadata, AddressesUnmappedAndLiteralHostsMoved) {
  struct Case {
    const char* host;
    const char* dst;
    const char* wantHost;
    const char* wantDst;  // "" for unset
  };
  const Case cases[] = {
      {"127.0.0.1", "", "", "127.0.0.1"},
      {"::ffff:10.0.0.1", "", "", "10.0.0.1"},
      {"2001:db8::1", "", "", "2001:db8::1"},
      {"", "::ffff:192.0.2.1", "", "192.0.2.1"},
      {"example.test", "::ffff:192.0.2.1", "example.test", "192.0.2.1"},
      {"example.test", "", "example.test", ""},
      {"[::1]", "", "[::1]", ""},  // not an address literal
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (*c.dst) m.DstIP = IP(c.dst);
    FixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.ToString() : "", c.wantDst) << c.host;
  }
}

TEST(MetadataGoString, NamesEveryField) {
  Metadata m;
  m.Host = "a\"b";
  m.DstPort = 443;
  m.SrcIP = IP("10.0.0.1");
  m.DstGeoIP = std::vector<std::string>{"CN"};
  const std::string s = MetadataGoString(m);
  EXPECT_TRUE(s.starts_with("&constant.Metadata{NetWork:\"tcp\", Type:\"HTTP\", SrcIP:\"10.0.0.1\", DstIP:\"\", "
                            "SrcGeoIP:[]string(nil), DstGeoIP:[]string{\"CN\"}, "))
      << s;
  EXPECT_NE(s.find("DstPort:443, "), std::string::npos) << s;
  EXPECT_NE(s.find("Host:\"a\\\"b\", "), std::string::npos) << s;
  for (const char* field : {"SrcIPASN:", "InIP:", "InName:", "InUser:", "RematchName:", "DNSMode:", "Uid:",
                            "Process:", "ProcessPath:", "SpecialProxy:", "SpecialRules:", "RemoteDst:", "DSCP:",
                            "RawSrcAddr:", "RawDstAddr:", "SniffHost:"})
    EXPECT_NE(s.find(field), std::string::npos) << field;
  EXPECT_TRUE(s.ends_with("SniffHost:\"\"}")) << s;
}

}  // namespace
}  // namespace zarvo::tunnel::testing
