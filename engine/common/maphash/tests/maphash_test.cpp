#include "engine/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zarvo::maphash {
namespace {

TEST(Maphash, SeededHashOfValues) {
  Seed a = MakeSeed();
  Seed b = MakeSeed();
  EXPECT_NE(a.s, 0u);
  EXPECT_NE(a, b);
  // Same seed and value: same hash; text by its bytes whatever its holder.
  EXPECT_EQ(Comparable(a, std::string("flow-1")), Comparable(a, std::string_view("flow-1")));
  EXPECT_NE(Comparable(a, std::string("flow-1")), Comparable(b, std::string("flow-1")));
  // Every length class (short, word-sized, multi-round) spreads over both the
  // low 7 bits and the bits above them.
  for (size_t len : {0u, 1u, 3u, 4u, 8u, 15u, 16u, 17u, 40u, 100u}) {
    std::set<uint64_t> low, high;
    for (int i = 0; i < 256; ++i) {
      std::string s(len, 'x');
      if (len > 0) s[i % len] = static_cast<char>(i);
      if (len > 1) s[len - 1] = static_cast<char>(i / 3);
      uint64_t h = Comparable(a, s);
      low.insert(h & 0x7F);
      high.insert((h >> 7) & 31);
    }
    if (len == 0) continue;
    EXPECT_GT(low.size(), 40u) << len;
    EXPECT_EQ(high.size(), 32u) << len;
  }
  EXPECT_NE(Comparable(a, 1), Comparable(a, 2));
}

}  // namespace
}  // namespace zarvo::maphash
