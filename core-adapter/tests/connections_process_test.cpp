// The connections screen, closing a flow, the widget and the recent-request
// history on the real core program over its stdio channel: flows from curl
// (held open by a rate limit) and from a small SOCKS5 client holding flows
// to socat, through the core's mixed port.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "core-adapter/tests/entry_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::RawClient;
using testing::StdioCore;
using testing::TempDir;

std::string JSONText(std::string_view s) { return value::QuoteJSON(s); }

// A SOCKS5 CONNECT through the mixed port to 127.0.0.1:port, left open.
std::unique_ptr<RawClient> HoldSocks5Flow(uint16_t mixed, uint16_t port) {
  auto c = std::make_unique<RawClient>(mixed);
  if (!c->ok()) return nullptr;
  c->Send(listenertest::Bytes{5, 1, 0});
  if (c->Read(2) != listenertest::Bytes{5, 0}) return nullptr;
  c->Send(listenertest::Bytes{5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                              static_cast<uint8_t>(port)});
  auto reply = c->Read(10);
  if (reply.size() != 10 || reply[1] != 0) return nullptr;
  return c;
}

class CoreConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("socat");
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    // socat accepts every connection and holds it (echoing, should the
    // client ever write).
    socat_port_ = zarvo::testing::FreeTcpPort();
    auto socat = zarvo::testing::Peer::Start(
        {"socat", "TCP-LISTEN:" + std::to_string(socat_port_) + ",bind=127.0.0.1,fork,reuseaddr,backlog=512",
         "PIPE"});
    ASSERT_TRUE(socat);
    socat_.emplace(std::move(*socat));
    ASSERT_TRUE(zarvo::testing::WaitForTcpPort(socat_port_));
    std::ofstream(nginx_.dir.File("big")) << std::string(1 << 20, 'z');
    ASSERT_TRUE(nginx_.Start());
    core_ = std::make_unique<StdioCore>(dir_.path + "/core");
    ASSERT_GT(core_->pid, 0);
    Ok("settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" +
                           std::to_string(zarvo::testing::FreeTcpUdpPort()) + R"("}}})");
  }
  void TearDown() override {
    if (core_) core_->Call("core.stop");
  }

  value::Value Ok(const std::string& method, const std::string& payload = "{}") {
    value::Value r = core_->Call(method, payload);
    EXPECT_TRUE(r["ok"].IsBool() && r["ok"].AsBool())
        << method << " " << payload.substr(0, 200) << ": " << value::ToJSON(r).value_or("");
    return r["data"];
  }
  // "CODE message" of a failed call.
  std::string Error(const std::string& method, const std::string& payload) {
    value::Value r = core_->Call(method, payload);
    if (!r["error"].IsMapping()) return "no error";
    return r["error"]["code"].AsString() + " " + r["error"]["message"].AsString();
  }
  value::Value Start(const std::string& more = "") {
    return Ok("core.start",
              "{\"config\":" + JSONText(kProfile) + ",\"port\":" + std::to_string(mixed_) + more + "}");
  }
  value::Value Page(const std::string& tab, const std::string& search, const std::string& sort,
                    bool descending, int64_t page) {
    return Ok("core.connectionPage", "{\"tab\":" + JSONText(tab) + ",\"search\":" + JSONText(search) +
                                         ",\"sort\":" + JSONText(sort) +
                                         ",\"descending\":" + (descending ? "true" : "false") +
                                         ",\"page\":" + std::to_string(page) + "}");
  }
  // The history's rows whose destination is 127.0.0.1:port.
  std::vector<value::Value> RequestsTo(uint16_t port) {
    std::vector<value::Value> out;
    value::Value rows = Ok("records.get", R"({"kind":"requests"})");
    for (const auto& r : rows.AsSequence())
      if (r["destination"].AsString() == "127.0.0.1:" + std::to_string(port)) out.push_back(r);
    return out;
  }
  std::string Widget(const std::string& group) {
    return value::ToJSON(Ok("core.widgetSnapshot", "{\"group\":" + JSONText(group) + "}")).value_or("");
  }

  static constexpr const char* kProfile =
      "proxies:\n"
      "  - {name: d1, type: direct}\n"
      "  - {name: r1, type: reject}\n"
      "proxy-groups:\n"
      "  - {name: G, type: select, proxies: [U, d1, r1]}\n"
      "  - {name: U, type: url-test, proxies: [d1], url: \"http://127.0.0.1:9/\"}\n"
      "  - {name: LB, type: load-balance, proxies: [d1]}\n"
      "  - {name: S, type: select, proxies: [LB, d1]}\n"
      "rules:\n"
      "  - MATCH,G\n"
      "  - MATCH,DIRECT\n";

  TempDir dir_;
  std::optional<zarvo::testing::Peer> socat_;
  uint16_t socat_port_ = 0;
  listenertest::Nginx nginx_;
  uint16_t mixed_ = zarvo::testing::FreeTcpUdpPort();
  std::unique_ptr<StdioCore> core_;
};

