// core.egress through the real core: a profile started with core.start,
// the outside services pointed at a scripted loopback fixture through the
// data folder's service-endpoints.json.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core-adapter/engine.h"
#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/system/system_core_support.h"
#include "engine/common/text/unicode.h"
#include "tests/support/dirs.h"
#include "tests/support/netns.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::servicestest {
namespace {

using systemtest::Code;
using systemtest::Dump;
using systemtest::Message;
using systemtest::Text;
using testing::StdioCore;

std::string Root() { return std::string(zarvo::testing::TestDataDir()) + "/../.."; }

constexpr const char* kMetadata =
    R"({"ip":"203.0.113.9","isp":{"org":"Example Org","isp":"Example ISP","asn":"AS64500"},)"
    R"("location":{"country":"Exampleland","country_code":"xa","state":"North","city":"Town"},)"
    R"("risk":{"risk_score":150,"is_datacenter":false,"is_mobile":false}})";

std::string Script(int echoStatus, const std::string& echoBody) {
  std::string routes = R"({"routes":[)";
  routes += R"({"path":"/ip","status":)" + std::to_string(echoStatus) + R"(,"body":)" +
            value::QuoteJSON(echoBody) + "},";
  routes += R"({"path":"/203.0.113.9?format=json","body":)" + value::QuoteJSON(kMetadata) + "},";
  routes +=
      R"({"path":"/json","body":"{\"ip\":\"203.0.113.9\",\"type\":\"hosting\",\"aso\":\"Example Org\",\"asn\":64500}"},)";
  routes += R"({"path":"/json/*","body":"{\"status\":\"fail\",\"query\":\"203.0.113.9\"}"}]})";
  return routes;
}

std::vector<value::Value> Requests(const zarvo::testing::ServiceFixture& f, const std::string& path) {
  std::vector<value::Value> out;
  std::ifstream in(f.log);
  for (std::string line; std::getline(in, line);) {
    auto v = value::ParseJSON(line);
    if (v && Text(*v, "path") == path) out.push_back(*v);
  }
  return out;
}

std::string Header(const value::Value& request, std::string_view name) {
  for (const value::Value& h : request["headers"].AsSequence())
    if (text::AsciiEqualFold(h[0].AsString(), name)) return h[1].AsString();
  return "";
}

TEST(EgressCore, RuleModeExitWithMetadataQualityAndCache) {
  systemtest::Desktop desk(/*gnome=*/false);
  auto fixture = zarvo::testing::StartServiceFixture(Root(), desk.root.path, Script(200, "203.0.113.9\n"));
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string origin = "http://127.0.0.1:" + std::to_string(fixture->port);
  {
    std::ofstream(desk.data + "/service-endpoints.json")
        << R"({"egressEchoIPv4":")" << origin << R"(","egressMetadataBase":")" << origin << R"(","identMe":")"
        << origin << R"(","ipApiCom":")" << origin << R"(","ipLocate":")" << origin << R"(","ipApiIs":")"
        << origin << R"(","proxyCheck":")" << origin << R"("})";
  }
  StdioCore core(desk.data);

  // Stopped: a success that says so, nothing cached.
  auto stopped = core.Call("core.egress");
  EXPECT_EQ(Dump(stopped["data"]),
            R"({"status":"not_connected","mode":"rule","kind":"proxy","cached":false})")
      << Dump(stopped);

  systemtest::MoveDNSListener(core);
  const uint16_t port = systemtest::FreePort();
  auto started =
      core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","profileId":"p1","port":)" +
                                  std::to_string(port) + "}");
  ASSERT_EQ(Code(started), "") << Dump(started);

  auto first = core.Call("core.egress");
  ASSERT_EQ(Code(first), "") << Dump(first);
  const value::Value& r = first["data"];
  EXPECT_EQ(Text(r, "status"), "ok") << Dump(r);
  EXPECT_EQ(Text(r, "ip"), "203.0.113.9");
  EXPECT_EQ(Dump(r["chain"]), R"(["DIRECT"])");
  EXPECT_EQ(Text(r, "group"), "DIRECT");
  EXPECT_EQ(Text(r, "kind"), "direct");
  EXPECT_EQ(Text(r, "organization"), "Example Org");
  EXPECT_EQ(Text(r, "ipType"), "other");
  EXPECT_EQ(r.Find("riskScore"), nullptr);
  EXPECT_EQ(Text(r, "metadataSource"), "ipquery");
  EXPECT_EQ(Text(r, "countryCode"), "XA");
  EXPECT_EQ(Text(r, "country"), "Exampleland");
  EXPECT_EQ(Text(r, "city"), "Town");
  EXPECT_EQ(
      Dump(r["quality"]),
      R"({"ip":"203.0.113.9","source":"identMe","type":"hosting","level":"normal","organization":"Example Org",)"
      R"("asn":64500,"isProxy":false,"isVpn":false,"isTor":false,"isAbuser":false})");
  EXPECT_TRUE(Text(r, "checkedAt").ends_with("Z"));
  EXPECT_FALSE(r["cached"].AsBool());

  // The echo alone carries the check's User-Agent; the sources get none.
  auto echoes = Requests(*fixture, "/ip");
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(Header(echoes[0], "User-Agent"), "Zarvo/egress-check");
  auto ident = Requests(*fixture, "/json");
  ASSERT_EQ(ident.size(), 1u);
  EXPECT_EQ(Header(ident[0], "User-Agent"), "");
  EXPECT_EQ(Requests(*fixture, "/203.0.113.9?format=json").size(), 1u);

  // Within a minute on the same route: the cache, with the first times.
  auto second = core.Call("core.egress", R"({"force":true})");
  EXPECT_TRUE(second["data"]["cached"].AsBool()) << Dump(second);
  EXPECT_EQ(Text(second["data"], "checkedAt"), Text(r, "checkedAt"));
  EXPECT_EQ(Requests(*fixture, "/ip").size(), 1u);

  EXPECT_EQ(Code(core.Call("core.egress", R"({"group":"nope"})")), "EGRESS_TARGET_NOT_FOUND");
  EXPECT_EQ(Code(core.Call("core.egress", R"({"group":1})")), "INVALID_REQUEST");

  // An echo failing with 503 through an explicit group (another route
  // key): an error result, cached like any other.
  { std::ofstream(fixture->script) << Script(503, "busy"); }
  auto failed = core.Call("core.egress", R"({"group":"DIRECT"})");
  ASSERT_EQ(Code(failed), "") << Dump(failed);
  EXPECT_EQ(Text(failed["data"], "status"), "error");
  EXPECT_EQ(Text(failed["data"], "error"), "出口查询返回 HTTP 503");
  EXPECT_EQ(failed["data"].Find("ip"), nullptr);
  EXPECT_EQ(Text(failed["data"], "group"), "DIRECT");
  auto again = core.Call("core.egress", R"({"group":"DIRECT"})");
  EXPECT_TRUE(again["data"]["cached"].AsBool());
  EXPECT_EQ(Text(again["data"], "error"), "出口查询返回 HTTP 503");
  EXPECT_EQ(Requests(*fixture, "/ip").size(), 2u);

  ASSERT_EQ(Code(core.Call("core.stop")), "");
}

