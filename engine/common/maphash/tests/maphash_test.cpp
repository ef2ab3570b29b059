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
  EXPECT_NE(Comparable(Seed{1}, std::string("flow-1")), Comparable(Seed{2}, std::string("flow-1")));
  EXPECT_NE(Comparable(Seed{1}, 1), Comparable(Seed{1}, 2));
}

// Every length class (short, word-sized, multi-round) reads every byte and
// spreads over both the low 7 bits and the bits above them. The seeds are
// fixed, so the verdict never depends on a draw; the bounds are also far
// below what any sound hash reaches (256 uniform values cover about 111 of
// 128 and all 32 of 32 buckets; falling to the bounds has odds under 1e-20),
// so a change of the hash does not trip them by bad luck either.
TEST(Maphash, EveryByteReachesLowAndHighBits) {
  for (uint64_t seed : {uint64_t{1}, uint64_t{0x9e3779b97f4a7c15}, ~uint64_t{0}}) {
    for (size_t len : {1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 40u, 100u}) {
      // 256 distinct texts: text i differs from all-'x' only at position
      // i % len, where it holds i, so every position varies.
      std::set<std::string> texts;
      std::set<uint64_t> full, low, high;
      for (int i = 0; i < 256; ++i) {
        std::string s(len, 'x');
        s[static_cast<size_t>(i) % len] = static_cast<char>(i);
        texts.insert(s);
        uint64_t h = Comparable(Seed{seed}, s);
        full.insert(h);
        low.insert(h & 0x7F);
        high.insert((h >> 7) & 31);
      }
      ASSERT_EQ(texts.size(), 256u) << len;
      // A byte left out of the hash shows as equal hashes of distinct texts.
      EXPECT_EQ(full.size(), 256u) << "seed " << seed << " length " << len;
      EXPECT_GE(low.size(), 64u) << "seed " << seed << " length " << len;
      EXPECT_GE(high.size(), 24u) << "seed " << seed << " length " << len;
    }
  }
}

}  // namespace
}  // namespace zarvo::maphash
