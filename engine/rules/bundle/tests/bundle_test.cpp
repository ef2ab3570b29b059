/*
 * Builds real archives with the 7z tool in a temporary home directory and reads them back through
 * Open() and MakeBundleFile(). Open() takes the archive's location from the process-wide path
 * object, so the fixture points that at the temporary home and restores the old one afterwards.
 * All packed files get one fixed time, which lets the tests compare times exactly. The last test
 * passes openers to rule-set providers and follows the data to disk and into matching.
 */
#include "engine/rules/bundle/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/constant/path/path.h"
#include "engine/rules/provider/provider.h"
#include "engine/rules/provider/tests/support.h"
#include "tests/support/coro.h"

namespace zarvo::rules::bundle {
namespace {

using provider::testing::LogCapture;
using provider::testing::ReadFile;
using provider::testing::TempDir;
using provider::testing::WriteFile;

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(home_.Path());
  }
  void TearDown() override { path::Path().SetHomeDir(old_home_); }

  // Builds home/<name> with Debian's 7z from files under a source folder;
  // every file's time is 2023-11-14 22:13:20 UTC.
  void Make7z(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& extra = "") {
    for (const auto& [p, data] : files) {
      WriteFile(src_.Path(p), data);
      ASSERT_EQ(provider::testing::Run("touch -d @1700000000 " + src_.Path(p)), 0);
    }
    // Packs from inside the source folder, so that entries are named relative to it, such as
    // rules/a.yaml, which is the form Open() compares with.
    ASSERT_EQ(provider::testing::Run("cd " + src_.Path() + " && 7z a " + extra + " " + home_.Path(name) + " ."), 0);
  }

  // Two separate folders keep the archive from being packed into itself.
  TempDir home_, src_;
  std::string old_home_;
};

TEST_F(Bundle, OpensEntriesOfAnArchiveNamedInAnyCase) {
  Make7z("bundlehrs.7Z", {{"rules/a.yaml", "payload:\n  - alpha.lan\n"}, {"b.txt", "beta.lan\n"}});
  auto f = Open("rules/a.yaml");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  // 9 bytes for "payload:" with its newline and 14 for the indented item with its own.
  EXPECT_EQ((*f)->Size(), 23);
  EXPECT_EQ((*f)->ModTime(), std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(*(*f)->ReadAll(), "payload:\n  - alpha.lan\n");
  EXPECT_TRUE((*f)->Close().has_value());
  EXPECT_TRUE((*f)->Close().has_value());  // once is enough

  // Each open has its own handle.
  auto g = Open("b.txt");
  // Opened while g is still unread; a shared stream position would make one of the two reads come
  // up short.
  auto h = Open("b.txt");
  ASSERT_TRUE(g.has_value() && h.has_value());
  EXPECT_EQ(*(*g)->ReadAll(), "beta.lan\n");
  EXPECT_EQ(*(*h)->ReadAll(), "beta.lan\n");
}

TEST_F(Bundle, Errors) {
  // No archive exists yet, so this has to run before Make7z to get the error of the opening step.
  auto none = Open("a.yaml");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("open bundle file error: ")) << none.error().Text();

  Make7z("BundleHRS.7z", {{"a.yaml", "payload:\n  - a.lan\n"}});
  auto missing = Open("rules/none.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open path in bundle file error: open rules/none.yaml: file does not exist");
  EXPECT_FALSE(MakeBundleFile(""));
}

TEST_F(Bundle, EncryptedEntriesCannotBeRead) {
  Make7z("BundleHRS.7z", {{"a.yaml", "payload:\n  - a.lan\n"}}, "-psecret");
  auto f = Open("a.yaml");
  // The encryption may be noticed from the entry's header, when Open() fails, or only once data is
  // read; either is accepted as long as no content comes out.
  if (f) {
    auto data = (*f)->ReadAll();
    EXPECT_FALSE(data.has_value());
  } else {
    EXPECT_TRUE(f.error().Text().starts_with("open path in bundle file error: ")) << f.error().Text();
  }
}

TEST_F(Bundle, SeedsAProvider) {
  LogCapture logs;
  Make7z("BundleHRS.7z", {{"rules/a.yaml", "payload:\n  - alpha.lan\n"}});
  // The vehicle's file does not exist in the home yet; only the archive holds the content.
  auto p = provider::NewRuleSetProvider("a", provider::RuleBehavior::Domain, provider::RuleFormat::YamlRule, {},
                                        std::make_shared<provider::FileVehicle>(home_.Path("rules/a.yaml")),
                                        MakeBundleFile("rules/a.yaml"), nullptr, {});
  ASSERT_TRUE(zarvo::testing::Await(p->Initial()).has_value());
  // Initial() wrote the entry to the vehicle's path.
  EXPECT_EQ(ReadFile(home_.Path("rules/a.yaml")), "payload:\n  - alpha.lan\n");
  // The provider takes the entry's time, not the time of extraction.
  EXPECT_EQ(p->UpdatedAt().ToSys(), std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  constant::Metadata m;
  m.Host = "alpha.lan";
  EXPECT_TRUE(p->Match(m, {}));
  EXPECT_TRUE(logs.Has("[Provider] a extract successful from bundle file"));

  // An entry that is not in the archive: warned, then the vehicle is read.
  auto q = provider::NewRuleSetProvider("q", provider::RuleBehavior::Domain, provider::RuleFormat::YamlRule, {},
                                        std::make_shared<provider::FileVehicle>(home_.Path("rules/q.yaml")),
                                        MakeBundleFile("rules/q.yaml"), nullptr, {});
  // With neither an entry nor a file at the vehicle's path, nothing is left to load.
  EXPECT_FALSE(zarvo::testing::Await(q->Initial()).has_value());
  EXPECT_TRUE(logs.Has("[Provider] q read bundle file error: open path in bundle file error: open rules/q.yaml: file "
                       "does not exist"));
}

}  // namespace
}  // namespace zarvo::rules::bundle
