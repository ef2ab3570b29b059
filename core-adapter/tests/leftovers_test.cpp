// A starting core removes what a killed one left in its data folder: only
// its own temporary files and scratch folders, and never through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core-adapter/leftovers.h"
#include "core-adapter/tests/entry_support.h"

namespace zarvo::coreadapter {
namespace {

namespace fs = std::filesystem;
using testing::CoreBinary;
using testing::RunCoreProgram;
using testing::TempDir;

void Touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p, std::ios::binary) << text; }

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LeftoversTest, NamesAreMatchedExactly) {
  struct Case {
    std::string_view name;
    bool temp, folder;
  } cases[] = {
      {".core-auth.protected.tmp123456789", true, false},
      {".core-settings.json.tmp0", true, false},
      {".route-mode.json.tmp42", true, false},
      {".core-auth.protected.tmp", false, false},
      {".core-auth.protected.tmp12a", false, false},
      {"core-auth.protected.tmp12", false, false},
      {".profile.yaml.tmp12", false, false},
      {"validate-Ab12Cd", false, true},
      {"validate-Ab12C", false, false},
      {"validate-Ab12Cd7", false, false},
      {"validate-Ab-2Cd", false, false},
      {"empty-Ab12Cd", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isStateTempName(c.name), c.temp) << c.name;
    EXPECT_EQ(isValidationFolderName(c.name), c.folder) << c.name;
  }
}

TEST(LeftoversTest, AStartingCoreRemovesOnlyItsOwnLeftovers) {
  TempDir data, outside;
  const fs::path d = data.path, o = outside.path;
  Touch(d / ".core-auth.protected.tmp1234");
  Touch(d / ".core-settings.json.tmp99");
  fs::create_directories(d / "validate-Ab12Cd" / "providers");
  Touch(d / "validate-Ab12Cd" / "GeoSite.dat");
  fs::create_directory(d / "validate-zz9");  // not one of ours
  Touch(d / ".core-auth.protected.tmp12a");
  // Links of our names stay, and what they point at is untouched.
  fs::create_directories(o / "kept");
  Touch(o / "kept" / "file");
  Touch(o / "target");
  fs::create_directory_symlink(o / "kept", d / "validate-Link01");
  fs::create_symlink(o / "target", d / ".route-mode.json.tmp7");

  auto r = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", data.path}, "", std::chrono::seconds(30));
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> left = Names(d);
  for (const char* gone : {".core-auth.protected.tmp1234", ".core-settings.json.tmp99", "validate-Ab12Cd"})
    EXPECT_FALSE(left.count(gone)) << gone;
  for (const char* kept :
       {"validate-zz9", ".core-auth.protected.tmp12a", "validate-Link01", ".route-mode.json.tmp7"})
    EXPECT_TRUE(left.count(kept)) << kept;
  EXPECT_TRUE(fs::exists(o / "kept" / "file"));
  EXPECT_TRUE(fs::exists(o / "target"));
}

}  // namespace
}  // namespace zarvo::coreadapter