TEST_F(CoreConnections, WidgetFollowsGroupsDownToTheNode) {
  EXPECT_EQ(Widget("G"), R"({"running":false,"up":0,"down":0,"mode":"rule"})");
  Start();
  EXPECT_EQ(Widget("G"), R"({"running":true,"up":0,"down":0,"mode":"rule","node":"d1","selectedNode":"d1"})");
  EXPECT_EQ(Widget(""), Widget("G"));                                           // the final rule's target
  EXPECT_EQ(Widget("S"), R"({"running":true,"up":0,"down":0,"mode":"rule"})");  // a load-balance member
  EXPECT_EQ(Widget("GLOBAL"),
            R"({"running":true,"up":0,"down":0,"mode":"rule","node":"d1"})");  // GLOBAL: DIRECT
  // The first MATCH switched off: the next one's DIRECT is built in.
  Start(R"(,"disabledRuleIndices":[0])");
  EXPECT_EQ(Widget(""), R"({"running":true,"up":0,"down":0,"mode":"rule","node":"DIRECT"})");
  EXPECT_EQ(Error("core.widgetSnapshot", R"({"group":1})"),
            "INVALID_REQUEST JSON 参数错误：json: cannot unmarshal number into Go struct field "
            "widgetRequest.group of "
            "type string");
}