void PointAt(const std::string& data, const zarvo::testing::ServiceFixture& f) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(f.port);
  std::ofstream(data + "/service-endpoints.json")
      << R"({"egressEchoIPv4":")" << origin << R"(","egressMetadataBase":")" << origin << R"(","identMe":")"
      << origin << R"(","ipApiCom":")" << origin << R"("})";
}

// The core object in this process, so that two queries can overlap: the
// second fails at once, a route change during the first drops its result,
// and the busy flag is gone afterwards.
TEST(EgressCore, OneQueryAtATimeAndStaleResultsDropped) {
  zarvo::testing::TempDir dir;
  auto fixture = zarvo::testing::StartServiceFixture(Root(), dir.path(), Script(200, "203.0.113.9\n"));
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  PointAt(data, *fixture);
  Engine engine;
  ASSERT_TRUE(engine.Initialize(data));
  auto call = [&](std::string_view method, std::string_view payload = "{}") {
    return testutil::CallCore(engine, method, payload);
  };
  const int64_t dns = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(
      call("settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(dns) + R"("}}})").ok);
  auto started = call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","port":)" +
                                        std::to_string(systemtest::FreePort()) + "}");
  ASSERT_TRUE(started.ok) << started.message;

  // The echo answers after a while: long enough for the requests below,
  // which wait for its arrival rather than for a time.
  {
    std::string slow = Script(200, "203.0.113.9\n");
    slow.replace(slow.find(R"("path":"/ip")"), 12, R"("path":"/ip","delay":2)");
    std::ofstream(fixture->script) << slow;
  }
  testutil::CoreReply first;
  std::thread t([&] { first = call("core.egress"); });
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return Requests(*fixture, "/ip").size() == 1; }));
  auto busy = call("core.egress", R"({"group":"DIRECT"})");
  EXPECT_EQ(busy.code, "EGRESS_BUSY");
  EXPECT_TRUE(busy.retryable);
  EXPECT_EQ(busy.message, "出口查询进行中，请稍后重试");
  ASSERT_TRUE(call("core.mode", R"({"mode":"global"})").ok);
  t.join();
  EXPECT_EQ(first.code, "STALE_OPERATION");
  EXPECT_EQ(first.message, "出口查询期间配置或节点选择发生变化，已丢弃旧结果");
  EXPECT_TRUE(first.retryable);

  // Nothing was stored, and the next query runs.
  auto next = call("core.egress");
  ASSERT_TRUE(next.ok) << next.code;
  EXPECT_EQ(Text(next.data, "status"), "ok");
  EXPECT_FALSE(next.data["cached"].AsBool());
  EXPECT_EQ(Text(next.data, "mode"), "global");
  EXPECT_EQ(Requests(*fixture, "/ip").size(), 2u);
  call("core.stop");
}

