// AES-CCM and the AES keystreams against answers recorded from nettle, an
// implementation that shares no code with OpenSSL (key bytes i*7+1, nonce
// a0.., additional data 30.., IV f0.., plaintext bytes i*3).
#include <gtest/gtest.h>

#include "lib/crypto/aeads.h"
#include "lib/crypto/stream.h"
#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Byte i is i * mul + add, reduced modulo 256 by the cast. kPlain goes past that limit: with mul
// 3, i = 85 gives 255 and i = 86 gives 258, which is stored as 2. The recorded answers below
// depend on these exact bytes, so changing the formula or its arguments invalidates both tables.
std::vector<uint8_t> Pattern(size_t n, int mul, int add) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * mul + add);
  return v;
}

// The 16 and 24 byte AES keys are prefixes of kKey, so one pattern serves all three sizes. kIv
// runs from f0 to ff, so the first big-endian CTR increment already carries out of the last byte:
// the ending fe ff becomes ff 00.
const std::vector<uint8_t> kKey = Pattern(32, 7, 1), kNonce = Pattern(12, 1, 0xa0),
                           kAd = Pattern(13, 1, 0x30), kPlain = Pattern(100, 3, 0),
                           kIv = Pattern(16, 1, 0xf0);

// key and len are byte counts, and ad tells whether kAd or empty additional data is passed. sealed
// is the hex of the ciphertext followed by the 16-byte tag, so it holds 2 * (len + 16) digits: 32
// for an empty message, 66 for 17 bytes.
struct CcmVector {
  size_t key, len;
  bool ad;
  const char* sealed;
};
// The lengths cover an empty message, part of a block, one block plus a byte, and six blocks plus
// four bytes. Rows that differ only in ad have the same ciphertext and another tag, because
// additional data enters the MAC but not the keystream.
const CcmVector kCcm[] = {
    {16, 0, false, "cb95d97c3400fc272ff05a78a996a0de"},
    {16, 0, true, "bc708cdb72972212610c3a4ff176ad99"},
    {16, 1, false, "c00a929e86e7a315510c451a67d8f0ed2a"},
    {16, 1, true, "c0b4db90e9a67f19d9c3872fbb82f50a6e"},
    {16, 17, false,
     "c06a48da7dec462727adc01b1790fcfd783482a5c71e089391d2f37200e3cc8a"
     "86"},
    {16, 17, true,
     "c06a48da7dec462727adc01b1790fcfd7847726636916e01920e1c7459743e90"
     "81"},
    {16, 100, false,
     "c06a48da7dec462727adc01b1790fcfd787060957fdf961d02b7574968b8925e"
     "9ff65bb218469301694a8496b6153f9e991ef59f272825577822008a9927233e"
     "f0b54aa9f35a40bfbd67120eb7be2072c8b61f625bc0b6a3aee4d846e88714da"
     "e2072192c9b225e41d94a0321d700225eed41886"},
    {16, 100, true,
     "c06a48da7dec462727adc01b1790fcfd787060957fdf961d02b7574968b8925e"
     "9ff65bb218469301694a8496b6153f9e991ef59f272825577822008a9927233e"
     "f0b54aa9f35a40bfbd67120eb7be2072c8b61f625bc0b6a3aee4d846e88714da"
     "e20721925d6affbf1cd4fb24c5b9f5d272ba0aea"},
    {24, 0, false, "1bda661a511fc24373de3c2cdaf5ae78"},
    {24, 0, true, "9b0ac59c7815677197e5381e98876643"},
    {24, 1, false, "d62eab52ef1263e783b038eb25e6847334"},
    {24, 1, true, "d608ee81ff713eaefdf233171fbc46cff3"},
    {24, 17, false,
     "d688d1a63d4475cad92abe01770e66919c8792d42e95fa4b04a54211ec1b9aa3"
     "ea"},
    {24, 17, true,
     "d688d1a63d4475cad92abe01770e66919c65e7f8844c29393ee008f7f30438a1"
     "3a"},
    {24, 100, false,
     "d688d1a63d4475cad92abe01770e66919c58b423a5178d7de6d7ee0282c21b7c"
     "2eb23f678149611afe756f33135bc0ab1864249c88f387ee521894fff8260de4"
     "b475510da6568ca5cc353db44fdb1038a07f0fe0a8dc0748c595f735ca9eabc6"
     "015dc1aefb1078abae590db9ab5e0bfd477d82d0"},
    {24, 100, true,
     "d688d1a63d4475cad92abe01770e66919c58b423a5178d7de6d7ee0282c21b7c"
     "2eb23f678149611afe756f33135bc0ab1864249c88f387ee521894fff8260de4"
     "b475510da6568ca5cc353db44fdb1038a07f0fe0a8dc0748c595f735ca9eabc6"
     "015dc1ae08b058583a1a0c7bdf3295202eee6e14"},
    {32, 0, false, "5df3d9040fa53257107e8ca7a0e66e13"},
    {32, 0, true, "25b54ed76302f6af8dc98cf286f184ec"},
    {32, 1, false, "48a3ad379f1b79c3325b3e0480be139349"},
    {32, 1, true, "482b63273e9d649e024f387ed7abd408d8"},
    {32, 17, false,
     "484fab95fadb76c0119338b667ceba7add6a464db22473ec98b376412ef6aeb2"
     "77"},
    {32, 17, true,
     "484fab95fadb76c0119338b667ceba7add2fa32b3182aadcf1ec2586be05a7f4"
     "e6"},
    {32, 100, false,
     "484fab95fadb76c0119338b667ceba7addb0ee4f80c6c5617df897ff64709dc6"
     "88d3b761b7f1234e66ea1a3e42b2def8c234662776b57c2553915e1979395819"
     "433b479f0f6917c8e728496c1e3904bc5c1b07db89c63b0824eac71220384b0f"
     "66ffd6f7dd69ac7758dcbdc51ca47fa8b6033720"},
    {32, 100, true,
     "484fab95fadb76c0119338b667ceba7addb0ee4f80c6c5617df897ff64709dc6"
     "88d3b761b7f1234e66ea1a3e42b2def8c234662776b57c2553915e1979395819"
     "433b479f0f6917c8e728496c1e3904bc5c1b07db89c63b0824eac71220384b0f"
     "66ffd6f7f3f2105d42239a9c9ec90214346974a2"},
};

