// The line server and the dispatcher's checks on the core object itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core-adapter/dispatch.h"
#include "core-adapter/engine.h"
#include "core-adapter/protocol/line_protocol.h"
#include "core-adapter/protocol/tests/text_channel.h"
#include "core-adapter/settings/route_mode.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/constant/path/path.h"
#include "engine/constant/version.h"

namespace zarvo::coreadapter {
namespace {

using namespace protocol;
using namespace settings;

using testing::TempDir;

// Four host methods are refused by the channel itself. core.tun is let through and fails later on
// its missing "enabled", which shows that the refusal goes by method name and does not catch
// everything.
TEST(EntryProtocolTest, StdioChannelRefusesHostMethods) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path + "/core"));
  TextChannel ch(
      "{\"id\":1,\"method\":\"host.exportState\"}\n{\"id\":2,\"method\":\"host.restoreState\"}\n"
      "{\"id\":3,\"method\":\"host.shutdown\"}\n{\"id\":4,\"method\":\"core.desktopExit\"}\n"
      "{\"id\":5,\"method\":\"core.tun\"}\n");
  // The close callback is empty. With one given, as in the next test, host.shutdown gets past this
  // refusal and reaches the engine.
  Serve(ch, engine, {});
  EXPECT_EQ(ch.written_,
            R"({"id":1,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主交接命令","retryable":false}})"
            "\n"
            R"({"id":2,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主交接命令","retryable":false}})"
            "\n"
            R"({"id":3,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主退出命令","retryable":false}})"
            "\n"
            R"({"id":4,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主退出命令","retryable":false}})"
            "\n"
            R"({"id":5,"ok":false,"error":{"code":"INVALID_REQUEST","message":"缺少 enabled","retryable":false}})"
            "\n");
}

TEST(EntryProtocolTest, HostShutdownRefusedKeepsServingAndSuccessClosesOnce) {
  // The state of this engine drives the test: the same object first refuses to stop, then is
  // initialised below and stops.
  Engine engine;  // not initialised: core.stop is refused
  int closed = 0;
  TextChannel ch("{\"id\":1,\"method\":\"host.shutdown\"}\n{\"id\":2,\"method\":\"diagnostics.get\"}\n");
  Serve(ch, engine, [&] { ++closed; });
  // A refused stop must not close the host, and the reply to request 2 shows that the loop went on
  // reading.
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(ch.written_,
            R"({"id":1,"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})"
            "\n"
            R"({"id":2,"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})"
            "\n");

  TempDir dir;
  ASSERT_TRUE(engine.Initialize(dir.path));
  TextChannel ch2("{\"id\":\"s\",\"method\":\"host.shutdown\"}\n{\"id\":2,\"method\":\"core.snapshot\"}\n");
  Serve(ch2, engine, [&] { ++closed; });
  // The counter is shared by both sessions, so 1 means no call in the first and exactly one in the
  // second.
  EXPECT_EQ(closed, 1);
  // The engine runs inside the test, so the pid in the reply is the test's own. Request 2 was
  // already waiting in the channel and still gets no reply.
  EXPECT_EQ(ch2.written_, "{\"id\":\"s\",\"ok\":true,\"data\":{\"pid\":" + std::to_string(::getpid()) +
                              ",\"stopped\":true}}\n");  // nothing served after the stop
}

TEST(EntryProtocolTest, InitializeHandsTheEngineItsHomeAndVersion) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path));
  // The expected path is made absolute and normalised first, since the home folder is kept in that
  // form. path::Path() is reached without the engine object, so a later Initialize in the same
  // process can move it.
  EXPECT_EQ(path::Path().HomeDir(), std::filesystem::absolute(dir.path).lexically_normal().string());
  EXPECT_EQ(constant::EngineVersion(), "v1.19.34");
  // The engine's relative paths (providers' copies) now land in the data folder.
  EXPECT_EQ(path::Path().Resolve("providers/a.yaml"), path::Path().HomeDir() + "/providers/a.yaml");
}

