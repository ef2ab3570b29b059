// The version 5 wire: command bytes, the address form and its edge cases,
// fragmentation and reassembly on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine/transport/tuic/v5/protocol.h"

namespace zarvo::tuic::v5 {
namespace {

using Bytes = std::vector<uint8_t>;

Address Domain(std::string name, uint16_t port) {
  Address a;
  a.type = kAddrDomain;
  a.addr.push_back(static_cast<uint8_t>(name.size()));
  a.addr.insert(a.addr.end(), name.begin(), name.end());
  a.port = port;
  return a;
}

Address V6(uint16_t port) { return NewAddressAddrPort(netip::AddrPort(netip::Addr::V6Loopback(), port)); }

TEST(Commands, Encodings) {
  AuthenticateCmd a;
  a.uuid.fill(0x11);
  a.token.fill(0x22);
  Bytes auth = EncodeAuthenticate(a);
  ASSERT_EQ(auth.size(), 50u);
  EXPECT_EQ(auth[0], 5);
  EXPECT_EQ(auth[1], 0);
  EXPECT_EQ(auth[2], 0x11);
  EXPECT_EQ(auth[18], 0x22);

  EXPECT_EQ(EncodeDissociate(0x1234), (Bytes{5, 3, 0x12, 0x34}));
  EXPECT_EQ(EncodeHeartbeat(), (Bytes{5, 4}));
  EXPECT_EQ(EncodeConnect(NewAddressAddrPort(*netip::ParseAddrPort("10.0.0.1:443"))),
            (Bytes{5, 1, 1, 10, 0, 0, 1, 0x01, 0xBB}));

  Packet p;
  p.assocID = 0x0102;
  p.pktID = 0x0304;
  p.addr = V6(53);
  Bytes empty;
  EncodePacket(p, empty);
  EXPECT_EQ(empty.size(), kPacketOverhead);
  EXPECT_EQ(kPacketOverhead, 29u);
  EXPECT_EQ(kMaxFragmentPayload, 1168u);
  p.data.assign(kMaxFragmentPayload, 7);
  p.size = static_cast<uint16_t>(p.data.size());
  Bytes full;
  EncodePacket(p, full);
  EXPECT_EQ(full.size(), 1197u);
  EXPECT_EQ((Bytes(full.begin(), full.begin() + 10)), (Bytes{5, 2, 1, 2, 3, 4, 1, 0, 0x04, 0x90}));

  // What reads re-encodes identically.
  Reader r(full);
  auto back = ReadPacket(r);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, p);
}

TEST(Commands, TypeNamesAndWrongHeads) {
  EXPECT_EQ(CommandTypeString(2), "Packet");
  EXPECT_EQ(CommandTypeString(5), "UnknowCommand: 0x5");
  EXPECT_EQ(CommandTypeString(7), "UnknowCommand: 0x7");
  Bytes b{5, 2, 0, 0};
  Reader r(b);
  auto h = ReadCommandHead(r);
  ASSERT_TRUE(h);
  auto c = ReadConnectWithHead(*h, r);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "error command type: Packet");
  EXPECT_EQ(r.Offset(), 2u);  // nothing read after the head
  auto hb = ReadHeartbeatWithHead(CommandHead{5, 7}, r);
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().Text(), "error command type: UnknowCommand: 0x7");
  // VER is not checked.
  Bytes v9{9, 4};
  Reader r9(v9);
  auto h9 = ReadCommandHead(r9);
  ASSERT_TRUE(h9);
  EXPECT_TRUE(ReadHeartbeatWithHead(*h9, r9));
}

