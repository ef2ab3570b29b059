// The AEADs through the common interface: known answers, round trips over
// awkward sizes, in-place use and refusal of anything tampered with.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <random>

#include "lib/crypto/extra/extra.h"
#include "lib/crypto/extra/tests/test_util.h"

namespace zarvo::crypto::extra {
namespace {

using testing::Hex;
using testing::ToHex;

// One known answer, all fields in hex. The sealed field is the whole output of Seal, 16 bytes
// longer than msg.
struct Known {
  const char* key;
  const char* nonce;
  const char* ad;
  const char* msg;
  const char* sealed;
};

// The output is sized to the message plus the overhead, so an empty message still yields a 16-byte
// result.
std::vector<uint8_t> SealAll(const Aead& a, const Known& k) {
  auto nonce = Hex(k.nonce), ad = Hex(k.ad), msg = Hex(k.msg);
  std::vector<uint8_t> out(msg.size() + a.Overhead());
  a.Seal(out, nonce, msg, ad);
  return out;
}

// Checks both directions: sealing must give the listed bytes, and opening those bytes must give
// the message back. A failed ASSERT here leaves only this helper, not the test that called it.
void CheckKnown(const std::function<Result<std::unique_ptr<Aead>>(ConstBytes)>& make,
                std::span<const Known> cases) {
  for (const auto& k : cases) {
    auto a = make(Hex(k.key));
    ASSERT_TRUE(a);
    // Passing the expected text through Hex and ToHex brings it to lower case without spaces, so
    // the comparison is of bytes and not of spelling.
    EXPECT_EQ(ToHex(SealAll(**a, k)), ToHex(Hex(k.sealed))) << k.msg;
    auto sealed = Hex(k.sealed);
    // Relies on a 16-byte overhead and on vectors at least that long; a shorter one would wrap the
    // size.
    std::vector<uint8_t> back(sealed.size() - 16);
    ASSERT_TRUE((*a)->Open(back, Hex(k.nonce), sealed, Hex(k.ad)));
    EXPECT_EQ(ToHex(back), ToHex(Hex(k.msg)));
  }
}

TEST(DeoxysII, SpecificationVectors) {
  // The Deoxys-II-256-128 vectors of the Deoxys v1.43 reference code.
  const char* key = "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";
  const char* nonce = "202122232425262728292a2b2c2d2e";
  // The cases take associated data alone, message alone, both and neither. The 33-byte inputs run
  // one byte past two 16-byte blocks, and the last case pairs one with 17 bytes of associated
  // data, so the partial-block paths are used on both sides.
  const Known cases[] = {
      {key, nonce, "", "", "2b97bd77712f0cde975309959dfe1d7c"},
      {key, nonce, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
       "54708ae5565a71f147bdb94d7ba3aed7"},
      {key, nonce, "f495c9c03d29989695d98ff5d430650125805c1e0576d06f26cbda42b1f82238b8", "",
       "3277689dc4208cc1ff59d15434a1baf1"},
      {key, nonce, "", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc192ce3aec3a4b72ff9eab71c2a93492fa"},
      {key, nonce, "", "15cd77732f9d0c4c6e581ef400876ad9188c5b8850ebd38224da95d7cdc99f7acc",
       "e5ffd2abc5b459a73667756eda6443ede86c0883fc51dd75d22bb14992c684618c5fa78d57308f19d0252072ee39df5ecc"},
      {key, nonce, "000102030405060708090a0b0c0d0e0f",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "109f8a168b36dfade02628a9e129d5257f03cc7912aefa79729b67b186a2b08f6549f9bf10acba0a451dbb2484a60d90"},
      {key, nonce, "000102030405060708090a0b0c0d0e0f10",
       "422857fb165af0a35c03199fb895604dca9cea6d788954962c419e0d5c225c0327",
       "7d772203fa38be296d8d20d805163130c69aba8cb16ed845c2296c61a8f34b394e0b3f10e3933c78190b24b33008bf80e9"},
  };
  CheckKnown(NewDeoxysII256, cases);
}

TEST(LeaGcm, IndependentImplementationVectors) {
  // Computed with another library's GCM<LEA> (the LEA block itself is checked
  // against the published vectors in primitives_test).
  const char* nonce = "cafebabefacedbaddecaf888";
  const char* ad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  const char* msg =
      "01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d"
      "747b828990979ea5";
  // Each key size, 16, 24 and 32 bytes, is tried with empty input and with 20 bytes of associated
  // data and a 61-byte message. Neither length is a multiple of 16, so GHASH has to pad both.
  const Known cases[] = {
      {"000102030405060708090a0b0c0d0e0f", nonce, "", "", "9a18168cf0b336f4f56783ff048633c4"},
      {"000102030405060708090a0b0c0d0e0f", nonce, ad, msg,
       "c9fe4378d0fdaf9b1e185d6318056925e4614bdc6480ce1192c201f6883d811b6ecae6635117123d5f5f9934dc2b4c56e0d7e7fca3"
       "53ee73ee0d241d64354f50f49ed00bbd8a7df57caa0b2e1f"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", nonce, "", "", "2e6580617c0337bde85ffb72f4d44fab"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", nonce, ad, msg,
       "58aceca1f64b95c5a02e761c3c525bbaffd6305f38dfe715ff960895c6de31ed67a0dc8e0ca5d4d424d05f24a12fd446ae3ad792ad"
       "ae78fa43d1c9feced83b00d156c51b09ba55b4fa74fa95c2"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nonce, "", "",
       "76f2fac21e427959dc9f0c839e4fe42f"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nonce, ad, msg,
       "47d102a5f4a74be348dc833da2e05b38840e71cccf7beb048e139c287a74219dc823cfe03a814b15294d741abdae385689df60d54c"
       "5fad9ce1be38b0275fb9dc94c023a7426e141197481ff6b7"},
  };
  CheckKnown(NewLeaGcm, cases);
}

TEST(RabbitPoly1305, MatchesItsConstruction) {
  // No published vectors exist for this pairing: rebuild it from the two
  // checked parts (Rabbit here, Poly1305 from libsodium) and compare.
  std::mt19937 rng(11);
  // The lengths sit on and around one block, then go to many blocks. The associated data varies
  // too: 100 % 37 gives 26 bytes and 1000 % 37 gives 1.
  for (size_t len : {0, 1, 15, 16, 17, 100, 1000}) {
    std::vector<uint8_t> key(16), iv(8), ad(len % 37), msg(len);
    for (auto* v : {&key, &iv, &ad, &msg})
      for (auto& b : *v) b = rng();
    Rabbit r(std::span<const uint8_t, 16>(key.data(), 16), iv);
    uint8_t otk[32] = {};
    // Has to come before the message is encrypted, since both draw on one running keystream: bytes
    // 0 to 31 are the Poly1305 key and the message starts at byte 32.
    r.XorKeyStream(otk, otk, 32);
    std::vector<uint8_t> ct(len);
    r.XorKeyStream(ct.data(), msg.data(), len);
    std::vector<uint8_t> mac_in;
    // Rounds the length up to a multiple of 16 with zeros: 17 becomes 32, while 0 and 16 stay as
    // they are. Padding the whole buffer equals padding each part, because each part begins on a
    // block border.
    auto pad = [&] { mac_in.resize((mac_in.size() + 15) / 16 * 16, 0); };
    mac_in.insert(mac_in.end(), ad.begin(), ad.end());
    pad();
    mac_in.insert(mac_in.end(), ct.begin(), ct.end());
    pad();
    // Both lengths go in as 8 little-endian bytes, associated data first; 1000 is written as e8 03
    // and six zeros.
    for (uint64_t n : {uint64_t(ad.size()), uint64_t(len)})
      for (int i = 0; i < 8; i++) mac_in.push_back(uint8_t(n >> (8 * i)));
    uint8_t tag[16];
    crypto_onetimeauth_poly1305(tag, mac_in.data(), mac_in.size(), otk);
    ct.insert(ct.end(), tag, tag + 16);

    auto a = NewRabbitPoly1305(key);
    ASSERT_TRUE(a);
    std::vector<uint8_t> out(len + 16);
    (*a)->Seal(out, iv, msg, ad);
    EXPECT_EQ(ToHex(out), ToHex(ct)) << len;
  }
}

// A constructor with the key and nonce sizes its AEAD must report.
struct Algo {
  const char* name;
  std::function<Result<std::unique_ptr<Aead>>(ConstBytes)> make;
  size_t key, nonce;
};

// NewLeaGcm appears three times because the key length picks the variant. The lambdas give NewAez
// the one-argument form that make expects, once without a nonce size and once with 16.
const Algo kAlgos[] = {
    {"deoxys-ii-256-128", NewDeoxysII256, 32, 15},
    {"lea-128-gcm", NewLeaGcm, 16, 12},
    {"lea-192-gcm", NewLeaGcm, 24, 12},
    {"lea-256-gcm", NewLeaGcm, 32, 12},
    {"rabbit128-poly1305", NewRabbitPoly1305, 16, 8},
    {"aez-384", [](ConstBytes k) { return NewAez(k); }, 48, 12},
    {"aez-384 16-byte nonce", [](ConstBytes k) { return NewAez(k, 16); }, 48, 16},
};

TEST(ExtraAeads, RoundTripInPlaceAndTamper) {
  // The fixed seed makes every run use the same data, so a failure can be repeated.
  std::mt19937 rng(3);
  for (const auto& al : kAlgos) {
    SCOPED_TRACE(al.name);
    std::vector<uint8_t> key(al.key), nonce(al.nonce);
    for (auto& b : key) b = rng();
    auto made = al.make(key);
    ASSERT_TRUE(made);
    const Aead& a = **made;
    EXPECT_EQ(a.KeySize(), al.key);
    EXPECT_EQ(a.NonceSize(), al.nonce);
    EXPECT_EQ(a.Overhead(), 16u);
    // Chosen around the 16-byte block borders, with longer messages to reach any bulk paths.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 255, 1400, 4097}) {
      SCOPED_TRACE(len);
      for (auto& b : nonce) b = rng();
      std::vector<uint8_t> msg(len), ad(len % 23);
      for (auto& b : msg) b = rng();
      for (auto& b : ad) b = rng();
      std::vector<uint8_t> sealed(len + 16);
      a.Seal(sealed, nonce, msg, ad);

      // In place gives the same bytes.
      std::vector<uint8_t> buf(msg);
      buf.resize(len + 16);
      // The input view is built after the resize, which may move the buffer. Input and output then
      // start at the same address, with 16 spare bytes for the overhead.
      a.Seal(buf, nonce, ConstBytes(buf.data(), len), ad);
      ASSERT_EQ(buf, sealed);

      std::vector<uint8_t> plain(len);
      ASSERT_TRUE(a.Open(plain, nonce, sealed, ad));
      ASSERT_EQ(plain, msg);
      ASSERT_TRUE(a.Open(Bytes(buf.data(), len), nonce, buf, ad));
      // Only the first len bytes are compared; buf is 16 bytes longer than the message.
      ASSERT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));

      // A flipped bit anywhere, other data or another nonce: refused, output wiped.
      std::vector<size_t> flips = {len + 15, len};
      if (len) flips.push_back(len / 2);
      for (size_t pos : flips) {
        auto bad = sealed;
        bad[pos] ^= 0x40;
        // Filled with 0xAA so that the zero check below proves Open wiped the buffer, not that it
        // was left untouched.
        std::vector<uint8_t> out(len, 0xAA);
        auto r = a.Open(out, nonce, bad, ad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(Is(r.error(), ErrOpen()));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
      }
      std::vector<uint8_t> other_ad(ad);
      // One added zero byte would go unnoticed if the associated data were padded with zeros
      // without its length being bound in.
      other_ad.push_back(0);
      EXPECT_FALSE(a.Open(plain, nonce, sealed, other_ad));
      auto other_nonce = nonce;
      other_nonce[0] ^= 1;
      EXPECT_FALSE(a.Open(plain, other_nonce, sealed, ad));
    }
    // Shorter than a tag.
    std::vector<uint8_t> shorty(15);
    EXPECT_FALSE(a.Open(Bytes(), nonce, shorty, {}));
    // Wrong key sizes.
    EXPECT_FALSE(al.make(std::vector<uint8_t>(al.key + 1)));
  }
}

}  // namespace
}  // namespace zarvo::crypto::extra
