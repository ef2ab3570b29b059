// The system proxy through the real core: GNOME's keys (keyfile backend,
// read back with gsettings) or the file store, switched by core.systemProxy,
// the reconnect, core.stop and the recovery at process start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core-adapter/tests/system/system_core_support.h"
#include "platform/localipc.h"

namespace zarvo::coreadapter::systemtest {
namespace {

using testing::StdioCore;

TEST(SystemProxyCore, RequestChecksBeforeAnyChange) {
  Desktop desk(/*gnome=*/false);
  StdioCore core(desk.data);
  struct Case {
    std::string payload, code, message;
  };
  const Case cases[] = {
      {"{}", "INVALID_REQUEST", "缺少 enabled"},
      // Stopped: no applied configuration, so no port.
      {R"({"enabled":true})", "SYSTEM_PROXY_PORT_DISABLED", "Mixed 与 HTTP 端口均已禁用，不能设置系统代理"},
      {R"({"enabled":false})", "", ""},
  };
  for (const auto& c : cases) {
    auto r = core.Call("core.systemProxy", c.payload);
    EXPECT_EQ(Code(r), c.code) << c.payload;
    EXPECT_EQ(Message(r), c.message) << c.payload;
  }
  EXPECT_FALSE(desk.HasBackup());
  EXPECT_FALSE(std::filesystem::exists(desk.config + "/zarvo/registry.json"));
}

TEST(SystemProxyCore, GnomeKeysFollowTheSwitchAndComeBackOnStop) {
  Desktop desk(/*gnome=*/true);
  if (desk.Get("org.gnome.system.proxy", "mode").empty()) GTEST_SKIP() << "no org.gnome.system.proxy schema";
  desk.Set("org.gnome.system.proxy", "mode", "auto");
  desk.Set("org.gnome.system.proxy", "autoconfig-url", "http://pac.test/p.pac");
  desk.Set("org.gnome.system.proxy.socks", "host", "corp");
  desk.Set("org.gnome.system.proxy.socks", "port", "1080");
  StdioCore core(desk.data);
  const uint16_t port = FreePort();
  ASSERT_EQ(Code(StartDirect(core, port)), "");
  auto on = core.Call("core.systemProxy", R"({"enabled":true})");
  ASSERT_EQ(Code(on), "") << Dump(on);
  EXPECT_TRUE(on["data"]["systemProxy"].AsBool());
  EXPECT_EQ(desk.Get("org.gnome.system.proxy", "mode"), "'manual'\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy.https", "host"), "'127.0.0.1'\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy.http", "port"), std::to_string(port) + "\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy.socks", "host"), "''\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy", "autoconfig-url"), "''\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']\n");
  EXPECT_NE(desk.Backup().find(
                R"("AutoConfigURL":{"exists":true,"string":"http://pac.test/p.pac","kind":"string"})"),
            std::string::npos)
      << desk.Backup();
  struct stat st {};
  ASSERT_EQ(::stat((desk.data + "/system-proxy-backup.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_FALSE(desk.HasBackup());
  EXPECT_EQ(desk.Get("org.gnome.system.proxy", "mode"), "'auto'\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy", "autoconfig-url"), "'http://pac.test/p.pac'\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy.socks", "host"), "'corp'\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy.socks", "port"), "1080\n");
  EXPECT_EQ(desk.Get("org.gnome.system.proxy.http", "port"), "8080\n");
}

