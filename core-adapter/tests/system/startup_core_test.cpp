// The login item through the real core: the autostart entry in the scratch
// XDG_CONFIG_HOME, checked by desktop-file-validate, for a core installed
// in a folder named core with the launcher above it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>

#include "core-adapter/tests/system/system_core_support.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::systemtest {
namespace {

using testing::StdioCore;

TEST(StartupCore, AutostartEntryForTheOwnLauncher) {
  Desktop desk(/*gnome=*/false);
  // The install layout: <root>/app/core/zarvo-dezoravu and <root>/app/zarvo.
  const std::string app = desk.root.path + "/app";
  std::filesystem::create_directories(app + "/core");
  const std::string core_path = app + "/core/zarvo-dezoravu";
  // A hard link where the scratch folder shares the build's file system, a
  // copy where it does not (a /tmp on tmpfs): the core finds the launcher
  // from its own path, so a symbolic link would not do.
  if (::link(testing::CoreBinary().c_str(), core_path.c_str()) != 0) {
    ASSERT_EQ(errno, EXDEV) << std::strerror(errno);
    std::filesystem::copy_file(testing::CoreBinary(), core_path);
  }
  const std::string entry = desk.config + "/autostart/zarvo.desktop";
  StdioCore core(desk.data, core_path);

  auto get = core.Call("startup.get");
  EXPECT_EQ(Dump(get["data"]), R"({"supported":true,"enabled":false})");
  EXPECT_EQ(Code(core.Call("startup.set")), "INVALID_REQUEST");
  auto no_launcher = core.Call("startup.set", R"({"enabled":true})");
  EXPECT_EQ(Code(no_launcher), "STARTUP_FAILED");
  EXPECT_EQ(Message(no_launcher), "安装目录未找到 zarvo.exe 启动器，不能把 corehost 注册为登录启动程序");
  EXPECT_FALSE(std::filesystem::exists(entry));

  { std::ofstream(app + "/zarvo") << "#!/bin/sh\n"; }
  auto on = core.Call("startup.set", R"({"enabled":true})");
  ASSERT_EQ(Code(on), "") << Dump(on);
  EXPECT_TRUE(on["data"]["enabled"].AsBool());
  EXPECT_NE(testing::ReadFile(entry).find("Exec=\"" + app + "/zarvo\"\n"), std::string::npos);
  if (zarvo::testing::FindProgram("desktop-file-validate")) {
    auto check = testing::RunCoreProgram({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "");
  }
  EXPECT_TRUE(core.Call("startup.get")["data"]["enabled"].AsBool());

  auto off = core.Call("startup.set", R"({"enabled":false})");
  ASSERT_EQ(Code(off), "") << Dump(off);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace zarvo::coreadapter::systemtest
