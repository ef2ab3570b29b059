// The connection page: its checks, search, order, paging and counts, and
// the close request's checks.
#include <gtest/gtest.h>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/snapshot/connection_page.h"
#include "core-adapter/snapshot/request_history.h"
#include "core-adapter/snapshot/tests/flows.h"

namespace zarvo::coreadapter::snapshot {
namespace {

using namespace std::chrono;
using testutil::FlowInfo;
using testutil::Join;

const auto kStart = system_clock::time_point(seconds(1'800'000'000));

// "" for success, else "CODE message".
std::string Outcome(const Result<ConnectionQuery>& r) {
  if (r) return "";
  const protocol::APIError* e = protocol::AsAPIError(r.error());
  return e ? e->code + " " + e->message : r.error().Text();
}

TEST(ConnectionPage, QueryChecksInTheirOrder) {
  const std::string filter = "INVALID_REQUEST 连接筛选参数无效";
  const std::string sorting = "INVALID_REQUEST 连接排序字段无效";
  const std::string s1024(1024, 'a'), s1025(1025, 'a');
  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"tab":"active","sort":"time"})", ""},
      {R"({"tab":"closed","sort":"download","descending":true,"page":3,"other":[1]})", ""},
      {R"({"TAB":"closed","Sort":"traffic"})", ""},  // keys without regard to case
      {R"({"tab":"Active","sort":"time"})", filter},
      {R"({"tab":"","sort":"time"})", filter},
      {"", filter},  // read as {}
      {R"({"tab":"active","sort":"time","page":-1})", filter},
      {R"({"tab":"active","sort":"time","search":")" + s1024 + R"("})", ""},
      {R"({"tab":"active","sort":"time","search":")" + s1025 + R"("})", filter},
      {R"({"tab":"active","sort":""})", sorting},
      {R"({"tab":"active","sort":"Time"})", sorting},
      {R"({"tab":"Active","sort":""})", filter},  // the tab is checked first
      {R"({"tab":"active","sort":"time","page":"1"})",
       "INVALID_REQUEST JSON 参数错误：json: cannot unmarshal string into Go struct field "
       "connectionQuery.page of "
       "type int"},
      {R"({"tab":"active","sort":"time","descending":1})",
       "INVALID_REQUEST JSON 参数错误：json: cannot unmarshal number into Go struct field "
       "connectionQuery.descending of type bool"},
      {R"({"tab":"active","sort":"time"} {})", "INVALID_REQUEST JSON 参数包含多余内容"},
      {R"({"tab":"active","sort":"time","search":")" + std::string(10'489'856, 'x') + R"("})",
       "REQUEST_TOO_LARGE 请求超过上限"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(decodeConnectionQuery(c.payload)), c.want) << c.payload.substr(0, 80);
}

TEST(ConnectionPage, TermsAndSearchText) {
  EXPECT_EQ(searchTerms("  Foo \t\n BAR\u3000bäZ  "), (std::vector<std::string>{"foo", "bar", "bäz"}));
  EXPECT_TRUE(searchTerms(" \t ").empty());
  // The ten fields in order, one blank apart (empty ones too), lowered by
  // the same function as the terms (Kelvin sign and Ä as well).
  ConnectionRecord r;
  r.source = "127.0.0.1:5";
  r.destination = "Example.COM:443";
  r.destination_host = "Example.COM";
  r.process = "\u212Aelvin.exe";
  r.network = "tcp";
  r.inbound = "Socks5";
  r.rule = "Match";
  r.chain = "G[Ä]";
  r.outbound = "Ä";
  std::string text;
  searchText(r, text);
  EXPECT_EQ(text, "127.0.0.1:5 example.com:443 example.com  kelvin.exe tcp socks5 match g[ä] ä");
  EXPECT_TRUE(matchesTerms(text, searchTerms("KELVIN g[Ä]")));
  EXPECT_TRUE(matchesTerms(text, searchTerms("com  socks5")));  // a term within a field
  EXPECT_FALSE(matchesTerms(text, searchTerms("example.com tcp-x")));
  EXPECT_TRUE(matchesTerms(text, {}));
}

std::vector<std::string> RowIds(const ConnectionPage& p) {
  std::vector<std::string> out;
  for (const auto& r : p.rows) out.push_back(r.id.substr(28));
  return out;
}

std::string Hex(uint32_t id) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", id);
  return b;
}

TEST(ConnectionPage, PagesOf100LoweredToTheLast) {
  statistic::Manager m;
  std::vector<std::shared_ptr<testutil::FakeTracker>> live;
  for (uint32_t i = 1; i <= 250; ++i)
    live.push_back(Join(m, i, kStart + milliseconds(i), constant::NetWork::TCP));
  const struct {
    int64_t asked, got;
    uint32_t first, last;
  } cases[] = {{0, 0, 1, 100}, {1, 1, 101, 200}, {2, 2, 201, 250}, {7, 2, 201, 250}};
  for (const auto& c : cases) {
    auto p = connectionPage({"active", "", "time", false, c.asked}, &m, {});
    EXPECT_EQ(p.matched, 250);
    EXPECT_EQ(p.active, 250);
    EXPECT_EQ(p.page, c.got);
    auto ids = RowIds(p);
    ASSERT_EQ(ids.size(), c.last - c.first + 1) << c.asked;
    EXPECT_EQ(ids.front(), Hex(c.first));
    EXPECT_EQ(ids.back(), Hex(c.last));
  }
  // Newest first.
  auto p = connectionPage({"active", "", "time", true, 0}, &m, {});
  EXPECT_EQ(RowIds(p).front(), Hex(250));

  // Nothing matched: page 0 and an empty list, written as [].
  auto none = connectionPage({"active", "nowhere.test", "time", false, 4}, &m, {});
  EXPECT_EQ(none.matched, 0);
  EXPECT_EQ(none.page, 0);
  none.instance_id = "i";
  none.sampled_at = "t";
  EXPECT_EQ(
      ConnectionPageJSON(none),
      R"({"instanceId":"i","sampledAt":"t","active":250,"closed":0,"matched":0,"page":0,"pageSize":100,"rows":[]})");
}

TEST(ConnectionPage, SortKeysWithTiesByIdAscendingBothWays) {
  statistic::Manager m;
  // id, start offset (ms), upload, download
  const struct {
    uint32_t id;
    int start, up, down;
  } flows[] = {{5, 3, 10, 0}, {2, 1, 10, 7}, {9, 2, 1, 20}, {1, 3, 0, 10}, {7, 0, 11, 0}};
  std::vector<std::shared_ptr<testutil::FakeTracker>> live;
  for (const auto& f : flows) {
    auto info = FlowInfo(f.id, kStart + milliseconds(f.start));
    info->UploadTotal = f.up;
    info->DownloadTotal = f.down;
    live.push_back(Join(m, info));
  }
  const struct {
    std::string sort;
    bool descending;
    std::vector<uint32_t> order;
  } cases[] = {
      {"time", false, {7, 2, 9, 1, 5}},     {"time", true, {1, 5, 9, 2, 7}},
      {"upload", false, {1, 9, 2, 5, 7}},   {"upload", true, {7, 2, 5, 9, 1}},
      {"download", false, {5, 7, 2, 1, 9}}, {"download", true, {9, 1, 2, 5, 7}},
      {"traffic", false, {1, 5, 7, 2, 9}},  {"traffic", true, {9, 2, 7, 1, 5}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (uint32_t id : c.order) want.push_back(Hex(id));
    EXPECT_EQ(RowIds(connectionPage({"active", "", c.sort, c.descending, 0}, &m, {})), want)
        << c.sort << " " << c.descending;
  }
}

TEST(ConnectionPage, SearchMatchesEveryTermInAnyField) {
  statistic::Manager m;
  std::vector<std::shared_ptr<testutil::FakeTracker>> live;
  auto add = [&](uint32_t id, std::string host, std::string process, constant::Chain chain) {
    auto info = FlowInfo(id, kStart + milliseconds(id));
    info->Metadata->Host = std::move(host);
    info->Metadata->Process = std::move(process);
    info->Chain = std::move(chain);
    live.push_back(Join(m, info));
  };
  add(1, "video.example.org", "Browser", {"node-jp", "Proxy"});
  add(2, "video.example.org", "curl", {"DIRECT"});
  add(3, "mail.example.net", "BROWSER", {"node-jp"});
  add(4, "jp.example.net", "browser", {"DIRECT"});
  const struct {
    std::string search;
    std::vector<uint32_t> want;
  } cases[] = {
      {"browser    JP", {1, 3, 4}},  // several blanks, capitals, any field
      {"VIDEO proxy", {1}},         {"example", {1, 2, 3, 4}},
      {"direct curl", {2}},         {"tcp 443 jp.example.net", {4}},
      {"browser\tnowhere", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (uint32_t id : c.want) want.push_back(Hex(id));
    auto p = connectionPage({"active", c.search, "time", false, 0}, &m, {});
    EXPECT_EQ(RowIds(p), want) << c.search;
    EXPECT_EQ(p.matched, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(p.active, 4);
  }
}

TEST(ConnectionPage, HistoryEntriesOfLiveFlowsAreActiveOnly) {
  statistic::Manager m;
  RequestHistory h;
  auto liveFlow = Join(m, 1, kStart, constant::NetWork::TCP);
  auto ended = Join(m, 2, kStart + milliseconds(1), constant::NetWork::UDP);
  h.scan(m);
  ended->Close();
  h.observe(FlowInfo(3, kStart + milliseconds(2)));  // never registered here

  auto closed = connectionPage({"closed", "", "time", true, 0}, &m, h.trackers());
  EXPECT_EQ(closed.active, 1);
  EXPECT_EQ(closed.closed, 2);
  EXPECT_EQ(RowIds(closed), (std::vector<std::string>{Hex(3), Hex(2)}));
  auto active = connectionPage({"active", "", "time", true, 0}, &m, h.trackers());
  EXPECT_EQ(active.matched, 1);
  EXPECT_EQ(active.closed, 2);

  // A stopped engine: nothing is active, every history entry is closed.
  auto stopped = connectionPage({"closed", "", "time", true, 0}, nullptr, h.trackers());
  EXPECT_EQ(stopped.active, 0);
  EXPECT_EQ(stopped.closed, 3);
  EXPECT_EQ(RowIds(stopped), (std::vector<std::string>{Hex(3), Hex(2), Hex(1)}));
  EXPECT_EQ(connectionPage({"active", "", "time", true, 0}, nullptr, h.trackers()).matched, 0);
}

TEST(ConnectionPage, CloseRequestChecks) {
  const std::string id = "0b7e1b0c-53a4-4d39-9d1c-8f4f2a7c1e55";
  const std::string badId = "INVALID_REQUEST 连接标识无效";
  const std::string stale = "STALE_OPERATION 内核实例已切换，请刷新连接列表";
  const struct {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"id":")" + id + R"(","instanceId":"core-1"})", ""},
      {R"({"id":"0B7E1B0C-53A4-4D39-9D1C-8F4F2A7C1E55","instanceId":"core-1"})", badId},
      {R"({"id":"{)" + id + R"(}","instanceId":"core-1"})", badId},
      {R"({"id":"urn:uuid:)" + id + R"(","instanceId":"core-1"})", badId},
      {R"({"id":"0b7e1b0c53a44d399d1c8f4f2a7c1e55","instanceId":"core-1"})", badId},
      {R"({"id":"","instanceId":"core-1"})", badId},
      {R"({"id":")" + id + R"(","instanceId":""})", stale},
      {R"({"id":")" + id + R"(","instanceId":"core-0"})", stale},
      {R"({"id":"nope","instanceId":""})", badId},  // the id is checked first
      {R"({"id":7,"instanceId":"core-1"})",
       "INVALID_REQUEST JSON 参数错误：json: cannot unmarshal number into Go struct field "
       "closeConnectionRequest.id of type string"},
  };
  for (const auto& c : cases) {
    auto r = decodeCloseConnection(c.payload, "core-1");
    std::string got;
    if (!r) {
      const protocol::APIError* e = protocol::AsAPIError(r.error());
      got = e ? e->code + " " + e->message : r.error().Text();
    } else {
      EXPECT_EQ(*r, id);
    }
    EXPECT_EQ(got, c.want) << c.payload;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::snapshot
