/*
 * Checks that addresses survive a trip through ParseAddr and ToString, and that family, zone and
 * port behave as part of the value. Tables drive the round-trip and classification tests, and each
 * failure message carries the input that caused it. The tests share no state. Direct calls to
 * value() rely on input that parses, so they also depend on the parser accepting it.
 */
#include "engine/common/netip/netip.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::netip {
namespace {

// Covers the choice of which zeros "::" replaces. In 2001:0db8:0:0:1:0:0:1 two runs of two zero
// fields tie and the first is shortened, while the single zero field in 2001:db8:0:1:1:1:1:1 stays
// written as 0.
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
    // ASSERT rather than EXPECT, because the next line reads the value. error() is evaluated only
    // when the check fails.
    ASSERT_TRUE(a) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->ToString(), c.out) << c.in;
  }
}

TEST(Netip, MappedAddressesUnmap) {
  auto a = ParseAddr("::ffff:10.0.0.1").value();
  EXPECT_TRUE(a.Is6());
  EXPECT_TRUE(a.Is4In6());
  EXPECT_EQ(a.Unmap(), Addr::V4({10, 0, 0, 1}));
  // Both values hold the same 16 bytes, since V4 also stores the ffff marker, so the family alone
  // keeps them unequal.
  EXPECT_NE(a, Addr::V4({10, 0, 0, 1}));
}

TEST(Netip, ZonesAreKeptWhole) {
  // Longer than any interface name on Linux; Windows names are often longer.
  const std::string zone = "Local Area Connection* 12";
  auto a = ParseAddr("fe80::1%" + zone).value();
  EXPECT_EQ(a.Zone(), zone);
  EXPECT_EQ(a.ToString(), "fe80::1%" + zone);
  EXPECT_EQ(a.WithoutZone().WithZone(zone), a);
  // Stepping to fe80::2 must carry the zone along.
  EXPECT_EQ(a.Next().Zone(), zone);
  EXPECT_EQ(ParseAddrPort("[fe80::1%" + zone + "]:53").value().ToString(), "[fe80::1%" + zone + "]:53");
  // Zones that share their first 16 bytes are still different zones, and
  // order by their text.
  auto b = ParseAddr("fe80::1%" + zone + "3").value();
  EXPECT_NE(a, b);
  // The zone is the last member compared, so it decides only when family and bytes are equal. Here
  // a's zone is a prefix of b's and therefore sorts first.
  EXPECT_LT(a, b);
  EXPECT_LT(ParseAddr("fe80::1%eth0").value(), ParseAddr("fe80::1%eth0.100").value());
}

// A zone does not change what kind of address it is (Go's predicates look
// at the bits), except that the unspecified address is "::" without a zone.
TEST(Netip, PredicatesOfZonedAddresses) {
  // The columns are not exclusive: fd00::1 is both global and private, because global unicast does
  // not leave private ranges out.
  struct Case {
    const char* in;
    bool loopback, unspecified, global, linklocal, multicast, private_;
  } cases[] = {
      {"::1%eth0", true, false, false, false, false, false},
      {"::1%a-zone-longer-than-16-bytes", true, false, false, false, false, false},
      {"::%eth0", false, false, true, false, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"ff02::1%eth0", false, false, false, false, true, false},
      {"fd00::1%eth0", false, false, true, false, false, true},
      {"2001:db8::1%eth0", false, false, true, false, false, false},
      // The same without zones, for contrast.
      {"::1", true, false, false, false, false, false},
      {"::", false, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in).value();
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linklocal) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.private_) << c.in;
  }
  // The low four bits of the second byte give the multicast scope: 2 is link-local, 1 is
  // interface-local.
  EXPECT_TRUE(ParseAddr("ff02::1%eth0").value().IsLinkLocalMulticast());
  EXPECT_TRUE(ParseAddr("ff01::1%eth0").value().IsInterfaceLocalMulticast());
}

TEST(Netip, AddrPortForms) {
  EXPECT_EQ(ParseAddrPort("[::1]:443").value().ToString(), "[::1]:443");
  EXPECT_EQ(ParseAddrPort("127.0.0.1:80").value().port(), 80);
  // Without brackets the last colon could belong to the address or to the port.
  EXPECT_FALSE(ParseAddrPort("::1:80"));
  // One more than a 16-bit port can hold.
  EXPECT_FALSE(ParseAddrPort("1.2.3.4:65536"));
  EXPECT_FALSE(ParseAddrPort("1.2.3.4"));
}

}  // namespace
}  // namespace zarvo::netip
