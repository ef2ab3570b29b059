/*
 * Checks Rc4 against known cipher texts, one raw keystream and the smallest and largest accepted
 * key sizes.
 */
#include "lib/crypto/rc4.h"

#include <gtest/gtest.h>

#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Rc4, KnownVectors) {
  struct Case {
    std::string_view key, plain, cipher;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : cases) {
    auto r = Rc4::New(ConstBytes(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size()));
    ASSERT_TRUE(r);
    // The buffer is both input and output. "Plaintext" goes through as 3 bytes and then 6, so a
    // cipher that restarted its keystream on the second call would go wrong from the fourth byte.
    std::vector<uint8_t> buf(c.plain.begin(), c.plain.end());
    // Two calls: the stream continues where it stopped.
    r->XorKeyStream(std::span(buf).first(3), std::span(buf).first(3));
    r->XorKeyStream(std::span(buf).subspan(3), std::span(buf).subspan(3));
    EXPECT_EQ(ToHex(buf), c.cipher) << c.key;
  }
  // RFC 6229, 40-bit key, keystream at offset 0.
  auto r = Rc4::New(Hex("0102030405"));
  // Zero bytes XORed with the keystream leave the keystream itself.
  std::vector<uint8_t> z(16);
  r->XorKeyStream(z, z);
  EXPECT_EQ(ToHex(z), "b2396305f03dc027ccc3524a0a1118a8");
}

TEST(Rc4, KeySizeLimits) {
  EXPECT_EQ(Rc4::New({}).error().Text(), "crypto/rc4: invalid key size 0");
  // 257 and 256 sit on either side of the upper limit.
  EXPECT_EQ(Rc4::New(std::vector<uint8_t>(257)).error().Text(), "crypto/rc4: invalid key size 257");
  EXPECT_TRUE(Rc4::New(std::vector<uint8_t>(256)));
  EXPECT_TRUE(Rc4::New(std::vector<uint8_t>(1)));
}

}  // namespace
}  // namespace zarvo::crypto
