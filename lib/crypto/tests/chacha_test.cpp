/*
 * Checks the ChaCha keystreams against published vectors, libsodium, OpenSSL and a reference
 * reached through AskOracle. Most comparisons XOR the stream into zero bytes, which leaves the
 * bare keystream. Tests on the ChaChaPaths fixture run twice, with ChaChaForcePortable off and on,
 * so both settings must give identical bytes. A stream keeps its position between calls, and tests
 * that start anywhere but block 0 call SeekBlock first.
 */
#include "lib/crypto/chacha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Hex;
using testing::RandomBytes;
using testing::ToHex;

const std::vector<uint8_t> kRfcKey = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// XORing zeros in place yields the keystream itself. The call moves s forward by n bytes, so a
// second call continues from there unless SeekBlock comes between.
std::vector<uint8_t> Keystream(ChaChaStream& s, size_t n) {
  std::vector<uint8_t> z(n);
  s.XorKeyStream(z, z);
  return z;
}

// libsodium's keystream for the same key and nonce from block ic.
std::vector<uint8_t> SodiumStream(ConstBytes key, ConstBytes nonce, uint64_t ic, size_t n) {
  std::vector<uint8_t> z(n);
  // An empty vector may have a null data(), so libsodium is not called for zero bytes.
  if (n == 0) return z;
  // The nonce size picks the variant. The 8 and 24 byte forms take the full 64-bit ic, while the
  // 12-byte form has a 32-bit counter and the cast drops the upper half. For another size z would
  // come back as zeros.
  switch (nonce.size()) {
    case 8:
      crypto_stream_chacha20_xor_ic(z.data(), z.data(), n, nonce.data(), ic, key.data());
      break;
    case 12:
      crypto_stream_chacha20_ietf_xor_ic(z.data(), z.data(), n, nonce.data(), static_cast<uint32_t>(ic),
                                         key.data());
      break;
    case 24:
      crypto_stream_xchacha20_xor_ic(z.data(), z.data(), n, nonce.data(), ic, key.data());
      break;
  }
  return z;
}

// The switch is not tied to a stream object, so TearDown sets it back to false and later tests do
// not inherit the portable setting.
class ChaChaPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::ChaChaForcePortable(GetParam()); }
  void TearDown() override { detail::ChaChaForcePortable(false); }
};
INSTANTIATE_TEST_SUITE_P(Crypto, ChaChaPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "vector"; });