TEST(Address, ReadCases) {
  Bytes long_name(255, 'a');
  Bytes d255{0, 255};
  d255.insert(d255.end(), long_name.begin(), long_name.end());
  d255.insert(d255.end(), {0, 80});
  struct Case {
    const char* name;
    Bytes wire;
    size_t consumed;  // 0: fails
    uint8_t type;
    size_t addrLen;
    std::string text;
  };
  const Case cases[] = {
      {"domain 255 read whole", d255, 259, 0, 256, std::string(255, 'a') + ":80"},
      {"domain of length 0", {0, 0, 0, 80}, 4, 0, 1, ":80"},
      {"domain with colon", {0, 3, 'a', ':', 'b', 0, 1}, 7, 0, 4, "[a:b]:1"},
      {"ipv4", {1, 1, 2, 3, 4, 0, 53, 9}, 7, 1, 4, "1.2.3.4:53"},
      {"none: one byte, no port", {0xFF, 9, 9}, 1, 0xFF, 0, "invalid AddrPort"},
      {"unknown type 7 reads a port", {7, 1, 2, 3}, 3, 7, 0, "invalid AddrPort"},
      {"ipv6 cut short", {2, 0, 0, 0}, 0, 0, 0, ""},
      {"domain cut short", {0, 5, 'a'}, 0, 0, 0, ""},
      {"empty", {}, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.wire);
    auto a = ReadAddress(r);
    if (c.consumed == 0) {
      ASSERT_FALSE(a);
      EXPECT_TRUE(Is(a.error(), errs::EOF_()) || Is(a.error(), errs::UnexpectedEOF())) << a.error().Text();
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(r.Offset(), c.consumed);
    EXPECT_EQ(a->type, c.type);
    EXPECT_EQ(a->addr.size(), c.addrLen);
    EXPECT_EQ(a->String(), c.text);
    Bytes again;
    WriteAddress(*a, again);
    EXPECT_EQ(again, Bytes(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(c.consumed)));
  }
}

TEST(Address, FromFlowsAndToSocks) {
  auto mapped = NewAddressAddrPort(*netip::ParseAddrPort("[::ffff:10.0.0.1]:8"));
  EXPECT_EQ(mapped.type, kAddrIPv4);
  EXPECT_EQ(mapped.addr, (Bytes{10, 0, 0, 1}));

  constant::Metadata m;
  m.Host = "example.com";
  m.DstIP = *netip::ParseAddr("192.0.2.1");
  m.DstPort = 443;
  auto host = NewAddress(m);
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, Domain("example.com", 443));  // the host wins over the IP
  m.Host = std::string(256, 'x');
  EXPECT_FALSE(NewAddress(m));  // never truncated in the length byte
  m.Host.clear();
  m.DstIP = {};
  auto none = NewAddress(m);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->addr, Bytes{0});

  auto socks = ToSocksAddr(Domain("a.b", 80));
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->String(), "a.b:80");
  auto ip6 = ToSocksAddr(V6(53));
  ASSERT_TRUE(ip6);
  EXPECT_EQ(ip6->String(), "[::1]:53");
  Address unknown;
  unknown.type = 7;
  EXPECT_FALSE(ToSocksAddr(unknown));
  EXPECT_FALSE(ToSocksAddr(Address{}));
}

TEST(Commands, PacketSizeZeroAndTrailingBytes) {
  Bytes b{5, 2, 0, 1, 0, 2, 1, 0, 0, 0, 1, 1, 2, 3, 4, 0, 9, 0xAA, 0xBB};
  Reader r(b);
  auto p = ReadPacket(r);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->data.empty());
  EXPECT_EQ(r.Rest().size(), 2u);
  Bytes cut{5, 2, 0, 1, 0, 2, 1, 0, 0, 5, 1, 1, 2, 3, 4, 0, 9, 0xAA};
  Reader rc(cut);
  auto pc = ReadPacket(rc);
  ASSERT_FALSE(pc);
  EXPECT_TRUE(Is(pc.error(), errs::UnexpectedEOF()));
}

Packet Payload(size_t n, uint16_t pktID = 9) {
  Packet p;
  p.assocID = 3;
  p.pktID = pktID;
  p.addr = NewAddressAddrPort(*netip::ParseAddrPort("192.0.2.9:53"));
  p.data.resize(n);
  std::iota(p.data.begin(), p.data.end(), 0);
  p.size = static_cast<uint16_t>(n);
  return p;
}

std::vector<Packet> Split(const Packet& p, size_t size) {
  auto frags = Fragment(p, size);
  EXPECT_TRUE(frags);
  std::vector<Packet> out;
  for (auto& f : *frags) {
    Reader r(f);
    out.push_back(*ReadPacket(r));
  }
  return out;
}

TEST(Fragments, CutAndLimits) {
  auto frags = Split(Payload(3000), kMaxFragmentPayload);
  ASSERT_EQ(frags.size(), 3u);
  const size_t sizes[] = {1168, 1168, 664};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frags[i].fragTotal, 3);
    EXPECT_EQ(frags[i].fragID, i);
    EXPECT_EQ(frags[i].data.size(), sizes[i]);
    EXPECT_EQ(frags[i].pktID, 9);
    EXPECT_EQ(frags[i].addr.type, i == 0 ? kAddrIPv4 : kAddrNone);
  }
  EXPECT_FALSE(Fragment(Payload(256 * 10), 10));  // 256 fragments
  EXPECT_TRUE(Fragment(Payload(255 * 10), 10));
  EXPECT_FALSE(Fragment(Payload(10), 0));
}

