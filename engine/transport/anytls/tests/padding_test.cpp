#include <gtest/gtest.h>

#include "engine/transport/anytls/padding.h"

namespace zarvo::anytls {
namespace {

TEST(AnyTLSPadding, FactoryNeedsADecimalStop) {
  struct Case {
    std::string text;
    bool made;
  };
  const Case cases[] = {
      {"", false},
      {"0=30-30", false},
      {"stop=x", false},
      {"stop=8\r\n0=30-30", false},  // nothing is trimmed
      {"stop= 8", false},
      {"stop=8", true},
      {"stop=8\nstop=9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaddingFactory::New(c.text) != nullptr, c.made) << c.text;
    PaddingRef ref;
    auto before = ref.Load();
    EXPECT_EQ(UpdatePaddingScheme(c.text, ref), c.made) << c.text;
    if (!c.made) {
      EXPECT_EQ(ref.Load(), before);
    }
  }
  EXPECT_EQ(PaddingFactory::New("stop=8\nstop=9")->Stop(), 9u);  // later key wins
}

TEST(AnyTLSPadding, DefaultScheme) {
  ASSERT_EQ(DefaultPaddingScheme().size(), 137u);
  PaddingRef ref;
  auto f = ref.Load();
  EXPECT_EQ(f->RawScheme(), DefaultPaddingScheme());
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->Md5(), Md5Hex(DefaultPaddingScheme()));
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  EXPECT_EQ(PreamblePadding(*f), 30u);
  for (int i = 0; i < 50; i++) {
    auto s = f->GenerateRecordPayloadSizes(2);
    ASSERT_EQ(s.size(), 9u);
    EXPECT_GE(s[0], 400);
    EXPECT_LT(s[0], 500);
    EXPECT_EQ(s[1], kCheckMark);
    auto one = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_GE(one[0], 100);
    EXPECT_LT(one[0], 400);
  }
  // Line order alone changes the digest.
  EXPECT_NE(Md5Hex("stop=8\n0=30-30"), Md5Hex("0=30-30\nstop=8"));
}

TEST(AnyTLSPadding, Entries) {
  struct Case {
    std::string line;
    std::vector<int64_t> want;  // exact sizes; empty range means none
  };
  const Case cases[] = {
      {"50-50", {50}},  {"0-10", {}},        {"-5-10", {}},
      {" 100-200", {}}, {"c", {kCheckMark}}, {"x,9-9,c", {9, kCheckMark}},
      {"1-2-3", {}},
  };
  for (const auto& c : cases) {
    auto f = PaddingFactory::New("stop=9\n1=" + c.line);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GenerateRecordPayloadSizes(1), c.want) << c.line;
  }
  auto f = PaddingFactory::New("stop=9\n1=300-100\n1=300-100");
  for (int i = 0; i < 50; i++) {
    auto s = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GE(s[0], 100);
    EXPECT_LT(s[0], 300);
  }
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(2).empty());
  EXPECT_TRUE(PaddingFactory::New("stop=8")->GenerateRecordPayloadSizes(1).empty());
}

// The preamble's length field and its zeros always agree: a mark or a size
// beyond the 16 KiB buffer no longer puts them out of step.
TEST(AnyTLSPadding, PreamblePaddingStaysInStep) {
  struct Case {
    std::string line0;
    size_t want;
  };
  const Case cases[] = {{"30-30", 30}, {"c,30-30", 0}, {"20000-20000", kMaxPreamblePadding}, {"x", 0}};
  for (const auto& c : cases) {
    auto f = PaddingFactory::New("stop=8\n0=" + c.line0);
    ASSERT_TRUE(f);
    EXPECT_EQ(PreamblePadding(*f), c.want) << c.line0;
  }
  EXPECT_EQ(PreamblePadding(*PaddingFactory::New("stop=8")), 0u);
}

TEST(AnyTLSPadding, StringMapText) {
  auto m = StringMapFromBytes("a=1=2\n\nnoeq\nb=x\r\n a=3\nb=y");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "1=2");
  EXPECT_EQ(m[" a"], "3");
  EXPECT_EQ(m["b"], "y");
  EXPECT_EQ(ToBytes({}), "");
  EXPECT_EQ(StringMapFromBytes(ToBytes({{"v", "2"}, {"client", ""}})),
            (StringMap{{"v", "2"}, {"client", ""}}));
}

}  // namespace
}  // namespace zarvo::anytls
