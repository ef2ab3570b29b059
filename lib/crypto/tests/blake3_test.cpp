#include "lib/crypto/blake3.h"

#include <gtest/gtest.h>

#include "lib/crypto/tests/test_util.h"

namespace zarvo::crypto {
namespace {

using testing::Arg;
using testing::Counting;
using testing::Hex;
using testing::ToHex;

constexpr std::string_view kKeyedHashKey = "whats the Elephant doing in the ";  // 32 bytes
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// The input lengths of the published BLAKE3 test vectors: around block,
// chunk and subtree boundaries.
constexpr size_t kLengths[] = {0,    1,    2,    7,    8,    63,   64,    65,    127,   128,  129,
                               1023, 1024, 1025, 2048, 2049, 3072, 3073,  4096,  4097,  5120, 5121,
                               6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400};
constexpr size_t kOut = 131;  // extended output, as in the published vectors

std::span<const uint8_t, 32> KeySpan() {
  return std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(kKeyedHashKey.data()), 32);
}

std::vector<uint8_t> Ours(const std::string& mode, ConstBytes in, size_t out_len) {
  Blake3 h = mode == "hash"    ? Blake3()
             : mode == "keyed" ? Blake3::Keyed(KeySpan())
                               : Blake3::DeriveKey(kContext);
  h.Update(in);
  std::vector<uint8_t> out(out_len);
  h.Finalize(out);
  return out;
}

TEST(Blake3, KnownDigests) {
  struct Case {
    std::string_view in, digest;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
  };
  for (const auto& c : cases) {
    auto d = Blake3Hash(ConstBytes(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    EXPECT_EQ(ToHex(d), c.digest) << c.in;
  }
}

// Every mode at every vector length with extended output, against an
// independent implementation.
TEST(Blake3, MatchesReferenceInAllModes) {
  std::vector<std::string> req;
  const std::string key_hex = ToHex(ConstBytes(reinterpret_cast<const uint8_t*>(kKeyedHashKey.data()), kKeyedHashKey.size()));
  const std::string ctx_hex =
      ToHex(ConstBytes(reinterpret_cast<const uint8_t*>(kContext.data()), kContext.size()));
  for (size_t len : kLengths) {
    const std::string in = Arg(Counting(len));
    req.push_back("b3 hash - " + in + " " + std::to_string(kOut));
    req.push_back("b3 keyed " + key_hex + " " + in + " " + std::to_string(kOut));
    req.push_back("b3 derive " + ctx_hex + " " + in + " " + std::to_string(kOut));
  }
  auto ref = testing::AskOracle(req);
  ZARVO_ORACLE_OR_RETURN(ref);
  ASSERT_EQ(ref.lines.size(), req.size());
  size_t i = 0;
  for (size_t len : kLengths) {
    auto in = Counting(len);
    for (const char* mode : {"hash", "keyed", "derive"}) {
      EXPECT_EQ(ToHex(Ours(mode, in, kOut)), ref.lines[i]) << mode << " len " << len;
      ++i;
    }
  }
}

// Feeding the input in uneven pieces, reading output from an offset and
// finalizing twice all give what the one-shot call gives.
TEST(Blake3, IncrementalAndSeekAgreeWithOneShot) {
  for (size_t len : {size_t{0}, size_t{65}, size_t{1024}, size_t{1025}, size_t{5121}, size_t{31744}}) {
    auto in = Counting(len);
    std::vector<uint8_t> whole(200);
    Blake3Hash(in, whole);
    Blake3 h;
    for (size_t pos = 0, step = 1; pos < len; pos += step, step = step * 3 % 1031 + 1)
      h.Update(ConstBytes(in).subspan(pos, std::min(step, len - pos)));
    std::vector<uint8_t> part(200);
    h.Finalize(part);
    EXPECT_EQ(part, whole) << len;
    std::vector<uint8_t> tail(77);
    h.FinalizeSeek(123, tail);
    EXPECT_EQ(tail, std::vector<uint8_t>(whole.begin() + 123, whole.end())) << len;
    // The 32-byte digest is the head of longer output (tokens take 32 of 64).
    auto d = h.Sum();
    EXPECT_TRUE(std::equal(d.begin(), d.end(), whole.begin()));
    h.Reset();
    h.Update(in);
    EXPECT_EQ(h.Sum(), d);
  }
}

TEST(Blake3, OneShotHelpersUseTheirModes) {
  auto in = Counting(1500);
  EXPECT_EQ(ToHex(Blake3KeyedHash(KeySpan(), in)), ToHex(Ours("keyed", in, 32)));
  std::vector<uint8_t> dk(32);
  Blake3DeriveKey(kContext, in, dk);
  EXPECT_EQ(dk, Ours("derive", in, 32));
  EXPECT_NE(dk, Ours("hash", in, 32));
  // The context is taken byte for byte, embedded zero bytes included.
  std::vector<uint8_t> a(32), b(32);
  Blake3DeriveKey(std::string_view("ctx\0a", 5), in, a);
  Blake3DeriveKey(std::string_view("ctx\0b", 5), in, b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zarvo::crypto
