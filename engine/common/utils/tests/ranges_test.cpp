#include "engine/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace zarvo::utils {
namespace {

TEST(IntRanges, ParsesAndPrints) {
  struct Case {
    std::string text;
    std::string want;  // String() of the result
    size_t count;
  };
  const Case cases[] = {
      {"", "*", 0},
      {"*", "*", 0},
      {"  ", "*", 0},
      {"80, 443 / 8000-9000", "80/443/8000-9000", 3},
      {"[1000-2000]", "1000-2000", 1},
      {"2000 - 1000", "1000-2000", 1},
      {"1,,2", "1/2", 2},     // the empty item counts toward the limit only
      {"5, ,6", "5/0/6", 3},  // an item of blanks is the range 0-0
      {"65000-65535", "65000-65535", 1},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.want) << c.text;
    EXPECT_EQ(r->Ranges().size(), c.count) << c.text;
    // The printed form parses back to the same list.
    EXPECT_EQ(*NewUnsignedRanges<uint16_t>(r->String()), *r) << c.text;
  }
}

TEST(IntRanges, Errors) {
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"abc", "invalid range: abc"},
      {"80-", "invalid range: 80-"},
      {"-80", "invalid range: -80"},
      {"+5", "invalid range: +5"},
      {"1_000", "invalid range: 1_000"},
      {"0x10", "invalid range: 0x10"},
      // Out of the 16-bit range: refused instead of cut to the low bits.
      {"65535-70000", "invalid range: 65535-70000"},
      {"70000", "invalid range: 70000"},
      {"99999999999999999999999",
       "invalid range: 99999999999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  auto eight = NewUnsignedRanges<uint8_t>("10,300");
  ASSERT_FALSE(eight.has_value());
  EXPECT_EQ(eight.error().Text(), "invalid range: 300");
  EXPECT_TRUE(NewUnsignedRanges<uint8_t>("0-255").has_value());
  EXPECT_TRUE(NewUnsignedRange<uint64_t>("18446744073709551615").has_value());
}

TEST(IntRanges, AtMost28Items) {
  std::string text;
  for (int i = 1; i <= 28; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  ASSERT_TRUE(NewUnsignedRanges<uint16_t>(text).has_value());
  auto r = NewUnsignedRanges<uint16_t>(text + ",29");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(Is(r.error(), ErrIntRanges()));
  // Lists have no limit.
  std::vector<std::string> items(40, "1");
  items.push_back("");
  auto l = NewUnsignedRangesFromList<uint16_t>(items);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Ranges().size(), 40u);
  std::vector<std::string> bad{"1", "x"};
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(bad).error().Text(), "invalid range: x");
}

TEST(IntRanges, CheckAndVisit) {
  EXPECT_TRUE(IntRanges<uint16_t>().Check(12345));
  auto r = *NewUnsignedRanges<uint16_t>("65000-65535");
  EXPECT_TRUE(r.Check(65535));
  EXPECT_FALSE(r.Check(64999));
  size_t n = 0;
  r.Range([&](uint16_t) {
    ++n;
    return true;
  });
  EXPECT_EQ(n, 536u);  // ends at the top value without wrapping
  auto two = *NewUnsignedRanges<uint16_t>("5-7,1");
  std::vector<uint16_t> seen;
  two.Range([&](uint16_t v) {
    seen.push_back(v);
    return v != 6;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 6}));
  auto blank = *NewUnsignedRanges<uint16_t>("8, ,9");
  EXPECT_TRUE(blank.Check(0));
  EXPECT_EQ(NewUnsignedRange<uint64_t>("").value(), (Range<uint64_t>{0, 0}));
  EXPECT_EQ(NewUnsignedRange<uint64_t>("30-10")->String(), "10-30");
}

}  // namespace
}  // namespace zarvo::utils
