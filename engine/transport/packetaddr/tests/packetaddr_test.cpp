// The packet-address codec: both families, mapped addresses read back as
// IPv4, names refused both ways, truncated input.
#include <gtest/gtest.h>

#include "engine/transport/packetaddr/packetaddr.h"

namespace zarvo::packetaddr {
namespace {

TEST(PacketAddr, CodecTable) {
  const struct {
    std::string text;
    std::vector<uint8_t> wire;
    std::string back;
  } cases[] = {
      {"192.0.2.1:53", {1, 192, 0, 2, 1, 0, 53}, "192.0.2.1:53"},
      {"[2001:db8::1]:443",
       {2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb},
       "[2001:db8::1]:443"},
      {"[::ffff:192.0.2.7]:80", {1, 192, 0, 2, 7, 0, 80}, "192.0.2.7:80"},
  };
  for (const auto& c : cases) {
    auto d = netip::Destination::Parse(c.text);
    ASSERT_TRUE(d) << c.text;
    std::vector<uint8_t> out;
    ASSERT_TRUE(AppendAddr(out, *d)) << c.text;
    EXPECT_EQ(out, c.wire) << c.text;
    auto p = ParseAddr(c.wire);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->size, c.wire.size());
    EXPECT_EQ(p->addr.ToString(), c.back);
  }
  // A 16-byte mapped address on the wire also reads back as IPv4.
  std::vector<uint8_t> mapped = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9, 0, 80};
  auto p = ParseAddr(mapped);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->addr.ToString(), "192.0.2.9:80");
}

TEST(PacketAddr, NamesAndShortInputAreRefused) {
  std::vector<uint8_t> out;
  auto a = AppendAddr(out, netip::Destination::Name("example.com", 53));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "packetaddr: fqdn unsupported");
  for (std::vector<uint8_t> bad :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 192, 0}, std::vector<uint8_t>{3, 1, 2, 3, 4, 0, 1},
        std::vector<uint8_t>{0xfe, 1, 'a', 0, 1}})
    EXPECT_FALSE(ParseAddr(bad)) << bad.size();
  EXPECT_TRUE(IsMagic(netip::Destination::Name("sp.packet-addr.v2fly.arpa", 443)));
  EXPECT_FALSE(IsMagic(netip::Destination::Name("sp.packet-addr.v2fly.arpa", 80)));
}

}  // namespace
}  // namespace zarvo::packetaddr
