#include "lib/crypto/kdf.h"

#include <gtest/gtest.h>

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
    if (!c.prk.empty()) {
      EXPECT_EQ(ToHex(HkdfExtract(c.d, ikm, salt)), c.prk);
    }
    std::vector<uint8_t> okm(c.okm.size() / 2);
    Hkdf(c.d, ikm, salt, info, okm);
    EXPECT_EQ(ToHex(okm), c.okm);
  }
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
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

}  // namespace
}  // namespace zarvo::crypto