TEST(Fragments, ReassemblyInAnyOrder) {
  const Packet whole = Payload(3000);
  auto frags = Split(whole, 1168);
  std::vector<int> order{0, 1, 2};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    Defragger d(std::make_shared<ByteBudget>(1 << 20));
    const auto now = Clock::time_point{};
    std::optional<Packet> out;
    for (size_t i = 0; i < order.size(); ++i) {
      out = d.Feed(frags[order[i]], now);
      // A duplicate never completes a bag early.
      if (i == 0) {
        EXPECT_FALSE(d.Feed(frags[order[0]], now));
      }
      if (i + 1 < order.size()) {
        EXPECT_FALSE(out);
      }
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, whole.data);
    EXPECT_EQ(out->addr, whole.addr);
    EXPECT_EQ(out->fragTotal, 1);
    EXPECT_EQ(out->size, 3000);
    EXPECT_EQ(d.Bags(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Fragments, DropsExpiryAndBounds) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  auto budget = std::make_shared<ByteBudget>(1 << 20);
  Defragger d(budget);
  Packet single = Payload(10);
  single.fragID = 7;  // delivered whatever its FRAG_ID
  EXPECT_TRUE(d.Feed(single, t0));
  Packet outOfRange = Payload(10);
  outOfRange.fragTotal = 3;
  outOfRange.fragID = 3;
  EXPECT_FALSE(d.Feed(outOfRange, t0));
  EXPECT_EQ(d.Bags(), 0u);

  auto frags = Split(Payload(3000), 1168);
  EXPECT_FALSE(d.Feed(frags[0], t0));
  EXPECT_FALSE(d.Feed(frags[1], t0 + std::chrono::seconds(9)));
  // 10 s after the last lookup the bag is gone; the late fragment starts anew.
  EXPECT_FALSE(d.Feed(frags[2], t0 + std::chrono::seconds(20)));
  EXPECT_EQ(d.Bags(), 1u);
  EXPECT_EQ(budget->Held(), 664u);
  // A different total restarts the bag.
  auto two = Split(Payload(3000), 1500);
  EXPECT_FALSE(d.Feed(two[0], t0 + std::chrono::seconds(21)));
  auto done = d.Feed(two[1], t0 + std::chrono::seconds(21));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data.size(), 3000u);
  EXPECT_EQ(budget->Held(), 0u);

  // Bags per association: the least recently used goes first.
  Defragger few(budget, DefragLimits{std::chrono::seconds(10), 2});
  for (uint16_t id = 1; id <= 3; ++id)
    EXPECT_FALSE(few.Feed(Split(Payload(3000, id), 1168)[0], t0 + std::chrono::seconds(id)));
  EXPECT_EQ(few.Bags(), 2u);
  EXPECT_FALSE(few.Feed(Split(Payload(3000, 1), 1168)[1], t0 + std::chrono::seconds(4)));  // 1 went
  EXPECT_EQ(few.Bags(), 2u);

  // Bytes per connection: two associations share one budget.
  auto small = std::make_shared<ByteBudget>(3000);
  Defragger a(small), b(small);
  EXPECT_FALSE(a.Feed(Split(Payload(3000, 1), 1168)[0], t0));
  EXPECT_FALSE(a.Feed(Split(Payload(3000, 2), 1168)[0], t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(b.Feed(Split(Payload(3000, 3), 1168)[0], t0));  // over budget: dropped
  EXPECT_EQ(b.Bags(), 0u);
  EXPECT_LE(small->Held(), 3000u);
  // Within one association the oldest bag makes room.
  EXPECT_FALSE(a.Feed(Split(Payload(3000, 4), 1168)[0], t0 + std::chrono::seconds(2)));
  EXPECT_EQ(a.Bags(), 2u);
  EXPECT_EQ(small->Held(), 2 * 1168u);
}

TEST(Tokens, ConstantTimeCompare) {
  Token a{}, b{};
  EXPECT_TRUE(TokenEqual(a, b));
  b[31] = 1;
  EXPECT_FALSE(TokenEqual(a, b));
}

}  // namespace
}  // namespace zarvo::tuic::v5