// The same updates.check call is made before and after Initialize: first the missing data folder
// is reported, then the missing server address. This shows which check comes first.
TEST(EntryProtocolTest, DispatcherChecksInOrder) {
  Engine engine;
  EXPECT_EQ(engine.Invoke("core.snapshot", "{}"),
            R"({"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})");
  // The progress query needs no data folder.
  EXPECT_EQ(engine.Invoke("updates.progress", "{}"),
            R"({"ok":true,"data":{"active":false,"receivedBytes":0,"totalBytes":0}})");
  EXPECT_EQ(engine.Invoke("updates.check", "{}"),
            R"({"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})");
  TempDir dir;
  ASSERT_TRUE(engine.Initialize(dir.path));
  // This build's own trust configuration names no update server.
  if (!std::getenv("ZARVO_TEST_UPDATE_TRUST")) {
    // Skipped when the environment supplies its own trust configuration, because the build may
    // then have an update address.
    EXPECT_EQ(engine.Invoke("updates.check", "{}"),
              R"({"ok":false,"error":{"code":"UPDATE_FAILED","message":"尚未配置官方更新地址，当前版本可继续使用","retryable":false}})");
  }
  // Method names are matched exactly, letter case included, and the refused name is quoted back in
  // the message.
  EXPECT_EQ(engine.Invoke("Core.Snapshot", "{}"),
            R"({"ok":false,"error":{"code":"UNKNOWN_METHOD","message":"不支持的内核方法：Core.Snapshot","retryable":false}})");
  EXPECT_EQ(engine.Invoke("records.get", R"({"kind":"x"})"),
            R"({"ok":false,"error":{"code":"UNSUPPORTED_CAPABILITY","message":"不支持此记录类型","retryable":false}})");
  // A value of the wrong type is refused, not converted: "1" is not taken as 1. The message names
  // the field and both types, and the whole text is compared.
  EXPECT_EQ(engine.Invoke("logs.get", R"({"pageSize":"1"})"),
            R"({"ok":false,"error":{"code":"INVALID_REQUEST","message":"JSON 参数错误：json: cannot unmarshal string into Go struct field logsRequest.pageSize of type int","retryable":false}})");
}

TEST(EntryProtocolTest, AFaultBecomesCorePanicAndTheCoreGoesOn) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path));
  // Arms a fault for this one method, so core.stop further down runs normally.
  engine.SetFaultMethodForTest("core.snapshot");
  EXPECT_EQ(engine.Invoke("core.snapshot", "{}"),
            R"({"ok":false,"error":{"code":"CORE_PANIC","message":"内核调用异常，现有连接状态请重新查询","retryable":true}})");
  // The main lock was released: a locked method runs.
  EXPECT_NE(engine.Invoke("core.stop", "{}").find("\"ok\":true"), std::string::npos);
  // Reading the last record relies on the successful core.stop above adding no record after the
  // fault's.
  auto records = engine.Log().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Level, "error");
  EXPECT_EQ(records.back().Message, "core.snapshot 调用出现异常");
}


