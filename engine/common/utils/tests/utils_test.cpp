/*
 * Pins down the exact results of the utils helpers: bandwidth parsing, UUIDs, MD5 values, text and
 * list helpers, and callbacks. Most tests compare against fixed texts and numbers, including the
 * full wording of errors. The seeded hash and random UUIDs have no fixed value, so only their
 * equality, inequality or bit layout is checked. Callback tests swap in an inline runner where
 * order matters and use the real blocking pool once.
 */
#include "engine/common/utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "engine/common/value/yaml.h"

namespace zarvo::utils {
namespace {

TEST(Bandwidth, Texts) {
  struct Case {
    std::string_view text;
    uint64_t want;
  };
  // A bare number is megabits: 100 * 1,000,000 / 8 = 12,500,000. Bit rates round down to whole
  // bytes, so "12bps" gives 1 and "5 bps" gives 0. Lower-case multipliers, a leading space and a
  // negative number are refused, which also shows as 0.
  const Case cases[] = {
      {"", 0},
      {"100", 12'500'000},
      {"+100", 12'500'000},
      {"100 Mbps", 12'500'000},
      {"100MBps", 100'000'000},
      {"800 Kbps", 100'000},
      {"1 Gbps", 125'000'000},
      {"1 GBps", 1'000'000'000},
      {"1 Tbps", 125'000'000'000},
      {"12bps", 1},
      {"5 bps", 0},
      {"5 Bps", 5},
      {"100 mbps", 0},
      {"100 kbps", 0},
      {"100 Mb/s", 0},
      {" 100 Mbps", 0},
      {"-5", 0},
      {"100\tMbps", 12'500'000},
      {"18446744073709551615Bps", UINT64_MAX},
      // Rates that do not fit 64 bits are refused, not wrapped.
      {"18446744073709551616Bps", 0},
      {"20000000 TBps", 0},
      {"9223372036854775807", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.want) << c.text;
  // StringToBps gives 0 for every refusal, so the reason is checked through ParseBps. The bare
  // number must be quoted as it was given, without the " Mbps" that is added while parsing.
  EXPECT_EQ(ParseBps("20000000 TBps").error().Text(), "bandwidth out of range: 20000000 TBps");
  EXPECT_EQ(ParseBps("9223372036854775807").error().Text(), "bandwidth out of range: 9223372036854775807");
  EXPECT_EQ(ParseBps("100 mbps").error().Text(), "invalid bandwidth: 100 mbps");
}

TEST(UUID, MapAcceptsEveryForm) {
  const std::string canon = "a3bb189e-8bf9-3888-9912-ace4e6543002";
  const std::string forms[] = {
      canon,
      "A3BB189E-8BF9-3888-9912-ACE4E6543002",
      "a3bb189e8bf938889912ace4e6543002",
      "{a3bb189e-8bf9-3888-9912-ace4e6543002}",
      "{a3bb189e8bf938889912ace4e6543002}",
      "urn:uuid:a3bb189e-8bf9-3888-9912-ace4e6543002",
      "urn:uuid:a3bb189e8bf938889912ace4e6543002",
  };
  // Every spelling must come back in the canonical lower-case hyphenated form, not as a hash of
  // the text.
  for (const auto& f : forms) EXPECT_EQ(UUIDMap(f).String(), canon) << f;
  // Not a UUID: the version-5 UUID of the text in the nil namespace.
  EXPECT_EQ(UUIDMap("").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  EXPECT_EQ(UUIDMap("password").String(), NewUUIDV5(UUID{}, "password").String());
  // The length and hyphens are right but the last digit is "g", so the text is hashed like any
  // other name.
  EXPECT_EQ(UUIDMap("a3bb189e-8bf9-3888-9912-ace4e654300g"),
            NewUUIDV5(UUID{}, "a3bb189e-8bf9-3888-9912-ace4e654300g"));
  // The RFC's DNS-namespace example.
  auto dns = *ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(UUID, Version4Bits) {
  // Without the masks a random UUID would still have these six bits right once in 64 tries, so one
  // draw would prove little; 200 in a row do.
  for (int i = 0; i < 200; ++i) {
    auto u = NewUUIDV4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
  }
  EXPECT_NE(NewUUIDV4(), NewUUIDV4());
}

TEST(HashType, Forms) {
  HashType zero;
  EXPECT_FALSE(zero.IsValid());
  HashType h = MakeHash("abc");
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  HashType back;
  ASSERT_TRUE(back.UnmarshalText(h.String()).has_value());
  EXPECT_TRUE(back.Equal(h));
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72").has_value());
  EXPECT_EQ(back, h);
  EXPECT_EQ(back.UnmarshalText(std::string(31, 'a')).error().Text(), "invalid hash length");
  // 33 digits pass the length check so that the hexadecimal reader can report the odd length,
  // while 31 are stopped earlier with the plain length error.
  EXPECT_EQ(back.UnmarshalText(std::string(33, 'a')).error().Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(back.UnmarshalText(std::string(31, 'a') + "g").error().Text(),
            "encoding/hex: invalid byte: U+0067 'g'");
  // A control or non-ASCII byte is named by its code, not copied raw.
  EXPECT_EQ(back.UnmarshalText(std::string(31, 'a') + "\x01").error().Text(), "encoding/hex: invalid byte: U+0001");
  EXPECT_EQ(back.UnmarshalText(std::string(31, 'a') + "\xe9").error().Text(),
            "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'");
  EXPECT_EQ(back, h);  // unchanged by failures
  HashType bin;
  ASSERT_TRUE(bin.UnmarshalBinary(h.MarshalBinary()).has_value());
  EXPECT_EQ(bin, h);
  EXPECT_EQ(bin.UnmarshalBinary(std::vector<uint8_t>(15)).error().Text(), "invalid hash length");
  EXPECT_EQ(HashType::Len(), 16u);
}

TEST(Texts, ReverseAndHash) {
  EXPECT_EQ(Reverse("ab.cd"), "dc.ba");
  EXPECT_EQ(Reverse("\u4e2d\u6587.com"), "moc.\u6587\u4e2d");
  // The literals are split because a \x escape takes as many hexadecimal digits as follow: "\xffb"
  // would be read as one escape.
  EXPECT_EQ(Reverse("a\xff"
                    "b"),
            "b\xEF\xBF\xBD"
            "a");  // a bad byte becomes U+FFFD
  EXPECT_EQ(Reverse("\U0001F600x"), "x\U0001F600");
  // The seed changes from run to run, so no fixed hash value can be expected here.
  EXPECT_EQ(MapHash("1.2.3.4:5"), MapHash("1.2.3.4:5"));
  EXPECT_NE(MapHash("1.2.3.4:5"), MapHash("1.2.3.4:6"));
  EXPECT_EQ(GlobalID("x"), MapHash("x"));
  std::string s = "bytes";
  // Both conversions are views into s, which has to outlive them.
  EXPECT_EQ(StringFromImmutableBytes(ImmutableBytesFromString(s)), "bytes");
}

TEST(Texts, ToStringSlice) {
  // The list holds one element of each scalar kind, plus floats large and small enough to switch
  // to exponent form.
  auto doc = value::ParseYAML(
      "one: 1.1.1.1\nlist: [1, a, true, 1.5, 1e21, 0.00001, 100000000, null]\nnum: 5\nnested: [[x]]\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(ToStringSlice((*doc)["one"]).value(), (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(ToStringSlice((*doc)["list"]).value(),
            (std::vector<std::string>{"1", "a", "true", "1.5", "1e+21", "1e-05", "100000000", "<nil>"}));
  // The inner list becomes a single text and is not flattened; only the count is checked.
  EXPECT_EQ(ToStringSlice((*doc)["nested"])->size(), 1u);
  // A number and an absent key must fail with the same message.
  for (const char* bad : {"num", "missing"}) {
    auto r = ToStringSlice((*doc)[bad]);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "value format error, must be string or array");
  }
}

TEST(Lists, FilterMapMustOK) {
  std::vector<int> v{1, 2, 3, 4};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x); }), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(MustOK(5, true), 5);
  // The threadsafe style runs the test binary again for the death check instead of only forking,
  // since a fork copies just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MustOK(5, false), "operation failed");
}

TEST(Callback, RegisterEmitClose) {
  // Run tasks inline so the test sees them in order.
  Callback<int> cb([](std::function<void()> task) { task(); });
  std::vector<std::string> got;
  auto a = cb.Register([&](int v) { got.push_back("a" + std::to_string(v)); });
  auto b = cb.Register([&](int v) { got.push_back("b" + std::to_string(v)); });
  cb.Emit(1);
  // Closing a must leave b registered, so the second Emit adds only "b2".
  EXPECT_TRUE(a->Close().has_value());
  EXPECT_TRUE(a->Close().has_value());  // once only
  cb.Emit(2);
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1", "b2"}));
  // This runner fails the test if it is called, proving that Emit starts no task when nothing is
  // registered.
  Callback<int> empty([](std::function<void()>) { ADD_FAILURE(); });
  empty.Emit(3);
}

TEST(Callback, EmitRunsOnTheBlockingPool) {
  Callback<std::string> cb;
  std::promise<std::string> p;
  auto c = cb.Register([&](std::string v) { p.set_value(v); });
  cb.Emit("rules updated");
  // Emit does not wait, so get() blocks here until the pool has run the callback.
  EXPECT_EQ(p.get_future().get(), "rules updated");
}

}  // namespace
}  // namespace zarvo::utils
