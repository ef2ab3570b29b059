/*
 * Checks base-mode HPKE from both ends: a sender setup yields an encapsulated key and a context,
 * and a recipient setup turns that key and the private key into a matching context. Published
 * vectors and an outside reference pin the exact bytes, while the later tests cover message order,
 * failed opens and refused inputs. The two contexts count their messages separately, so Seal and
 * Open have to stay in step for decryption to work. The derandomized setup takes the ephemeral key
 * material as an argument, which makes byte comparisons repeatable.
 */
#include "lib/crypto/hpke.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto::hpke {
namespace {

using testing::Arg;
using testing::Hex;
using testing::ToHex;

constexpr auto kX25519 = KemId::kDhkemX25519HkdfSha256;

// Copies the characters without a terminating zero, so "same text" gives 9 bytes.
std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// RFC 9180 Appendix A, base mode with DHKEM(X25519, HKDF-SHA256) and
// HKDF-SHA256: A.1.1 (AES-128-GCM) and A.2.1 (ChaCha20-Poly1305).
struct Vector {
  const char* name;
  KemId kem;
  AeadId aead;
  // Hex in lower case without separators, because the test compares these strings directly with
  // ToHex output.
  std::string_view ikmE, skEm, pkEm, ikmR, skRm, pkRm;
  std::string_view key, base_nonce, exporter_secret;
  std::string_view ct0;                        // sequence 0, aad "Count-0"
  std::string_view export_empty, export_test;  // 32 bytes for "" and "TestContext" (if given)
};
// An empty export field means that the row has no value for it, and the comparison is skipped, as
// for export_test in the second row and both fields in the third.
const Vector kVectors[] = {
    {"A.1.1", kX25519, AeadId::kAes128Gcm, "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d", "4531685d41d65f03dc48f6b8302c05b0",
     "56d890e5accaaf011cff4b7d", "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a",
     "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee",
     "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
    {"A.2.1", kX25519, AeadId::kChaCha20Poly1305,
     "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91", "5c4d98150661b848853b547f",
     "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922",
     "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28",
     "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e", ""},
    {"A.3.1", KemId::kDhkemP256HkdfSha256, AeadId::kAes128Gcm,
     "4270e54ffd08d79d5928020af4686d8f6b7d35dbe470265f1f5aa22816ce860e",
     "4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb",
     "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b61a1af4b78e5b7f951c0900be86"
     "3c403ce65c9bfcb9382657222d18c4",
     "668b37171f1072f3cf12ea8a236a45df23fc13b82af3609ad1e354f6ef817550",
     "f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2",
     "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4cf969b8a0e539c7f62fb3d30ad6"
     "aa8f80e30f1d128aafd68a2ce72ea0",
     "868c066ef58aae6dc589b6cfdd18f97e", "4e0bc5018beba4bf004cca59",
     "14ad94af484a7ad3ef40e9f3be99ecc6fa9036df9d4920548424df127ee0d99f",
     "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e3ab2523f39513434", "", ""},
};

TEST(Hpke, PublishedVectors) {
  const auto info = Text("Ode on a Grecian Urn");
  const auto pt = Text("Beauty is truth, truth beauty");
  const auto aad = Text("Count-0");
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Suite suite{v.kem, KdfId::kHkdfSha256, v.aead};
    auto e = DeriveKeyPair(v.kem, Hex(v.ikmE));
    auto r = DeriveKeyPair(v.kem, Hex(v.ikmR));
    EXPECT_EQ(ToHex(e.private_key), v.skEm);
    EXPECT_EQ(ToHex(e.public_key), v.pkEm);
    EXPECT_EQ(ToHex(r.private_key), v.skRm);
    EXPECT_EQ(ToHex(r.public_key), v.pkRm);

    // ikmE goes in as key material, not as a private key, so setup derives the ephemeral pair
    // itself. Its enc must then be the same pkEm that DeriveKeyPair gave above.
    auto s = SetupBaseSDerand(suite, Hex(v.pkRm), info, Hex(v.ikmE));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(ToHex(s->enc), v.pkEm);
    auto rc = SetupBaseR(suite, s->enc, Hex(v.skRm), info);
    ASSERT_TRUE(rc) << rc.error().Text();
    // Both ends must reach the same secrets. Comparing each with the vector, rather than with one
    // another, shows which side is wrong.
    for (const Context* c : {&s->context, &*rc}) {
      EXPECT_EQ(ToHex(c->Key()), v.key);
      EXPECT_EQ(ToHex(c->BaseNonce()), v.base_nonce);
      EXPECT_EQ(ToHex(c->ExporterSecret()), v.exporter_secret);
      if (!v.export_empty.empty()) {
        EXPECT_EQ(ToHex(*c->Export({}, 32)), v.export_empty);
      }
      if (!v.export_test.empty()) {
        EXPECT_EQ(ToHex(*c->Export(Text("TestContext"), 32)), v.export_test);
      }
    }
    // This has to be the first Seal on the context, as ct0 holds only for sequence 0; the exports
    // above do not use up a number. The 29-byte text plus a 16-byte tag gives 45 bytes, the 90 hex
    // digits of ct0.
    auto ct = s->context.Seal(pt, aad);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ToHex(*ct), v.ct0);
    auto back = rc->Open(*ct, aad);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, pt);
  }
}

