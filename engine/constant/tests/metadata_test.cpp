#include "engine/constant/metadata.h"

#include <gtest/gtest.h>

namespace zarvo::constant {
namespace {

TEST(MetadataTest, SetRemoteAddress) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, ip;
    uint16_t port;
    std::string remote;
  };
  std::vector<Case> cases = {
      {"1.2.3.4:80", true, "", "1.2.3.4", 80, "1.2.3.4:80"},
      {"[::ffff:10.0.0.1]:443", true, "", "10.0.0.1", 443, "10.0.0.1:443"},
      {"[2001:db8::1]:53", true, "", "2001:db8::1", 53, "[2001:db8::1]:53"},
      {"example.com:8080", true, "example.com", "invalid IP", 8080, "example.com:8080"},
      {"example.com:http", true, "example.com", "invalid IP", 0, "example.com:0"},
      {"example.com:70000", true, "example.com", "invalid IP", 0, "example.com:0"},
      {"example.com", false, "old", "9.9.9.9", 9, "old:9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    Metadata m;
    m.Host = "old";
    m.DstIP = *netip::ParseAddr("9.9.9.9");
    m.DstPort = 9;
    auto r = m.SetRemoteAddress(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "address example.com: missing port in address");
      continue;
    }
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.ToString(), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
    EXPECT_EQ(m.RemoteAddress(), c.remote);
  }
}

TEST(MetadataTest, UDPAddrNeedsAnIP) {
  Metadata m;
  ASSERT_TRUE(m.SetRemoteAddress("host.test:53"));
  EXPECT_FALSE(m.UDPAddr());
  ASSERT_TRUE(m.SetRemoteAddr(netip::AddrPort(netip::Addr::V4Loopback(), 53)));
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->ToString(), "127.0.0.1:53");
  EXPECT_TRUE(m.Host.empty());
  EXPECT_EQ(Metadata{}.RemoteAddress(), "<nil>:0");
}

}  // namespace
}  // namespace zarvo::constant