// A core program that runs inside namespace ns (the data folder is shared).
std::string CoreIn(const std::string& dir, const std::string& ns) {
  const std::string script = dir + "/core-in-" + ns + ".sh";
  std::ofstream(script) << "#!/bin/sh\nexec ip netns exec " << ns << " " << testing::CoreBinary()
                        << " \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Direct mode in network namespaces. C's uplink zea0 carries the default
// route; a second link zec0 sends the services' network to a gateway that
// never answers, so only sockets bound to the uplink reach the echo, and
// C's resolver file names a nameserver there. N has no uplink at all.
//
//   ns C: zea0 10.211.1.1/24, default via 10.211.1.2   <-->  ns S: zeb0 10.211.1.2/24
//         zec0 10.211.2.1/24, 203.0.113.0/24 via .99  <-->        zed0 10.211.2.2/24
//                                                              lo 203.0.113.1 (fixture), 203.0.113.53
//                                                              (dnsmasq)
TEST(EgressCore, DirectModeObservesTheUplink) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  zarvo::testing::NetnsLab lab;
  const std::string c = lab.Add("zeC"), s = lab.Add("zeS"), n = lab.Add("zeN");
  lab.Run({
      "ip -n " + c + " link add zea0 type veth peer name zeb0 netns " + s,
      "ip -n " + c + " link add zec0 type veth peer name zed0 netns " + s,
      "ip -n " + c + " addr add 10.211.1.1/24 dev zea0",
      "ip -n " + c + " addr add 10.211.2.1/24 dev zec0",
      "ip -n " + s + " addr add 10.211.1.2/24 dev zeb0",
      "ip -n " + s + " addr add 10.211.2.2/24 dev zed0",
      "ip -n " + s + " addr add 203.0.113.1/32 dev lo",
      "ip -n " + s + " addr add 203.0.113.53/32 dev lo",
      "ip -n " + c + " link set zea0 up",
      "ip -n " + c + " link set zec0 up",
      "ip -n " + s + " link set zeb0 up",
      "ip -n " + s + " link set zed0 up",
      "ip -n " + c + " route add default via 10.211.1.2 dev zea0",
      "ip -n " + c + " route add 203.0.113.0/24 via 10.211.2.99 dev zec0",
  });
  lab.ResolvConf(c, "nameserver 203.0.113.53\n");
  ZARVO_REQUIRE_NETNS(lab);

  zarvo::testing::TempDir dir;
  const std::string d = dir.path();
  auto dns = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", s, "dnsmasq", "--no-daemon", "--port=53", "--listen-address=203.0.113.53",
       "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
       "--pid-file=", "--local=/test/", "--address=/echo.test/203.0.113.1"},
      d + "/dnsmasq.out");
  ASSERT_TRUE(dns);
  const std::string script = d + "/fixture-script.json", log = d + "/fixture-requests.log";
  std::ofstream(script) << Script(200, "203.0.113.9\n");
  auto fixture = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", s, "python3", Root() + "/tests/support/service_fixture.py", "--port-file",
       d + "/fixture.port", "--script", script, "--log", log, "--bind", "203.0.113.1"},
      d + "/fixture.out");
  ASSERT_TRUE(fixture);
  uint16_t port = 0;
  ASSERT_TRUE(zarvo::testing::AwaitPortFile(d + "/fixture.port", *fixture, &port));
  const std::string data = d + "/data";
  std::filesystem::create_directories(data);
  std::ofstream(data + "/service-endpoints.json")
      << R"({"egressEchoIPv4":"http://echo.test:)" << port << R"(","egressMetadataBase":"http://203.0.113.1:)"
      << port << R"(","identMe":"http://203.0.113.1:)" << port << R"("})";

  {
    StdioCore core(data, CoreIn(d, c));
    systemtest::MoveDNSListener(core);
    auto started =
        core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","mode":"direct","port":)" +
                                    std::to_string(systemtest::FreePort()) + "}");
    ASSERT_EQ(Code(started), "") << Dump(started);
    auto r = core.Call("core.egress", R"({"group":"ignored"})");
    ASSERT_EQ(Code(r), "") << Dump(r);
    EXPECT_EQ(Text(r["data"], "status"), "ok") << Dump(r);
    EXPECT_EQ(Text(r["data"], "ip"), "203.0.113.9");
    EXPECT_EQ(Text(r["data"], "group"), "DIRECT");
    EXPECT_EQ(Text(r["data"], "kind"), "direct");
    EXPECT_EQ(Text(r["data"], "mode"), "direct");
    EXPECT_EQ(Text(r["data"], "organization"), "Example Org");
    // The echo was asked by name through the uplink's own nameserver.
    auto echoes = Requests(zarvo::testing::ServiceFixture{std::nullopt, port, script, log}, "/ip");
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(Text(echoes[0], "host"), "echo.test");
    EXPECT_TRUE(core.Call("core.egress")["data"]["cached"].AsBool());
    ASSERT_EQ(Code(core.Call("core.stop")), "");
  }
  {
    StdioCore core(data, CoreIn(d, n));
    systemtest::MoveDNSListener(core);
    auto started =
        core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","mode":"direct","port":)" +
                                    std::to_string(systemtest::FreePort()) + "}");
    ASSERT_EQ(Code(started), "") << Dump(started);
    auto r = core.Call("core.egress");
    EXPECT_EQ(Code(r), "NO_DIRECT_NETWORK") << Dump(r);
    EXPECT_EQ(Message(r), "未找到可用于检测直连出口的联网网卡");
    ASSERT_EQ(Code(core.Call("core.stop")), "");
  }
}