// Both KEMs, every KDF, the AES-GCM AEADs and the export-only mode, several message
// and info sizes, against an independent implementation: the encapsulated
// key, the first ciphertext and an export.
TEST(Hpke, MatchesReference) {
  // The fixed seed repeats the same cases on each run, so a failure can be reproduced.
  std::mt19937 rng(9180);
  struct Case {
    Suite suite;
    std::vector<uint8_t> pkR, info, ikmE, aad, pt, exp_ctx;
    size_t exp_len;
  };
  std::vector<Case> cases;
  std::vector<std::string> req;
  // Counts the 18 suites and also sets the input sizes. For n = 9, info has 63 bytes, aad none,
  // the message 333 % 300 = 33, the export context 11, and the export length is 32; n = 0 leaves
  // info, aad, message and export context all empty.
  size_t n = 0;
  for (KemId kem : {kX25519, KemId::kDhkemP256HkdfSha256})
    for (KdfId kdf : {KdfId::kHkdfSha256, KdfId::kHkdfSha384, KdfId::kHkdfSha512})
      for (AeadId aead : {AeadId::kAes128Gcm, AeadId::kAes256Gcm, AeadId::kExportOnly}) {
        // Braced initializers run from left to right, so the draws from rng keep a fixed order;
        // moving a member changes the data of the cases. An export of 100 bytes takes more than
        // one HKDF block with all three hashes, while 32 bytes fit in one.
        Case c{{kem, kdf, aead},
               DeriveKeyPair(kem, testing::RandomBytes(rng, 32)).public_key,
               testing::RandomBytes(rng, n * 7 % 70),
               testing::RandomBytes(rng, 32),
               testing::RandomBytes(rng, n % 3 * 9),
               testing::RandomBytes(rng, n * 37 % 300),
               testing::RandomBytes(rng, n % 2 * 11),
               n % 2 ? size_t{32} : size_t{100}};
        ++n;
        // The field order is the protocol with the reference and must match what it parses. The
        // request has to be built before c is moved into cases, since the move may empty its
        // vectors.
        req.push_back(fmt::format("hpke {} {} {} {} {} {} {} {} {} {}", static_cast<int>(kem),
                                  static_cast<int>(kdf), static_cast<int>(aead), Arg(c.pkR), Arg(c.info),
                                  Arg(c.ikmE), Arg(c.aad), Arg(c.pt), Arg(c.exp_ctx), c.exp_len));
        cases.push_back(std::move(c));
      }
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  // Answers are matched to requests by position alone, so the counts must agree before lines[i] is
  // read.
  ASSERT_EQ(ref.lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(req[i]);
    auto s = SetupBaseSDerand(c.suite, c.pkR, c.info, c.ikmE);
    ASSERT_TRUE(s) << s.error().Text();
    std::string ct = "-";
    // The export-only suite cannot seal, and dereferencing its failed result would be invalid. The
    // "-" fills the ciphertext column so that the answer still has three fields.
    if (c.suite.aead != AeadId::kExportOnly) ct = Arg(*s->context.Seal(c.pt, c.aad));
    const auto exp = s->context.Export(c.exp_ctx, c.exp_len);
    EXPECT_EQ(ToHex(s->enc) + " " + ct + " " + ToHex(*exp), ref.lines[i]);
  }
}

