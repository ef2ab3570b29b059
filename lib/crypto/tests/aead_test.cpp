/*
 * Checks the AEAD ciphers and POLYVAL against published vectors, a reference implementation, round
 * trips and deliberate damage. The kKinds table gives each cipher's maker and sizes, and tests
 * walk it or look a kind up by name, so one body serves many ciphers. Tests on the AeadPaths
 * fixture run twice, the second time with portable code forced; that pass skips kinds without a
 * portable twin. The switch has to be set before a cipher is built, because Polyval reads it only
 * in its constructor. Random inputs come from generators with fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include "lib/crypto/aead_util.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/polyval.h"
#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Arg;
using testing::Hex;
using testing::RandomBytes;
using testing::ToHex;

using Maker = Result<std::unique_ptr<Aead>> (*)(ConstBytes);

// One cipher under test, with sizes in bytes. Several kinds can share a maker, which then tells
// them apart by key length: NewAesGcm serves 16, 24 and 32.
struct Kind {
  const char* name;
  Maker make;
  size_t key, nonce;
  // When false, the AeadPaths tests pass over this kind in their portable run.
  bool has_portable_path;  // accelerated code with a portable twin
};

// A kind added here joins the round-trip and tampering tests at once; vectors and reference cases
// name their kinds separately.
const Kind kKinds[] = {
    {"aes_128_gcm", NewAesGcm, 16, 12, false},
    {"aes_192_gcm", NewAesGcm, 24, 12, false},
    {"aes_256_gcm", NewAesGcm, 32, 12, false},
    {"aes_128_ccm", NewAesCcm, 16, 12, false},
    {"aes_192_ccm", NewAesCcm, 24, 12, false},
    {"aes_256_ccm", NewAesCcm, 32, 12, false},
    {"chacha20_poly1305", NewChaCha20Poly1305, 32, 12, false},
    {"xchacha20_poly1305", NewXChaCha20Poly1305, 32, 24, false},
    {"chacha8_poly1305", NewChaCha8Poly1305, 32, 12, true},
    {"aes_128_gcm_siv", NewAesGcmSiv, 16, 12, true},
    {"aes_256_gcm_siv", NewAesGcmSiv, 32, 12, true},
    {"aegis_128l", NewAegis128L, 16, 16, true},
    {"aegis_256", NewAegis256, 32, 32, true},
    {"ascon128", NewAscon128, 16, 16, false},
    {"ascon128a", NewAscon128a, 16, 16, false},
};

// Aborts on an unknown name, so a misspelt kind in a vector stops the run instead of being skipped
// unnoticed.
const Kind& KindNamed(std::string_view name) {
  for (const auto& k : kKinds)
    if (name == k.name) return k;
  std::abort();
}

// Throws all the switches together, so a test need not know which primitive a cipher is built on.
void ForcePortable(bool on) {
  detail::ChaChaForcePortable(on);
  detail::PolyvalForcePortable(on);
  detail::AegisForcePortable(on);
}

// Returns null after recording the failure, because gtest's ASSERT macros need a function
// returning void; callers therefore assert on the pointer before using it.
std::unique_ptr<Aead> Make(const Kind& k, ConstBytes key) {
  auto a = k.make(key);
  EXPECT_TRUE(a) << k.name << ": " << (a ? "" : a.error().Text());
  return a ? std::move(*a) : nullptr;
}

// Seals out of place into a buffer of exactly the plaintext plus the overhead, so the result is
// the ciphertext with the tag behind it.
std::vector<uint8_t> SealVec(const Aead& a, ConstBytes nonce, ConstBytes pt, ConstBytes ad) {
  std::vector<uint8_t> out(pt.size() + a.Overhead());
  a.Seal(out, nonce, pt, ad);
  return out;
}

// Published vectors: key, nonce, additional data, plaintext, ciphertext||tag.
struct Vector {
  const char* kind;
  // All hex. The sealed text is 32 digits longer than the plaintext for the 16-byte tag; with an
  // empty plaintext it is the tag alone.
  const char *key, *nonce, *ad, *plain, *sealed;
};

// Shared by the ChaCha20 and XChaCha20 vectors. Adjacent literals join into one string, so the
// breaks between them add nothing to the value.
const char kLadies[] =
    "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64"
    "20"
    "6f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f75"
    "6c"
    "642062652069742e";

const Vector kVectors[] = {
    // GCM specification test cases 1, 2, 7, 8, 13, 14.
    {"aes_128_gcm", "00000000000000000000000000000000", "000000000000000000000000", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"aes_128_gcm", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"aes_192_gcm", "000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "cd33b28ac773f74ba00ed1f312572435"},
    {"aes_192_gcm", "000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "98e7247c07f0fe411c267e4384b0f6002ff58d80033927ab8ef4d4587514f0fb"},
    {"aes_256_gcm", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"aes_256_gcm", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    // RFC 8439 section 2.8.2.
    {"chacha20_poly1305", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7", kLadies,
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0"
     "a9e06"
     "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de57"
     "6d265"
     "86cec64b6116"
     "1ae10b594f09e26a7e902ecbd0600691"},
    // draft-irtf-cfrg-xchacha appendix A.3.1.
    {"xchacha20_poly1305", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "404142434445464748494a4b4c4d4e4f5051525354555657", "50515253c0c1c2c3c4c5c6c7", kLadies,
     "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c67"
     "08c54"
     "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768"
     "812f6"
     "15c68b13b52e"
     "c0875924c1c7987947deafd8780acf49"},
    // RFC 8452 appendix C.
    {"aes_128_gcm_siv", "01000000000000000000000000000000", "030000000000000000000000", "", "",
     "dc20e2d83f25705bb49e439eca56de25"},
    {"aes_128_gcm_siv", "01000000000000000000000000000000", "030000000000000000000000", "",
     "0100000000000000", "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
    {"aes_128_gcm_siv", "01000000000000000000000000000000", "030000000000000000000000", "01",
     "0200000000000000", "1e6daba35669f4273b0a1a2560969cdf790d99759abd1508"},
    {"aes_256_gcm_siv", "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {"aes_256_gcm_siv", "0100000000000000000000000000000000000000000000000000000000000000",
     "030000000000000000000000", "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    // The AEGIS specification's test vectors.
    {"aegis_128l", "10010000000000000000000000000000", "10000200000000000000000000000000", "",
     "00000000000000000000000000000000", "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
    {"aegis_128l", "10010000000000000000000000000000", "10000200000000000000000000000000", "", "",
     "c2b879a67def9d74e6c14f708bbcc9b4"},
    {"aegis_128l", "10010000000000000000000000000000", "10000200000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe84cc6f3372f6aa1bb82388d695c3962d9a"},
    {"aegis_256", "1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "",
     "00000000000000000000000000000000", "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
    {"aegis_256", "1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "", "",
     "e3def978a0f054afd1e761d7553afba3"},
    {"aegis_256", "1001000000000000000000000000000000000000000000000000000000000000",
     "1000020000000000000000000000000000000000000000000000000000000000", "0001020304050607",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "f373079ed84b2709faee373584585d60accd191db310ef5d8b11833df9dec7118d86f91ee606e9ff26a01b64ccbdd91d"},
    // The reference implementation's LWC_AEAD_KAT, counts 1, 2 and 34.
    {"ascon128", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "", "",
     "e355159f292911f794cb1432a0103a8a"},
    {"ascon128a", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "", "",
     "7a834e6f09210957067b10fd831f0078"},
    {"ascon128", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "00", "",
     "944df887cd4901614c5dedbc42fc0da0"},
    {"ascon128", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "", "00",
     "bc18c3f4e39eca7222490d967c79bffc92"},
    {"ascon128a", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "00", "",
     "af3031b07b129ec84153373ddcaba528"},
};

// The parameter is true for the portable run. With false the hardware path is merely allowed: on a
// CPU without the instructions, POLYVAL runs its portable code in both.
class AeadPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForcePortable(GetParam()); }
  // Puts the default back for tests outside the fixture; PolyvalPathsAgree, for one, counts on its
  // first object being free to use the fast path.
  void TearDown() override { ForcePortable(false); }
};
// The lambda names the two instances, so a failure reads as AeadPaths.PublishedVectors/portable
// rather than with a bare index.
INSTANTIATE_TEST_SUITE_P(Crypto, AeadPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "accelerated"; });

TEST_P(AeadPaths, PublishedVectors) {
  for (const auto& v : kVectors) {
    const Kind& k = KindNamed(v.kind);
    if (GetParam() && !k.has_portable_path) continue;
    auto key = Hex(v.key), nonce = Hex(v.nonce), ad = Hex(v.ad), plain = Hex(v.plain);
    auto a = Make(k, key);
    ASSERT_TRUE(a);
    auto sealed = SealVec(*a, nonce, plain, ad);
    EXPECT_EQ(ToHex(sealed), v.sealed) << v.kind << " plain " << v.plain;
    std::vector<uint8_t> back(plain.size());
    // Opens the published bytes instead of the ones just sealed, so Open is judged on its own even
    // when Seal has gone wrong.
    auto want = Hex(v.sealed);
    EXPECT_TRUE(a->Open(back, nonce, want, ad)) << v.kind;
    EXPECT_EQ(back, plain) << v.kind;
  }
}

// Seal and open across block boundaries, out of place and in place, with
// additional data of varying length.
TEST_P(AeadPaths, RoundTripAllSizes) {
  std::mt19937 rng(1);
  // Lengths just below, at and above 16, 32, 64 and 256 bytes reach the hand-over from bulk loops
  // to tails. Polyval::UpdatePadded, for instance, would split 255 bytes into a batch of eight
  // blocks, seven single blocks and a padded one of 15 bytes.
  const size_t sizes[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 1400, 4099, 16384};
  for (const auto& k : kKinds) {
    if (GetParam() && !k.has_portable_path) continue;
    auto a = Make(k, RandomBytes(rng, k.key));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->KeySize(), k.key);
    EXPECT_EQ(a->NonceSize(), k.nonce);
    EXPECT_EQ(a->Overhead(), 16u);
    for (size_t n : sizes) {
      // The additional data is 0 to 39 bytes long, which allows for none at all, a partial block
      // and more than two whole blocks.
      auto nonce = RandomBytes(rng, k.nonce), pt = RandomBytes(rng, n), ad = RandomBytes(rng, rng() % 40);
      auto sealed = SealVec(*a, nonce, pt, ad);
      ASSERT_EQ(sealed.size(), n + 16);

      // In-place sealing: the plaintext lies at the front of the output buffer, with 16 bytes of
      // room for the tag. A cipher that overwrote input before reading it would differ from the
      // out-of-place result.
      std::vector<uint8_t> buf(pt);
      buf.resize(n + 16);
      a->Seal(buf, nonce, std::span(buf).first(n), ad);
      EXPECT_EQ(buf, sealed) << k.name << " in-place seal, size " << n;

      // The 0xee filler keeps an Open that reports success but writes nothing from passing by
      // chance on leftover zeros.
      std::vector<uint8_t> back(n, 0xee);
      ASSERT_TRUE(a->Open(back, nonce, sealed, ad)) << k.name << " size " << n;
      EXPECT_EQ(back, pt) << k.name << " size " << n;

      ASSERT_TRUE(a->Open(std::span(buf).first(n), nonce, buf, ad)) << k.name << " in-place, size " << n;
      // Only the first n bytes are compared, as buf still has the 16 tag bytes behind the
      // plaintext.
      EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin())) << k.name << " in-place, size " << n;
    }
  }
}

// Any change to tag, ciphertext, additional data or nonce is refused with
// ErrOpen and leaves no plaintext behind.
TEST_P(AeadPaths, RefusesTamperedMessages) {
  std::mt19937 rng(2);
  for (const auto& k : kKinds) {
    if (GetParam() && !k.has_portable_path) continue;
    auto a = Make(k, RandomBytes(rng, k.key));
    ASSERT_TRUE(a);
    // The tamper indices below depend on these lengths. Sealing 77 bytes gives 93, so the
    // ciphertext ends at index 76 and the tag covers 77 to 92; index 12 is the last byte of
    // additional data.
    auto nonce = RandomBytes(rng, k.nonce), pt = RandomBytes(rng, 77), ad = RandomBytes(rng, 13);
    const auto sealed = SealVec(*a, nonce, pt, ad);
    struct Tamper {
      const char* what;
      size_t index;  // byte flipped in the named field
      int field;     // 0 sealed, 1 ad, 2 nonce
    } cases[] = {{"tag first byte", 77, 0},  {"tag last byte", 92, 0},   {"ciphertext", 5, 0},
                 {"ciphertext last", 76, 0}, {"additional data", 12, 1}, {"nonce", 0, 2}};
    for (const auto& t : cases) {
      // Fresh copies for each case, so exactly one bit differs from the valid message. The nested
      // conditional picks one of the three vectors as an lvalue, which is why they must share a
      // type.
      auto s = sealed, d = ad, n = nonce;
      (t.field == 0 ? s : t.field == 1 ? d : n)[t.index] ^= 0x01;
      // Filled with a nonzero value so that the zeros expected afterwards show that Open cleared
      // the buffer, not that it left it alone.
      std::vector<uint8_t> out(pt.size(), 0xee);
      auto r = a->Open(out, n, s, d);
      ASSERT_FALSE(r) << k.name << " " << t.what;
      EXPECT_TRUE(Is(r.error(), ErrOpen()));
      EXPECT_EQ(out, std::vector<uint8_t>(pt.size(), 0)) << k.name << " " << t.what << ": output not wiped";
    }
    // Dropped additional data and a message shorter than a tag.
    std::vector<uint8_t> out(pt.size());
    EXPECT_FALSE(a->Open(out, nonce, sealed, {})) << k.name;
    // One byte short of a tag. The length has to be checked before the tag size is taken off,
    // since 15 - 16 in size_t wraps to a huge plaintext length.
    EXPECT_FALSE(a->Open({}, nonce, std::span(sealed).first(15), ad)) << k.name;
  }
}

TEST(Aead, ErrOpenText) { EXPECT_EQ(ErrOpen().Text(), "cipher: message authentication failed"); }

// Several lengths are valid for a related cipher: 24 bytes is an AES key but GCM-SIV has no such
// variant, and 32 fits AEGIS-256 but not AEGIS-128L. The text is compared in full, so a changed
// message breaks this test.
TEST(Aead, RefusesWrongKeySizes) {
  struct Case {
    Maker make;
    size_t size;
    const char* error;
  } cases[] = {
      {NewAesGcm, 7, "crypto/aes: invalid key size 7"},
      {NewAesGcm, 0, "crypto/aes: invalid key size 0"},
      {NewChaCha20Poly1305, 16, "chacha20poly1305: bad key length"},
      {NewXChaCha20Poly1305, 31, "chacha20poly1305: bad key length"},
      {NewChaCha8Poly1305, 33, "chacha8poly1305: bad key length"},
      {NewAesGcmSiv, 24, "aes-gcm-siv: invalid key size 24"},
      {NewAegis128L, 32, "aegis128l: invalid key size 32"},
      {NewAegis256, 16, "aegis256: invalid key size 16"},
      {NewAscon128, 20, "ascon: invalid key size 20"},
      {NewAscon128a, 32, "ascon: invalid key size 32"},
  };
  for (const auto& c : cases) {
    auto a = c.make(std::vector<uint8_t>(c.size, 1));
    ASSERT_FALSE(a) << c.error;
    EXPECT_EQ(a.error().Text(), c.error);
  }
}

// Algorithms without published vectors of their own (ChaCha8-Poly1305), and
// more GCM-SIV shapes, against an independent implementation.
TEST_P(AeadPaths, MatchesReference) {
  std::mt19937 rng(5);
  struct Case {
    const Kind* kind;
    std::vector<uint8_t> key, nonce, ad, pt;
  };
  // Filled in step with req, so answer i of the reference belongs to case i.
  std::vector<Case> cases;
  std::vector<std::string> req;
  for (const char* name : {"chacha8_poly1305", "aes_128_gcm_siv", "aes_256_gcm_siv"}) {
    // A reference into the static table, so the pointer stored in the case stays valid after the
    // loop.
    const Kind& k = KindNamed(name);
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 200, 1400, 4099}) {
      // Braced initializers are evaluated left to right, which fixes the order of the draws from
      // rng and keeps the inputs the same under every compiler.
      Case c{&k, RandomBytes(rng, k.key), RandomBytes(rng, k.nonce), RandomBytes(rng, rng() % 50),
             RandomBytes(rng, n)};
      // One request per line: the algorithm word, key, nonce, additional data and plaintext. The
      // last two can be empty and go through Arg instead of ToHex. The line must be built before c
      // is moved from below.
      req.push_back(std::string(k.make == NewChaCha8Poly1305 ? "c8p " : "siv ") + ToHex(c.key) + " " +
                    ToHex(c.nonce) + " " + Arg(c.ad) + " " + Arg(c.pt));
      cases.push_back(std::move(c));
    }
  }
  // All 33 requests, three kinds by eleven sizes, go out in a single call.
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  // Fatal on a mismatch, because the loop below indexes the answers by the number of cases.
  ASSERT_EQ(ref.lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto a = Make(*c.kind, c.key);
    ASSERT_TRUE(a);
    EXPECT_EQ(ToHex(SealVec(*a, c.nonce, c.pt, c.ad)), ref.lines[i])
        << c.kind->name << " size " << c.pt.size();
  }
}

// RFC 8452 appendix A.
TEST_P(AeadPaths, PolyvalVector) {
  auto h = Hex("25629347589242761d31f826ba4b757b");
  auto x = Hex("4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  // Built after SetUp has set the switch, so each run tests its own path. Two blocks are too few
  // for the eight-block batch; the result is ((X1·H) ^ X2)·H, one reduction per block.
  detail::Polyval p(h.data());
  p.UpdateBlocks(x.data(), 2);
  uint8_t out[16];
  p.Sum(out);
  EXPECT_EQ(ToHex(out), "f7a3b47b846119fae5b7866cf5e5b77e");
}

// The eight-block aggregated POLYVAL and the one-block loop agree.
TEST(Aead, PolyvalPathsAgree) {
  std::mt19937 rng(9);
  auto h = RandomBytes(rng, 16);
  // Counts around the batch size: 1 and 7 use only the single-block loop, 8 and 64 only batches, 9
  // and 17 both.
  for (size_t blocks : {1, 7, 8, 9, 17, 64}) {
    auto data = RandomBytes(rng, 16 * blocks);
    uint8_t fast[16], slow[16];
    detail::Polyval a(h.data());
    a.UpdateBlocks(data.data(), blocks);
    a.Sum(fast);
    // The switch need only be on while b is constructed, since the object remembers its path; a
    // was built before and keeps its own. Both get the same key and data, so only the path can
    // make the sums differ.
    detail::PolyvalForcePortable(true);
    detail::Polyval b(h.data());
    detail::PolyvalForcePortable(false);
    b.UpdateBlocks(data.data(), blocks);
    b.Sum(slow);
    EXPECT_EQ(ToHex(fast), ToHex(slow)) << blocks;
  }
}

// GCM with nonces other than 12 bytes (hashed into the first counter
// block). Expected values computed with Python's cryptography package.
TEST(Aead, GcmVariableNonce) {
  std::vector<uint8_t> key32(32), nonce32(32), plain16(16);
  // Counting patterns: the key is 0 to 31, the nonce 100 to 131 and the plaintext 0 to 15. The
  // expected bytes in the first case hold only for these.
  for (size_t i = 0; i < 32; ++i)
    key32[i] = static_cast<uint8_t>(i), nonce32[i] = static_cast<uint8_t>(100 + i);
  for (size_t i = 0; i < 16; ++i) plain16[i] = static_cast<uint8_t>(i);
  struct Case {
    std::vector<uint8_t> key, nonce, ad, plain;
    const char* sealed;
  } cases[] = {
      {key32, nonce32, {}, plain16, "ca40d1c44c1bf5724a724c7590dc50936179502a7b1744704d884d9b9ccc0298"},
      // 60-byte nonce with additional data (AES-128).
      {Hex("feffe9928665731c6d6a8f9467308308"),
       Hex("9313225df88406e5a55909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b5254"
           "1"
           "6aedbf5a0de6a57ba637b39b"),
       Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b"
           "1"
           "6aedf5aa0de657ba637b39"),
       "dac22c75fda39b69cd94f868cf08c8b4683c469b66e48e19a6dddccf17c6077056ef5fb00f48c20fc18eb2cbf906851b7a953"
       "d"
       "572f3d25ee93d4b7d589be67cc2f172442b0eaf831af491b1d"},
  };
  for (const auto& c : cases) {
    // The nonce length is fixed when the cipher is made, so each case needs its own object.
    auto a = NewAesGcmWithNonceSize(c.key, c.nonce.size());
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->NonceSize(), c.nonce.size());
    auto sealed = SealVec(**a, c.nonce, c.plain, c.ad);
    EXPECT_EQ(ToHex(sealed), c.sealed);
    std::vector<uint8_t> back(c.plain.size());
    ASSERT_TRUE((*a)->Open(back, c.nonce, sealed, c.ad));
    EXPECT_EQ(back, c.plain);
    // Flips a ciphertext bit to show that the tag is still checked when the nonce has an unusual
    // length.
    sealed[0] ^= 1;
    EXPECT_FALSE((*a)->Open(back, c.nonce, sealed, c.ad));
  }
  // 12 bytes is plain GCM.
  auto v = NewAesGcmWithNonceSize(key32, 12);
  // GCM puts a 12-byte nonce straight into the counter block without hashing, so both makers must
  // give identical output.
  auto g = NewAesGcm(key32);
  ASSERT_TRUE(v && g);
  std::vector<uint8_t> n12(12, 7);
  EXPECT_EQ(SealVec(**v, n12, plain16, {}), SealVec(**g, n12, plain16, {}));
  // An empty nonce is refused although the key is good, and next a 20-byte key, which is no AES
  // size, although the nonce length is good.
  EXPECT_FALSE(NewAesGcmWithNonceSize(key32, 0));
  EXPECT_FALSE(NewAesGcmWithNonceSize(std::vector<uint8_t>(20), 32));
}

}  // namespace
}  // namespace zarvo::crypto
