/*
 * Checks how the login entry for the launcher is derived, written, read back and removed. Two
 * tests run the text helpers: the launcher path taken from the core's executable path, and the
 * escape layers of an Exec line. The third drives startupGet and startupSet through
 * StartupFixture, whose callbacks point both at one temporary folder. Its steps run in order,
 * since each starts from the files the step before left.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "core-adapter/system/startup.h"

namespace zarvo::coreadapter::system {
namespace {

TEST(Startup, LauncherBesideTheCoreOrAboveACoreFolder) {
  // The folder name is compared whole and without regard to case: CORE is stepped over, while
  // cores and bin keep the launcher beside the executable.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/zarvo/core/zarvo-dezoravu", "/opt/zarvo/zarvo"},
      {"/opt/zarvo/CORE/zarvo-dezoravu", "/opt/zarvo/zarvo"},
      {"/opt/zarvo/bin/zarvo-dezoravu", "/opt/zarvo/bin/zarvo"},
      {"/core/zarvo-dezoravu", "/zarvo"},
      {"/opt/cores/zarvo-dezoravu", "/opt/cores/zarvo"},
  };
  for (const auto& [exe, launcher] : cases) EXPECT_EQ(startupLauncherPath(exe), launcher) << exe;
}

TEST(Startup, ExecEscapesRoundTrip) {
  const std::pair<std::string, std::string> quoted[] = {
      {"/opt/zarvo/zarvo", R"("/opt/zarvo/zarvo")"},
      {"/home/a b/$x`\"\\", R"("/home/a b/\$x\`\"\\")"},
  };
  for (const auto& [arg, want] : quoted) {
    EXPECT_EQ(QuoteExecArgument(arg), want);
    // The entry has to give back the quoted form, not the bare argument, so reading undoes the
    // string layer alone and leaves the argument quoting in place.
    const std::string entry = DesktopEntryText(want);
    EXPECT_EQ(DesktopEntryExec(entry), want) << entry;
  }
  EXPECT_EQ(EscapeDesktopString(" a\\b\n"), "\\sa\\\\b\\n");
  // A backslash before a character that forms no known escape stays, so \$ comes back as both
  // characters.
  EXPECT_EQ(UnescapeDesktopString("\\sa\\\\b\\n\\t\\r\\$"), " a\\b\n\t\r\\$");
  // Only [Desktop Entry]'s own Exec counts (not an action's, not ExecX).
  EXPECT_EQ(DesktopEntryExec("[Desktop Action x]\nExec=a\n[Desktop Entry]\nTryExec=b\nExec = c\n"), "c");
  EXPECT_EQ(DesktopEntryExec("[Desktop Entry]\nName=x\n"), std::nullopt);
}

struct StartupFixture {
  coreadapter::testing::TempDir dir;
  // Built from dir, so dir must stay declared first. The callbacks in platform capture this, so
  // the fixture has to stay where it was created.
  std::string exe = dir.file("Core/zarvo-dezoravu");
  std::string autostart = dir.file("config/autostart");
  StartupPlatform platform{[this]() -> Result<std::string> { return exe; }, [this] { return autostart; }};
  std::string Entry() const { return autostart + "/zarvo.desktop"; }
};

TEST(Startup, EnableDisableAndForeignEntries) {
  StartupFixture f;
  std::filesystem::create_directories(f.dir.file("Core"));
  // A missing folder reads as disabled; enabling without the launcher
  // writes nothing.
  EXPECT_FALSE(startupGet(f.platform)->enabled);
  auto missing = startupSet(f.platform, true);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(protocol::AsAPIError(missing.error())->retryable);
  EXPECT_FALSE(std::filesystem::exists(f.autostart));
  // A link to the launcher is no launcher.
  coreadapter::testing::WriteFile(f.dir.file("real"), "#!/bin/sh\n");
  std::filesystem::create_symlink(f.dir.file("real"), f.dir.file("zarvo"));
  EXPECT_FALSE(startupSet(f.platform, true));
  std::filesystem::remove(f.dir.file("zarvo"));
  coreadapter::testing::WriteFile(f.dir.file("zarvo"), "#!/bin/sh\n");

  ASSERT_TRUE(startupSet(f.platform, true));
  EXPECT_EQ(coreadapter::testing::ReadFile(f.Entry()),
            "[Desktop Entry]\nType=Application\nName=Zarvo\nExec=\"" + f.dir.file("zarvo") +
                "\"\nTerminal=false\n");
  EXPECT_TRUE(startupGet(f.platform)->enabled);
  // Surrounding blanks still match; another letter case does not (paths
  // are case-sensitive here).
  coreadapter::testing::WriteFile(f.Entry(), "[Desktop Entry]\nExec=\\s\"" + f.dir.file("zarvo") + "\"  \n");
  EXPECT_TRUE(startupGet(f.platform)->enabled);
  ASSERT_TRUE(startupSet(f.platform, false));
  EXPECT_FALSE(std::filesystem::exists(f.Entry()));

  // Differs from the launcher path in letter case alone, so the entry counts as foreign: switching
  // off succeeds but leaves its bytes untouched.
  std::string upper = f.dir.file("ZARVO");
  const std::string foreign = "[Desktop Entry]\nExec=\"" + upper + "\"\n";
  coreadapter::testing::WriteFile(f.Entry(), foreign);
  EXPECT_FALSE(startupGet(f.platform)->enabled);
  auto off = startupSet(f.platform, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(coreadapter::testing::ReadFile(f.Entry()), foreign);

  // An entry that is a link is not read.
  std::filesystem::remove(f.Entry());
  // The link's target exists, so the failure comes from the link itself and not from a dangling
  // path.
  std::filesystem::create_symlink(f.dir.file("real"), f.Entry());
  auto linked = startupGet(f.platform);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(protocol::AsAPIError(linked.error())->message.starts_with("读取登录启动项失败："));
}

}  // namespace
}  // namespace zarvo::coreadapter::system
