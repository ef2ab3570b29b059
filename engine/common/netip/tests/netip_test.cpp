#include "engine/common/netip/netip.h"

#include <gtest/gtest.h>

namespace zarvo::netip {
namespace {

TEST(Netip, ParseAndPrintRoundTrip) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must fail
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->ToString(), c.out) << c.in;
  }
}

TEST(Netip, MappedAddressesUnmap) {
  auto a = ParseAddr("::ffff:10.0.0.1").value();
  EXPECT_TRUE(a.Is6());
  EXPECT_TRUE(a.Is4In6());
  EXPECT_EQ(a.Unmap(), Addr::V4({10, 0, 0, 1}));
  EXPECT_NE(a, Addr::V4({10, 0, 0, 1}));
}

TEST(Netip, AddrPortForms) {
  EXPECT_EQ(ParseAddrPort("[::1]:443").value().ToString(), "[::1]:443");
  EXPECT_EQ(ParseAddrPort("127.0.0.1:80").value().port(), 80);
  EXPECT_FALSE(ParseAddrPort("::1:80"));
  EXPECT_FALSE(ParseAddrPort("1.2.3.4:65536"));
  EXPECT_FALSE(ParseAddrPort("1.2.3.4"));
}

}  // namespace
}  // namespace zarvo::netip
