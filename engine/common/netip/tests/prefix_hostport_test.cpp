/*
 * Pins the exact results and error texts of the parsers for addresses, prefixes, CIDR notation and
 * host:port pairs, then the address classes and stepping. Failing inputs are compared by their
 * whole message, so rewording an error breaks these tests. Where two parsers treat the same form
 * differently, both behaviours are fixed here: ParseIP unmaps an IPv4-mapped address that
 * ParseAddr keeps as IPv6, and SplitHostPort accepts an empty port that ParseAddrPort rejects.
 */
#include <gtest/gtest.h>

#include "engine/common/netip/netip.h"

namespace zarvo::netip {
namespace {

TEST(NetipGo, ParseAddrErrorTexts) {
  // Where a text ends in (at "..."), the quoted part is the input left at the point of failure:
  // for 1..2.3 the second field is empty, so the rest is ".2.3". The order of checks matters too,
  // as one input could break several rules but reports a single one.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"example.com", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "ParseAddr(\"12345::\"): each colon-separated field must have at most 4 hex digits (at \"12345::\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7::8", "ParseAddr(\"1:2:3:4:5:6:7::8\"): the :: must expand to at least one field of zeros (at \"\")"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"::1.2.3", "ParseAddr(\"::1.2.3\"): IPv4 address too short"},
      {"1:2:3.4.5.6", "ParseAddr(\"1:2:3.4.5.6\"): embedded IPv4 address must replace the final 2 fields of the "
                      "address (at \"3.4.5.6\")"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.in);
    // Stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(ParseAddr("::ffff:1.2.3.4").value().ToString(), "::ffff:1.2.3.4");
  // An embedded IPv4 address fills the last two 16-bit fields: 1.2 becomes 0x0102 and 3.4 becomes
  // 0x0304, printed as 102:304. The dotted form is kept in the line above, where the address is
  // IPv4-mapped.
  EXPECT_EQ(ParseAddr("1:2:3:4:5:6:1.2.3.4").value().ToString(), "1:2:3:4:5:6:102:304");
}

TEST(NetipGo, ParseIPIsLenientAboutMappedForms) {
  EXPECT_EQ(ParseIP("::ffff:10.0.0.1").value(), Addr::V4({10, 0, 0, 1}));
  EXPECT_EQ(ParseIP("10.0.0.1").value(), Addr::V4({10, 0, 0, 1}));
  EXPECT_TRUE(ParseIP("2001:db8::1").value().Is6());
  // ParseAddr accepts this zoned address, but ParseIP refuses it with the same general text it
  // gives for plain garbage.
  EXPECT_EQ(ParseIP("fe80::1%eth0").error().Text(), "invalid IP address: fe80::1%eth0");
  EXPECT_EQ(ParseIP("x").error().Text(), "invalid IP address: x");
}

TEST(NetipGo, AddrPortTexts) {
  struct Case {
    const char* in;
    const char* out;  // printed form, or the error text
    bool ok;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", true},
      {"[::1]:443", "[::1]:443", true},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53", true},
      {"1.2.3.4", "not an ip:port", false},
      {":80", "no IP", false},
      {"1.2.3.4:", "no port", false},
      {"[::1:80", "missing ]", false},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\"", false},
      {"1.2.3.4:x", "invalid port \"x\" parsing \"1.2.3.4:x\"", false},
      {"::1:80", "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets", false},
      {"[1.2.3.4]:80", "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses",
       false},
  };
  for (const auto& c : cases) {
    auto r = ParseAddrPort(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->ToString(), c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.out);
    }
  }
}

