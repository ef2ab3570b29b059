/*
 * Drives the interface lookups through a fake interface list and a hand-moved clock, so that both
 * the answers and the number of listings are predictable. The fixture installs the two sources
 * before a test and restores the system's afterwards. A test then changes the list, the clock or
 * the failure switch, and the change shows only once the snapshot has expired or been flushed. The
 * last test reads the machine's real interfaces instead.
 */
#include "engine/component/iface/iface.h"

#include <gtest/gtest.h>

namespace zarvo::iface {
namespace {

using platform::NetInterface;
using platform::NetInterfaceAddr;

// Builds the mask one bit at a time from the top of each byte: 25 bits fill three bytes with 255
// and put 0x80 in the fourth, giving 255.255.255.128. More than 32 bits would index past the
// vector.
NetInterfaceAddr V4(std::array<uint8_t, 4> ip, int bits) {
  std::vector<uint8_t> mask(4, 0);
  for (int i = 0; i < bits; ++i) mask[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return {{ip.begin(), ip.end()}, mask};
}

NetInterfaceAddr V6(std::string_view text, int bits) {
  auto a = *netip::ParseAddr(text);
  std::vector<uint8_t> mask(16, 0);
  for (int i = 0; i < bits; ++i) mask[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return {{a.As16().begin(), a.As16().end()}, mask};
}

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// A fixed interface list and a clock the test moves.
class IfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetInterface up{.index = 2, .mtu = 1500, .name = "eth0", .flags = platform::kIfUp};
    // The link-local address of each family comes first, so that simply taking the first entry
    // would give the wrong answer in PickAddresses.
    up.addrs = {V4({169, 254, 3, 4}, 16), V4({192, 168, 1, 10}, 24), V6("fe80::1", 64), V6("2001:db8::10", 64)};
    NetInterface inner{.index = 3, .mtu = 1400, .name = "wg0", .flags = platform::kIfUp};
    inner.addrs = {V4({192, 168, 1, 129}, 25)};
    NetInterface down{.index = 4, .mtu = 1500, .name = "eth1", .flags = 0};
    down.addrs = {V4({10, 9, 0, 1}, 16)};
    NetInterface linklocal{.index = 5, .mtu = 1500, .name = "ll0", .flags = platform::kIfUp};
    linklocal.addrs = {V4({169, 254, 9, 9}, 16)};
    // An interface whose addresses could not be read; it is left out of the snapshot.
    NetInterface unreadable{.index = 6, .name = "broken0", .flags = platform::kIfUp, .addrs_ok = false};
    list_ = {up, inner, down, linklocal, unreadable};
    testing::SetSource([this]() -> Result<std::vector<NetInterface>> {
      // Counted before the failure check, so a failed listing counts as a build too.
      ++builds_;
      if (fail_) return Fail(Error("route ip+net: netlinkrib: permission denied"));
      return list_;
    }, [this] { return now_; });
  }
  // The installed lambdas hold this fixture's address and must not outlive it.
  void TearDown() override { testing::SetSource(nullptr); }

  std::vector<NetInterface> list_;
  int builds_ = 0;
  bool fail_ = false;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(IfaceTest, LookupsByNameAndAddress) {
  auto eth1 = ResolveInterface("eth1");  // down, but known by name
  ASSERT_TRUE(eth1);
  EXPECT_EQ((*eth1)->Index, 4);
  EXPECT_EQ(IsLocalIp(IP("10.9.0.1")).value(), false);
  EXPECT_EQ(ResolveInterfaceByAddr(IP("10.9.0.1")).error().Text(), "interface not found");
  EXPECT_EQ(ResolveInterface("broken0").error().Text(), "interface not found");

  struct Case {
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.10", "eth0"},   // exact
      {"192.168.1.20", "eth0"},   // inside /24 only
      {"192.168.1.200", "wg0"},   // the longer /25 wins
      {"2001:db8::99", "eth0"},
      {"::ffff:192.168.1.10", nullptr},  // mapped form matches no IPv4 entry
      {"8.8.8.8", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ResolveInterfaceByAddr(IP(c.addr));
    if (c.want) {
      ASSERT_TRUE(r) << c.addr;
      EXPECT_EQ((*r)->Name, c.want) << c.addr;
    } else {
      EXPECT_FALSE(r) << c.addr;
    }
  }
  EXPECT_TRUE(IsLocalIp(IP("192.168.1.10")).value());
  // Inside eth0's /24 but assigned to no interface: only an exact address is local.
  EXPECT_FALSE(IsLocalIp(IP("192.168.1.20")).value());
  // Five interfaces are listed and broken0 is dropped.
  EXPECT_EQ(Interfaces().value()->size(), 4u);
}

TEST_F(IfaceTest, PickAddresses) {
  auto eth0 = *ResolveInterface("eth0");
  EXPECT_EQ(eth0->PickIPv4Addr({}).value().ToString(), "192.168.1.10/24");
  EXPECT_EQ(eth0->PickIPv6Addr({}).value().ToString(), "2001:db8::10/64");  // skips fe80::1
  // A link-local address is chosen when its prefix holds the destination.
  EXPECT_EQ(eth0->PickIPv6Addr(IP("fe80::77")).value().ToString(), "fe80::1/64");
  EXPECT_EQ(eth0->PickIPv4Addr(IP("169.254.1.1")).value().ToString(), "169.254.3.4/16");
  EXPECT_EQ(eth0->PickIPv4Addr(IP("8.8.8.8")).value().ToString(), "192.168.1.10/24");
  auto ll0 = *ResolveInterface("ll0");
  EXPECT_EQ(ll0->PickIPv4Addr({}).error().Text(), "addr not found");
  EXPECT_EQ(ll0->PickIPv6Addr({}).error().Text(), "addr not found");
}

TEST_F(IfaceTest, SnapshotIsReusedFor20SecondsOrUntilFlushed) {
  ASSERT_TRUE(ResolveInterface("eth0"));
  NetInterface fresh{.index = 9, .name = "tun9", .flags = platform::kIfUp};
  list_.push_back(fresh);
  now_ += std::chrono::seconds(19);
  EXPECT_FALSE(ResolveInterface("tun9"));  // not seen yet
  EXPECT_EQ(builds_, 1);
  // 19 + 2 = 21 seconds since the listing, past the 20-second limit.
  now_ += std::chrono::seconds(2);
  EXPECT_TRUE(ResolveInterface("tun9"));
  EXPECT_EQ(builds_, 2);
  list_.pop_back();
  FlushCache();
  EXPECT_FALSE(ResolveInterface("tun9"));
  EXPECT_EQ(builds_, 3);

  // A failed listing is the answer of every lookup until it expires too.
  fail_ = true;
  FlushCache();
  EXPECT_EQ(ResolveInterface("eth0").error().Text(), "route ip+net: netlinkrib: permission denied");
  fail_ = false;
  // Tests the Result itself, not the bool in it: the cached error still answers although a listing
  // would succeed now.
  EXPECT_FALSE(IsLocalIp(IP("192.168.1.10")));
  EXPECT_EQ(builds_, 4);
  // An age of exactly 20 seconds already counts as expired.
  now_ += std::chrono::seconds(20);
  EXPECT_TRUE(IsLocalIp(IP("192.168.1.10")).value());
}

TEST_F(IfaceTest, OddMasks) {
  NetInterface odd{.index = 7, .name = "odd0", .flags = platform::kIfUp};
  NetInterfaceAddr holey = V4({10, 1, 2, 3}, 8);
  holey.mask = {255, 0, 255, 0};  // not a run of ones: length 0
  NetInterfaceAddr mapped = V6("::ffff:10.7.0.1", 0);
  mapped.mask = {255, 255, 0, 0};  // 4-byte mask: taken as IPv4
  // With an empty mask the address stands alone, with the full length of 128.
  NetInterfaceAddr bare{V6("2001:db8:1::1", 0).ip, {}};
  odd.addrs = {holey, mapped, bare};
  list_ = {odd};
  FlushCache();
  auto i = *ResolveInterface("odd0");
  ASSERT_EQ(i->Addresses.size(), 3u);
  EXPECT_EQ(i->Addresses[0].ToString(), "10.1.2.3/0");
  EXPECT_EQ(i->Addresses[1].ToString(), "10.7.0.1/16");
  EXPECT_EQ(i->Addresses[2].ToString(), "2001:db8:1::1/128");
}

// Runs without the fixture, on the system's own list; the flush removes a snapshot left by
// anything before it.
TEST(IfaceSystem, LoopbackIsListed) {
  FlushCache();
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_TRUE((*lo)->Flags & platform::kIfLoopback);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE(IsLocalIp(*netip::ParseAddr("127.0.0.1")).value());
  EXPECT_EQ((*ResolveInterfaceByAddr(*netip::ParseAddr("127.0.0.9")))->Name, "lo");
}

}  // namespace
}  // namespace zarvo::iface
