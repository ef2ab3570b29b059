#include "engine/transport/ssr/tools/tools.h"
#include "engine/transport/ssr/tools/tests/testutil.h"

#include <gtest/gtest.h>

#include <numeric>

namespace zarvo::ssr::tools {
namespace {

std::vector<uint8_t> Iota(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Values from an independent evaluation of the generator's definition.
TEST(XorShift128Plus, BitExact) {
  XorShift128Plus g;
  g.InitFromBin(Iota(0, 16));
  EXPECT_EQ(g.Next(), 0x9917d89494931393ull);
  EXPECT_EQ(g.Next(), 0x8d0bd2afca7eb0afull);
  EXPECT_EQ(g.Next(), 0x505136340cf1299full);

  XorShift128Plus h;
  h.InitFromBinAndLength(Iota(100, 16), 1000);
  EXPECT_EQ(h.s0, 0x9fa30fcdf74fdfc7ull);
  EXPECT_EQ(h.s1, 0x4bb38cecd417a3b0ull);
  EXPECT_EQ(h.Next(), 0x7e9ea55d4c41f0d5ull);
}

TEST(XorShift128Plus, SeedRules) {
  // A short seed is zero-extended; bytes past 16 are ignored.
  XorShift128Plus a, b, c;
  a.InitFromBin(Iota(1, 5));
  std::vector<uint8_t> padded = Iota(1, 5);
  padded.resize(16);
  b.InitFromBin(padded);
  EXPECT_EQ(a.s0, b.s0);
  EXPECT_EQ(a.s1, b.s1);
  padded.resize(40, 0xAA);
  c.InitFromBin(padded);
  EXPECT_EQ(c.s1, b.s1);

  // The length replaces the digest's first two bytes.
  std::vector<uint8_t> d1 = Iota(7, 16), d2 = d1;
  d2[0] ^= 0xFF;
  d2[1] ^= 0x55;
  XorShift128Plus x, y, z;
  x.InitFromBinAndLength(d1, 100);
  y.InitFromBinAndLength(d2, 100);
  z.InitFromBinAndLength(d1, 101);
  EXPECT_EQ(x.Next(), y.Next());
  EXPECT_NE(x.Next(), z.Next());
}

TEST(Checksums, KnownValues) {
  const std::string_view check = "123456789";
  ConstBytes b(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  EXPECT_EQ(Crc32(b), 0xCBF43926u);
  const std::string_view wiki = "Wikipedia";
  EXPECT_EQ(Adler32(ConstBytes(reinterpret_cast<const uint8_t*>(wiki.data()), wiki.size())), 0x11E60398u);
}

// RFC 2202 cases 1 and 6 (a key longer than the block).
TEST(Hmac, PublishedVectors) {
  const std::string_view hi = "Hi There";
  ConstBytes data(reinterpret_cast<const uint8_t*>(hi.data()), hi.size());
  EXPECT_EQ(testutil::Hex(HmacMD5(std::vector<uint8_t>(16, 0x0b), data)), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(testutil::Hex(HmacSHA1(std::vector<uint8_t>(20, 0x0b), data)),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  const std::string_view big = "Test Using Larger Than Block-Size Key - Hash Key First";
  ConstBytes bd(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  EXPECT_EQ(testutil::Hex(HmacMD5(std::vector<uint8_t>(80, 0xaa), bd)), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(testutil::Hex(HmacSHA1(std::vector<uint8_t>(80, 0xaa), bd)),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(ByteQueue, AppendTakeDrop) {
  ByteQueue q;
  auto a = Iota(0, 10);
  q.Append(a);
  uint8_t out[4];
  EXPECT_EQ(q.Take(out), 4u);
  EXPECT_EQ(out[3], 3);
  q.Drop(5);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.data()[0], 9);
  q.Drop(5);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace zarvo::ssr::tools