// Each row is sealed and compared with the recorded bytes, then opened three times with the same
// object: intact, with one tag bit flipped, and intact again.
TEST(AesCcm, MatchesNettleAndRejectsTampering) {
  for (const auto& v : kCcm) {
    // Key size, length and ad flag label a failure as three bytes. The casts lose nothing while
    // table values stay below 256; the largest now is 100.
    SCOPED_TRACE(
        testing::Arg(std::vector<uint8_t>{static_cast<uint8_t>(v.key), static_cast<uint8_t>(v.len), v.ad}));
    auto a = NewAesCcm(std::span(kKey).first(v.key));
    ASSERT_TRUE(a);
    const auto pt = std::span(kPlain).first(v.len);
    const ConstBytes ad = v.ad ? ConstBytes(kAd) : ConstBytes();
    // Seal puts the tag straight after the ciphertext, so the output needs 16 bytes more than the
    // plaintext.
    std::vector<uint8_t> got(v.len + 16);
    (*a)->Seal(got, kNonce, pt, ad);
    EXPECT_EQ(ToHex(got), v.sealed);
    std::vector<uint8_t> back(v.len);
    ASSERT_TRUE((*a)->Open(back, kNonce, got, ad));
    EXPECT_EQ(back, std::vector<uint8_t>(pt.begin(), pt.end()));
    // got has at least 16 bytes, so index v.len is in range even when v.len is 0.
    got[v.len] ^= 1;  // the tag; an empty message too
    EXPECT_FALSE((*a)->Open(back, kNonce, got, ad));
    // Flipping the same bit a second time restores the sealed message for the last Open.
    got[v.len] ^= 1;
    // A good message still opens after a bad one (the context recovers).
    EXPECT_TRUE((*a)->Open(back, kNonce, got, ad));
  }
  EXPECT_EQ(NewAesCcm(std::vector<uint8_t>(20)).error().Text(), "crypto/aes: invalid key size 20");
}