TEST(NetipGo, Prefixes) {
  auto p = ParsePrefix("10.1.2.3/8").value();
  EXPECT_EQ(p.ToString(), "10.1.2.3/8");
  EXPECT_EQ(p.Masked().ToString(), "10.0.0.0/8");
  // The prefix itself was not masked, so this also shows that only the first 8 bits take part in
  // the comparison.
  EXPECT_TRUE(p.Contains(ParseAddr("10.255.0.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("11.0.0.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:10.0.0.1").value()));  // no unmapping, as in Go
  auto v6 = ParsePrefix("2001:db8::/32").value();
  EXPECT_TRUE(v6.Contains(ParseAddr("2001:db8:ffff::1").value()));
  // db8 and db9 differ inside the first 32 bits, in the second 16-bit field.
  EXPECT_FALSE(v6.Contains(ParseAddr("2001:db9::1").value()));
  EXPECT_FALSE(v6.Contains(ParseAddr("2001:db8::1%eth0").value()));
  // With a length of 0 no bits are compared, so any IPv4 address without a zone matches.
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0").value().Contains(ParseAddr("8.8.8.8").value()));
  EXPECT_TRUE(ParsePrefix("1.2.3.4/32").value().IsSingleIP());
  // A length that is not a whole number of bytes: /127 leaves one host bit, and clearing it turns
  // ::1 at the end into ::.
  EXPECT_EQ(ParsePrefix("2001:db8::1/127").value().Masked().ToString(), "2001:db8::/127");
  // Two prefixes overlap when they agree on the shorter length. Here that is 8 bits and both start
  // with 10; in the next check it is 16 bits, and 10.0 differs from 10.1.
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8").value().Overlaps(ParsePrefix("10.1.0.0/16").value()));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/16").value().Overlaps(ParsePrefix("10.1.0.0/16").value()));
  EXPECT_EQ(Prefix().ToString(), "invalid Prefix");

  // The length must be plain decimal digits without a leading zero, so 08 is rejected although 8
  // would be in range. A bad address part nests the text of ParseAddr inside that of ParsePrefix.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"1.2.3.4/08", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\""},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"1.2.3/8", "netip.ParsePrefix(\"1.2.3/8\"): ParseAddr(\"1.2.3\"): IPv4 address too short"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePrefix(c.in).error().Text(), c.err) << c.in;

  auto cidr = ParseCIDR("192.168.1.7/24").value();
  EXPECT_EQ(cidr.ip.ToString(), "192.168.1.7");
  EXPECT_EQ(cidr.network.ToString(), "192.168.1.0/24");
  // The mapped form has 96 bits ahead of the IPv4 address, so a length of 104 becomes 104 - 96 =
  // 8.
  auto mapped = ParseCIDR("::ffff:10.1.2.3/104").value();
  EXPECT_EQ(mapped.network.ToString(), "10.0.0.0/8");
  // A length of 80 is shorter than the 96-bit mapped part, so it has no IPv4 equivalent. The
  // address is still read as IPv4, but the network stays IPv6, and masking to 80 bits also clears
  // the ffff marker in bits 80 to 95, leaving ::/80.
  auto wide = ParseCIDR("::ffff:10.1.2.3/80").value();
  EXPECT_EQ(wide.ip.ToString(), "10.1.2.3");
  EXPECT_EQ(wide.network.ToString(), "::/80");
  EXPECT_EQ(ParseCIDR("10.0.0.0/33").error().Text(), "invalid CIDR address: 10.0.0.0/33");
}

TEST(NetipGo, SplitAndJoinHostPort) {
  // A row with err set must fail, and its host and port are null and not looked at. Splitting
  // checks only the shape of the text, so an empty host or an empty port passes. Empty input gives
  // the message without the "address" part in front.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"example.com:443", "example.com", "443", nullptr},
      {"[::1]:53", "::1", "53", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"1:2:80", nullptr, nullptr, "address 1:2:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"", nullptr, nullptr, "missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  // The colon in the host brings the brackets, without which the result could not be split again.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

TEST(NetipGo, ClassesAndStepping) {
  auto A = [](const char* s) { return ParseAddr(s).value(); };
  EXPECT_TRUE(A("10.1.1.1").IsPrivate());
  // 172.16/12 runs from 172.16 to 172.31, so this address lies in the last /16 inside and the next
  // one just outside.
  EXPECT_TRUE(A("172.31.0.1").IsPrivate());
  EXPECT_FALSE(A("172.32.0.1").IsPrivate());
  EXPECT_TRUE(A("fd00::1").IsPrivate());
  EXPECT_TRUE(A("224.0.0.251").IsMulticast());
  EXPECT_TRUE(A("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(A("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(A("8.8.8.8").IsGlobalUnicast());
  EXPECT_FALSE(A("255.255.255.255").IsGlobalUnicast());
  // Mapped addresses are judged by the IPv4 address they carry.
  EXPECT_TRUE(A("::ffff:8.8.8.8").IsGlobalUnicast());
  EXPECT_FALSE(A("::ffff:127.0.0.1").IsGlobalUnicast());
  EXPECT_FALSE(A("::ffff:169.254.1.1").IsGlobalUnicast());
  EXPECT_FALSE(A("::ffff:255.255.255.255").IsGlobalUnicast());
  // Adding one to 255 carries into the third byte; Prev below borrows back across the same
  // boundary.
  EXPECT_EQ(A("10.0.0.255").Next(), A("10.0.1.0"));
  EXPECT_FALSE(A("255.255.255.255").Next().IsValid());
  EXPECT_EQ(A("10.0.1.0").Prev(), A("10.0.0.255"));
  EXPECT_EQ(A("::").Next(), A("::1"));
  EXPECT_FALSE(A("0.0.0.0").Prev().IsValid());
}

}  // namespace
}  // namespace zarvo::netip