// The reconnect moves the core to another port: the backup keeps the
// user's values and follows the new address, so the stop restores them.
TEST(SystemProxyCore, ReconnectAtANewPortKeepsTheUsersValues) {
  Desktop desk(/*gnome=*/false);
  std::filesystem::create_directories(desk.config + "/zarvo");
  testing::TempDir scratch;
  {
    std::ofstream(desk.config + "/zarvo/registry.json")
        << R"({"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings":{)"
           R"("ProxyServer":{"type":"string","data":"corp:3128"},"ProxyEnable":{"type":"dword","data":1}}})";
  }
  StdioCore core(desk.data);
  ASSERT_EQ(Code(StartDirect(core, FreePort())), "");
  ASSERT_EQ(Code(core.Call("core.systemProxy", R"({"enabled":true})")), "");
  const uint16_t moved = FreePort();
  auto again = StartDirect(core, moved, /*confirm=*/true);
  ASSERT_EQ(Code(again), "") << Dump(again);
  EXPECT_TRUE(again["data"]["systemProxy"].AsBool());
  const std::string addr = "127.0.0.1:" + std::to_string(moved);
  EXPECT_NE(desk.Store().find(addr), std::string::npos) << desk.Store();
  EXPECT_NE(desk.Backup().find("\"server\":\"" + addr + "\""), std::string::npos) << desk.Backup();

  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_FALSE(desk.HasBackup());
  EXPECT_NE(desk.Store().find(R"("data":"corp:3128")"), std::string::npos) << desk.Store();
  EXPECT_EQ(desk.Store().find("<local>"), std::string::npos) << desk.Store();
}

// A backup that can never be restored no longer blocks stop and start: the
// error is kept and reported, the file stays.
TEST(SystemProxyCore, AnUnrestorableBackupDoesNotBlockStopOrStart) {
  Desktop desk(/*gnome=*/false);
  { std::ofstream(desk.data + "/system-proxy-backup.json") << "{damaged"; }
  StdioCore core(desk.data);
  auto first = StartDirect(core, FreePort());
  ASSERT_EQ(Code(first), "") << Dump(first);
  auto stop = core.Call("core.stop");
  ASSERT_EQ(Code(stop), "") << Dump(stop);
  EXPECT_EQ(Text(stop["data"], "lastError"), "上次系统代理快照损坏，未改写系统设置") << Dump(stop);
  const uint16_t port = FreePort();
  auto start = StartDirect(core, port);
  ASSERT_EQ(Code(start), "") << Dump(start);
  EXPECT_EQ(Text(start["data"], "state"), "running");
  // The same start again while running: the kept error leaves it running.
  auto again = StartDirect(core, port);
  ASSERT_EQ(Code(again), "") << Dump(again);
  EXPECT_EQ(Text(again["data"], "state"), "running");
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  EXPECT_EQ(desk.Backup(), "{damaged");
}

// A core that crashed with the system proxy on: the next long-lived core
// gives the user's values back before it serves anything.
TEST(SystemProxyCore, ProcessStartRecoversAfterACrash) {
  Desktop desk(/*gnome=*/false);
  {
    StdioCore core(desk.data);
    auto started = StartDirect(core, FreePort());
    ASSERT_EQ(Code(started), "") << Dump(started);
    ASSERT_EQ(Code(core.Call("core.systemProxy", R"({"enabled":true})")), "");
    core.Kill();
  }
  ASSERT_TRUE(desk.HasBackup());
  EXPECT_NE(desk.Store().find("<local>"), std::string::npos);

  const std::string path = platform::LocalChannelPath();
  ASSERT_EQ(testing::ConnectUnix(path), -1) << "a core of this user is running";
  testing::Background long_lived({testing::CoreBinary(), "--data-dir", desk.data},
                                 desk.root.path + "/stderr");
  ASSERT_TRUE(testing::WaitForSocket(path, long_lived));
  // Requests are served once the recovery has run.
  auto snap = testing::RunCoreProgram({"/usr/bin/socat", "-t", "10", "-", "UNIX-CONNECT:" + path},
                                      R"({"id":1,"method":"core.snapshot"})"
                                      "\n",
                                      std::chrono::seconds(20));
  EXPECT_NE(snap.out.find(R"("state":"stopped")"), std::string::npos) << snap.out;
  EXPECT_FALSE(desk.HasBackup());
  EXPECT_EQ(desk.Store().find("<local>"), std::string::npos) << desk.Store();
  auto down = testing::RunCoreProgram({testing::CoreBinary(), "--shutdown"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(long_lived.Wait(), 0);
}

}  // namespace
}  // namespace zarvo::coreadapter::systemtest