// Both strings are the hex of all 100 bytes of kPlain. These modes add no tag, so each has 200
// digits.
struct StreamVector {
  size_t key;
  const char* ctr;
  const char* cfb;
};
// In each row ctr and cfb agree in their first 16 bytes, since both modes XOR the first block with
// the encrypted IV. From byte 16 on they differ: CTR encrypts the next counter value, CFB the
// previous ciphertext block.
const StreamVector kStreams[] = {
    {16,
     "9b1dbe6716a3e9121acc3b6657b242e55d4c2ee98978733db8ad220b673bf5c7"
     "9aaa97c8b9e6af884a0a154ef7b46f4887e4eb5785677601f282dbbe5899f082"
     "f997c9b3b7dc6e6ae1f41b91e5ab3f6b63071444398f3157d0650db721ea55a4"
     "8866eff4",
     "9b1dbe6716a3e9121acc3b6657b242e5f0a63f6a085266d13c855b8938fa8521"
     "52ef7eae1829afbc02eb9752cee73d626f8bbedb6f855d3a594bcd269bd46834"
     "878e6153f4c3b0feb27632b2b47689b4dda6b445fe88251267857b92b5e13004"
     "e9ca0f6a"},
    {24,
     "a01743dff2b6a7283a5458beda7301aa90d673f97b6f57178b8e063bc58ba2e4"
     "27de6267155951403a64c1baea04bf6dbfa9f52e672ca726d7fdb67fce954765"
     "80fb1d698a4e90dba61d93a6084c5c252fa32a8b633193c4608d98b50f8442e3"
     "8e881031",
     "a01743dff2b6a7283a5458beda7301aac318643dbb6b082b3c27c7dd7c61f4c0"
     "c4f4698592d886797e47f3607ffc81f73d889f9d5fca47a1c9bc910844736e03"
     "3185c33f92aea6de8aa234a8dfcd21140b02eade41922408a712cf9d74079c15"
     "564ef7b8"},
    {32,
     "1fa8f4abea62a7b41acc28db97d446c60b9609195b9cf2d32b4b0da7727b90bc"
     "5acfc723ea096e1c38ec71cf646a48a30ea130b4f722bec18e3ef5a261935381"
     "eaded2eb0da9faaa5827224ee0de9ecb870266d93a32ead2f015b22bb64a2ac6"
     "75cf1860",
     "1fa8f4abea62a7b41acc28db97d446c648388387019fe3ba440d336e57653207"
     "f9cd10dabbdd6e0fe54f020616901b69a51c2e7e4c42a746f2c00a6e4cc405a6"
     "b1f621a9252f7dcad85ca6d0b6da79f79d462f09397e5cb00a27af8c54b72892"
     "2f2c84e2"},
};

// The three objects advance in step over the same slices, each carrying its own position from call
// to call. Only the joined output is compared, so a slip at any slice boundary shows up as a
// mismatch.
TEST(AesStream, CtrAndCfbMatchNettleAcrossCallBoundaries) {
  for (const auto& v : kStreams) {
    SCOPED_TRACE(v.key);
    const auto key = std::span(kKey).first(v.key);
    auto c = NewAesCtr(key, kIv);
    auto e = NewAesCfbEncrypter(key, kIv);
    auto d = NewAesCfbDecrypter(key, kIv);
    ASSERT_TRUE(c && e && d);
    // The decrypter is fed the recorded ciphertext, not cfb_got, so a fault in the encrypter
    // cannot hide or cause one in the decrypter.
    const auto cfb = Hex(v.cfb);
    // Odd slices: the keystream continues inside a block between calls.
    std::vector<uint8_t> ctr_got(kPlain.size()), cfb_got(kPlain.size()), back(kPlain.size());
    // The steps run 1, 4, 13, 3, 10, 31, 20, 24, so slices start at 0, 1, 5, 18, 21, 31, 62 and
    // 82. The slice at 5 crosses the block boundary at 16, and the one at 18 stays within a block.
    // The + 1 keeps step from reaching 0, which would loop forever.
    for (size_t off = 0, step = 1; off < kPlain.size(); off += step, step = step * 3 % 37 + 1) {
      // The last slice is cut to fit: at offset 82 the step is 24, but only 18 bytes remain.
      const size_t n = std::min(step, kPlain.size() - off);
      (*c)->XorKeyStream(std::span(ctr_got).subspan(off, n), std::span(kPlain).subspan(off, n));
      (*e)->XorKeyStream(std::span(cfb_got).subspan(off, n), std::span(kPlain).subspan(off, n));
      (*d)->XorKeyStream(std::span(back).subspan(off, n), std::span(cfb).subspan(off, n));
    }
    EXPECT_EQ(ToHex(ctr_got), v.ctr);
    EXPECT_EQ(ToHex(cfb_got), v.cfb);
    EXPECT_EQ(back, kPlain);
  }
  EXPECT_EQ(NewAesCtr(std::vector<uint8_t>(5), kIv).error().Text(), "crypto/aes: invalid key size 5");
}

}  // namespace
}  // namespace zarvo::crypto
