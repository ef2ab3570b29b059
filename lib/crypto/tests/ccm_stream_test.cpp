// AES-CCM and the AES keystreams against nettle, an implementation that
// shares no code with OpenSSL.
#include <gtest/gtest.h>
#include <nettle/aes.h>
#include <nettle/ccm.h>
#include <nettle/cfb.h>
#include <nettle/ctr.h>

#include <random>

#include "lib/crypto/aeads.h"
#include "lib/crypto/stream.h"
#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::RandomBytes;

// nettle's AES context for any key size, with its block function.
struct NettleAes {
  explicit NettleAes(ConstBytes key) {
    switch (key.size()) {
      case 16:
        aes128_set_encrypt_key(&a128, key.data());
        ctx = &a128;
        f = reinterpret_cast<nettle_cipher_func*>(aes128_encrypt);
        break;
      case 24:
        aes192_set_encrypt_key(&a192, key.data());
        ctx = &a192;
        f = reinterpret_cast<nettle_cipher_func*>(aes192_encrypt);
        break;
      default:
        aes256_set_encrypt_key(&a256, key.data());
        ctx = &a256;
        f = reinterpret_cast<nettle_cipher_func*>(aes256_encrypt);
    }
  }
  aes128_ctx a128;
  aes192_ctx a192;
  aes256_ctx a256;
  const void* ctx;
  nettle_cipher_func* f;
};

const size_t kKeySizes[] = {16, 24, 32};
const size_t kLengths[] = {0, 1, 15, 16, 17, 100, 16383};

TEST(AesCcm, MatchesNettleAndRejectsTampering) {
  std::mt19937 rng(7);
  for (size_t ks : kKeySizes) {
    auto key = RandomBytes(rng, ks);
    NettleAes ref(key);
    auto a = NewAesCcm(key);
    ASSERT_TRUE(a);
    for (size_t n : kLengths) {
      SCOPED_TRACE(testing::ToHex(key) + " length " + std::to_string(n));
      auto nonce = RandomBytes(rng, 12), pt = RandomBytes(rng, n), ad = RandomBytes(rng, n % 3 ? 13 : 0);
      std::vector<uint8_t> want(n + 16), got(n + 16);
      ccm_encrypt_message(ref.ctx, ref.f, nonce.size(), nonce.data(), ad.size(), ad.data(), 16, want.size(),
                          want.data(), pt.data());
      (*a)->Seal(got, nonce, pt, ad);
      EXPECT_EQ(testing::ToHex(got), testing::ToHex(want));
      std::vector<uint8_t> back(n);
      ASSERT_TRUE((*a)->Open(back, nonce, got, ad));
      EXPECT_EQ(back, pt);
      got[n] ^= 1;  // the tag
      EXPECT_FALSE((*a)->Open(back, nonce, got, ad));
      got[n] ^= 1;
      // A good message still opens after a bad one (the context recovers).
      EXPECT_TRUE((*a)->Open(back, nonce, got, ad));
    }
  }
  EXPECT_EQ(NewAesCcm(std::vector<uint8_t>(20)).error().Text(), "crypto/aes: invalid key size 20");
}

TEST(AesStream, CtrAndCfbMatchNettleAcrossCallBoundaries) {
  std::mt19937 rng(9);
  for (size_t ks : kKeySizes) {
    auto key = RandomBytes(rng, ks), iv = RandomBytes(rng, 16), pt = RandomBytes(rng, 1000);
    NettleAes ref(key);
    std::vector<uint8_t> ctr_want(pt.size()), cfb_want(pt.size());
    auto ctr = iv;
    ctr_crypt(ref.ctx, ref.f, 16, ctr.data(), pt.size(), ctr_want.data(), pt.data());
    auto cfb = iv;
    cfb_encrypt(ref.ctx, ref.f, 16, cfb.data(), pt.size(), cfb_want.data(), pt.data());

    auto c = NewAesCtr(key, iv);
    auto e = NewAesCfbEncrypter(key, iv);
    auto d = NewAesCfbDecrypter(key, iv);
    ASSERT_TRUE(c && e && d);
    // Odd slices: the keystream continues inside a block between calls.
    std::vector<uint8_t> ctr_got(pt.size()), cfb_got(pt.size()), back(pt.size());
    for (size_t off = 0, step = 1; off < pt.size(); off += step, step = step * 3 % 97 + 1) {
      size_t n = std::min(step, pt.size() - off);
      (*c)->XorKeyStream(std::span(ctr_got).subspan(off, n), std::span(pt).subspan(off, n));
      (*e)->XorKeyStream(std::span(cfb_got).subspan(off, n), std::span(pt).subspan(off, n));
      (*d)->XorKeyStream(std::span(back).subspan(off, n), std::span(cfb_want).subspan(off, n));
    }
    EXPECT_EQ(ctr_got, ctr_want) << ks;
    EXPECT_EQ(cfb_got, cfb_want) << ks;
    EXPECT_EQ(back, pt) << ks;
  }
  EXPECT_EQ(NewAesCtr(std::vector<uint8_t>(5), std::vector<uint8_t>(16)).error().Text(),
            "crypto/aes: invalid key size 5");
}

}  // namespace
}  // namespace zarvo::crypto
