// The version 4 wire: the command bytes, the address reader's cases and
// the token hash.
#include <gtest/gtest.h>

#include "engine/transport/tuic/v4/v4.h"

namespace zarvo::tuic::v4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares encodings with literal bytes, so a mistake made alike in reader and encoder still
// shows.
TEST(Commands, Encodings) {
  Address ab;
  ab.type = v5::kAddrDomain;
  ab.addr = {3, 'a', '.', 'b'};
  ab.port = 443;
  // The 3 is the domain length carried in addr, and port 443 is 0x01BB, hence 1, 0xBB.
  EXPECT_EQ(v4::EncodeConnect(ab), (Bytes{4, 1, 0, 3, 'a', '.', 'b', 1, 0xBB}));

  Packet p;
  p.assocID = 0x01020304;
  p.addr = v5::NewAddressAddrPort(*netip::ParseAddrPort("10.0.0.1:53"));
  p.data = {7, 8, 9};
  p.len = 3;
  Bytes wire;
  EncodePacket(p, wire);
  // In order: version and type, the id in four bytes, length 3 in two, address type 1 with its
  // four bytes, port 53 as 0, 0x35, then the data.
  EXPECT_EQ(wire, (Bytes{4, 2, 1, 2, 3, 4, 0, 3, 1, 10, 0, 0, 1, 0, 0x35, 7, 8, 9}));
  Reader r(wire);
  auto back = v4::ReadPacket(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  Packet empty;
  empty.addr = v5::NewAddressAddrPort(netip::AddrPort(netip::Addr::V6Loopback(), 1));
  Bytes e;
  EncodePacket(empty, e);
  // 2 for the head, 4 for the id, 2 for the length, then 1 + 16 + 2 for the address make 27.
  EXPECT_EQ(e.size(), kPacketOverhead);

  EXPECT_EQ(EncodeDissociate(1), (Bytes{4, 3, 0, 0, 0, 1}));
  // Two head bytes and the 32-byte token.
  EXPECT_EQ(EncodeAuthenticate(GenTKN("x")).size(), 34u);
  for (auto [wire, code] : {std::pair{Bytes{4, 0xFF, 0}, 0}, std::pair{Bytes{4, 0xFF, 0xFF}, 0xFF}}) {
    Reader rr(wire);
    auto c = v4::ReadResponse(rr);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, code);
  }
  EXPECT_EQ(EncodeResponse(true), (Bytes{4, 0xFF, 0}));
  EXPECT_EQ(EncodeResponse(false), (Bytes{4, 0xFF, 0xFF}));
}

TEST(Commands, HeadsAndAddresses) {
  EXPECT_EQ(CommandTypeString(0xFF), "Response");
  const Bytes none;
  // With no bytes to read, the error below must come from the type check.
  Reader nothing(none);
  auto hb = v4::ReadHeartbeatWithHead(CommandHead{4, 7}, nothing);
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().Text(), "error command type: UnknowCommand: 0x7");
  // The version byte is not checked.
  Bytes v5connect{5, 1, 1, 1, 2, 3, 4, 0, 80};
  Reader r(v5connect);
  auto h = v4::ReadCommandHead(r);
  ASSERT_TRUE(h);
  auto a = v4::ReadConnectWithHead(*h, r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "1.2.3.4:80");

  // 255 is the longest name a one-byte length can announce.
  Bytes name(255, 'n');
  Bytes d255{0, 255};
  d255.insert(d255.end(), name.begin(), name.end());
  d255.insert(d255.end(), {0, 1});
  struct Case {
    const char* name;
    Bytes wire;
    size_t consumed;
    uint8_t type;
  };
  // consumed shows where the reader stops. The long domain takes 1 type, 1 length, 255 name and 2
  // port bytes, 259 in all; type 9 takes 3 and leaves its last byte unread.
  const Case cases[] = {
      {"domain 255 whole", d255, 259, 0},
      {"domain of length 0", {0, 0, 0, 9}, 4, 0},
      {"type 9 reads only a port", {9, 0, 53, 1}, 3, 9},
      {"type 0xff reads a port too", {0xFF, 0, 53}, 3, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader ar(c.wire);
    auto got = v4::ReadAddress(ar);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(ar.Offset(), c.consumed);
    EXPECT_EQ(got->type, c.type);
  }
  // Type 2 needs 16 address bytes and only two follow, so the read fails before any port.
  const Bytes shortV6{2, 0, 0};
  Reader cut(shortV6);
  EXPECT_FALSE(v4::ReadAddress(cut));

  // A mapped destination stays IPv6 in a flow's address, and is unmapped
  // from an address and port.
  EXPECT_EQ(v5::NewAddressAddrPort(*netip::ParseAddrPort("[::ffff:1.2.3.4]:1")).addr, (Bytes{1, 2, 3, 4}));
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("::ffff:1.2.3.4");
  m.DstPort = 1;
  auto mapped = v5::NewAddress(m);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->type, v5::kAddrIPv6);
  EXPECT_EQ(mapped->addr.size(), 16u);
}

TEST(Token, Blake3Digest) {
  // BLAKE3 of the empty input.
  const Token empty = GenTKN("");
  EXPECT_EQ(empty[0], 0xaf);
  EXPECT_EQ(empty[1], 0x13);
  EXPECT_EQ(empty[31], 0x62);
  EXPECT_NE(GenTKN("a"), GenTKN("b"));
}

}  // namespace
}  // namespace zarvo::tuic::v4