TEST_F(CoreConnections, PageSearchCloseAndHistoryAcrossRestarts) {
  const std::string before = value::ToJSON(Page("closed", "", "time", false, 0)).value_or("");
  EXPECT_NE(before.find(R"("active":0,"closed":0,"matched":0,"page":0,"pageSize":100,"rows":[]})"),
            std::string::npos)
      << before;
  const std::string instance = Ok("core.snapshot")["instanceId"].AsString();
  Start();

  // Two long downloads through the mixed port, held open by curl's rate
  // limit. The log's new-flow lines have the history scan them: no
  // snapshot is asked for until they are listed.
  const std::string mixed = "127.0.0.1:" + std::to_string(mixed_);
  std::vector<zarvo::testing::Peer> downloads;
  for (const std::string& proxy : {"socks5h://" + mixed, "http://" + mixed}) {
    auto p = zarvo::testing::Peer::Start({"curl", "-s", "-o", "/dev/null", "--limit-rate", "2k", "-x", proxy,
                                          nginx_.Url("127.0.0.1", "/big")});
    ASSERT_TRUE(p);
    downloads.push_back(std::move(*p));
  }
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return RequestsTo(nginx_.port).size() == 2; }));
  const std::string nginxAt = "127.0.0.1:" + std::to_string(nginx_.port);
  value::Value live = Page("active", "  " + nginxAt + "   G[D1] ", "time", false, 0);
  ASSERT_EQ(live["matched"].AsInt(), 2) << value::ToJSON(live).value_or("");
  EXPECT_EQ(live["closed"].AsInt(), 0);  // listed in the history, but live
  EXPECT_EQ(live["rows"][0]["chain"].AsString(), "G[d1]");
  EXPECT_EQ(live["instanceId"].AsString(), instance);

  // Close one: it is listed as closed at once, and its client sees the end.
  const std::string id = live["rows"][0]["id"].AsString();
  const std::string close = "{\"id\":" + JSONText(id) + ",\"instanceId\":" + JSONText(instance) + "}";
  EXPECT_EQ(value::ToJSON(Ok("core.closeConnection", close)).value_or(""), R"({"closed":true})");
  value::Value closed = Page("closed", nginxAt, "time", false, 0);
  ASSERT_EQ(closed["matched"].AsInt(), 1);
  EXPECT_EQ(closed["rows"][0]["id"].AsString(), id);
  EXPECT_EQ(Page("active", nginxAt, "time", false, 0)["matched"].AsInt(), 1);
  // The same flow again: already closed, still true.
  EXPECT_EQ(value::ToJSON(Ok("core.closeConnection", close)).value_or(""), R"({"closed":true})");

  // Bad input.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string method, payload, want;
  } bad[] = {
      {"core.connectionPage", R"({"tab":"Active","sort":"time"})", "INVALID_REQUEST 连接筛选参数无效"},
      {"core.connectionPage", R"({"tab":"active","sort":"time","page":-1})",
       "INVALID_REQUEST 连接筛选参数无效"},
      {"core.connectionPage", R"({"tab":"active","sort":"time","search":")" + std::string(1025, 's') + "\"}",
       "INVALID_REQUEST 连接筛选参数无效"},
      {"core.connectionPage", R"({"tab":"active","sort":""})", "INVALID_REQUEST 连接排序字段无效"},
      {"core.closeConnection", "{\"id\":" + JSONText(upper) + ",\"instanceId\":" + JSONText(instance) + "}",
       "INVALID_REQUEST 连接标识无效"},
      {"core.closeConnection",
       "{\"id\":" + JSONText("{" + id + "}") + ",\"instanceId\":" + JSONText(instance) + "}",
       "INVALID_REQUEST 连接标识无效"},
      {"core.closeConnection", "{\"id\":" + JSONText(id) + ",\"instanceId\":\"\"}",
       "STALE_OPERATION 内核实例已切换，请刷新连接列表"},
      {"records.get", R"({"kind":"Requests"})", "UNSUPPORTED_CAPABILITY 不支持此记录类型"},
  };
  for (const auto& c : bad) EXPECT_EQ(Error(c.method, c.payload), c.want) << c.payload.substr(0, 80);

  // 250 flows held to socat, in pages of 100.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 250; ++i) {
    held.push_back(HoldSocks5Flow(mixed_, socat_port_));
    ASSERT_TRUE(held.back()) << i;
  }
  const std::string socatAt = "127.0.0.1:" + std::to_string(socat_port_);
  // The SOCKS5 reply may come before the flow is registered.
  ASSERT_TRUE(zarvo::testing::WaitUntil(
      [&] { return Page("active", socatAt, "time", false, 0)["matched"].AsInt() == 250; }));
  std::set<std::string> ids;
  const struct {
    int64_t asked, got;
    size_t rows;
  } pages[] = {{0, 0, 100}, {1, 1, 100}, {2, 2, 50}, {7, 2, 50}};
  for (const auto& p : pages) {
    value::Value page = Page("active", socatAt, "time", false, p.asked);
    EXPECT_EQ(page["matched"].AsInt(), 250);
    EXPECT_GE(page["active"].AsInt(), 251);
    EXPECT_EQ(page["page"].AsInt(), p.got);
    EXPECT_EQ(page["pageSize"].AsInt(), 100);
    ASSERT_EQ(page["rows"].size(), p.rows) << p.asked;
    if (p.asked != 7)
      for (const auto& r : page["rows"].AsSequence()) ids.insert(r["id"].AsString());
  }
  EXPECT_EQ(ids.size(), 250u);  // three pages, no row twice

  // The snapshot feeds every live flow to the history; the stop ends them
  // all, and the history keeps them with their final counts across a stop
  // and a start.
  value::Value snapshot = Ok("core.snapshot");
  const int64_t requests = snapshot["recordCounts"]["requests"].AsInt();
  EXPECT_GE(requests, 252);
  for (const char* capability : {"connections", "requestHistory", "connectionManagement"})
    EXPECT_TRUE(snapshot["capabilities"][capability].AsBool()) << capability;
  Ok("core.stop");
  value::Value stopped = Page("closed", "", "time", true, 0);
  EXPECT_EQ(stopped["active"].AsInt(), 0);
  EXPECT_EQ(stopped["closed"].AsInt(), requests);
  EXPECT_EQ(Ok("records.get", R"({"kind":"requests"})").size(), static_cast<size_t>(requests));
  auto downloadsAfter = RequestsTo(nginx_.port);
  ASSERT_EQ(downloadsAfter.size(), 2u);
  for (const auto& r : downloadsAfter) EXPECT_GT(r["download"].AsInt(), 0);
  Start();
  EXPECT_EQ(Ok("core.snapshot")["recordCounts"]["requests"].AsInt(), requests);
  EXPECT_EQ(Page("closed", socatAt, "upload", true, 0)["matched"].AsInt(), 250);
}

}  // namespace
}  // namespace zarvo::coreadapter
