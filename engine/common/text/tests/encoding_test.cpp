#include "engine/common/text/encoding.h"

#include <gtest/gtest.h>

namespace zarvo::text {
namespace {

TEST(Base64, EncodesAllVariants) {
  struct Case {
    std::string in, std, url, raw_std;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-", "+//+"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StdEncoding.EncodeToString(c.in), c.std);
    EXPECT_EQ(URLEncoding.EncodeToString(c.in), c.url);
    EXPECT_EQ(RawStdEncoding.EncodeToString(c.in), c.raw_std);
    EXPECT_EQ(StdEncoding.DecodeString(c.std).value(), c.in);
    EXPECT_EQ(URLEncoding.DecodeString(c.url).value(), c.in);
    EXPECT_EQ(RawStdEncoding.DecodeString(c.raw_std).value(), c.in);
  }
}

TEST(Base64, DecodeErrorsAndPartialOutput) {
  struct Case {
    const Base64Encoding* enc;
    const char* in;
    const char* want;  // decoded bytes before the error
    const char* err;   // nullptr: success
  } cases[] = {
      {&StdEncoding, "Zm9v\r\nYmFy", "foobar", nullptr},
      {&StdEncoding, "Zm9vYg==", "foob", nullptr},
      {&StdEncoding, "Zm9vYg", "foo", "illegal base64 data at input byte 4"},
      {&StdEncoding, "Zm9vYg=", "foo", "illegal base64 data at input byte 7"},
      {&StdEncoding, "Zm9vY===", "foo", "illegal base64 data at input byte 5"},
      {&StdEncoding, "Zg==Zg==", "f", "illegal base64 data at input byte 4"},
      {&StdEncoding, "Zm9v!", "foo", "illegal base64 data at input byte 4"},
      {&StdEncoding, "-_8=", "", "illegal base64 data at input byte 0"},
      {&RawStdEncoding, "Zm9vYg", "foob", nullptr},
      {&RawStdEncoding, "Zm9vYg==", "foo", "illegal base64 data at input byte 6"},
      {&RawStdEncoding, "Zm9vY", "foo", "illegal base64 data at input byte 4"},
      {&RawURLEncoding, "-_8", "\xfb\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto p = c.enc->Decode(c.in);
    EXPECT_EQ(p.data, c.want) << c.in;
    if (c.err) {
      ASSERT_TRUE(p.error) << c.in;
      EXPECT_EQ(p.error->Text(), c.err);
      EXPECT_FALSE(c.enc->DecodeString(c.in));
    } else {
      EXPECT_FALSE(p.error) << c.in << ": " << p.error->Text();
    }
  }
  EXPECT_TRUE(StdEncoding.DecodeString("Zh==").has_value());
  EXPECT_EQ(StdEncoding.Strict().DecodeString("Zh==").error().Text(), "illegal base64 data at input byte 2");
}

TEST(Base64, TolerantShareLinkDecoder) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: fails
  } cases[] = {
      {"YWVzLTI1Ni1nY206cGFzcw", "aes-256-gcm:pass"},    // unpadded standard
      {"YWVzLTI1Ni1nY206cGFzcw==", "aes-256-gcm:pass"},  // padded
      {"-_8", "\xfb\xff"},                               // URL-safe without padding
      {"-_8=", "\xfb\xff"},                              // URL-safe with padding
      {"not base64!", nullptr},
  };
  for (const auto& c : cases) {
    auto r = TryDecodeBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "invalid base64-encoded string");
    }
  }
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_EQ(HexDecode("abc").error().Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Text(), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(HexDecode("abg").error().Text(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("0\x01").error().Text(), "encoding/hex: invalid byte: U+0001");
  EXPECT_EQ(HexDecode("\xe4\x00").error().Text(), "encoding/hex: invalid byte: U+00E4 'ä'");
}

}  // namespace
}  // namespace zarvo::text