// A conversation in order, with the failures that must leave a context
// usable: a forged message does not advance the recipient, and the sender's
// nonces differ per message.
TEST(Hpke, SequenceAndFailures) {
  for (AeadId aead : {AeadId::kAes128Gcm, AeadId::kAes256Gcm, AeadId::kChaCha20Poly1305}) {
    // AES-256-GCM is paired with P-256 and the other two with X25519, so both KEMs run with
    // generated keys.
    const KemId kem = aead == AeadId::kAes256Gcm ? KemId::kDhkemP256HkdfSha256 : kX25519;
    const Suite suite{kem, KdfId::kHkdfSha384, aead};
    auto r = GenerateKeyPair(kem);
    EXPECT_EQ(*PublicKeyOf(kem, r.private_key), r.public_key);
    const auto info = Text("tls ech");
    auto s = SetupBaseS(suite, r.public_key, info);
    ASSERT_TRUE(s);
    auto rc = SetupBaseR(suite, s->enc, r.private_key, info);
    ASSERT_TRUE(rc);
    // The overhead is the tag length, which the in-place part below relies on when it makes room
    // for 16 more bytes.
    EXPECT_EQ(s->context.Overhead(), 16u);

    std::vector<std::vector<uint8_t>> sealed;
    for (int i = 0; i < 3; ++i) sealed.push_back(*s->context.Seal(Text("same text"), Text("aad")));
    EXPECT_NE(sealed[0], sealed[1]);  // sequence numbers enter the nonce
    EXPECT_EQ(s->context.Sequence(), 3u);

    // Out of order: the recipient expects sequence 0.
    EXPECT_TRUE(Is(rc->Open(sealed[1], Text("aad")).error(), ErrOpen()));
    auto forged = sealed[0];
    // Byte 3 lies in the 9 encrypted bytes, before the tag, so this alters the message and not the
    // tag itself.
    forged[3] ^= 1;
    EXPECT_TRUE(Is(rc->Open(forged, Text("aad")).error(), ErrOpen()));
    EXPECT_FALSE(rc->Open(sealed[0], Text("bad")));
    EXPECT_FALSE(rc->Open(std::vector<uint8_t>(5), Text("aad")));  // shorter than a tag
    // Four opens have failed by now. Had one of them advanced the counter, the loop below would
    // use the wrong nonce for sealed[0] and fail.
    EXPECT_EQ(rc->Sequence(), 0u);
    for (int i = 0; i < 3; ++i) {
      auto m = rc->Open(sealed[i], Text("aad"));
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(*m, Text("same text"));
    }
    // In place, as a record layer seals.
    std::vector<uint8_t> buf = Text("in place");
    // Seal writes the ciphertext and the tag, here 8 + 16 = 24 bytes, so the buffer must grow
    // first. The spans are taken after the resize because it may move the storage.
    buf.resize(buf.size() + 16);
    // Input and output start at the same address, so sealing must cope with full overlap. Both
    // counters stand at 3 here, after three seals and three successful opens.
    ASSERT_TRUE(s->context.Seal(buf, std::span(buf).first(8), {}));
    ASSERT_TRUE(rc->Open(std::span(buf).first(8), buf, {}));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 8), "in place");

    // Another info, or another recipient key, gives another key schedule.
    auto other_info = SetupBaseR(suite, s->enc, r.private_key, Text("other"));
    // Setup with the wrong private key still succeeds: in base mode a mismatch shows up only as
    // different keys, and later as failed opens.
    auto other_key = SetupBaseR(suite, s->enc, GenerateKeyPair(kem).private_key, info);
    const auto probe = *SetupBaseS(suite, r.public_key, info);
    EXPECT_NE(ToHex(other_info->Key()), ToHex(rc->Key()));
    EXPECT_NE(ToHex(other_key->Key()), ToHex(rc->Key()));
    EXPECT_NE(probe.enc, s->enc);  // fresh ephemeral keys
    EXPECT_EQ(ToHex(*s->context.Export(Text("x"), 48)), ToHex(*rc->Export(Text("x"), 48)));
    // HKDF-Expand yields at most 255 blocks. With the 48-byte output of SHA-384 that is 12240
    // bytes, so 12241 is the smallest refused length.
    EXPECT_EQ(rc->Export({}, 255 * 48 + 1).error().Text(), "hpke: export length too large");
  }
}

