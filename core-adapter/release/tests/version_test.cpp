/*
 * Checks the built-in release record, the parser behind it and the replacement of old saved user
 * agents. The expected agent is put together from DisplayVersion, so a new release number needs no
 * change here.
 */
#include "core-adapter/release/version.h"

#include <gtest/gtest.h>

namespace zarvo::release {
namespace {

TEST(Release, BuiltinRecordIsValid) {
  ASSERT_TRUE(Init());
  EXPECT_FALSE(DisplayVersion().empty());
  EXPECT_GT(Build(), 0);
  EXPECT_EQ(DefaultUserAgent(), "harlun.zarvo/Windows/" + DisplayVersion() + " (plenk.orvo)");
}

// One fault per row: no JSON, no object, an empty, missing or wrongly typed value, or a build that
// is not a whole number above 0. All give the same text.
TEST(Release, InvalidRecordsAreRefused) {
  for (std::string_view bad : {"", "{", "[]", R"({"display":"","build":1})", R"({"display":"v1","build":0})",
                               R"({"display":"v1","build":-3})", R"({"display":"v1"})", R"({"build":2})",
                               R"({"display":"v1","build":"2"})", R"({"display":"v1","build":1.5})"}) {
    auto r = ParseRecord(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "无效的 Zarvo 发布版本");
  }
  // The extra "sequence" key is ignored.
  auto ok = ParseRecord(R"({"display":"v2026.0101.000002","build":7,"sequence":3})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->display, "v2026.0101.000002");
  EXPECT_EQ(ok->build, 7);
}

TEST(Release, MigrateUserAgent) {
  const std::string current = DefaultUserAgent();
  struct Case {
    // Where migrated is false, the input must come back unchanged, including the trailing space in
    // one row.
    std::string_view in;
    bool migrated;
  } cases[] = {
      {"Zarvo/v0.1.0", true},
      {"Zarvo/v0.1.1", false},
      {"Zarvo/Harlun/v2025.0101.000123", true},
      {"Zarvo/Harlun/v2025.0101.00012", false},
      {"Zarvo/Harlun/v2025.0101.0001234", false},
      {"xZarvo/Harlun/v2025.0101.000123", false},
      {"Zarvo/Harlun/v2025.0101.000123 ", false},
      {"Zarvo/Harlun/v2025a0101.000123", false},
      {"my agent/1.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MigrateUserAgent(c.in), c.migrated ? current : std::string(c.in)) << c.in;
}

}  // namespace
}  // namespace zarvo::release
