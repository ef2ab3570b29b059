/*
 * Checks the parsing of SNTP answers, the request layout and the clock offset on packets built in
 * memory, without sockets or a service. Answer() makes one sound reply around fixed local times;
 * tests parse it as it is, or change it first and compare the outcome. A nonce ties a reply to its
 * request: ParseResponse takes it as an argument and expects it in bytes 24 to 31. The last test
 * changes the process-wide offset and has to clear it again for the others.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/ntp/clock.h"
#include "engine/ntp/sntp.h"
#include "engine/ntp/tests/test_util.h"

namespace zarvo::ntp {
namespace {

using testutil::Put32;
using testutil::Put64;
using testutil::Stamp;
using namespace std::chrono_literals;
using Packet = std::array<uint8_t, kPacketSize>;

// Eight different bytes, so a swapped byte order would show: on the wire 0x01 comes first and 0xef
// last.
constexpr uint64_t kNonce = 0x0123456789abcdefULL;
// A well-formed answer: the server's clock is `offset` ahead of ours and
// it takes 1 ms to answer; t1 = base, t4 = base + 10 ms.
const SysClock::time_point kBase = SysClock::time_point(1'800'000'000s);
const SysClock::time_point kT4 = kBase + 10ms;
// The 9 ms of travel are split evenly: receive is base + offset + 4.5 ms, transmit 1 ms later,
// arrival base + 10 ms. The mean of offset + 4.5 ms and offset - 4.5 ms gives the offset back, and
// 10 - 1 ms gives the round trip.
Packet Answer(std::chrono::nanoseconds offset) {
  Packet p{};
  p[0] = (0 << 6) | (4 << 3) | 4;
  p[1] = 2;
  Put32(p.data() + 4, 0x00000800);  // root delay 1/32 s
  // Root dispersion in 16.16 fixed point: 0x400 / 65536 is 1/64 s. Half the root delay adds
  // another 1/64 s, far below the distance that is rejected.
  Put32(p.data() + 8, 0x00000400);
  std::memcpy(p.data() + 12, "GPS", 3);
  Put64(p.data() + 24, kNonce);
  auto t2 = kBase + std::chrono::duration_cast<SysClock::duration>(offset) + 4500us;
  Put64(p.data() + 32, Stamp(t2));
  Put64(p.data() + 40, Stamp(t2 + 1ms));
  return p;
}

TEST(SntpAnswer, OffsetRoundTripAndServerTime) {
  for (auto offset :
       {std::chrono::nanoseconds(2s), std::chrono::nanoseconds(-1500ms), std::chrono::nanoseconds(0)}) {
    auto p = Answer(offset);
    auto r = ParseResponse(p, kNonce, kBase, kT4);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Timestamps carry 1/2^32 s; allow a microsecond.
    EXPECT_NEAR(r->ClockOffset.count(), offset.count(), 1000);
    EXPECT_NEAR(r->RTT.count(), std::chrono::nanoseconds(9ms).count(), 1000);
    EXPECT_EQ(r->Stratum, 2);
    EXPECT_NEAR(
        std::chrono::duration_cast<std::chrono::nanoseconds>(r->Time - (kBase + offset + 5500us)).count(), 0,
        1000);
  }
}

TEST(SntpAnswer, VersionThreeAndTrailingBytesAccepted) {
  auto p = Answer(0s);
  p[0] = (3 << 3) | 4;
  std::vector<uint8_t> longer(p.begin(), p.end());
  // 48 bytes of packet plus a 4-byte key id and a 16-byte digest make 68.
  longer.resize(68, 0xaa);  // key id and digest of an authenticated answer
  EXPECT_TRUE(ParseResponse(longer, kNonce, kBase, kT4).has_value());
}

TEST(SntpAnswer, EraNearestTheLocalClock) {
  // After the 2036 wrap the 32-bit seconds restart at 0; the local clock
  // decides which era is meant, on both sides of the wrap.
  for (auto local : {SysClock::time_point(2'085'978'490s), SysClock::time_point(2'085'978'500s)}) {
    for (auto off : {-20s, 20s}) {
      Packet p{};
      p[0] = (4 << 3) | 4;
      p[1] = 1;
      Put64(p.data() + 24, kNonce);
      Put64(p.data() + 32, Stamp(local + off));
      Put64(p.data() + 40, Stamp(local + off));
      // Sent 1 ms before and received 1 ms after the local time, so the offset comes out as off
      // itself.
      auto r = ParseResponse(p, kNonce, local - 1ms, local + 1ms);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_NEAR(std::chrono::duration_cast<std::chrono::milliseconds>(r->ClockOffset).count(),
                  std::chrono::milliseconds(off).count(), 2);
    }
  }
}

TEST(SntpAnswer, MalformedAnswersFail) {
  struct Case {
    const char* name;
    std::function<void(Packet&)> spoil;
    size_t size;
    const char* error;
  };
  // Each row changes one thing in a sound answer, so its error can have one cause only. For the
  // negative round trip the server claims 20 ms of work within a 10 ms exchange, giving -10 ms. A
  // root delay of 32 s counts half, so it reaches the same 16 s as the dispersion row.
  const Case cases[] = {
      {"short", [](Packet&) {}, 47, "invalid ntp answer: 47 bytes"},
      {"empty", [](Packet&) {}, 0, "invalid ntp answer: 0 bytes"},
      {"client mode", [](Packet& p) { p[0] = (4 << 3) | 3; }, 48, "invalid mode in ntp answer: 3"},
      {"broadcast mode", [](Packet& p) { p[0] = (4 << 3) | 5; }, 48, "invalid mode in ntp answer: 5"},
      {"version 2", [](Packet& p) { p[0] = (2 << 3) | 4; }, 48, "invalid version in ntp answer: 2"},
      {"version 5", [](Packet& p) { p[0] = (5 << 3) | 4; }, 48, "invalid version in ntp answer: 5"},
      {"unsynchronised", [](Packet& p) { p[0] = (3 << 6) | (4 << 3) | 4; }, 48,
       "ntp server clock not synchronized"},
      {"kiss of death",
       [](Packet& p) {
         p[1] = 0;
         std::memcpy(p.data() + 12, "RATE", 4);
       },
       48, "ntp kiss of death received: RATE"},
      {"stratum 16", [](Packet& p) { p[1] = 16; }, 48, "invalid stratum in ntp answer: 16"},
      {"foreign originate", [](Packet& p) { p[31] ^= 1; }, 48, "ntp answer does not match the request"},
      {"zero receive", [](Packet& p) { Put64(p.data() + 32, 0); }, 48, "invalid time in ntp answer"},
      {"zero transmit", [](Packet& p) { Put64(p.data() + 40, 0); }, 48, "invalid time in ntp answer"},
      {"negative round trip", [](Packet& p) { Put64(p.data() + 40, Stamp(kBase + 4500us + 20ms)); }, 48,
       "invalid round trip in ntp answer"},
      {"root distance 16 s", [](Packet& p) { Put32(p.data() + 8, 16u << 16); }, 48,
       "ntp root distance too large"},
      {"root delay 32 s", [](Packet& p) { Put32(p.data() + 4, 32u << 16); }, 48,
       "ntp root distance too large"},
  };
  for (const auto& c : cases) {
    auto p = Answer(0s);
    c.spoil(p);
    auto r = ParseResponse(std::span<const uint8_t>(p.data(), c.size), kNonce, kBase, kT4);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(SntpRequest, ClientModeCarriesTheNonce) {
  auto p = NewRequest(kNonce);
  EXPECT_EQ(p[0], (4 << 3) | 3);
  // Everything before the transmit field stays zero, and that field holds the nonce, so the
  // request does not reveal the local time.
  for (int i = 1; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[40], 0x01);
  EXPECT_EQ(p[47], 0xef);
}

TEST(Clock, NowAddsTheOffset) {
  SetOffset(2s);
  auto before = SysClock::now();
  auto now = Now();
  auto after = SysClock::now();
  // Cleared before the checks. The readings before and after bracket Now(), so the bounds hold
  // however long the calls took.
  SetOffset({});
  EXPECT_GE(now - before, 2s);
  EXPECT_LE(now - after, 2s);
  EXPECT_EQ(Offset(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace zarvo::ntp
