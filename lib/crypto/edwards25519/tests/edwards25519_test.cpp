/*
 * Checks the group code against published key pairs, libsodium and hand-picked edge encodings.
 * Fixed inputs are written as little-endian hex and most results are compared as encoded hex, so
 * those checks cover Encode as well as the arithmetic. The randomized test draws fresh scalars on
 * each run and holds multiplication, addition and decoding against libsodium's results. The
 * remaining tests pin down where this code is more permissive than libsodium and where the limit
 * for canonical scalars lies.
 */
#include "lib/crypto/edwards25519/edwards25519.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace zarvo::edwards25519 {
namespace {

// Reads two digits per byte and ignores an odd last digit; std::stoi throws when a pair does not
// start with a hex digit.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

// The copy is not bounded, so the string must hold at most 64 digits. A shorter one leaves zeros
// in the high bytes of the little-endian value.
std::array<uint8_t, 32> Hex32(std::string_view s) {
  auto v = Hex(s);
  std::array<uint8_t, 32> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

const std::string kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
const std::string kBase = "5866666666666666666666666666666666666666666666666666666666666666";
const std::string kOrderHex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// libsodium draws a nonzero value below l, so the products below are not the identity, a result
// its multiplication functions report as an error.
Scalar RandomScalar() {
  Scalar s;
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

TEST(Edwards25519, Rfc8032PublicKeys) {
  // RFC 8032 section 7.1 tests 1-3: public key = clamp(SHA-512(secret)[0:32]) * B.
  struct Case {
    const char* secret;
    const char* pub;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& c : cases) {
    auto sk = Hex(c.secret);
    uint8_t h[64];
    SHA512(sk.data(), sk.size(), h);
    // Clamping clears the low three bits, which makes the scalar a multiple of 8, then clears bit
    // 255 and sets bit 254. It is done here because ScalarBaseMult uses the scalar unchanged.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    Scalar s;
    std::copy(h, h + 32, s.begin());
    EXPECT_EQ(ToHex(Point::ScalarBaseMult(s).Encode()), c.pub);
  }
}

TEST(Edwards25519, SpecialScalars) {
  Scalar zero{};
  EXPECT_EQ(ToHex(Point::ScalarBaseMult(zero).Encode()), kIdentity);
  Scalar one{};
  one[0] = 1;
  EXPECT_EQ(ToHex(Point::ScalarBaseMult(one).Encode()), kBase);
  Scalar two{};
  two[0] = 2;
  // The left side gets 2B from the doubling formula through the window table, the right side from
  // the addition formula, so the two must agree.
  EXPECT_EQ(Point::ScalarBaseMult(two), Point::Base() + Point::Base());
  // l * B is the identity; an unreduced scalar acts mod l on B.
  EXPECT_EQ(ToHex(Point::ScalarBaseMult(Hex32(kOrderHex)).Encode()), kIdentity);
  Scalar l_plus_one = Hex32(kOrderHex);
  // The lowest byte of l is 0xed, so the increment gives 0xee and no carry has to be handled.
  l_plus_one[0]++;
  EXPECT_EQ(ToHex(Point::ScalarBaseMult(l_plus_one).Encode()), kBase);
  // The identity times anything is the identity.
  EXPECT_EQ(Point::ScalarMult(RandomScalar(), Point::Identity()), Point::Identity());
}

TEST(Edwards25519, AgreesWithLibsodium) {
  // sodium_init returns 1 when the library was already initialized, which is fine here; only -1 is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 32; i++) {
    Scalar s = RandomScalar();
    uint8_t want[32];
    // The noclamp variant is needed because Point applies no clamping; the ordinary function would
    // multiply by a changed scalar.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want, s.data()), 0);
    Point p = Point::ScalarBaseMult(s);
    ASSERT_EQ(ToHex(p.Encode()), ToHex(want));

    // Variable-base multiplication and addition on a random point.
    Scalar t = RandomScalar();
    uint8_t q[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(q, t.data(), want), 0);
    EXPECT_EQ(ToHex(Point::ScalarMult(t, p).Encode()), ToHex(q));
    uint8_t sum[32];
    ASSERT_EQ(crypto_core_ed25519_add(sum, want, q), 0);
    auto qp = Point::Decode(std::span<const uint8_t, 32>(q, 32));
    ASSERT_TRUE(qp);
    EXPECT_EQ(ToHex((p + *qp).Encode()), ToHex(sum));
    // The two sides reach the same point with different Z coordinates, so this also exercises the
    // cross-multiplied comparison.
    EXPECT_EQ(p + *qp - *qp, p);
    EXPECT_EQ(p - p, Point::Identity());

    // (a + b) mod l times B equals aB + bB (the split key form).
    Scalar a = RandomScalar(), b = RandomScalar();
    Scalar ab = ScalarAdd(a, b);
    EXPECT_TRUE(IsCanonicalScalar(ab));
    // B has order l, so reducing the sum mod l does not change the resulting point.
    EXPECT_EQ(Point::ScalarBaseMult(ab), Point::ScalarBaseMult(a) + Point::ScalarBaseMult(b));
  }
}

// Each accepted input is decoded and encoded again. Where canonical differs from in, the row shows
// a lenient form being normalized, such as y = p + 1 coming back as y = 1.
TEST(Edwards25519, LenientDecoding) {
  struct Case {
    const char* name;
    const char* in;
    const char* canonical;  // nullptr: refused
    bool small_order;
  } cases[] = {
      {"base point", kBase.c_str(), kBase.c_str(), false},
      {"identity", kIdentity.c_str(), kIdentity.c_str(), true},
      {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       kIdentity.c_str(), true},
      {"y = p + 1 (non-canonical identity)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       kIdentity.c_str(), true},
      {"y = -1, order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p (non-canonical zero), order 4", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 0 negative x, order 4", "0000000000000000000000000000000000000000000000000000000000000080",
       "0000000000000000000000000000000000000000000000000000000000000080", true},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
      {"y = 2 is not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Hex32(c.in);
    auto p = Point::Decode(in);
    if (!c.canonical) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(Is(p.error(), ErrInvalidPoint()));
      // A refused input has no point to examine, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(ToHex(p->Encode()), c.canonical);
    EXPECT_EQ(p->IsSmallOrder(), c.small_order);
    // Small-order points multiply like any other point (libsodium refuses them).
    if (c.small_order) {
      Scalar eight{};
      eight[0] = 8;
      // The order of each of these points divides 8, so multiplying by 8 must reach the identity.
      EXPECT_EQ(Point::ScalarMult(eight, *p), Point::Identity());
    }
  }
}

TEST(Edwards25519, ScalarCanonicity) {
  Scalar l = Hex32(kOrderHex);
  Scalar l_minus_one = l;
  l_minus_one[0]--;
  Scalar zero{};
  Scalar ff;
  ff.fill(0xff);
  Scalar top_only{};
  // The top byte equals that of l, so the lower bytes have to decide the comparison.
  top_only[31] = 0x10;  // 2^252 < l
  EXPECT_TRUE(IsCanonicalScalar(zero));
  EXPECT_TRUE(IsCanonicalScalar(l_minus_one));
  EXPECT_TRUE(IsCanonicalScalar(top_only));
  EXPECT_FALSE(IsCanonicalScalar(l));
  EXPECT_FALSE(IsCanonicalScalar(ff));
  Scalar one{};
  one[0] = 1;
  // The plain sum is exactly l, the smallest value that has to wrap to zero.
  EXPECT_EQ(ScalarAdd(l_minus_one, one), zero);
  std::array<uint8_t, 64> wide{};
  std::copy(l.begin(), l.end(), wide.begin());
  // The lowest byte becomes 0xed + 5 = 0xf2 without a carry, so wide holds l + 5 and must reduce
  // to 5.
  wide[0] += 5;
  Scalar five{};
  five[0] = 5;
  EXPECT_EQ(ScalarReduce(wide), five);
}

}  // namespace
}  // namespace zarvo::edwards25519
