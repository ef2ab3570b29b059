/*
 * Checks HKDF, HMAC and plain hashing against published answers, and HMAC also against OpenSSL
 * over many key and data lengths. Inputs are decoded from hex or built from a pattern, and results
 * are compared as hex. HKDF takes its output length from the span it fills, so the buffer size is
 * part of the test.
 */
#include "lib/crypto/kdf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// RFC 5869 appendix A: cases 1, 4 (SHA-1) and 7 (SHA-1, no salt, no info).
TEST(Hkdf, RfcVectors) {
  struct Case {
    Digest d;
    std::string ikm, salt, info, prk, okm;
  } cases[] = {
      {Digest::SHA256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Digest::SHA1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {Digest::SHA1, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "", "",
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    auto ikm = Hex(c.ikm), salt = Hex(c.salt), info = Hex(c.info);
    // The third row gives no prk, so only its final output is compared.
    if (!c.prk.empty()) {
      // The key material comes before the salt here, the reverse of the order in RFC 5869.
      // Swapping the two would still compile.
      EXPECT_EQ(ToHex(HkdfExtract(c.d, ikm, salt)), c.prk);
    }
    // Two hex digits make one byte, so 84 digits ask for 42 bytes. That is two SHA-256 blocks or
    // three SHA-1 blocks, with the last one cut short.
    std::vector<uint8_t> okm(c.okm.size() / 2);
    Hkdf(c.d, ikm, salt, info, okm);
    EXPECT_EQ(ToHex(okm), c.okm);
  }
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
  // The block counter is a single byte, which limits SHA-1 output to 255 * 20 = 5100 bytes; 5101
  // is the first length refused, by an exception.
  std::vector<uint8_t> out(255 * 20 + 1);
  EXPECT_THROW(Hkdf(Digest::SHA1, Hex("00"), {}, {}, out), std::invalid_argument);
}

// RFC 4231 case 2 (a key shorter than the block) and the empty key.
TEST(Hmac, KnownAnswers) {
  std::string_view data = "what do ya want for nothing?";
  ConstBytes d(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(ToHex(Hmac(Digest::SHA256, Hex("4a656665"), d)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(ToHex(Hmac(Digest::SHA1, {}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(ToHex(Hash(Digest::MD5, {})), "d41d8cd98f00b204e9800998ecf8427e");
}

// Hmac builds RFC 2104 on the digest itself: keys on both sides of the block
// size (64 bytes for MD5, SHA-1 and SHA-256, 128 for SHA-384 and SHA-512)
// and empty data against OpenSSL's own HMAC, then RFC 4231 case 6 (a
// 131-byte key, hashed first) for the known answers.
TEST(Hmac, EqualsOpenSslAcrossKeyLengths) {
  const std::pair<Digest, const EVP_MD*> digests[] = {{Digest::MD5, EVP_md5()},
                                                      {Digest::SHA1, EVP_sha1()},
                                                      {Digest::SHA256, EVP_sha256()},
                                                      {Digest::SHA384, EVP_sha384()},
                                                      {Digest::SHA512, EVP_sha512()}};
  // 300 bytes span more than two blocks even at 128 bytes a block.
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (auto [d, md] : digests) {
    // 63, 64 and 65 surround the smaller block size, 127, 128 and 129 the larger. A key of exactly
    // one block is used as it is; one byte more and it is hashed first.
    for (size_t key_len : {0, 1, 32, 63, 64, 65, 127, 128, 129, 200}) {
      for (size_t data_len : {0, 1, 300}) {
        std::vector<uint8_t> key(key_len);
        for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<uint8_t>(0xa0 ^ i);
        uint8_t want[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        // data() of an empty vector may be null, so a zero-length key is passed as a pointer to a
        // real byte, which is not read.
        static const uint8_t kEmpty = 0;
        ASSERT_TRUE(HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key_len), data.data(), data_len,
                         want, &n));
        // n is the digest length set by HMAC; the rest of want is uninitialized and must stay out
        // of the comparison.
        EXPECT_EQ(ToHex(Hmac(d, key, ConstBytes(data.data(), data_len))), ToHex(ConstBytes(want, n)))
            << EVP_MD_get0_name(md) << " key " << key_len << " data " << data_len;
      }
    }
  }
  std::string_view text = "Test Using Larger Than Block-Size Key - Hash Key First";
  ConstBytes t(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // 131 bytes exceed both block sizes, so one key takes the hashing path for all three digests.
  std::vector<uint8_t> key(131, 0xaa);
  EXPECT_EQ(ToHex(Hmac(Digest::SHA256, key, t)), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(ToHex(Hmac(Digest::SHA384, key, t)),
            "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
  EXPECT_EQ(ToHex(Hmac(Digest::SHA512, key, t)),
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f"
            "63f0aec8b915a985d786598");
}

}  // namespace
}  // namespace zarvo::crypto