// The calls on e build on one another: refusals before any folder is set, then a first success,
// then what a second Initialize may do.
TEST(EntryProtocolTest, InitializeRules) {
  TempDir dir;
  Engine e;
  auto early = e.RecoverSystemProxy();
  ASSERT_FALSE(early);
  EXPECT_EQ(OwnAPIError(early.error())->code, "NOT_INITIALIZED");
  // A refused folder must not use up the engine, since the same object is initialised successfully
  // a few lines below.
  auto empty = e.Initialize("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(OwnAPIError(empty.error())->code, "INVALID_DIRECTORY");
  std::string nested = dir.path + "/a/b/core";
  ASSERT_TRUE(e.Initialize(nested));
  // The mask leaves just the permission bits, so the comparison is with plain 0700.
  EXPECT_EQ(std::filesystem::status(nested).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // The parents made on the way get the same owner-only mode, not just the last folder.
  EXPECT_EQ(std::filesystem::status(dir.path + "/a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_directory(nested + "/providers"));
  // A trailing slash still names the same folder, so the repeat succeeds, while a different folder
  // is refused below.
  EXPECT_TRUE(e.Initialize(nested + "/"));
  EXPECT_TRUE(e.RecoverSystemProxy());  // nothing to restore on this system
  auto other = e.Initialize(dir.path + "/other");
  ASSERT_FALSE(other);
  EXPECT_EQ(OwnAPIError(other.error())->code, "ALREADY_INITIALIZED");

  // A damaged settings file stops the initialisation and leaves no folder set.
  std::filesystem::create_directories(dir.path + "/bad");
  std::ofstream(dir.path + "/bad/core-settings.json") << "{\"testTimeout\":";
  Engine bad;
  EXPECT_FALSE(bad.Initialize(dir.path + "/bad"));
  // An empty DataDir shows that the failed start was undone and not left half set.
  EXPECT_EQ(bad.DataDir(), "");
}

TEST(EntryProtocolTest, SavedRouteMode) {
  TempDir dir;
  struct Case {
    std::optional<std::string> file;
    std::string mode;
    std::string error;
  } cases[] = {
      {std::nullopt, "", ""},
      {R"({"mode":"global"})", "global", ""},
      {R"({"MODE":"direct","x":1})", "direct", ""},
      {R"({"mode":"Global"})", "", "保存的出站模式无效"},
      {R"({"mode":""})", "", "保存的出站模式无效"},
      {R"({"mode":1})", "", "保存的出站模式无法读取"},
      {"{", "", "保存的出站模式无法读取"},
  };
  // The field name is matched without regard to case and unknown fields are ignored, but the value
  // must match exactly, so "Global" is refused. A missing file gives an empty mode and no error,
  // whereas a saved empty mode is an error.
  for (const auto& c : cases) {
    // Removed first so that a case without a file does not read the one left by the case before.
    std::filesystem::remove(dir.path + "/route-mode.json");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before readRouteMode opens the file.
    if (c.file) std::ofstream(dir.path + "/route-mode.json") << *c.file;
    auto r = readRouteMode(dir.path);
    SCOPED_TRACE(c.file.value_or("(none)"));
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.mode);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // Invalid and unreadable modes differ in their message but share this code.
      EXPECT_EQ(OwnAPIError(r.error())->code, "STORAGE_ERROR");
    }
  }
  // A saved mode is the core's mode; a damaged one leaves "rule" and a warning.
  std::ofstream(dir.path + "/route-mode.json") << R"({"mode":"global"})";
  // The mode is taken up by Initialize, so the file has to be written before this point.
  Engine e;
  ASSERT_TRUE(e.Initialize(dir.path));
  EXPECT_NE(e.Invoke("core.snapshot", "").find("\"mode\":\"global\""), std::string::npos);
  TempDir dir2;
  std::ofstream(dir2.path + "/route-mode.json") << "garbage";
  Engine e2;
  // Unlike a damaged settings file, a damaged route mode does not stop the start.
  ASSERT_TRUE(e2.Initialize(dir2.path));
  EXPECT_NE(e2.Invoke("core.snapshot", "").find("\"mode\":\"rule\""), std::string::npos);
  auto logs = e2.Log().records();
  // Exactly one record: the damage is reported once, and nothing else in the start may log.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "warning");
  EXPECT_EQ(logs[0].Message, "保存的出站模式无法读取");
}

TEST(EntryProtocolTest, InstanceIdentifiers) {
  EXPECT_EQ(NewInstanceID().size(), 32u);
  EXPECT_NE(NewInstanceID(), NewInstanceID());
  // The fallback is called directly, as NewInstanceID gives no sign of which source it used. It
  // too must differ between two calls made back to back.
  EXPECT_NE(NewInstanceIDFallback(), NewInstanceIDFallback());
}

}  // namespace
}  // namespace zarvo::coreadapter
