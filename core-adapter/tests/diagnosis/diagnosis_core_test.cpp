// diagnostics.get through the real core: the self-check goes through the
// core's own mixed port to a scripted loopback fixture named in the data
// folder's service-endpoints.json.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/system/system_core_support.h"
#include "tests/support/dirs.h"
#include "tests/support/service_fixture.h"

namespace zarvo::coreadapter::diagnosistest {
namespace {

using systemtest::Code;
using systemtest::Dump;
using systemtest::Text;
using testing::StdioCore;

std::string Root() { return std::string(zarvo::testing::TestDataDir()) + "/../.."; }

std::string Services(const value::Value& report) {
  std::string out;
  for (const value::Value& s : report["services"].AsSequence()) {
    auto copy = s;
    // The delay's value is the clock's; its presence is the contract.
    if (s.Find("delay")) copy = value::ParseJSON(std::regex_replace(Dump(s), std::regex(R"("delay":\d+)"), R"("delay":"n")")).value();
    out += Dump(copy) + "\n";
  }
  return out;
}

TEST(DiagnosticsCore, BuildStateAndSelfCheckThroughTheMixedPort) {
  systemtest::Desktop desk(/*gnome=*/false);
  auto fixture = zarvo::testing::StartServiceFixture(
      Root(), desk.root.path,
      R"({"routes":[{"path":"/generate_204","status":204},)"
      R"({"path":"/","status":301,"headers":[["Location","http://127.0.0.1:1/elsewhere"]]}]})");
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string origin = "http://127.0.0.1:" + std::to_string(fixture->port);
  // YouTube points at a port where nothing listens: the proxy cannot reach it.
  const uint16_t closed = systemtest::FreePort();
  {
    std::ofstream(desk.data + "/service-endpoints.json")
        << R"({"googleWeb":")" << origin << R"(","githubWeb":")" << origin << R"(","youtubeWeb":"http://127.0.0.1:)"
        << closed << R"("})";
  }
  StdioCore core(desk.data);

  auto stopped = core.Call("diagnostics.get");
  ASSERT_EQ(Code(stopped), "") << Dump(stopped);
  const value::Value& s = stopped["data"];
  EXPECT_EQ(Text(s, "platform"), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(Text(s, "arch"), "amd64");
#endif
  EXPECT_TRUE(Text(s, "compiler").starts_with("gcc ") || Text(s, "compiler").starts_with("clang ")) << Dump(s);
  EXPECT_TRUE(std::regex_match(Text(s, "coreCommit"), std::regex("[0-9a-f]{40}"))) << Dump(s);
  EXPECT_EQ(Text(s, "coreVersion"), "Harlun v1.19.34");
  EXPECT_EQ(Text(s, "state"), "stopped");
  EXPECT_EQ(Text(s, "lastError"), "");
  EXPECT_EQ(Text(s, "logFileError"), "");
  EXPECT_EQ(Services(s),
            "{\"name\":\"Google\",\"status\":\"not_connected\",\"message\":\"内核未连接\"}\n"
            "{\"name\":\"GitHub\",\"status\":\"not_connected\",\"message\":\"内核未连接\"}\n"
            "{\"name\":\"YouTube\",\"status\":\"not_connected\",\"message\":\"内核未连接\"}\n");
  std::ifstream none(fixture->log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(none), {}), "");

  systemtest::MoveDNSListener(core);
  const uint16_t port = systemtest::FreePort();
  auto started = core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","profileId":"p1","port":)" +
                                             std::to_string(port) + "}");
  ASSERT_EQ(Code(started), "") << Dump(started);
  auto running = core.Call("diagnostics.get");
  ASSERT_EQ(Code(running), "") << Dump(running);
  const value::Value& r = running["data"];
  EXPECT_EQ(Text(r, "state"), "running");
  EXPECT_EQ(Dump(r["port"]), std::to_string(port));
  EXPECT_EQ(Dump(r["tun"]), "false");
  EXPECT_EQ(Services(r),
            "{\"name\":\"Google\",\"status\":\"ok\",\"delay\":\"n\",\"statusCode\":204}\n"
            "{\"name\":\"GitHub\",\"status\":\"ok\",\"delay\":\"n\",\"statusCode\":301}\n"
            "{\"name\":\"YouTube\",\"status\":\"error\",\"message\":\"本核心代理无法访问该站点\"}\n")
      << Dump(r);
  // Both requests were HEADs with the check's agent, through the proxy.
  std::ifstream log(fixture->log);
  int heads = 0;
  for (std::string line; std::getline(log, line);) {
    auto v = value::ParseJSON(line);
    ASSERT_TRUE(v);
    EXPECT_EQ(Text(*v, "method"), "HEAD");
    EXPECT_NE(line.find(R"(["User-Agent", "zarvo-connectivity/1"])"), std::string::npos) << line;
    ++heads;
  }
  EXPECT_EQ(heads, 2);
  ASSERT_EQ(Code(core.Call("core.stop")), "");

  // Without a mixed port the configuration's HTTP port carries the check;
  // with neither there is nothing to check through.
  const uint16_t http = systemtest::FreePort();
  struct Case {
    int64_t http;
    std::string google;
  } cases[] = {
      {http, "{\"name\":\"Google\",\"status\":\"ok\",\"delay\":\"n\",\"statusCode\":204}"},
      {0, "{\"name\":\"Google\",\"status\":\"error\",\"message\":\"Mixed 与 HTTP 监听均已禁用，未进行本地 HTTP 代理检测\"}"},
  };
  for (const auto& tc : cases) {
    auto set = core.Call("settings.set", R"({"patch":{"ports":{"http":)" + std::to_string(tc.http) + "}}}");
    ASSERT_EQ(Code(set), "") << Dump(set);
    auto start = core.Call("core.start", R"({"profileId":"p1","port":0,"config":"rules:\n  - MATCH,DIRECT\n"})");
    ASSERT_EQ(Code(start), "") << Dump(start);
    auto d = core.Call("diagnostics.get");
    EXPECT_EQ(Dump(d["data"]["port"]), std::to_string(tc.http)) << Dump(d);
    const std::string services = Services(d["data"]);
    EXPECT_EQ(services.substr(0, services.find('\n')), tc.google) << Dump(d);
    ASSERT_EQ(Code(core.Call("core.stop")), "");
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::diagnosistest
