// The extended-nonce ChaCha8 AEAD of xchacha8-ietf-poly1305 and the 2022
// ChaCha8 datagrams. At 20 rounds the same code must be XChaCha20-Poly1305,
// which pins the construction to the published vectors; the 8-round form
// then differs only in the round count.
#include <gtest/gtest.h>

#include <random>

#include "lib/crypto/aeads.h"
#include "lib/crypto/tests/test_util.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {
namespace {

using crypto::testing::Hex;
using crypto::testing::ToHex;

std::vector<uint8_t> Seal(const crypto::Aead& a, ConstBytes nonce, ConstBytes pt, ConstBytes ad) {
  std::vector<uint8_t> out(pt.size() + a.Overhead());
  a.Seal(out, nonce, pt, ad);
  return out;
}

std::vector<uint8_t> Random(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// draft-irtf-cfrg-xchacha section 2.2.1 and appendix A.3.1.
TEST(XChaCha, TwentyRoundsMatchPublishedVectors) {
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto in = Hex("000000090000004a0000000031415927");
  uint8_t sub[32];
  HChaCha(key.data(), in.data(), 20, sub);
  EXPECT_EQ(ToHex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  auto a = NewXChaChaPoly(Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"), 20);
  ASSERT_TRUE(a);
  std::string ladies =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto sealed =
      Seal(**a, Hex("404142434445464748494a4b4c4d4e4f5051525354555657"),
           {reinterpret_cast<const uint8_t*>(ladies.data()), ladies.size()}, Hex("50515253c0c1c2c3c4c5c6c7"));
  EXPECT_EQ(ToHex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c67"
            "08c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664"
            "c97637d"
            "a9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
}

// Random shapes: 20 rounds agree with libsodium's XChaCha20-Poly1305; the
// 8-round form opens what it seals, refuses a flipped bit and differs from
// the 20-round output.
TEST(XChaCha, EightRoundsRoundTripAndDiffer) {
  std::mt19937 rng(11);
  for (size_t n : {0, 1, 63, 64, 65, 1400, 4099}) {
    auto key = Random(rng, 32), nonce = Random(rng, 24), ad = Random(rng, n % 13), pt = Random(rng, n);
    auto x20 = *NewXChaChaPoly(key, 20);
    auto ref = *crypto::NewXChaCha20Poly1305(key);
    EXPECT_EQ(ToHex(Seal(*x20, nonce, pt, ad)), ToHex(Seal(*ref, nonce, pt, ad))) << n;

    auto x8 = *NewXChaCha8Poly1305(key);
    auto sealed = Seal(*x8, nonce, pt, ad);
    EXPECT_NE(ToHex(sealed), ToHex(Seal(*ref, nonce, pt, ad))) << n;
    std::vector<uint8_t> back(pt.size());
    ASSERT_TRUE(x8->Open(back, nonce, sealed, ad)) << n;
    EXPECT_EQ(back, pt);
    sealed[sealed.size() / 2] ^= 0x20;
    EXPECT_FALSE(x8->Open(back, nonce, sealed, ad)) << n;
  }
  EXPECT_EQ(NewXChaCha8Poly1305(std::vector<uint8_t>(31)).error().Text(), "xchacha8poly1305: bad key length");
}

}  // namespace
}  // namespace zarvo::shadowsocks