// RFC 8439 section 2.3.2 (block function, counter 1) and 2.4.2 (encryption).
TEST_P(ChaChaPaths, Rfc8439Vectors) {
  auto s = ChaChaStream::New(kRfcKey, Hex("000000090000004a00000000"));
  ASSERT_TRUE(s);
  // A new stream starts at block 0, but both RFC examples count from 1.
  s->SeekBlock(1);
  EXPECT_EQ(ToHex(Keystream(*s, 64)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");

  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto e = ChaChaStream::New(kRfcKey, Hex("000000000000004a00000000"));
  ASSERT_TRUE(e);
  e->SeekBlock(1);
  std::vector<uint8_t> ct(plain.begin(), plain.end());
  // Input and output are the same buffer, so this also covers encryption in place.
  e->XorKeyStream(ct, ct);
  EXPECT_EQ(
      ToHex(ct),
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d6"
      "24e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a3"
      "5be6b40b8eedf2785e42874d");
}

// draft-irtf-cfrg-xchacha section 2.2.1.
TEST(ChaCha, HChaCha20Vector) {
  uint8_t out[32];
  auto in = Hex("000000090000004a0000000031415927");
  HChaCha20(kRfcKey.data(), in.data(), out);
  EXPECT_EQ(ToHex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// All three nonce forms against libsodium, fed in uneven pieces so that the
// carried-over keystream between calls is exercised.
TEST_P(ChaChaPaths, MatchesLibsodiumInPieces) {
  // The fixed seed makes every run draw the same keys, nonces and messages, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (size_t nonce_len : {8, 12, 24}) {
    for (size_t total : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{511}, size_t{512},
                         size_t{513}, size_t{4099}}) {
      auto key = RandomBytes(rng, 32), nonce = RandomBytes(rng, nonce_len), msg = RandomBytes(rng, total);
      auto s = ChaChaStream::New(key, nonce);
      ASSERT_TRUE(s);
      std::vector<uint8_t> out(total);
      // The steps begin 1, 8, 57, 100, so the third call covers bytes 9 to 65 and ends two bytes
      // into the second block. The next call must use up the rest of that block before making new
      // ones.
      for (size_t pos = 0, step = 1; pos < total; pos += step, step = step * 7 % 300 + 1) {
        size_t n = std::min(step, total - pos);
        s->XorKeyStream(std::span(out).subspan(pos, n), std::span(msg).subspan(pos, n));
      }
      auto ks = SodiumStream(key, nonce, 0, total);
      // This turns ks from keystream into the expected ciphertext. It has to happen before the
      // one-call check below, which overwrites msg.
      for (size_t i = 0; i < total; ++i) ks[i] ^= msg[i];
      EXPECT_EQ(out, ks) << "nonce " << nonce_len << " length " << total;
      auto whole = ChaChaStream::New(key, nonce);  // one call: the wide batches
      whole->XorKeyStream(msg, msg);
      EXPECT_EQ(msg, ks) << "nonce " << nonce_len << " length " << total << " in one call";
    }
  }
}

// Past the 32-bit block counter the keystream keeps going: the count runs on
// into the next state word (for the 12-byte form, its first nonce word), as
// libsodium and OpenSSL do, instead of wrapping back to block 0.
TEST_P(ChaChaPaths, KeepsRunningPastTheCounterLimit) {
  std::mt19937 rng(11);
  auto key = RandomBytes(rng, 32);
  for (size_t nonce_len : {8, 12, 24}) {
    auto nonce = RandomBytes(rng, nonce_len);
    auto s = ChaChaStream::New(key, nonce);
    ASSERT_TRUE(s);
    // The stream starts at block 0xfffffffa, so six blocks come before the 32-bit counter
    // overflows. The 12 blocks and 5 bytes read next put the carry in the middle.
    s->SeekBlock(0xffffffffu - 5);  // a vector batch straddles the carry
    auto got = Keystream(*s, 64 * 12 + 5);
    std::vector<uint8_t> want;
    if (nonce_len == 12) {
      // The same state words in the 8-byte form: counter = nonce word 0 : block.
      const uint64_t ic =
          (uint64_t{nonce[0]} | uint64_t{nonce[1]} << 8 | uint64_t{nonce[2]} << 16 | uint64_t{nonce[3]} << 24)
              << 32 |
          (0xffffffffu - 5);
      // The first nonce word, read little-endian, becomes the upper half of ic, and the other 8
      // bytes are the nonce. A nonce starting 01 02 03 04 gives ic 0x04030201fffffffa, which six
      // blocks later is 0x0403020200000000.
      want = SodiumStream(key, std::span(nonce).subspan(4), ic, got.size());
    } else {
      want = SodiumStream(key, nonce, 0xffffffffu - 5, got.size());
    }
    EXPECT_EQ(ToHex(got), ToHex(want)) << nonce_len;
    s->SeekBlock(0);
    // Block 6 of got is the first after the overflow, with the low counter word at 0. It would
    // equal block 0 if the counter simply wrapped, and also if SeekBlock(0) left the carry in the
    // upper word.
    EXPECT_NE(ToHex(std::span(got).subspan(64 * 6, 64)), ToHex(Keystream(*s, 64)));
  }

  // OpenSSL's raw ChaCha20 (counter and 12-byte nonce in one 16-byte IV)
  // carries the same way.
  auto nonce = RandomBytes(rng, 12);
  // The first four bytes are the block counter 0xffffffff, so the first of the three blocks
  // precedes the carry and the other two follow it.
  std::vector<uint8_t> iv = {0xff, 0xff, 0xff, 0xff};
  iv.insert(iv.end(), nonce.begin(), nonce.end());
  std::vector<uint8_t> ossl(64 * 3, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(c, ossl.data(), &n, ossl.data(), static_cast<int>(ossl.size())), 1);
  EVP_CIPHER_CTX_free(c);
  auto s = ChaChaStream::New(key, nonce);
  s->SeekBlock(0xffffffffu);
  EXPECT_EQ(ToHex(Keystream(*s, ossl.size())), ToHex(ossl));
}

// Reduced-round keystreams (12-byte nonce) against an independent
// implementation.
TEST_P(ChaChaPaths, ReducedRoundsMatchReference) {
  std::mt19937 rng(3);
  // The inputs are kept because the reference answers arrive only after all requests have been
  // collected; cases[i], req[i] and ref.lines[i] belong together.
  struct Case {
    int rounds;
    std::vector<uint8_t> key, nonce;
    uint32_t counter;
    size_t len;
  };
  std::vector<Case> cases;
  std::vector<std::string> req;
  for (int rounds : {8, 12, 20})
    for (size_t len : {size_t{1}, size_t{64}, size_t{300}, size_t{1030}}) {
      Case c{rounds, RandomBytes(rng, 32), RandomBytes(rng, 12), static_cast<uint32_t>(rng() % 1000), len};
      req.push_back("chacha " + std::to_string(rounds) + " " + ToHex(c.key) + " " + ToHex(c.nonce) + " " +
                    std::to_string(c.counter) + " " + std::to_string(len));
      // c is moved from only after its fields have gone into the request.
      cases.push_back(std::move(c));
    }
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  ASSERT_EQ(ref.lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto s = ChaChaStream::New(cases[i].key, cases[i].nonce, cases[i].rounds);
    ASSERT_TRUE(s);
    s->SeekBlock(cases[i].counter);
    EXPECT_EQ(ToHex(Keystream(*s, cases[i].len)), ref.lines[i]) << cases[i].rounds << " rounds";
  }
}

// Each row breaks a single parameter and keeps the others valid, so the message must come from
// that check.
TEST(ChaCha, RefusesBadParameters) {
  std::vector<uint8_t> key(32), nonce(12);
  struct Case {
    size_t key, nonce;
    int rounds;
    const char* error;
  } cases[] = {
      {31, 12, 20, "chacha20: wrong key size"},
      {32, 16, 20, "chacha20: wrong nonce size"},
      {32, 0, 20, "chacha20: wrong nonce size"},
      {32, 12, 10, "chacha20: unsupported round count"},
  };
  for (const auto& c : cases) {
    auto s = ChaChaStream::New(std::vector<uint8_t>(c.key), std::vector<uint8_t>(c.nonce), c.rounds);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zarvo::crypto