TEST(EgressCore, UnusableEndpointFileIsOneWarning) {
  systemtest::Desktop desk(/*gnome=*/false);
  {
    std::ofstream(desk.data + "/service-endpoints.json")
        << R"({"egressEchoIPv4":"http://user:pw@127.0.0.1:1"})";
  }
  StdioCore core(desk.data);
  auto logs = core.Call("logs.get", R"({"limit":50})");
  const std::string text = Dump(logs);
  EXPECT_NE(text.find("service-endpoints.json ignored"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos);
}


// core.services on the core object in this process: the error rows, a
// synchronous sweep of two services through one node (one exit query),
// and an asynchronous sweep polled by its request id.
TEST(ServicesCore, SweepsThroughTheCore) {
  zarvo::testing::TempDir dir;
  const std::string routes =
      R"({"routes":[{"path":"/cdn-cgi/trace","body":"ip=203.0.113.9\nloc=JP\n"},)"
      R"({"path":"/generate_204","status":204,"body":""}]})";
  auto fixture = zarvo::testing::StartServiceFixture(Root(), dir.path(), routes);
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  const std::string origin = "http://127.0.0.1:" + std::to_string(fixture->port);
  std::ofstream(data + "/service-endpoints.json") << R"({"claudeWeb":")" << origin << R"(","googleWeb":")" << origin
                                                   << R"(","serviceTrace":")" << origin << R"("})";
  Engine engine;
  ASSERT_TRUE(engine.Initialize(data));
  auto call = [&](std::string_view payload) { return testutil::CallCore(engine, "core.services", payload); };

  struct Row {
    std::string payload, code, message;
  } stopped[] = {
      {R"({"names":["Netflix"]})", "INVALID_SERVICE", "未知的服务检测目标：Netflix"},
      {R"({"names":["netflix"]})", "NOT_RUNNING", "请先连接后检测服务状态"},
      {R"({"requestId":")" + std::string(101, 'a') + R"(","names":["claude"]})", "INVALID_REQUEST",
       "服务检测请求标识无效"},
      {R"({"requestId":"a b"})", "INVALID_REQUEST", "服务检测请求标识无效"},
      {R"({"requestId":"a/b"})", "INVALID_REQUEST", "服务检测请求标识无效"},
      {R"({"requestId":")" + std::string(100, 'a') + R"("})", "NOT_RUNNING", "请先连接后检测服务状态"},
      {R"({"names":"claude"})", "INVALID_REQUEST", ""},
  };
  for (const Row& r : stopped) {
    auto got = call(r.payload);
    EXPECT_EQ(got.code, r.code) << r.payload;
    if (!r.message.empty()) {
      EXPECT_EQ(got.message, r.message) << r.payload;
    }
  }

  const int64_t dns = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(
      testutil::CallCore(engine, "settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(dns) + R"("}}})")
          .ok);
  auto started = testutil::CallCore(engine, "core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","port":)" +
                                                              std::to_string(systemtest::FreePort()) + "}");
  ASSERT_TRUE(started.ok) << started.message;

  auto poll = call(R"({"requestId":"r0"})");
  EXPECT_EQ(poll.code, "STALE_OPERATION");
  EXPECT_EQ(poll.message, "服务检测已过期");

  auto sync = call(R"({"names":["claude","google","claude"],"timeout":5000})");
  ASSERT_TRUE(sync.ok) << sync.code << " " << sync.message;
  const value::Value& items = sync.data["items"];
  ASSERT_EQ(items.AsSequence().size(), 2u) << Dump(sync.data);
  EXPECT_EQ(Text(items[0], "name"), "claude");
  EXPECT_EQ(Text(items[0], "status"), "available");
  EXPECT_EQ(Text(items[0], "region"), "JP");
  EXPECT_EQ(Dump(items[0]["chains"]), R"(["DIRECT"])");
  EXPECT_EQ(Text(items[0], "ip"), "203.0.113.9");
  EXPECT_EQ(Text(items[0], "countryCode"), "JP");
  EXPECT_EQ(Text(items[1], "name"), "google");
  EXPECT_EQ(Text(items[1], "status"), "available");
  EXPECT_EQ(Text(items[1], "ip"), "203.0.113.9");
  EXPECT_EQ(Text(sync.data, "routeKey").size(), 64u);
  EXPECT_EQ(sync.data.Find("running"), nullptr);
  EXPECT_EQ(sync.data.Find("requestId"), nullptr);
  // The claude check and one exit query for the node both services used.
  EXPECT_EQ(Requests(*fixture, "/cdn-cgi/trace").size(), 2u);

  auto start = call(R"({"requestId":"r1","names":["claude"]})");
  ASSERT_TRUE(start.ok) << start.code;
  EXPECT_EQ(Dump(start.data["items"]), "[]");
  EXPECT_TRUE(start.data["running"].AsBool());
  EXPECT_EQ(Text(start.data, "requestId"), "r1");
  testutil::CoreReply done;
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    done = call(R"({"requestId":"r1"})");
    return !done.ok || done.data.Find("running") == nullptr;
  }));
  ASSERT_TRUE(done.ok) << done.code << " " << done.message;
  EXPECT_EQ(Text(done.data["items"][0], "region"), "JP") << Dump(done.data);
  EXPECT_EQ(Text(done.data["items"][0], "ip"), "203.0.113.9");
  auto other = call(R"({"requestId":"r2"})");
  EXPECT_EQ(other.message, "服务检测路由已变化");

  // An unknown service in an asynchronous start: reported by the poll.
  auto bad = call(R"({"requestId":"r3","names":["nope"]})");
  ASSERT_TRUE(bad.ok);
  EXPECT_TRUE(bad.data["running"].AsBool());
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return call(R"({"requestId":"r3"})").code == "INVALID_SERVICE"; }));

  // A route change turns the record stale.
  ASSERT_TRUE(testutil::CallCore(engine, "core.mode", R"({"mode":"global"})").ok);
  EXPECT_EQ(call(R"({"requestId":"r3"})").message, "服务检测路由已变化");
  testutil::CallCore(engine, "core.stop", "{}");
}


