// AEZ against the vectors of its reference code: the hash, the PRF and
// whole encryptions over short (AEZ-tiny) and long (AEZ-core) messages.
#include <gtest/gtest.h>

#include "lib/crypto/extra/aez_internal.h"
#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/tests/test_util.h"

namespace zarvo::crypto::extra {
namespace {

using testing::Hex;
using testing::ToHex;

#include "lib/crypto/extra/tests/aez_vectors.inc"

// The result points into k, so the vector must outlive it and hold at least 48 bytes.
std::span<const uint8_t, 48> Key48(const std::vector<uint8_t>& k) { return std::span<const uint8_t, 48>(k.data(), 48); }

TEST(Aez, HashAndPrfVectors) {
  // HwAes gives null where the processor has no support, and that pass is skipped; the portable
  // code is tested either way.
  for (const xdetail::AesOps* ops : {&xdetail::SoftAes(), xdetail::HwAes()}) {
    if (!ops) continue;
    for (const auto& v : kAezHash) {
      auto key = Hex(v.key);
      xdetail::AezKey k(Key48(key), *ops);
      std::vector<std::vector<uint8_t>> raw;
      for (const char* p : v.parts) raw.push_back(Hex(p));
      // The parts are views into raw, so raw is filled first and has to stay alive through the
      // Hash call.
      std::vector<ConstBytes> parts(raw.begin(), raw.end());
      uint8_t delta[16];
      k.Hash(v.tau_bits, parts, delta);
      EXPECT_EQ(ToHex(delta, 16), v.out) << v.key;
    }
    for (const auto& v : kAezPrf) {
      auto key = Hex(v.key), delta = Hex(v.delta);
      xdetail::AezKey k(Key48(key), *ops);
      // Here tau sizes the output in bytes, whereas Hash above is given tau_bits.
      std::vector<uint8_t> out(v.tau);
      k.Prf(delta.data(), out);
      EXPECT_EQ(ToHex(out), v.out) << v.key;
    }
  }
}

TEST(Aez, EncryptVectors) {
  for (const auto& v : kAezEncrypt) {
    auto key = Hex(v.key), nonce = Hex(v.nonce), msg = Hex(v.msg), want = Hex(v.out);
    std::vector<std::vector<uint8_t>> raw;
    for (const char* a : v.ad) raw.push_back(Hex(a));
    std::vector<ConstBytes> ad(raw.begin(), raw.end());
    // The ciphertext is tau bytes longer than the message, and decryption gives back the shorter
    // length.
    std::vector<uint8_t> out(msg.size() + v.tau);
    AezEncrypt(Key48(key), nonce, ad, v.tau, msg, out);
    ASSERT_EQ(ToHex(out), ToHex(want)) << "len " << msg.size() << " tau " << v.tau;
    std::vector<uint8_t> back(msg.size());
    ASSERT_TRUE(AezDecrypt(Key48(key), nonce, ad, v.tau, want, back)) << msg.size();
    EXPECT_EQ(back, msg);
    // With tau 0 there is no redundancy to check, so a changed ciphertext has nothing to be
    // refused by; the tamper test needs tau above 0.
    if (v.tau) {
      want[want.size() / 2] ^= 1;
      EXPECT_FALSE(AezDecrypt(Key48(key), nonce, ad, v.tau, want, back));
    }
  }
}

}  // namespace
}  // namespace zarvo::crypto::extra
