// Traffic statistics through the real core: curl through the mixed port to
// nginx is counted under the running profile and today's date in the zone
// the desktop set, and written to traffic-history.json.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/tests/system/system_core_support.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::systemtest {
namespace {

using testing::StdioCore;

TEST(TrafficCore, CurlThroughTheMixedPortIsCounted) {
  if (!zarvo::testing::FindProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  Desktop desk(/*gnome=*/false);
  const std::string www = desk.root.path + "/www";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(desk.root.path + "/nginx");
  { std::ofstream(www + "/page") << std::string(200000, 'z'); }
  uint16_t web = 0;
  auto nginx = zarvo::testing::StartNginx(desk.root.path + "/nginx", www, &web);
  ASSERT_TRUE(nginx);

  StdioCore core(desk.data);
  struct Zone {
    std::string payload, code;
  };
  const Zone zones[] = {
      {R"({"name":"X","offset":86401})", "INVALID_REQUEST"},
      {R"({"name":"Mars/Base","offset":28800})", ""},  // unknown: a fixed zone
      {R"({"name":"Asia/Shanghai","offset":0})", ""},
      {R"({"name":"Asia/Shanghai","offset":28800})", ""},
  };
  for (const auto& z : zones) {
    auto r = core.Call("traffic.timezone", z.payload);
    EXPECT_EQ(Code(r), z.code) << z.payload;
    if (z.code.empty()) {
      EXPECT_EQ(Dump(r["data"]), R"({"updated":true})");
    }
  }

  MoveDNSListener(core);
  const uint16_t port = FreePort();
  auto started =
      core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","profileId":"p1","port":)" +
                                  std::to_string(port) + "}");
  ASSERT_EQ(Code(started), "") << Dump(started);
  const std::string curl =
      "curl -s -o /dev/null -w '%{size_download}' --max-time 20 -x http://127.0.0.1:" + std::to_string(port) +
      " http://127.0.0.1:" + std::to_string(web) + "/page";
  ASSERT_EQ(zarvo::testing::ShellOutput(curl), "200000");

  // The core counts a chunk once its write has returned, which can be just
  // after curl has read the last of it: the count may lag the download by
  // a moment.
  value::Value got;
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] {
    got = core.Call("traffic.get", R"({"profileIds":["p1","p1","other"]})");
    const value::Value& r = got["data"]["rows"];
    return r.size() == 1 && r[0]["download"].AsInt() >= 200000;
  }));
  ASSERT_EQ(Code(got), "") << Dump(got);
  const value::Value& rows = got["data"]["rows"];
  ASSERT_EQ(rows.size(), 1u) << Dump(got);
  EXPECT_EQ(Text(rows[0], "date"), Text(got["data"], "today"));
  EXPECT_GE(rows[0]["download"].AsInt(), 200000);
  EXPECT_GT(rows[0]["upload"].AsInt(), 0);
  EXPECT_EQ(Dump(core.Call("traffic.get", "{}")["data"]["rows"]), "[]");

  ASSERT_EQ(Code(core.Call("core.stop")), "");
  const std::string file = testing::ReadFile(desk.data + "/traffic-history.json");
  EXPECT_TRUE(file.starts_with(R"({"retentionDays":180,"profiles":{"p1":{")")) << file;
  EXPECT_TRUE(file.ends_with("}}}}\n")) << file;

  EXPECT_EQ(Message(core.Call("traffic.retention", R"({"retentionDays":181})")),
            "流量保存天数必须为 1～180 天");
  auto kept = core.Call("traffic.retention", R"({"profileIds":["p1"],"retentionDays":30})");
  EXPECT_EQ(kept["data"]["retentionDays"].AsInt(), 30);
  EXPECT_TRUE(testing::ReadFile(desk.data + "/traffic-history.json").starts_with(R"({"retentionDays":30,)"));
  auto cleared = core.Call("traffic.clear", R"({"profileIds":["p1"]})");
  EXPECT_EQ(Dump(cleared["data"]["rows"]), "[]");
  EXPECT_EQ(testing::ReadFile(desk.data + "/traffic-history.json"),
            "{\"retentionDays\":30,\"profiles\":{}}\n");
}

// A damaged store is reported and left as it is.
TEST(TrafficCore, DamagedStoreIsReportedAndKept) {
  Desktop desk(/*gnome=*/false);
  { std::ofstream(desk.data + "/traffic-history.json") << "{\"retentionDays\":30"; }
  StdioCore core(desk.data);
  auto r = core.Call("traffic.get", R"({"profileIds":["p1"]})");
  EXPECT_EQ(Code(r), "TRAFFIC_STORAGE");
  EXPECT_EQ(Message(r), "无法读取或保存流量统计");
  EXPECT_EQ(testing::ReadFile(desk.data + "/traffic-history.json"), "{\"retentionDays\":30");
}

}  // namespace
}  // namespace zarvo::coreadapter::systemtest
