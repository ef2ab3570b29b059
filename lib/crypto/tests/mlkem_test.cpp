#include "lib/crypto/mlkem.h"

#include <gtest/gtest.h>

#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Hex;
using testing::RandomBytes;
using testing::Span32;
using testing::ToHex;

// Key generation from fixed seeds, encapsulation with fixed m, decapsulation
// of the genuine ciphertext and of altered ones (implicit rejection), against
// an independent implementation.
TEST(MlKem768, MatchesReference) {
  std::mt19937 rng(203);
  struct Case {
    std::vector<uint8_t> seed, m;
    MlKem768DecapsulationKey dk;
    MlKem768EncapsulationKey::Encapsulation enc;
    std::vector<std::vector<uint8_t>> altered;
  };
  std::vector<Case> cases;
  std::vector<std::string> req;
  for (int i = 0; i < 6; ++i) {
    auto seed = i == 0 ? std::vector<uint8_t>(64, 0) : RandomBytes(rng, 64);
    auto m = i == 1 ? std::vector<uint8_t>(32, 0xff) : RandomBytes(rng, 32);
    auto dk = MlKem768DecapsulationKey::FromSeed(seed);
    ASSERT_TRUE(dk);
    auto enc = dk->EncapsulationKey().EncapsulateDerand(Span32(m));
    const std::vector<uint8_t> ct(enc.ciphertext.begin(), enc.ciphertext.end());
    // Flip a bit in the first and in the last byte, and in a middle one.
    std::vector<std::vector<uint8_t>> altered;
    for (size_t pos : {size_t{0}, ct.size() - 1, static_cast<size_t>(500 + i)}) {
      altered.push_back(ct);
      altered.back()[pos] ^= static_cast<uint8_t>(1 << (i % 8));
    }
    const auto ek = ToHex(dk->EncapsulationKey().Bytes());
    const auto expanded = ToHex(dk->Expanded());
    req.push_back("mlkem-keygen " + ToHex(seed));
    req.push_back("mlkem-encaps " + ek + " " + ToHex(m));
    req.push_back("mlkem-decaps " + ToHex(ct) + " " + expanded);
    for (const auto& a : altered) req.push_back("mlkem-decaps " + ToHex(a) + " " + expanded);
    cases.push_back({seed, m, std::move(*dk), enc, std::move(altered)});
  }
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  ASSERT_EQ(ref.lines.size(), req.size());
  size_t line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + ToHex(c.seed));
    EXPECT_EQ(ToHex(c.dk.EncapsulationKey().Bytes()) + " " + ToHex(c.dk.Expanded()), ref.lines[line++]);
    EXPECT_EQ(ToHex(c.enc.ciphertext) + " " + ToHex(c.enc.shared_key), ref.lines[line++]);
    EXPECT_EQ(ToHex(*c.dk.Decapsulate(c.enc.ciphertext)), ref.lines[line]);
    EXPECT_EQ(ToHex(c.enc.shared_key), ref.lines[line++]);
    for (const auto& a : c.altered) {
      const auto k = c.dk.Decapsulate(a);
      ASSERT_TRUE(k);
      EXPECT_EQ(ToHex(*k), ref.lines[line++]);
      EXPECT_NE(*k, c.enc.shared_key);
    }
  }
}

TEST(MlKem768, RoundTripsAndKeyForms) {
  for (int i = 0; i < 3; ++i) {
    const auto dk = MlKem768DecapsulationKey::Generate();
    ASSERT_TRUE(dk.HasSeed());
    const auto enc = dk.EncapsulationKey().Encapsulate();
    EXPECT_EQ(*dk.Decapsulate(enc.ciphertext), enc.shared_key);
    // A peer's copy of the public key encapsulates to the same key pair.
    auto ek = MlKem768EncapsulationKey::New(dk.EncapsulationKey().Bytes());
    ASSERT_TRUE(ek);
    const auto enc2 = ek->Encapsulate();
    EXPECT_NE(enc2.ciphertext, enc.ciphertext);
    EXPECT_EQ(*dk.Decapsulate(enc2.ciphertext), enc2.shared_key);
    // The seed and the expanded form rebuild the same key.
    const auto again = MlKem768DecapsulationKey::FromSeed(dk.Seed());
    EXPECT_EQ(again->Expanded(), dk.Expanded());
    const auto expanded = MlKem768DecapsulationKey::FromExpanded(dk.Expanded());
    ASSERT_TRUE(expanded);
    EXPECT_FALSE(expanded->HasSeed());
    EXPECT_EQ(expanded->EncapsulationKey().Bytes(), dk.EncapsulationKey().Bytes());
    EXPECT_EQ(*expanded->Decapsulate(enc.ciphertext), enc.shared_key);
  }
}

