#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "engine/transport/snell/profile.h"

namespace zarvo::snell {
namespace {

std::string PskOf(std::mt19937& rng) {
  std::string s(12 + rng() % 244, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Pins the derivation: both ends of a connection must compute the same
// profile, so any change here breaks every deployed pair.
TEST(SnellV6Profile, KnownAnswers) {
  struct Case {
    std::string psk;
    uint64_t prefixNs;
    uint32_t generator, padMin, padMax, saltBlockLen, prefixMin, prefixMax, mixMode, chunkInitial, chunkMax;
  } cases[] = {
      {"correct-horse-battery", 0xd7c661f3a7af1a47ull, 3, 106, 571, 124, 9, 70, 0, 1370, 11768},
      {"another pre-shared key!", 0x32cb5fb3c8c186f3ull, 3, 36, 370, 83, 31, 56, 2, 874, 14249},
  };
  for (const auto& c : cases) {
    auto p = NewV6Profile(c.psk);
    EXPECT_EQ(p.ns.prefix, c.prefixNs) << c.psk;
    EXPECT_EQ(p.generator, c.generator) << c.psk;
    EXPECT_EQ(p.padMin, c.padMin) << c.psk;
    EXPECT_EQ(p.padMax, c.padMax) << c.psk;
    EXPECT_EQ(p.saltBlockLen, c.saltBlockLen) << c.psk;
    EXPECT_EQ(p.prefixMinRecord, c.prefixMin) << c.psk;
    EXPECT_EQ(p.prefixMaxRecord, c.prefixMax) << c.psk;
    EXPECT_EQ(p.mixMode, c.mixMode) << c.psk;
    EXPECT_EQ(p.chunkInitial, c.chunkInitial) << c.psk;
    EXPECT_EQ(p.chunkMax, c.chunkMax) << c.psk;
  }
}

TEST(SnellV6Profile, SameKeySameProfileOtherKeyOther) {
  auto a = NewV6Profile("0123456789ab"), b = NewV6Profile("0123456789ab"), c = NewV6Profile("0123456789ac");
  EXPECT_EQ(a.ns.profile, b.ns.profile);
  EXPECT_EQ(a.saltBlockLen, b.saltBlockLen);
  EXPECT_NE(a.ns.profile, c.ns.profile);
  EXPECT_NE(a.ns.salt, c.ns.salt);
}

TEST(SnellV6Profile, FieldsInRangeAndSaltBlockRoundTrips) {
  std::mt19937 rng(20261218);
  for (int i = 0; i < 300; ++i) {
    const std::string psk = PskOf(rng);
    auto p = NewV6Profile(psk);
    ASSERT_GE(p.saltBlockLen, 32u);
    ASSERT_LE(p.saltBlockLen, 144u);
    ASSERT_GE(p.prefixMaxRecord, 24u);
    ASSERT_LE(p.prefixMaxRecord, 128u);
    ASSERT_LE(p.prefixMinRecord, p.prefixMaxRecord);
    ASSERT_LE(p.padMin, p.padMax);
    ASSERT_LE(p.padMax, 730u);
    ASSERT_GE(p.chunkInitial, 512u);
    ASSERT_LE(p.chunkInitial, 1460u);
    ASSERT_LE(p.firstRecordCap, 768u);
    for (uint32_t b : p.chunkBuckets) {
      ASSERT_GE(b, 4096u);
      ASSERT_LE(b, p.chunkMax);
    }
    std::array<uint8_t, 16> salt;
    for (auto& b : salt) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> block(p.saltBlockLen);
    p.fillPadding(kSaltBlockIndex, block);
    p.writeSaltBlock(salt, block);
    ASSERT_EQ(p.extractSalt(block), salt);
  }
}

TEST(SnellV6Profile, MixIsItsOwnInverse) {
  auto p = NewV6Profile("mix-test-key-0001");
  std::mt19937 rng(5);
  for (uint32_t mode : {0u, 1u, 2u}) {
    p.mixMode = mode;
    for (auto [dn, sn] : {std::pair<size_t, size_t>{10, 300}, {300, 300}, {700, 17}, {0, 5}}) {
      std::vector<uint8_t> d(dn), s(sn);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      for (auto& b : s) b = static_cast<uint8_t>(rng());
      const auto d0 = d, s0 = s;
      p.mixPaddingPayload(9, d, s);
      p.mixPaddingPayload(9, d, s);
      EXPECT_EQ(d, d0) << mode << " " << dn;
      EXPECT_EQ(s, s0) << mode << " " << dn;
    }
  }
}

TEST(SnellV6Profile, SizingRules) {
  auto p = NewV6Profile("sizing-rules-key");
  EXPECT_EQ(p.writeTarget(3, 1460), 1460u);
  EXPECT_EQ(p.writeTarget(3, 70000), 65535u);
  EXPECT_EQ(p.firstRecordPaddingLen(0, 10, 20, 0), 162u);
  for (uint32_t seq = 0; seq < 50; ++seq) {
    const uint32_t pre = p.recordPrefixLen(seq);
    EXPECT_GE(pre, p.prefixMinRecord);
    EXPECT_LE(pre, p.prefixMaxRecord);
    const uint32_t lim = p.chunkPayloadLimit(seq, 0);
    EXPECT_GE(lim, 64u);
    EXPECT_LE(lim, p.chunkMax);
  }
}

TEST(SnellV6Profile, BitCountFillerHasTheComputedOnes) {
  auto p = NewV6Profile("generator-zero-key");
  p.generator = 0;
  for (uint32_t index : {0u, 7u, kSaltBlockIndex}) {
    const uint32_t k = p.bitMin + p.prf32(1, index, 0) % (p.bitMax - p.bitMin + 1);
    const int bits = k < 7 ? 1 : k > 93 ? 7 : static_cast<int>((8 * k + 50) / 100);
    std::vector<uint8_t> buf(333);
    p.fillPadding(index, buf);
    for (uint8_t b : buf) ASSERT_EQ(std::popcount(b), bits) << index;
  }
  for (uint32_t g : {1u, 2u, 3u}) {  // the other fillers run over every length
    p.generator = g;
    std::vector<uint8_t> buf(97);
    p.fillPadding(3, buf);
  }
}

}  // namespace
}  // namespace zarvo::snell
