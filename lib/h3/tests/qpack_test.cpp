// QPACK without a dynamic table: the Huffman code against the published
// examples and an independent HPACK decoder, prefixed integers, and field
// sections (the encoder's choices, decoding faults).
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include "lib/h3/errors.h"
#include "lib/h3/qpack.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::h3 {
namespace {

using quic::testutil::Hex;
using quic::testutil::ToHex;

std::string Bytes(const std::vector<uint8_t>& v) { return ToHex(v); }

// RFC 7541 C.4 and C.6: strings and their Huffman encodings.
TEST(Huffman, PublishedExamples) {
  struct Case {
    std::string text, hex;
  } cases[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> enc;
    HuffmanEncode(c.text, enc);
    EXPECT_EQ(Bytes(enc), c.hex);
    EXPECT_EQ(HuffmanEncodedLen(c.text), enc.size());
    std::string dec;
    ASSERT_TRUE(HuffmanDecode(Hex(c.hex), dec));
    EXPECT_EQ(dec, c.text);
  }
}

// Every byte value, in strings nghttp2's HPACK decoder must read back: our
// code table is checked against an independent one.
TEST(Huffman, EveryByteAgainstAnIndependentDecoder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t start = 0; start < 256; start += 16) {
    std::string s = all.substr(start, 16) + all.substr(0, start % 7);
    std::vector<uint8_t> enc;
    HuffmanEncode(s, enc);
    std::string ours;
    ASSERT_TRUE(HuffmanDecode(enc, ours));
    EXPECT_EQ(ours, s);
    // An HPACK literal without indexing, new name "x", Huffman value.
    std::vector<uint8_t> block = {0x00, 0x01, 'x'};
    AppendPrefixInt(block, 0x80, 7, enc.size());
    block.insert(block.end(), enc.begin(), enc.end());
    nghttp2_hd_inflater* inf = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
    nghttp2_nv nv;
    int flags = 0;
    std::string got;
    const uint8_t* p = block.data();
    size_t left = block.size();
    while (left > 0) {
      auto n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, p, left, 1);
      ASSERT_GE(n, 0);
      p += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) got.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    }
    nghttp2_hd_inflate_del(inf);
    EXPECT_EQ(got, s);
  }
}

// Padding must be at most 7 bits of ones; EOS may not appear.
TEST(Huffman, PaddingAndEosRules) {
  struct Case {
    const char* hex;
    bool ok;
    const char* why;
  } cases[] = {
      {"1f", true, "'a' (00011) and three bits of padding"},
      {"18", false, "padding of zeros"},
      {"1fff", false, "padding longer than seven bits"},
      {"ff", false, "an incomplete code of eight ones"},
      {"fffffffc", false, "EOS (30 ones) in the string"},
      {"", true, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string out;
    EXPECT_EQ(HuffmanDecode(Hex(c.hex), out), c.ok);
  }
}

// RFC 7541 C.1: 10 and 1337 in a 5-bit prefix, 42 in 8 bits; and the
// limits of what we read.
TEST(PrefixInt, ExamplesAndLimits) {
  struct Case {
    int prefix;
    uint64_t v;
    const char* hex;
  } cases[] = {
      {5, 10, "0a"}, {5, 1337, "1f9a0a"}, {8, 42, "2a"}, {6, 63, "3f00"}, {7, (uint64_t{1} << 62) - 1, ""}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendPrefixInt(out, 0, c.prefix, c.v);
    if (*c.hex) {
      EXPECT_EQ(Bytes(out), c.hex);
    }
    size_t pos = 0;
    uint64_t back = 0;
    ASSERT_TRUE(ReadPrefixInt(out, pos, c.prefix, back));
    EXPECT_EQ(back, c.v);
    EXPECT_EQ(pos, out.size());
    // Every shorter input is truncated.
    for (size_t n = 0; n < out.size(); ++n) {
      size_t p = 0;
      EXPECT_FALSE(ReadPrefixInt(std::span(out).first(n), p, c.prefix, back));
    }
  }
  // Past 2^62 - 1, and continuation bytes without end.
  for (const char* hex : {"7fc1ffffffffffffff3f", "7fffffffffffffffffffff01"}) {
    size_t pos = 0;
    uint64_t v = 0;
    EXPECT_FALSE(ReadPrefixInt(Hex(hex), pos, 7, v)) << hex;
  }
}

// RFC 9204 B.1: a literal with a static name reference; our encoder's
// choices (indexed, name reference, literal name, Huffman when shorter)
// read back the same.
TEST(FieldSection, EncodeAndDecode) {
  auto f = DecodeFieldSection(Hex("0000510b2f696e6465782e68746d6c"), 1 << 16);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f, (Fields{{":path", "/index.html"}}));

  Fields fields = {{":method", "GET"},
                   {":scheme", "https"},
                   {":path", "/index.html"},
                   {":authority", "example"},
                   {"x-custom", "value"},
                   {"content-type", "text/plain"},
                   {"empty", ""}};
  auto block = EncodeFieldSection(fields);
  // GET, https and text/plain are exact static matches (one byte each).
  EXPECT_EQ(Bytes(std::vector<uint8_t>(block.begin(), block.begin() + 4)), "0000d1d7");
  auto back = DecodeFieldSection(block, 1 << 16);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, fields);
}

TEST(FieldSection, Faults) {
  struct Case {
    const char* hex;
    uint64_t code;
    const char* why;
  } cases[] = {
      {"0200", kQpackDecompressionFailed, "a required insert count"},
      {"000080", kQpackDecompressionFailed, "an indexed dynamic entry"},
      {"000010", kQpackDecompressionFailed, "an indexed post-base entry"},
      {"0000400161", kQpackDecompressionFailed, "a literal with a dynamic name"},
      {"0000000161", kQpackDecompressionFailed, "a literal with a post-base name"},
      {"0000ff24", kQpackDecompressionFailed, "static index 99"},
      {"0000510b2f69", kQpackDecompressionFailed, "a truncated value"},
      {"00", kQpackDecompressionFailed, "a truncated prefix"},
      {"00005f", kQpackDecompressionFailed, "a truncated index"},
      {"000051ff", kQpackDecompressionFailed, "an invalid Huffman value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto f = DecodeFieldSection(Hex(c.hex), 1 << 16);
    ASSERT_FALSE(f);
    EXPECT_EQ(CodeOf(f.error()), c.code);
    EXPECT_TRUE(IsConnectionError(f.error()));
  }
  // Over the announced size: a stream error.
  auto big = EncodeFieldSection(Fields{{"a", std::string(100, 'b')}});
  auto f = DecodeFieldSection(big, 100);
  ASSERT_FALSE(f);
  EXPECT_EQ(CodeOf(f.error()), kExcessiveLoad);
  EXPECT_FALSE(IsConnectionError(f.error()));
}

}  // namespace
}  // namespace zarvo::h3
