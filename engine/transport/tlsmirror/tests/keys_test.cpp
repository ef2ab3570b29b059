#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"
#include "engine/transport/tlsmirror/crypto.h"
#include "engine/transport/tlsmirror/enrollment.h"
#include "engine/transport/tlsmirror/tests/testutil.h"
#include "lib/crypto/aeads.h"

namespace zarvo::tlsmirror {
namespace {

using testutil::Fill;
using testutil::TestKey;

std::string Hex(crypto::ConstBytes b) { return text::HexEncode(b); }

TEST(Keys, DecodePrimaryKey) {
  const std::string good = text::StdEncoding.EncodeToString(TestKey());
  const std::string bad = "tlsmirror primary key must be standard base64 and decode to 32 bytes";
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "missing tlsmirror primary key"},
      {text::StdEncoding.EncodeToString(std::string(31, 'a')), bad},
      {text::StdEncoding.EncodeToString(std::string(33, 'a')), bad},
      {good.substr(0, good.size() - 1), bad},  // no padding
      {"-" + good.substr(1), bad},
      {"_" + good.substr(1), bad},
      {good, ""},
  };
  for (const auto& c : cases) {
    auto k = DecodePrimaryKey(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(*k, TestKey());
    } else {
      ASSERT_FALSE(k) << c.text;
      EXPECT_EQ(k.error().Text(), c.err) << c.text;
    }
  }
}

// Independent values of HKDF-Expand (no Extract) over the fixed labels.
TEST(Keys, DerivationsAreByteExact) {
  auto cr = Fill(0x11), sr = Fill(0x22);
  auto k = DeriveEncryptionKey(TestKey(), kLabelC2S, cr, sr);
  ASSERT_TRUE(k);
  EXPECT_EQ(Hex(k->key), "680fc220fd2a74cf2df58707c43ce032");
  EXPECT_EQ(Hex(k->mask), "78d90fc02fecd2e7e8b6de25");
  auto w = DeriveSequenceWatermarkingKey(TestKey(), kLabelS2C, cr, sr);
  ASSERT_TRUE(w);
  EXPECT_EQ(Hex(w->key), "1d9236b8b471ab0a54a525544e17afdda45e03635aa8e3abbecd4d6596f90636");
  EXPECT_EQ(Hex(w->nonce), "cd82a28920a082479918f6a1d686fa23421fb343f2d08167");
  auto id = DeriveEnrollmentServerIdentifier(TestKey());
  ASSERT_TRUE(id);
  EXPECT_EQ(Hex(*id), "6438f71019e67ce94f8f5af5929bb1d8");
  auto req = DeriveEnrollmentRequestKey(TestKey(), cr, sr);
  ASSERT_TRUE(req);
  EXPECT_EQ(Hex(*req), "bb1db0df1e70a018ccdc25a5d679a79e");
  auto host = ServerIdentifierHost(TestKey());
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "cgsfe40pspueijsfbbqp56thr0" + std::string(kControlHostSuffix));

  auto s2c = DeriveEncryptionKey(TestKey(), kLabelS2C, cr, sr);
  EXPECT_NE(s2c->key, k->key);
  std::vector<uint8_t> short_(31);
  for (auto r : {DeriveEncryptionKey(short_, kLabelC2S, cr, sr).error(),
                 DeriveSecondaryKey(short_, "x").error(), ServerIdentifierHost(short_).error()})
    EXPECT_EQ(r.Text(), "tlsmirror: invalid primary key size");
  EXPECT_EQ(XorNonceAead::New(k->key, std::vector<uint8_t>(11)).error().Text(),
            "tlsmirror: invalid nonce mask size");
}

// The first record is sealed under the mask itself, the second under the
// mask with byte 4 changed; a failed Open keeps the expected number.
TEST(Keys, NonceSequence) {
  auto k = DeriveEncryptionKey(TestKey(), kLabelC2S, Fill(1), Fill(2));
  auto enc = Encryptor::New(k->key, k->mask);
  auto dec = Decryptor::New(k->key, k->mask);
  ASSERT_TRUE(enc && dec);
  auto gcm = crypto::NewAesGcm(k->key);
  const std::vector<uint8_t> msg{'h', 'i', 'd', 'd', 'e', 'n'};
  std::vector<uint8_t> first, second;
  enc->Seal(&first, msg);
  enc->Seal(&second, msg);
  std::vector<uint8_t> out(msg.size());
  EXPECT_TRUE((*gcm)->Open(out, k->mask, first, {}));
  auto n2 = k->mask;
  n2[4] ^= 1;
  EXPECT_TRUE((*gcm)->Open(out, n2, second, {}));

  std::vector<uint8_t> plain;
  std::vector<uint8_t> garbage(first.size(), 0x42);
  EXPECT_FALSE(dec->Open(&plain, garbage));
  EXPECT_FALSE(dec->Open(&plain, second));  // out of order
  ASSERT_TRUE(dec->Open(&plain, first));
  ASSERT_TRUE(dec->Open(&plain, second));
  EXPECT_EQ(plain.size(), 2 * msg.size());
}

TEST(Keys, TimeSpecDuration) {
  for (uint64_t mult : {0, 1}) {
    TimeSpec t{1234, mult};
    EXPECT_EQ(t.Duration()->count(), 1234);
  }
  TimeSpec t{10, 5};
  for (int i = 0; i < 50; ++i) {
    auto d = t.Duration()->count();
    EXPECT_GE(d, 10);
    EXPECT_LT(d, 15);
  }
}

}  // namespace
}  // namespace zarvo::tlsmirror
