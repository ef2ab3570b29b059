/*
 * Tests Kyber768 as submitted, a scheme that shares its sizes with ML-KEM-768 but gives other
 * keys. Key pairs come from a 64-byte seed d || z and encapsulation from a fixed m, so public
 * keys, private keys, ciphertexts and shared keys can be compared byte for byte with a reference
 * or with stored answers. Altered ciphertexts must give a different key and no error, while wrong
 * lengths must give an error. Reference answers are read back strictly in the order of the
 * requests.
 */
#include "lib/crypto/kyber.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>

#include "lib/crypto/mlkem.h"
#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Hex;
using testing::RandomBytes;
using testing::Span32;
using testing::ToHex;

// Shortens kilobyte-sized keys and ciphertexts to a digest that fits in a table. It uses EXPECT_EQ
// because the fatal ASSERT macros need a function that returns void.
std::string Sha256Hex(ConstBytes b) {
  uint8_t out[32];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr), 1);
  return ToHex(ConstBytes(out, n));
}

// Sets every coefficient of the first polynomial and the last one of the
// third to 4095, which FIPS 203 would refuse but the submission reduces mod q
// (so large values also show arithmetic that forgot to).
std::vector<uint8_t> WithOversizedCoefficients(ConstBytes pk) {
  // The key is three polynomials of 384 bytes (256 coefficients of 12 bits), then a 32-byte seed
  // from offset 1152, which stays untouched. With q = 3329, a coefficient of 4095 reduces to 766.
  std::vector<uint8_t> out(pk.begin(), pk.end());
  std::fill(out.begin(), out.begin() + 384, 0xff);
  // The last coefficient takes the high four bits of byte 1150 and all of byte 1151. The low four
  // bits belong to the coefficient before it, so they are kept by using OR.
  out[1150] |= 0xf0;
  out[1151] = 0xff;
  return out;
}

// The published known answers of the submission, whose random inputs d, z
// and m the reference re-derives from each entry's DRBG seed.
TEST(Kyber768, MatchesPublishedKnownAnswers) {
  const std::vector<int> counts = {0, 1, 37, 99};
  std::vector<std::string> req;
  for (int c : counts) req.push_back("kyber-kat " + std::to_string(c));
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  ASSERT_EQ(ref.lines.size(), req.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE("count " + std::to_string(counts[i]));
    // The answer holds seven fields separated by spaces: three inputs, then four expected outputs.
    std::istringstream in(ref.lines[i]);
    std::string d, z, m, pk, sk, ct, ss;
    in >> d >> z >> m >> pk >> sk >> ct >> ss;
    // Joining the hex strings gives the 64-byte seed, with d first; z is the part used when a
    // ciphertext is rejected.
    auto key = Kyber768PrivateKey::FromSeed(Hex(d + z));
    ASSERT_TRUE(key);
    EXPECT_EQ(ToHex(key->PublicKey().Bytes()), pk);
    EXPECT_EQ(ToHex(key->Bytes()), sk);
    const auto enc = key->PublicKey().EncapsulateDerand(Span32(Hex(m)));
    EXPECT_EQ(ToHex(enc.ciphertext), ct);
    EXPECT_EQ(ToHex(enc.shared_key), ss);
    // Decapsulates the ciphertext from the reference, not our own, so this check does not depend
    // on the encapsulation above.
    EXPECT_EQ(ToHex(*key->Decapsulate(Hex(ct))), ss);
  }
}

