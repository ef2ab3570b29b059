#include <gtest/gtest.h>

#include <filesystem>

#include "engine/constant/path/path.h"
#include "tests/support/peers.h"

namespace zarvo::path {
namespace {

namespace fs = std::filesystem;

TEST(PathTest, ResolveAndSafety) {
  testing::TempDir home, safe, outside;
  Path().SetHomeDir(home.path());
  Path().SetSafePaths({safe.path()});
  EXPECT_EQ(Path().Resolve("certs/a.pem"), home.path() + "/certs/a.pem");
  EXPECT_EQ(Path().Resolve("/abs/a.pem"), "/abs/a.pem");

  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"a.pem", true},
      {"sub/dir/a.pem", true},
      {"sub/../a.pem", true},
      {"../a.pem", false},
      {home.path(), true},
      {safe.path() + "/x.pem", true},
      {outside.path() + "/x.pem", false},
      {safe.path() + "/../x.pem", false},
  };
  for (auto& c : cases) EXPECT_EQ(Path().IsSafePath(c.path), c.safe) << c.path;

  // A link inside the home directory that points outside is judged by its
  // target.
  fs::create_directory_symlink(outside.path(), home.path() + "/escape");
  EXPECT_FALSE(Path().IsSafePath("escape/x.pem"));

  Path().SetAllowUnsafePath(true);
  EXPECT_TRUE(Path().IsSafePath("/etc/passwd"));
  Path().SetAllowUnsafePath(false);

  Error e = NewErrNotSafePath("/etc/x", Path().AllowedPaths());
  EXPECT_EQ(e.Text(), "path is not subpath of home directory or SAFE_PATHS: /etc/x \n allowed paths: [" +
                          home.path() + " " + safe.path() + "]");
  ASSERT_NE(As<ErrNotSafePath>(e), nullptr);
  EXPECT_EQ(As<ErrNotSafePath>(e)->Path, "/etc/x");
}

}  // namespace
}  // namespace zarvo::path