// The checks FIPS 203 asks of keys from outside, and sizes.
TEST(MlKem768, RejectsMalformedKeysAndSizes) {
  const auto dk = *MlKem768DecapsulationKey::FromSeed(std::vector<uint8_t>(64, 7));
  const auto& ek = dk.EncapsulationKey().Bytes();
  std::vector<uint8_t> bad(ek.begin(), ek.end());
  // Coefficient 1 of the second polynomial set to q = 3329 = 0xd01 (12 bits
  // starting at bit 12 of its first three bytes).
  const size_t at = 384;
  bad[at + 1] = static_cast<uint8_t>((bad[at + 1] & 0x0f) | 0x10);
  bad[at + 2] = 0xd0;
  EXPECT_EQ(MlKem768EncapsulationKey::New(bad).error().Text(), "mlkem768: invalid encapsulation key");
  bad[at + 2] = 0xcf;  // 0xcf1 = 3313 < q is fine
  EXPECT_TRUE(MlKem768EncapsulationKey::New(bad));
  EXPECT_FALSE(MlKem768EncapsulationKey::New(std::span(ek).first(1183)));
  // rho is not checked (any 32 bytes)
  std::vector<uint8_t> rho(ek.begin(), ek.end());
  rho.back() ^= 0xff;
  EXPECT_TRUE(MlKem768EncapsulationKey::New(rho));

  auto exp = dk.Expanded();
  exp[1152 + 1184] ^= 1;  // the hash of the encapsulation key
  EXPECT_EQ(MlKem768DecapsulationKey::FromExpanded(exp).error().Text(),
            "mlkem768: invalid decapsulation key");
  exp = dk.Expanded();
  exp[0] = 0xff;  // s coefficient 0 = 0x?ff with high nibble from byte 1
  exp[1] |= 0x0f;
  EXPECT_FALSE(MlKem768DecapsulationKey::FromExpanded(exp));
  EXPECT_FALSE(MlKem768DecapsulationKey::FromExpanded(std::span(exp).first(2399)));
  EXPECT_EQ(MlKem768DecapsulationKey::FromSeed(std::vector<uint8_t>(32)).error().Text(),
            "mlkem768: invalid seed length");
  EXPECT_EQ(dk.Decapsulate(std::vector<uint8_t>(1087)).error().Text(), "mlkem768: invalid ciphertext length");
  // Implicit rejection is a function of the ciphertext: the same forgery
  // gives the same key, another forgery another key.
  auto ct = dk.EncapsulationKey().Encapsulate().ciphertext;
  ct[10] ^= 4;
  const auto k1 = *dk.Decapsulate(ct), k2 = *dk.Decapsulate(ct);
  ct[11] ^= 4;
  EXPECT_EQ(k1, k2);
  EXPECT_NE(*dk.Decapsulate(ct), k1);
}

// The hybrid share of TLS: layout, both sides agreeing, and the secret being
// the ML-KEM key followed by the X25519 secret.
TEST(X25519MlKem768, ClientAndServerAgree) {
  const auto seed =
      Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
          "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  const auto client_x = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto server_x = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto m = Hex("4242424242424242424242424242424242424242424242424242424242424242");
  auto client = X25519MlKem768KeyShare::FromKeys(seed, Span32(client_x));
  ASSERT_TRUE(client);
  const auto share = client->ClientShare();
  EXPECT_EQ(kX25519MlKem768Group, 4588);
  ASSERT_EQ(share.size(), 1216u);
  EXPECT_TRUE(
      std::equal(share.begin(), share.begin() + 1184, client->MlKem().EncapsulationKey().Bytes().begin()));
  // RFC 7748's example keys.
  EXPECT_EQ(ToHex(std::span(share).subspan(1184)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(client->X25519PrivateKey()), ToHex(client_x));

  auto server = X25519MlKem768RespondDerand(share, Span32(m), Span32(server_x));
  ASSERT_TRUE(server);
  EXPECT_EQ(ToHex(std::span(server->server_share).subspan(1088)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto enc = client->MlKem().EncapsulationKey().EncapsulateDerand(Span32(m));
  EXPECT_TRUE(std::equal(enc.ciphertext.begin(), enc.ciphertext.end(), server->server_share.begin()));
  EXPECT_EQ(ToHex(server->shared_secret),
            ToHex(enc.shared_key) + "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto secret = client->SharedSecret(server->server_share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, server->shared_secret);

  // With fresh keys on both sides.
  const auto c2 = X25519MlKem768KeyShare::Generate();
  auto s2 = X25519MlKem768Respond(c2.ClientShare());
  ASSERT_TRUE(s2);
  EXPECT_EQ(*c2.SharedSecret(s2->server_share), s2->shared_secret);
}

TEST(X25519MlKem768, RejectsBadShares) {
  const auto client = X25519MlKem768KeyShare::Generate();
  auto share = client.ClientShare();
  EXPECT_EQ(X25519MlKem768Respond(std::span(share).first(1215)).error().Text(),
            "x25519mlkem768: invalid client key share");
  auto zero_x = share;
  std::fill(zero_x.begin() + 1184, zero_x.end(), 0);
  EXPECT_EQ(X25519MlKem768Respond(zero_x).error().Text(), "x25519: invalid peer public key");
  auto bad_ek = share;
  bad_ek[1] |= 0xf0;  // first coefficient's top bits
  bad_ek[0] = 0xff;
  bad_ek[1] |= 0x0f;
  EXPECT_EQ(X25519MlKem768Respond(bad_ek).error().Text(), "mlkem768: invalid encapsulation key");

  auto server = X25519MlKem768Respond(share);
  ASSERT_TRUE(server);
  EXPECT_EQ(client.SharedSecret(std::span(server->server_share).first(1088)).error().Text(),
            "x25519mlkem768: invalid server key share");
  auto zero_server = server->server_share;
  std::fill(zero_server.begin() + 1088, zero_server.end(), 0);
  EXPECT_FALSE(client.SharedSecret(zero_server));
  // A tampered ciphertext is not an error (implicit rejection) but the
  // secrets differ in their ML-KEM half only.
  auto tampered = server->server_share;
  tampered[7] ^= 1;
  auto secret = client.SharedSecret(tampered);
  ASSERT_TRUE(secret);
  EXPECT_FALSE(std::equal(secret->begin(), secret->begin() + 32, server->shared_secret.begin()));
  EXPECT_TRUE(std::equal(secret->begin() + 32, secret->end(), server->shared_secret.begin() + 32));
}

}  // namespace
}  // namespace zarvo::crypto