// Random keys and messages, altered ciphertexts (implicit rejection) and a
// public key with coefficients past q, against an independent implementation.
TEST(Kyber768, MatchesReference) {
  std::mt19937 rng(302);
  struct Case {
    std::vector<uint8_t> seed, m;
    std::string pk, sk;
    Kyber768PublicKey::Encapsulation enc;
    std::vector<std::pair<std::vector<uint8_t>, std::string>> altered;  // ciphertext, our key
    std::string odd_pk_answer;
  };
  std::vector<Case> cases;
  std::vector<std::string> req;
  for (int i = 0; i < 5; ++i) {
    // The first case has an all-zero seed and the second an m of all ones; the rest is random but
    // repeats from run to run.
    auto seed = i == 0 ? std::vector<uint8_t>(64, 0) : RandomBytes(rng, 64);
    auto m = i == 1 ? std::vector<uint8_t>(32, 0xff) : RandomBytes(rng, 32);
    auto key = Kyber768PrivateKey::FromSeed(seed);
    ASSERT_TRUE(key);
    Case c{seed,
           m,
           ToHex(key->PublicKey().Bytes()),
           ToHex(key->Bytes()),
           key->PublicKey().EncapsulateDerand(Span32(m)),
           {},
           {}};
    const std::vector<uint8_t> ct(c.enc.ciphertext.begin(), c.enc.ciphertext.end());
    // The ciphertext has 960 bytes for the vector part and 128 for the last polynomial. The
    // positions hit the first byte, the last byte 1087, and a byte near the start of the second
    // part, so both parts get altered.
    for (size_t pos : {size_t{0}, ct.size() - 1, static_cast<size_t>(960 + i)}) {
      auto a = ct;
      a[pos] ^= static_cast<uint8_t>(1 << (i % 8));
      // A forged ciphertext of the right length still yields a key, so the caller gets no sign of
      // the rejection. Only the comparison with the genuine shared key shows it.
      const auto k = key->Decapsulate(a);
      ASSERT_TRUE(k);
      EXPECT_NE(*k, c.enc.shared_key);
      c.altered.emplace_back(a, ToHex(*k));
    }
    const auto odd = WithOversizedCoefficients(key->PublicKey().Bytes());
    const auto odd_enc = Kyber768PublicKey::New(odd)->EncapsulateDerand(Span32(m));
    c.odd_pk_answer = ToHex(odd_enc.ciphertext) + " " + ToHex(odd_enc.shared_key);

    // Seven requests are queued per case: keygen, encaps, decaps, three altered decaps and the
    // oversized key. The checking loop below reads the answers in this order, so a request added
    // here needs its check at the same place there.
    req.push_back("kyber-keygen " + ToHex(std::span(seed).first(32)) + " " +
                  ToHex(std::span(seed).subspan(32)));
    req.push_back("kyber-encaps " + c.pk + " " + ToHex(m));
    req.push_back("kyber-decaps " + ToHex(ct) + " " + c.sk);
    for (const auto& a : c.altered) req.push_back("kyber-decaps " + ToHex(a.first) + " " + c.sk);
    req.push_back("kyber-encaps " + ToHex(odd) + " " + ToHex(m));
    cases.push_back(std::move(c));
  }
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  ASSERT_EQ(ref.lines.size(), req.size());
  // Runs on across all cases. The EXPECT macros evaluate an argument once, so line++ inside them
  // moves on by exactly one answer.
  size_t line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + ToHex(c.seed));
    EXPECT_EQ(c.pk + " " + c.sk, ref.lines[line++]);
    EXPECT_EQ(ToHex(c.enc.ciphertext) + " " + ToHex(c.enc.shared_key), ref.lines[line++]);
    // This answer is the reference's decapsulation of our ciphertext, which must recover the key
    // that we encapsulated.
    EXPECT_EQ(ToHex(c.enc.shared_key), ref.lines[line++]);
    for (const auto& a : c.altered) EXPECT_EQ(a.second, ref.lines[line++]);
    EXPECT_EQ(c.odd_pk_answer, ref.lines[line++]);
  }
}