TEST(Hpke, RejectsBadInputs) {
  // The default suite has to accept X25519 keys, since r is made for that KEM.
  const Suite suite;
  auto r = GenerateKeyPair(kX25519);
  // A low-order point gives the all-zero secret.
  const auto zero = std::vector<uint8_t>(32, 0);
  const auto order8 = Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  // Two of these have the right length but are low-order points, one is a byte short and one is
  // empty. The same bytes are reported as a public key to the sender and as an encapsulated key to
  // the recipient.
  for (const auto& bad : {zero, order8, std::vector<uint8_t>(31, 9), std::vector<uint8_t>()}) {
    EXPECT_EQ(SetupBaseS(suite, bad, {}).error().Text(), "hpke: invalid public key");
    EXPECT_EQ(SetupBaseR(suite, bad, r.private_key, {}).error().Text(), "hpke: invalid encapsulated key");
  }
  auto s = SetupBaseS(suite, r.public_key, {});
  // enc is valid here, so the 16-byte private key is the only thing left to refuse.
  EXPECT_EQ(SetupBaseR(suite, s->enc, std::vector<uint8_t>(16), {}).error().Text(),
            "hpke: invalid private key");
  EXPECT_EQ(PublicKeyOf(kX25519, std::vector<uint8_t>(33)).error().Text(), "hpke: invalid private key");
  // The cast makes a KDF id that has no enumerator, as might come from the wire; setup must report
  // it and not fall through to some default.
  const Suite unknown{kX25519, static_cast<KdfId>(4), AeadId::kAes128Gcm};
  EXPECT_EQ(SetupBaseS(unknown, r.public_key, {}).error().Text(), "hpke: unsupported suite");
  EXPECT_FALSE(Supported(0x0011));  // DHKEM(P-384) is not built
  EXPECT_TRUE(Supported(0x0010));
  EXPECT_TRUE(Supported(0x0020));
  EXPECT_TRUE(Supported(1, 3));
  EXPECT_FALSE(Supported(1, 4));
  EXPECT_FALSE(Supported(0, 1));

  // P-256: points off the curve, at infinity or not uncompressed; scalars
  // outside [1, n).
  const Suite p256{KemId::kDhkemP256HkdfSha256, KdfId::kHkdfSha256, AeadId::kAes128Gcm};
  auto rp = GenerateKeyPair(p256.kem);
  ASSERT_EQ(rp.public_key.size(), 65u);
  auto off_curve = rp.public_key;
  // X stays the same and only the lowest bit of Y changes, which takes the point off the curve.
  off_curve[64] ^= 1;
  auto compressed = std::vector<uint8_t>(rp.public_key.begin(), rp.public_key.begin() + 33);
  // Prefix 2 stands for an even Y and 3 for an odd one. This is thus a correct encoding of a real
  // point, refused only for its form.
  compressed[0] = static_cast<uint8_t>(2 + (rp.public_key[64] & 1));
  auto infinity = std::vector<uint8_t>(65, 0);
  auto bad_prefix = rp.public_key;
  bad_prefix[0] = 0x06;
  // The last entry is a 32-byte X25519 key, so a key for the other KEM is refused as well.
  for (const auto& bad : {off_curve, compressed, infinity, bad_prefix, r.public_key}) {
    EXPECT_EQ(SetupBaseS(p256, bad, {}).error().Text(), "hpke: invalid public key") << ToHex(bad);
    EXPECT_EQ(SetupBaseR(p256, bad, rp.private_key, {}).error().Text(), "hpke: invalid encapsulated key");
  }
  const auto order = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Zero lies below the range, n is the first value past its end, and 32 bytes of 0xff lie above
  // n.
  for (const auto& sk : {std::vector<uint8_t>(32, 0), order, std::vector<uint8_t>(32, 0xff)})
    EXPECT_EQ(PublicKeyOf(p256.kem, sk).error().Text(), "hpke: invalid private key");
  auto n_minus_1 = order;
  // The last byte goes from 0x51 to 0x50 without a borrow, giving the largest valid scalar.
  n_minus_1[31] -= 1;
  EXPECT_TRUE(PublicKeyOf(p256.kem, n_minus_1));

  // The export-only AEAD exports but neither seals nor opens.
  const Suite export_only{kX25519, KdfId::kHkdfSha256, AeadId::kExportOnly};
  auto e = SetupBaseS(export_only, r.public_key, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e->context.Seal(Text("x"), {}).error(), ErrExportOnly()));
  // One byte is also shorter than a tag, yet the error must name the export-only mode and not a
  // failed open.
  EXPECT_TRUE(Is(e->context.Open(Text("x"), {}).error(), ErrExportOnly()));
  EXPECT_TRUE(e->context.BaseNonce().empty());
  EXPECT_EQ(e->context.Export({}, 32)->size(), 32u);
}

}  // namespace
}  // namespace zarvo::crypto::hpke
