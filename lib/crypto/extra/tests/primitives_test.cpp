// Published vectors of the building blocks: Rabbit, LEA, Poly1305, GHASH.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <random>

#include "lib/crypto/extra/aes_ops.h"
#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/tests/test_util.h"
#include "lib/crypto/extra/util.h"

namespace zarvo::crypto::extra {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Rabbit, PublishedVectors) {
  // RFC 4503 appendix A (tests 1-6), here in the reference code's byte order
  // (the RFC prints every 16-byte block reversed), and further vectors of the
  // eSTREAM reference code.
  struct Case {
    const char* key;
    const char* iv;
    const char* stream;
  } cases[] = {
      {"00000000000000000000000000000000", "",
       "02F74A1C26456BF5ECD6A536F05457B1A78AC689476C697B390C9CC515D8E888"},
      {"C21FCF3881CD5EE8628ACCB0A9890DF8", "",
       "3D02E0C730559112B473B790DEE018DFCD6D730CE54E19F0C35EC4790EB6C74A"},
      {"1D272C6A2D8E3DFCAC14056B78D633A0", "",
       "A3A97ABB80393820B7E50C4ABB53823DC4423799C2EFC9FFB3A4125F1F4C99A8"},
      {"00000000000000000000000000000000", "0000000000000000",
       "EDB70567375DCD7CD89554F85E27A7C68D4ADC7032298F7BD4EFF504ACA6295F"},
      {"00000000000000000000000000000000", "597E26C175F573C3",
       "6D7D012292CCDCE0E2120058B94ECD1F2E6F93EDFF99247B012521D1104E5FA7"},
      {"00000000000000000000000000000000", "2717F4D21A56EBA6",
       "4D1051A123AFB670BF8D8505C8D85A44035BC3ACC667AEAE5B2CF44779F2C896"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key), iv = Hex(c.iv), want = Hex(c.stream);
    std::vector<uint8_t> got(want.size(), 0);
    Rabbit r(std::span<const uint8_t, 16>(key.data(), 16), iv);
    // Uneven pieces cross the 16-byte keystream blocks.
    r.XorKeyStream(got.data(), got.data(), 5);
    r.XorKeyStream(got.data() + 5, got.data() + 5, 17);
    r.XorKeyStream(got.data() + 22, got.data() + 22, got.size() - 22);
    EXPECT_EQ(ToHex(got), ToHex(want)) << c.key << " " << c.iv;
  }
}

TEST(Lea, PublishedVectors) {
  // The LEA paper's vectors and the first ECB vector of the reference
  // validation set for each key size; decryption inverts them.
  struct Case {
    const char* key;
    const char* pt;
    const char* ct;
  } cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
       "d651aff647b189c13a8900ca27f9e197"},
      {"07AB6305B025D83F79ADDAA63AC8AD00", "F28AE3256AAD23B415E028063B610C60", "64D908FCB7EBFEF90FD670106DE7C7C5"},
      {"1437AF533069BD7525C1560C78BAD2A1E534671C007EF27C", "1CB4F4CB6C4BDB5168EA8409727BFD51",
       "69725C6DF912F8B70EB511E6663C5870"},
      {"4F6779E2BD1E9319C63015ACFFEFD7A791F0ED59DF1B700769FE82E2F0668C35", "DC31CAE3DA5E0A11C966B020D7CFFEDE",
       "EDA2042098F667E857A02DB8CAA7DFF2"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key), pt = Hex(c.pt), ct = Hex(c.ct);
    Lea lea(key);
    uint8_t out[16], back[16];
    lea.EncryptBlock(pt.data(), out);
    EXPECT_EQ(ToHex(out, 16), ToHex(ct)) << c.key;
    lea.DecryptBlock(out, back);
    EXPECT_EQ(ToHex(back, 16), ToHex(pt)) << c.key;
  }
}

TEST(Poly1305, Rfc8439AndLibsodium) {
  // RFC 8439 section 2.5.2.
  auto key = Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  std::string msg = "Cryptographic Forum Research Group";
  uint8_t tag[16];
  xdetail::Poly1305 p(key.data());
  p.Update(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  p.Final(tag);
  EXPECT_EQ(ToHex(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");

  // Random keys and lengths, fed in uneven pieces, against libsodium.
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 1000}) {
    std::vector<uint8_t> k(32), m(len);
    for (auto& b : k) b = rng();
    for (auto& b : m) b = rng();
    uint8_t want[16];
    crypto_onetimeauth_poly1305(want, m.data(), m.size(), k.data());
    xdetail::Poly1305 q(k.data());
    size_t off = 0, step = 1;
    while (off < len) {
      size_t take = std::min(step, len - off);
      q.Update(m.data() + off, take);
      off += take;
      step = step * 3 + 1;
    }
    q.Final(tag);
    EXPECT_EQ(ToHex(tag, 16), ToHex(want, 16)) << len;
  }
}

TEST(Ghash, NistGcmTestCase4) {
  // NIST GCM test case 4 (AES-128) with AES from OpenSSL: the tag is
  // AES(K, IV || 1) xor GHASH(H = AES(K, 0), A, C).
  auto key = Hex("feffe9928665731c6d6a8f9467308308");
  auto ct = Hex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
      "73d58e091");
  auto ad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto j0 = Hex("cafebabefacedbaddecaf88800000001");
  uint8_t blocks[32] = {}, enc[32];
  std::copy(j0.begin(), j0.end(), blocks + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, enc, &n, blocks, 32), 1);
  EVP_CIPHER_CTX_free(ctx);
  xdetail::Ghash g(enc);
  g.UpdatePadded(ad.data(), ad.size());
  g.UpdatePadded(ct.data(), ct.size());
  uint8_t s[16], tag[16];
  g.Final(ad.size(), ct.size(), s);
  xdetail::Xor16(tag, s, enc + 16);
  EXPECT_EQ(ToHex(tag, 16), "5bc94fbc3221a5db94fae95ae7121a47");
}

TEST(AesOps, PortableMatchesAesNi) {
  // The constant-time fallback must agree with the hardware rounds (and with
  // the AES S-box: one round on zero with a zero key gives MixColumns of 0x63).
  const xdetail::AesOps& soft = xdetail::SoftAes();
  uint8_t zero[16] = {}, out[16];
  soft.rounds(zero, 1, zero, out, 1);
  EXPECT_EQ(ToHex(out, 16), "63636363636363636363636363636363");
  const xdetail::AesOps* hw = xdetail::HwAes();
  if (!hw) GTEST_SKIP() << "no AES-NI on this processor";
  std::mt19937 rng(5);
  std::vector<uint8_t> rk(17 * 16), tweaks(16 * 9), in(16 * 9), a(16 * 9), b(16 * 9);
  for (int trial = 0; trial < 8; trial++) {
    for (auto* v : {&rk, &tweaks, &in})
      for (auto& x : *v) x = rng();
    for (int nr : {1, 4, 10}) {
      soft.rounds(rk.data(), nr, in.data(), a.data(), 9);
      hw->rounds(rk.data(), nr, in.data(), b.data(), 9);
      EXPECT_EQ(a, b) << nr;
    }
    soft.deoxys(rk.data(), tweaks.data(), in.data(), a.data(), 9);
    hw->deoxys(rk.data(), tweaks.data(), in.data(), b.data(), 9);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace zarvo::crypto::extra
