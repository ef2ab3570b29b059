// The replay filters: the sliding packet-id window of 2022 datagram
// sessions and the salt filter of the stream services.
#include <gtest/gtest.h>

#include "lib/shadowsocks/protocol.h"

namespace zarvo::shadowsocks {
namespace {

using namespace std::chrono_literals;

TEST(PacketWindow, AcceptsEachIdOnceWithinTheWindow) {
  struct Step {
    uint64_t id;
    bool accepted;
  };
  PacketWindow w;
  const uint64_t k = PacketWindow::kSize;
  for (const Step& s : std::vector<Step>{
           {5, true}, {5, false}, {3, true}, {3, false}, {6, true},
           // Far ahead: the window moves, old ids fall out of it.
           {5 + k, true}, {6, false}, {5 + 1, false}, {5 + k - 1, true}, {6 + 1, true},
           // A jump of more than the window clears it all.
           {10 * k, true}, {10 * k - 1, true}, {10 * k - 1, false}, {9 * k, false}, {9 * k + 1, true},
       }) {
    EXPECT_EQ(w.Accept(s.id), s.accepted) << s.id;
  }
}

TEST(SaltFilter, RemembersForTheKeepTimeAndWithinItsBound) {
  using T = std::chrono::system_clock::time_point;
  auto salt = [](uint8_t b) { return std::vector<uint8_t>(16, b); };
  SaltFilter f(60s, 1000);
  T t0{};
  EXPECT_TRUE(f.Add(salt(1), t0));
  EXPECT_FALSE(f.Add(salt(1), t0 + 59s));
  EXPECT_TRUE(f.Add(salt(2), t0 + 61s));  // a new generation starts
  EXPECT_FALSE(f.Add(salt(1), t0 + 100s)) << "kept for at least the keep time";
  EXPECT_TRUE(f.Add(salt(3), t0 + 125s));
  EXPECT_TRUE(f.Add(salt(1), t0 + 125s)) << "forgotten two generations later";

  // The count bound: a full generation rotates at once.
  SaltFilter small(1h, 2);
  for (uint8_t b : {1, 2, 3, 4, 5}) EXPECT_TRUE(small.Add(salt(b), t0));
  EXPECT_FALSE(small.Add(salt(5), t0));
  EXPECT_TRUE(small.Add(salt(1), t0));
}

}  // namespace
}  // namespace zarvo::shadowsocks
