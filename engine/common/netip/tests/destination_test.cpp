#include "engine/common/netip/destination.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zarvo::netip {
namespace {

Addr A(const char* s) { return ParseAddr(s).value(); }

TEST(Destination, ParseAndPrint) {
  struct Case {
    const char* in;
    bool ip;
    const char* host;  // Host()
    uint16_t port;
    const char* text;  // ToString(); nullptr: same as in
  } cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", 80, nullptr},
      {"[::1]:53", true, "::1", 53, nullptr},
      {"[fe80::1%eth0]:5", true, "fe80::1%eth0", 5, nullptr},  // the zone is kept
      {"[::ffff:1.2.3.4]:80", true, "::ffff:1.2.3.4", 80, nullptr},
      {"example.com:443", false, "example.com", 443, nullptr},
      {"[example.com]:443", false, "example.com", 443, "example.com:443"},
      {"1.2.3:80", false, "1.2.3", 80, nullptr},  // not an IP: a name
      {":80", false, "", 80, nullptr},
      {"host:", false, "host", 0, "host:0"},  // an empty port is 0, as dialing reads it
      {"host:065535", false, "host", 65535, "host:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Destination::Parse(c.in);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->IsIP(), c.ip);
    EXPECT_EQ(d->IsName(), !c.ip && *c.host);
    EXPECT_EQ(d->Host(), c.host);
    EXPECT_EQ(d->port(), c.port);
    EXPECT_EQ(d->ToString(), c.text ? c.text : c.in);
  }
  struct Bad {
    const char* in;
    const char* err;
  } bad[] = {
      {"example.com", "address example.com: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"host:70000", "address 70000: invalid port"},
      {"host:-1", "address -1: invalid port"},
      {"host:+80", "address +80: invalid port"},
      {"host:http", "address http: invalid port"},
  };
  for (const auto& b : bad) {
    auto d = Destination::Parse(b.in);
    ASSERT_FALSE(d) << b.in;
    EXPECT_EQ(d.error().Text(), b.err);
  }
}

TEST(Destination, KindsAndConversions) {
  // An IP endpoint is a destination as it is, and comes back out.
  AddrPort ap(A("10.0.0.1"), 53);
  Destination d = ap;
  EXPECT_TRUE(d.IsIP());
  EXPECT_EQ(d.ToAddrPort(), ap);
  EXPECT_EQ(d, Destination(A("10.0.0.1"), 53));
  EXPECT_TRUE(d == ap);  // compares with an endpoint directly

  // A name given as a name stays one, even when it reads as an IP.
  Destination n = Destination::Name("1.2.3.4", 80);
  EXPECT_FALSE(n.IsIP());
  EXPECT_TRUE(n.IsName());
  EXPECT_FALSE(n.ToAddrPort().IsValid());
  EXPECT_NE(n, Destination(A("1.2.3.4"), 80));
  EXPECT_TRUE(Destination::FromHost("1.2.3.4", 80).IsIP());
  EXPECT_EQ(Destination::FromHost("fe80::1%3", 1).addr().Zone(), "3");

  // The zero value and a bare port are not valid destinations.
  EXPECT_FALSE(Destination().IsValid());
  EXPECT_FALSE(Destination::Name("", 80).IsValid());
  EXPECT_EQ(Destination().ToString(), ":0");

  EXPECT_EQ(Destination(A("::ffff:1.2.3.4"), 80).Unmap(), Destination(A("1.2.3.4"), 80));
  EXPECT_EQ(n.Unmap(), n);

  std::unordered_set<Destination> set{d, n, Destination::Name("1.2.3.4", 81), Destination(A("1.2.3.4"), 80)};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(Destination::Name("1.2.3.4", 80)));
}

}  // namespace
}  // namespace zarvo::netip
