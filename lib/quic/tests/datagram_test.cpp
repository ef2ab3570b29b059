#include <gtest/gtest.h>

#include "lib/quic/datagram.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Cid;

void AppendLong(std::vector<uint8_t>& d, PacketType t, const ConnectionID& dcid, size_t payload) {
  LongHeader h{t, kVersion1, dcid, Cid("aa"), {}};
  AppendLongHeader(d, h, 0, 1, payload);
  d.resize(d.size() + payload, 0x11);
}

TEST(QuicDatagram, CoalescedPacketsAndTheirLimits) {
  auto dcid = Cid("0102030405060708");
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    std::vector<PacketType> want;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> d;
    AppendLong(d, PacketType::Initial, dcid, 40);
    AppendLong(d, PacketType::Handshake, dcid, 40);
    AppendShortHeader(d, dcid, 0, 1, false);
    d.resize(d.size() + 30, 0x22);
    cases.push_back(
        {"Initial, Handshake, 1-RTT", d, {PacketType::Initial, PacketType::Handshake, PacketType::OneRTT}});
  }
  {
    std::vector<uint8_t> d;
    AppendLong(d, PacketType::Initial, dcid, 40);
    AppendLong(d, PacketType::Handshake, Cid("0909090909090909"), 40);
    AppendLong(d, PacketType::Handshake, dcid, 40);
    cases.push_back(
        {"another connection's packet is left out", d, {PacketType::Initial, PacketType::Handshake}});
  }
  {
    std::vector<uint8_t> d;
    AppendLong(d, PacketType::Initial, dcid, 40);
    d.push_back(0xc0);  // a second header cut short
    d.push_back(0x00);
    cases.push_back({"garbage after a packet", d, {PacketType::Initial}});
  }
  {
    std::vector<uint8_t> d;
    AppendLong(d, PacketType::Initial, dcid, 40);
    d.resize(d.size() + 100, 0);  // padding after the packet: not a packet
    cases.push_back({"trailing zeros", d, {PacketType::Initial}});
  }
  {
    auto retry = BuildRetry(kVersion1, dcid, Cid("bb"), Cid("cc"), std::vector<uint8_t>(5, 1), 0);
    cases.push_back({"a Retry alone", retry, {PacketType::Retry}});
    std::vector<uint8_t> d;
    AppendLong(d, PacketType::Initial, dcid, 40);
    d.insert(d.end(), retry.begin(), retry.end());
    cases.push_back({"a Retry after another packet", d, {PacketType::Initial}});
  }
  for (auto& c : cases) {
    auto got = SplitDatagram(c.datagram, 8);
    std::vector<PacketType> types;
    for (const auto& p : got) types.push_back(p.header.type);
    EXPECT_EQ(types, c.want) << c.what;
  }
}

TEST(QuicDatagram, ServerDropsSmallInitials) {
  auto dcid = Cid("0102030405060708");
  std::vector<uint8_t> d;
  AppendLong(d, PacketType::Initial, dcid, 1000);
  auto packets = SplitDatagram(d, 8);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(ServerDropsSmallInitial(packets, d.size()));
  d.resize(1200);  // padded with zeros after the packet
  EXPECT_FALSE(ServerDropsSmallInitial(SplitDatagram(d, 8), d.size()));
  std::vector<uint8_t> hs;
  AppendLong(hs, PacketType::Handshake, dcid, 100);
  EXPECT_FALSE(ServerDropsSmallInitial(SplitDatagram(hs, 8), hs.size()));
}

}  // namespace
}  // namespace zarvo::quic