// Fixed answers taken from the independent implementation, so the scheme is
// pinned where node is not installed. The first row is the first published
// known answer (its DRBG-derived d || z and m).
TEST(Kyber768, KnownAnswersWithoutReference) {
  struct Row {
    const char* seed;  // d || z
    const char* m;
    // Hashes are taken over the raw bytes, not over their hex; the 32-byte shared key is stored in
    // full.
    const char *pk_sha256, *sk_sha256, *ct_sha256, *ss;
    size_t flip;  // a ciphertext byte to alter
    const char* rejected_ss;
  };
  const Row rows[] = {
      {"7c9935a0b07694aa0c6d10e4db6b1add2fd81a25ccb148032dcd739936737f2d"
       "8626ed79d451140800e03b59b956f8210e556067407d13dc90fa9e8b872bfb8f",
       "147c03f7a5bebba406c8fae1874d7f13c80efe79a3a9a874cc09fe76f6997615",
       "de5713a43cd0a032f5bd42f9c88a9e77651ab2dfcc39c15bfb311828f59c7011",
       "db9d8342dc72a6102c90d111dc34c210524f6cb73eee989848e38711f8a04031",
       "ded7f7c48b92fc887f6a378e44b21cecdf909a606ef140c13e8716803edb5a6d",
       "914cb67fe5c38e73bf74181c0ac50428dedf7750a98058f7d536708774535b29", 1087,
       "1b26e5ae69a1bd50fb2a6e536e27b64d21d44fa4be72fd5339394f1cf39b8989"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       "4242424242424242424242424242424242424242424242424242424242424242",
       "32992ebf18a03bc8efb6dc12782f0ec788dda3599580f5ffc8a52f761c7fbe5a",
       "e5d4889e39eb5d8746b348d00571a9ed38997ac789e10092962a102436bebdd3",
       "eb7693a54430e1142641191fbc3928e9c83bf0392746dbc6f982c6f46a8d0853",
       "9ad4150f20770b969f82137e139370568ff3de9914c5ded49dc9b4a9fd41a31c", 0,
       "626f5ccd489de3365d89270290fede6c523fe77cbce9308b2a6c058e895b4c71"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seed);
    auto key = Kyber768PrivateKey::FromSeed(Hex(r.seed));
    ASSERT_TRUE(key);
    EXPECT_EQ(ToHex(key->Seed()), r.seed);
    EXPECT_EQ(Sha256Hex(key->PublicKey().Bytes()), r.pk_sha256);
    EXPECT_EQ(Sha256Hex(key->Bytes()), r.sk_sha256);
    const auto m = Hex(r.m);
    const auto enc = key->PublicKey().EncapsulateDerand(Span32(m));
    EXPECT_EQ(Sha256Hex(enc.ciphertext), r.ct_sha256);
    EXPECT_EQ(ToHex(enc.shared_key), r.ss);
    // A peer's copy of the public key encapsulates the same way.
    EXPECT_EQ(Kyber768PublicKey::New(key->PublicKey().Bytes())->EncapsulateDerand(Span32(m)).ciphertext,
              enc.ciphertext);
    EXPECT_EQ(ToHex(*key->Decapsulate(enc.ciphertext)), r.ss);
    auto altered = enc.ciphertext;
    // The first row flips the top bit of the last byte, 1087, and the second the lowest bit of
    // byte 0. A different bit would give a different rejected_ss, so mask and table belong
    // together.
    altered[r.flip] ^= r.flip == 0 ? 0x01 : 0x80;
    EXPECT_EQ(ToHex(*key->Decapsulate(altered)), r.rejected_ss);
  }
  // The same seed and message under ML-KEM give other keys: the schemes must
  // not be mixed up.
  const auto seed = Hex(rows[1].seed);
  // FIPS 203 hashes the module rank along with d, so key generation already differs for equal
  // seeds, before any encapsulation.
  EXPECT_NE(MlKem768DecapsulationKey::FromSeed(seed)->EncapsulationKey().Bytes(),
            Kyber768PrivateKey::FromSeed(seed)->PublicKey().Bytes());

  // A public key with coefficients past q is taken, not refused.
  const auto pk = Kyber768PrivateKey::FromSeed(seed)->PublicKey().Bytes();
  const auto odd = WithOversizedCoefficients(pk);
  // The same bytes go to both schemes: ML-KEM checks that coefficients are below q and refuses,
  // Kyber reduces them and goes on.
  EXPECT_FALSE(MlKem768EncapsulationKey::New(odd));
  auto odd_key = Kyber768PublicKey::New(odd);
  ASSERT_TRUE(odd_key);
  const auto enc = odd_key->EncapsulateDerand(Span32(Hex(rows[1].m)));
  EXPECT_EQ(Sha256Hex(odd_key->Bytes()), "8f8e58e076e0ba05e09e46e839c2dfbaa688d886d2e430933e08b92b52bb63de");
  EXPECT_EQ(Sha256Hex(enc.ciphertext), "e6c195f5fe04816d95d437c4e8b2a56831f2bad722424bc582dce47b544595b6");
  EXPECT_EQ(ToHex(enc.shared_key), "d3f79bc24b51c3f53cc5fd47c2d7dd8ae500ffba1b4125dcc28d7db8962b99a2");
}

TEST(Kyber768, RoundTripsAndRejectsBadLengths) {
  for (int i = 0; i < 3; ++i) {
    const auto key = Kyber768PrivateKey::Generate();
    const auto enc = key.PublicKey().Encapsulate();
    EXPECT_EQ(*key.Decapsulate(enc.ciphertext), enc.shared_key);
    // A second call draws a new m, so two encapsulations to one key must differ.
    EXPECT_NE(key.PublicKey().Encapsulate().ciphertext, enc.ciphertext);
    EXPECT_EQ(Kyber768PrivateKey::FromSeed(key.Seed())->Bytes(), key.Bytes());
  }
  const auto key = Kyber768PrivateKey::Generate();
  // One byte short of the full 1184.
  EXPECT_EQ(Kyber768PublicKey::New(std::span(key.PublicKey().Bytes()).first(1183)).error().Text(),
            "kyber768: invalid public key length");
  // 32 bytes would be d without z, half of the seed.
  EXPECT_EQ(Kyber768PrivateKey::FromSeed(std::vector<uint8_t>(32)).error().Text(),
            "kyber768: invalid seed length");
  // One byte more than the 1088 of a ciphertext. A wrong length is an error, unlike wrong
  // contents, which give a key.
  EXPECT_EQ(key.Decapsulate(std::vector<uint8_t>(1089)).error().Text(),
            "kyber768: invalid ciphertext length");
}

}  // namespace
}  // namespace zarvo::crypto
