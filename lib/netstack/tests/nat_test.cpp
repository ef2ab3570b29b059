#include <gtest/gtest.h>

#include "lib/netstack/nat.h"
#include "lib/netstack/packet.h"

namespace zarvo::netstack {
namespace {

netip::AddrPort AP(const char* a, uint16_t p) { return {*netip::ParseAddr(a), p}; }

TEST(TcpNat, FlowsMapBothWaysAndEndAfterCloseOrReset) {
  TcpNat nat;
  auto t = TcpNat::Clock::time_point{};
  auto src = AP("198.18.0.1", 40000), dst = AP("1.2.3.4", 80);
  // Only a SYN opens a flow.
  EXPECT_FALSE(nat.Outbound(src, dst, kACK, t));
  EXPECT_FALSE(nat.Outbound(src, dst, kSYN | kACK, t));
  auto port = nat.Outbound(src, dst, kSYN, t);
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(nat.Outbound(src, dst, kSYN, t), port);  // a retransmitted SYN
  EXPECT_EQ(nat.HalfOpen(), 1u);
  auto back = nat.Inbound(*port, kSYN | kACK, t);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->src, src);
  EXPECT_EQ(back->dst, dst);
  EXPECT_EQ(nat.Outbound(src, dst, kACK, t), port);
  EXPECT_EQ(nat.HalfOpen(), 0u);

  // Both FINs: gone after the closing time, still there before it.
  nat.Outbound(src, dst, kFIN | kACK, t);
  nat.Inbound(*port, kFIN | kACK, t);
  nat.Expire(t + std::chrono::seconds(59));
  EXPECT_EQ(nat.Size(), 1u);
  nat.Expire(t + std::chrono::seconds(60));
  EXPECT_EQ(nat.Size(), 0u);
  EXPECT_FALSE(nat.Inbound(*port, kACK, t + std::chrono::seconds(61)));

  // A reset from either side ends it the same way; a new SYN on the same
  // four-tuple meanwhile is a new flow on a new port.
  auto p2 = nat.Outbound(src, dst, kSYN, t);
  nat.Inbound(*p2, kRST, t);
  auto p3 = nat.Outbound(src, dst, kSYN, t);
  ASSERT_TRUE(p3.has_value());
  EXPECT_NE(*p3, *p2);
  EXPECT_EQ(nat.Size(), 1u);
}

TEST(TcpNat, HalfOpenFlowsAndPortsAreBounded) {
  TcpNat nat(TcpNat::Limits{.port_lo = 20000, .port_hi = 20009, .max_half_open = 4});
  auto t = TcpNat::Clock::time_point{};
  auto dst = AP("1.2.3.4", 443);
  // A SYN flood: four half-open flows, no more.
  int opened = 0;
  for (uint16_t p = 1; p <= 100; ++p) opened += nat.Outbound(AP("10.0.0.1", p), dst, kSYN, t).has_value();
  EXPECT_EQ(opened, 4);
  // Half-open flows time out and make room.
  t += std::chrono::seconds(30);
  EXPECT_TRUE(nat.Outbound(AP("10.0.0.2", 1), dst, kSYN, t).has_value());
  EXPECT_EQ(nat.Size(), 1u);

  // Established flows fill the port range; then a new SYN gets nothing
  // until one idles out.
  TcpNat full(TcpNat::Limits{.port_lo = 20000, .port_hi = 20009, .max_half_open = 100});
  for (uint16_t p = 1; p <= 10; ++p) {
    ASSERT_TRUE(full.Outbound(AP("10.0.0.1", p), dst, kSYN, t));
    ASSERT_TRUE(full.Outbound(AP("10.0.0.1", p), dst, kACK, t));
  }
  EXPECT_FALSE(full.Outbound(AP("10.0.0.1", 11), dst, kSYN, t));
  EXPECT_TRUE(full.Outbound(AP("10.0.0.1", 11), dst, kSYN, t + std::chrono::hours(2)));
}

}  // namespace
}  // namespace zarvo::netstack
