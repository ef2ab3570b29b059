#include <gtest/gtest.h>

#include "lib/quic/early_data.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::quic {
namespace {

using testutil::Hex;

constexpr Duration kSecond = 1000 * kMillisecond;

TEST(QuicReplayFilter, EachHelloOnceOverTheWindow) {
  ReplayFilter f(10 * kSecond, 3);
  auto a = Hex("aa01"), b = Hex("bb02"), c = Hex("cc03"), d = Hex("dd04");
  EXPECT_TRUE(f.FirstUse(a, 0));
  EXPECT_FALSE(f.FirstUse(a, 5 * kSecond));   // replayed
  EXPECT_FALSE(f.FirstUse(a, 20 * kSecond));  // still within twice the tolerance
  EXPECT_TRUE(f.FirstUse(b, 1 * kSecond));
  EXPECT_TRUE(f.FirstUse(c, 2 * kSecond));
  EXPECT_FALSE(f.FirstUse(d, 3 * kSecond));  // full: refuse early data rather than forget
  // Once a's time is over it leaves the record (a replay would now fail
  // the ticket-age check instead), making room.
  EXPECT_TRUE(f.FirstUse(d, 20 * kSecond + 1));
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_FALSE(f.FirstUse(a, 20 * kSecond + 2));  // full again
  EXPECT_TRUE(f.FirstUse(a, 21 * kSecond + 1));   // b left
}

TEST(QuicTokenStore, BoundedPerServerAndAcrossServers) {
  TokenStore s(2, 2);
  s.Put("a", Hex("01"));
  s.Put("a", Hex("02"));
  s.Put("a", Hex("03"));  // pushes out 01
  s.Put("b", Hex("11"));
  EXPECT_EQ(s.Pop("a"), Hex("03"));  // newest first; a is now most recent
  s.Put("c", Hex("21"));             // b was least recently used
  EXPECT_FALSE(s.Pop("b").has_value());
  EXPECT_EQ(s.Pop("a"), Hex("02"));
  EXPECT_FALSE(s.Pop("a").has_value());  // used up
  EXPECT_EQ(s.Pop("c"), Hex("21"));
  EXPECT_FALSE(s.Pop("nowhere").has_value());
}

}  // namespace
}  // namespace zarvo::quic