// A sweep of all thirteen services with every origin at the fixture: the
// decision of each checker end to end, the Disney+ exchange with a refresh
// token ending in a backslash, Netflix's region from the title redirect.
TEST(ServicesCore, FullSweepAgainstTheFixture) {
  zarvo::testing::TempDir dir;
  const std::string routes = R"({"routes":[)"
                             R"({"path":"/cdn-cgi/trace","body":"ip=203.0.113.9\nloc=JP\n"},)"
                             R"({"path":"/generate_204","status":204},)"
                             R"({"path":"/","body":"Request is not allowed. Please try again later."},)"
                             R"({"path":"/netflix/speedtest/v2*","body":"not json"},)"
                             R"({"path":"/title/81280792","status":404},)"
                             R"({"path":"/title/70143836","status":200},)"
                             R"({"path":"/title/80018499","status":301,)"
                             R"("headers":[["Location","https://www.netflix.com/gb-en/title/80018499"]]},)"
                             R"({"path":"/devices","body":"{\"assertion\":\"a+b\"}"},)"
                             R"({"path":"/token","body":"{\"refresh_token\":\"rt\\\"}"},)"
                             R"({"path":"/graph/v1/device/graphql",)"
                             R"("body":"{\"countryCode\":\"JP\",\"inSupportedLocation\":false}"}]})";
  auto fixture = zarvo::testing::StartServiceFixture(Root(), dir.path(), routes);
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string data = dir.path() + "/data";
  std::filesystem::create_directories(data);
  const std::string origin = "http://127.0.0.1:" + std::to_string(fixture->port);
  const std::string cdnToken(32, 'N'), clientToken = std::string(27, 'c') + "." + std::string(43, 'd');
  {
    std::ofstream f(data + "/service-endpoints.json");
    f << R"({"netflixCdnToken":")" << cdnToken << R"(","disneyClientToken":")" << clientToken << '"';
    for (const char* name : {"serviceTrace", "googleWeb", "githubWeb", "youtubeWeb", "chatgptIos", "chatgptWeb",
                             "chatgptApi", "claudeWeb", "geminiWeb", "netflixWeb", "netflixCdn", "disneyPlusApi",
                             "primeVideoWeb", "spotifyWeb", "tiktokWeb", "discordWeb", "bilibiliApi"})
      f << ",\"" << name << "\":\"" << origin << '"';
    f << '}';
  }
  Engine engine;
  ASSERT_TRUE(engine.Initialize(data));
  const int64_t dns = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(testutil::CallCore(engine, "settings.set",
                                 R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(dns) + R"("}}})")
                  .ok);
  auto started = testutil::CallCore(engine, "core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","port":)" +
                                                              std::to_string(systemtest::FreePort()) + "}");
  ASSERT_TRUE(started.ok) << started.message;

  auto sweep = testutil::CallCore(engine, "core.services", "{}");
  ASSERT_TRUE(sweep.ok) << sweep.code << " " << sweep.message;
  const std::pair<const char*, const char*> want[] = {
      {"google", "available"},    {"github", "available"},        {"youtube", "unavailable"},
      {"chatgpt", "available"},   {"claude", "available"},        {"gemini", "failed"},
      {"netflix", "available"},   {"disney-plus", "coming-soon"}, {"prime-video", "failed"},
      {"spotify", "unavailable"}, {"tiktok", "available"},        {"discord", "unavailable"},
      {"bilibili", "failed"},
  };
  const value::Value& items = sweep.data["items"];
  ASSERT_EQ(items.AsSequence().size(), std::size(want)) << Dump(sweep.data);
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(Text(items[i], "name"), want[i].first);
    EXPECT_EQ(Text(items[i], "status"), want[i].second) << want[i].first;
    EXPECT_EQ(Text(items[i], "ip"), "203.0.113.9") << want[i].first;
    EXPECT_EQ(Dump(items[i]).find(cdnToken), std::string::npos);
  }
  EXPECT_EQ(Text(items[3], "region"), "JP");
  EXPECT_EQ(Text(items[6], "region"), "GB");
  EXPECT_EQ(Text(items[7], "region"), "JP");

  auto graph = Requests(*fixture, "/graph/v1/device/graphql");
  ASSERT_EQ(graph.size(), 1u);
  EXPECT_EQ(Header(graph[0], "Authorization"), "Bearer " + clientToken);
  auto body = value::ParseJSON(Text(graph[0], "body"));
  ASSERT_TRUE(body) << Text(graph[0], "body");
  EXPECT_EQ((*body)["variables"]["input"]["refreshToken"].AsString(), "rt\\");
  auto exchange = Requests(*fixture, "/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_NE(Text(exchange[0], "body").find("&subject_token=a%2Bb&"), std::string::npos);
  // Title pages are asked for, never read; the region probe is not followed.
  EXPECT_EQ(Requests(*fixture, "/title/80018499").size(), 1u);
  // claude, chatgpt and one exit query for the one node.
  EXPECT_EQ(Requests(*fixture, "/cdn-cgi/trace").size(), 3u);
  testutil::CallCore(engine, "core.stop", "{}");
}

}  // namespace
}  // namespace zarvo::coreadapter::servicestest
