// The running half of the snapshot: groups and nodes of a parsed engine
// document through the proxy index, dialer protocols, delays, and the live
// flows with their counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/snapshot/snapshot_running.h"
#include "core-adapter/snapshot/tests/flows.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/coro.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::coreadapter::snapshot {
namespace {

using namespace runtime;

using namespace std::chrono;

// The stream protocols are not in the type table yet: a stand-in kind whose
// outbounds report the Vmess adapter type (its dialer proxy included).
void RegisterVmessStandIn() {
  // Adds nothing but the inherited constructor, so what an instance reports comes from the
  // BaseOption filled in below.
  struct StandIn final : outbound::Base {
    using outbound::Base::Base;
  };
  adapter::RegisterProxyType("vmess-stand-in",
                             adapter::Kind<outbound::DirectOption>(
                                 [](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> {
                                   outbound::BaseOption b;
                                   b.Name = o.Name;
                                   b.Type = constant::AdapterType::Vmess;
                                   b.DialerProxy = o.Basic.DialerProxy;
                                   b.ProviderName = o.Basic.ProviderName;
                                   return std::make_shared<StandIn>(b);
                                 }));
}

// The nodes are written out of byte order (n-b before n-a, Zed last), so a listing that kept
// document order would fail the name check. The dialer-proxy entries each lead somewhere
// different: straight to a node, through one group, through two, into a load-balance group, or to
// a provider's node.
constexpr const char* kDocument = R"(
proxies:
  - {name: vm, type: vmess-stand-in}
  - {name: n-b, type: direct}
  - {name: n-a, type: direct, dialer-proxy: sel-vm}
  - {name: n-c, type: direct, dialer-proxy: sel-lb}
  - {name: n-d, type: direct, dialer-proxy: vm}
  - {name: n-e, type: direct, dialer-proxy: sel-sel}
  - {name: 日本, type: direct, dialer-proxy: sel-vm}
  - {name: Zed, type: direct}
proxy-providers:
  sub:
    type: inline
    payload:
      - {name: p1, type: direct, dialer-proxy: p2}
      - {name: p2, type: direct}
proxy-groups:
  - {name: sel-vm, type: select, proxies: [vm, DIRECT]}
  - {name: lb, type: load-balance, proxies: [n-b, vm]}
  - {name: sel-lb, type: select, proxies: [lb, vm]}
  - {name: sel-sel, type: select, proxies: [sel-vm, n-b]}
  - {name: fb, type: fallback, proxies: [n-b, REJECT], url: "http://127.0.0.1:9/"}
  - {name: ut, type: url-test, proxies: [n-b], url: "http://127.0.0.1:9/"}
rules:
  - MATCH,sel-vm
)";

// The parsed config together with the index built from it. Both pointers are null when parsing
// failed, so tests check all before touching either.
struct Parsed {
  std::shared_ptr<config::Config> cfg;
  ProxyMembersPtr all;
};

Parsed ParseDocument(std::string_view doc) {
  RegisterVmessStandIn();
  auto cfg = config::Parse(doc);
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().Text());
  if (!cfg) return {};
  // The index takes the providers too, which is how p1 and p2 come to be found beside the nodes
  // written under proxies.
  return {*cfg, ProxyIndex((*cfg)->Proxies, (*cfg)->Providers).Members()};
}

// Works on any range whose elements have a name, so groups and nodes share it, and it keeps their
// order for the order checks.
std::vector<std::string> Names(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name);
  return out;
}

// The result points into r.nodes, so it holds only while the snapshot lives unchanged. An unknown
// name gives null, which callers check before reading fields.
const ProxyNode* Node(const RunningSnapshot& r, std::string_view name) {
  for (const auto& n : r.nodes)
    if (n.name == name) return &n;
  return nullptr;
}

TEST(SnapshotRunning, GroupsAndNodesOfAParsedDocument) {
  auto p = ParseDocument(kDocument);
  ASSERT_TRUE(p.all);
  statistic::Manager noFlows;
  auto r = collectRunningSnapshot(*p.all, p.cfg->Proxies, noFlows, "http://127.0.0.1:9/");

  // Byte order of names; built-ins and groups are never nodes, provider
  // nodes are.
  EXPECT_EQ(Names(r.groups),
            (std::vector<std::string>{"GLOBAL", "fb", "lb", "sel-lb", "sel-sel", "sel-vm", "ut"}));
  // Uppercase sorts before lowercase (Z is 0x5A, n is 0x6E), and 日本 comes last because its first
  // UTF-8 byte is 0xE6; that holds only if bytes compare as unsigned.
  EXPECT_EQ(Names(r.nodes),
            (std::vector<std::string>{"Zed", "n-a", "n-b", "n-c", "n-d", "n-e", "p1", "p2", "vm", "日本"}));

  // The engine's own GLOBAL.
  const ProxyGroup& global = r.groups[0];
  EXPECT_EQ(global.source, "internal");
  EXPECT_EQ(global.now, "DIRECT");
  // fixed is an optional: this checks that it is absent, which differs from the present but empty
  // value expected of ut below.
  EXPECT_FALSE(global.fixed);
  // An ASSERT, because the next lines index into members and must not run on a shorter list.
  ASSERT_GE(global.members.size(), 3u);
  EXPECT_EQ(global.members[0].kind, "builtin");
  EXPECT_EQ(global.members[1].name, "REJECT");

  // Written out whole: fixed only where the group has one, possibly empty.
  EXPECT_EQ(
      ProxyGroupJSON(r.groups[1]),
      R"({"source":"subscription","name":"fb","type":"Fallback","now":"n-b","fixed":"","all":["n-b","REJECT"],)"
      R"("members":[{"name":"n-b","type":"Direct","kind":"node"},{"name":"REJECT","type":"Reject","kind":"builtin"}],)"
      R"("selectable":true})");
  // A load-balance group has no single current member, so now is empty and selectable is false,
  // and the fixed key is left out altogether.
  EXPECT_EQ(
      ProxyGroupJSON(r.groups[2]),
      R"({"source":"subscription","name":"lb","type":"LoadBalance","now":"","all":["n-b","vm"],)"
      R"("members":[{"name":"n-b","type":"Direct","kind":"node"},{"name":"vm","type":"Vmess","kind":"node"}],)"
      R"("selectable":false})");
  EXPECT_EQ(
      ProxyGroupJSON(r.groups[4]),
      R"({"source":"subscription","name":"sel-sel","type":"Selector","now":"sel-vm","all":["sel-vm","n-b"],)"
      R"("members":[{"name":"sel-vm","type":"Selector","kind":"group"},{"name":"n-b","type":"Direct","kind":"node"}],)"
      R"("selectable":true})");
  EXPECT_EQ(r.groups[6].fixed, std::optional<std::string>(""));

  // Dialer protocols: the chain of current members, stopping at a
  // load-balance group; none for a dialer only a provider has.
  struct Want {
    std::string node, dialer, protocol, group;
  };
  // Worked through: n-e dials sel-sel, whose current member is sel-vm, whose current member is vm,
  // so the protocol is Vmess. n-c dials sel-lb, whose current member is lb; the walk stops there
  // and reports Selector, the type of sel-lb. The group column counts current members only: vm is
  // also listed in lb and sel-lb, but only sel-vm has it as its current one.
  for (const Want& w : std::vector<Want>{{"n-a", "sel-vm", "Vmess", ""},
                                         {"n-c", "sel-lb", "Selector", ""},
                                         {"n-d", "vm", "Vmess", ""},
                                         {"n-e", "sel-sel", "Vmess", ""},
                                         {"日本", "sel-vm", "Vmess", ""},
                                         {"p1", "p2", "", ""},
                                         {"n-b", "", "", "ut"},  // fb and ut use it: the later name
                                         {"vm", "", "", "sel-vm"}}) {
    SCOPED_TRACE(w.node);
    const ProxyNode* n = Node(r, w.node);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->dialer_proxy, w.dialer);
    EXPECT_EQ(n->dialer_protocol, w.protocol);
    EXPECT_EQ(n->group, w.group);
    // A node is selected exactly when some group names it, so no row needs a separate column for
    // that.
    EXPECT_EQ(n->selected, !w.group.empty());
  }
  EXPECT_EQ(Node(r, "p1")->provider_name, "sub");
  // Empty fields are left out: p1 has no dialerProtocol, selected or group key. history is still
  // written as an empty list.
  EXPECT_EQ(ProxyNodeJSON(*Node(r, "p1")),
            R"({"name":"p1","type":"Direct","providerName":"sub","dialerProxy":"p2","history":[]})");
  EXPECT_EQ(ProxyNodeJSON(*Node(r, "vm")),
            R"({"name":"vm","type":"Vmess","selected":true,"group":"sel-vm","history":[]})");
}

TEST(SnapshotRunning, GlobalWrittenByTheProfileIsASubscriptionGroup) {
  auto p = ParseDocument("proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [DIRECT]}\n");
  ASSERT_TRUE(p.all);
  statistic::Manager noFlows;
  auto r = collectRunningSnapshot(*p.all, p.cfg->Proxies, noFlows, "");
  // Exactly one group: the profile's GLOBAL takes the place of the engine's own instead of
  // standing beside it. The node list is empty because DIRECT is a built-in.
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].source, "subscription");
  EXPECT_TRUE(r.nodes.empty());
}

// A group-typed proxy that is not an engine group: its own JSON view is read.
class ForeignGroup final : public testing::StubProxy {
 public:
  explicit ForeignGroup(std::string json) : StubProxy("foreign"), json_(std::move(json)) {}
  constant::AdapterType Type() const override { return constant::AdapterType::Selector; }
  constant::ProxyAdapterPtr Adapter() const override { return self_.lock(); }
  // Hands back the text as given, valid JSON or not, so a test can feed the reader broken
  // descriptions.
  Result<std::string> MarshalJSON() const override { return json_; }
  // Must be set right after make_shared, as the constructor has no owning pointer to store; until
  // then Adapter() returns null. It is weak so that the object does not keep itself alive.
  std::weak_ptr<ForeignGroup> self_;

 private:
  std::string json_;
};

TEST(SnapshotRunning, GroupOutsideTheEngineReadsItsOwnDescription) {
  struct Case {
    std::string json, now;
    std::vector<std::string> all;
  };
  // The first row shows that keys match in any letter case (NOW is read as now) and that the
  // description's own Name does not replace the name passed in. In the second row now is readable
  // but all has the wrong type, and both are dropped: the description counts as a whole or not at
  // all.
  for (const Case& c : std::vector<Case>{
           {R"({"Name":"other","NOW":"x","all":["x","y"],"fixed":"x","extra":{"a":1}})", "x", {"x", "y"}},
           {R"({"now":"x","all":"not a list"})", "", {}},  // unreadable: name and type only
           {"not json", "", {}},
       }) {
    SCOPED_TRACE(c.json);
    auto g = std::make_shared<ForeignGroup>(c.json);
    g->self_ = g;
    ProxyGroup rec = snapshotProxyGroup("foreign", g);
    EXPECT_EQ(rec.name, "foreign");
    EXPECT_EQ(rec.type, "Selector");
    EXPECT_EQ(rec.now, c.now);
    EXPECT_EQ(rec.all, c.all);
    // False even though the type is Selector: the type alone does not make a group selectable.
    EXPECT_FALSE(rec.selectable);
  }
}

// A proxy outside the engine's wrapper: the per-URL states decide.
class StatesProxy final : public testing::StubProxy {
 public:
  // The answer for a URL and the stored states are set independently, so a case can make them
  // disagree, which the table below relies on.
  StatesProxy(bool alive, std::map<std::string, constant::ProxyState> states)
      : alive_(alive), states_(std::move(states)) {}
  bool AliveForTestUrl(const std::string&) const override { return alive_; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return states_; }

 private:
  bool alive_;
  std::map<std::string, constant::ProxyState> states_;
};

TEST(SnapshotRunning, FailedDelayFromThePerURLStates) {
  const std::string u = "https://t.example/";
  // A delay of 0 marks a failed test. The times are chosen so that ok is the older one.
  const constant::DelayHistory ok{text::Time::Unix(1), 80}, failed{text::Time::Unix(2), 0};
  struct Case {
    bool alive;
    std::map<std::string, constant::ProxyState> states;
    bool want;
  };
  // Only one row expects true: the proxy is not alive for the URL, its state for that URL is not
  // alive either, and the last test in it failed. Each other row breaks one of these conditions.
  // In the row {failed, ok} the last entry carries the earlier time and the answer is still false,
  // so position in the list decides, not the timestamp.
  const std::vector<Case> cases = {
      {true, {{u, {false, {failed}}}}, false},         // alive for the URL
      {false, {}, false},                              // no state
      {false, {{u, {true, {failed}}}}, false},         // the state is alive
      {false, {{u, {false, {failed, ok}}}}, false},    // newest test passed
      {false, {{u, {false, {ok, failed}}}}, true},     // newest test failed
      {false, {{u, {false, {}}}}, false},              // no tests
      {false, {{"other", {false, {failed}}}}, false},  // another URL
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto p = std::make_shared<StatesProxy>(cases[i].alive, cases[i].states);
    EXPECT_EQ(failedNodeDelayForURL(p, u), cases[i].want);
  }
}

TEST(SnapshotRunning, DelaysFromRealTestsThroughNginx) {
  listenertest::Nginx nginx;
  if (!nginx.Start()) {
    // On CI a missing nginx fails the test, so that the coverage cannot vanish unnoticed; on a
    // developer's machine it is only skipped.
    if (zarvo::testing::InCI()) FAIL() << "nginx did not start";
    GTEST_SKIP() << "nginx did not start";
  }
  auto p = ParseDocument(
      "proxies:\n"
      "  - {name: fresh, type: direct}\n"
      "  - {name: good, type: direct}\n"
      "  - {name: refused, type: direct}\n"
      "  - {name: good-then-broken, type: direct}\n"
      "  - {name: broken-elsewhere, type: direct}\n");
  ASSERT_TRUE(p.all);
  const std::string testURL = nginx.Url();                                                // answers 200
  const std::string brokenURL = "https://127.0.0.1:" + std::to_string(nginx.port) + "/";  // no TLS there
  // nginx answers 200, so this range turns a completed request into one with an unaccepted status.
  auto only204 = *utils::NewUnsignedRanges<uint16_t>("204");
  // Runs one delay test to its end before returning, so the histories fill in the order of the
  // calls below. The default empty range accepts the 200 from nginx.
  auto test = [&](const char* name, std::string url, utils::IntRanges<uint16_t> expected = {}) {
    return zarvo::testing::Await(
        p.all->at(name)->URLTest(async::Context::Background(), std::move(url), std::move(expected)));
  };
  EXPECT_TRUE(test("good", testURL));
  // The call itself still succeeds; the refusal shows up only later, as the status "failed" for
  // this URL.
  EXPECT_TRUE(test("refused", testURL, only204));  // answered, but not with an accepted status
  EXPECT_TRUE(test("good-then-broken", testURL));
  // The failure comes second and on another URL, so it lands in the general history but must not
  // disturb the delay already measured for testURL.
  EXPECT_FALSE(test("good-then-broken", brokenURL));
  EXPECT_FALSE(test("broken-elsewhere", brokenURL));

  statistic::Manager noFlows;
  // Delays are asked for testURL only. That is why broken-elsewhere has one history entry but
  // neither a delay nor the status "failed": its single failure belongs to a different URL.
  auto r = collectRunningSnapshot(*p.all, p.cfg->Proxies, noFlows, testURL);
  struct Want {
    std::string name;
    bool delay;
    std::string status;
    size_t history;
  };
  for (const Want& w : std::vector<Want>{{"fresh", false, "", 0},
                                         {"good", true, "", 1},
                                         {"refused", false, "failed", 1},
                                         {"good-then-broken", true, "", 2},
                                         {"broken-elsewhere", false, "", 1}}) {
    SCOPED_TRACE(w.name);
    const ProxyNode* n = Node(r, w.name);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->delay.has_value(), w.delay);
    if (n->delay) {
      // At least 1 even for a very fast local answer, because 0 would read as a failed test.
      EXPECT_GE(*n->delay, 1);
    }
    EXPECT_EQ(n->delay_status, w.status);
    EXPECT_EQ(n->history.size(), w.history);
  }
  // The general history keeps the failure last, oldest first.
  const ProxyNode* gb = Node(r, "good-then-broken");
  EXPECT_NE(gb->history[0].Delay, 0);
  EXPECT_EQ(gb->history[1].Delay, 0);
  // The general history counts an answer with any status as passed.
  std::string json = ProxyNodeJSON(*Node(r, "refused"));
  // Only the start is compared, since the time that follows differs on each run; rfind with
  // position 0 matches at the beginning or not at all.
  EXPECT_EQ(json.rfind(R"({"name":"refused","type":"Direct","delayStatus":"failed","history":[{"time":")", 0),
            0u)
      << json;
  EXPECT_NE(Node(r, "refused")->history[0].Delay, 0);
  json = ProxyNodeJSON(*Node(r, "broken-elsewhere"));
  EXPECT_TRUE(json.ends_with(R"(Z","delay":0}]})")) << json;
}

using testutil::FakeTracker;
using testutil::Join;

TEST(SnapshotRunning, AllFlowsCountedAtMost500ListedNewestFirst) {
  statistic::Manager m;
  const auto t0 = system_clock::time_point(seconds(1'800'000'000));
  std::vector<std::shared_ptr<FakeTracker>> live;
  // 7 and 800 share no factor, so i * 7 % 800 takes each offset from 0 to 799 once, in an order
  // unlike the joining order: flow 115 starts at 805 % 800 = 5 ms. Sorting is therefore needed to
  // pass. Every fourth flow is UDP, which makes 200 of 800.
  for (uint32_t i = 0; i < 800; ++i)
    live.push_back(Join(m, i, t0 + milliseconds(i * 7 % 800),
                        i % 4 == 0 ? constant::NetWork::UDP : constant::NetWork::TCP));
  RecordCounts counts;
  auto records = connectionRecords(m, &counts);
  // The counts cover all 800 flows, although the returned list is cut at 500.
  EXPECT_EQ(counts.connections, 800);
  EXPECT_EQ(counts.tcp, 600);
  EXPECT_EQ(counts.udp, 200);
  ASSERT_EQ(records.size(), 500u);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_GE(records[i - 1].start, records[i].start);

  // Without counts the walk stops at 500.
  EXPECT_EQ(connectionRecords(m, nullptr).size(), 500u);

  // A flow that closed is gone from both.
  for (auto& t : live) t->Close();
  counts = {};
  // live still holds every tracker, so they are gone because Close took them out of the manager,
  // not because they expired.
  EXPECT_TRUE(connectionRecords(m, &counts).empty());
  EXPECT_EQ(counts.connections, 0);
}

TEST(SnapshotRunning, WalkWhileFlowsComeAndGo) {
  // 200 flows stay; another thread opens and closes 2,000 more meanwhile
  // (each dropped at once, as a finished flow drops its tracker).
  statistic::Manager m;
  const auto t0 = system_clock::time_point(seconds(1'800'000'000));
  // Holding these pointers is what keeps the 200 flows listed through all the walks.
  std::vector<std::shared_ptr<FakeTracker>> stay;
  for (uint32_t i = 0; i < 200; ++i) stay.push_back(Join(m, i, t0 + milliseconds(i), constant::NetWork::TCP));
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (uint32_t i = 0; i < 2000; ++i) {
      // Ids from 1000 up cannot collide with the 200 that stay, and UDP keeps the TCP count of
      // each walk at exactly 200 whatever this thread is doing.
      auto t = Join(m, 1000 + i, t0 + seconds(1) + milliseconds(i), constant::NetWork::UDP);
      if (i % 2) t->Close();  // the other half leaves by expiring
    }
    done = true;
  });
  int walks = 0;
  // At least five walks are made even if the other thread finishes before the first one.
  while (!done.load() || walks < 5) {
    RecordCounts counts;
    auto records = connectionRecords(m, &counts);
    ++walks;
    // A lower bound only, because the walk may also meet some of the flows that come and go; the
    // next two checks still hold exactly, as both sides come from the same walk.
    EXPECT_GE(counts.connections, 200);
    EXPECT_EQ(counts.tcp, 200);
    EXPECT_EQ(counts.connections, counts.tcp + counts.udp);
    EXPECT_LE(records.size(), 500u);
    for (size_t i = 1; i < records.size(); ++i) EXPECT_GE(records[i - 1].start, records[i].start);
  }
  // After the join each short-lived flow has either closed or expired, so the final count can be
  // exact. The join must also come before m and done go out of scope, as the thread uses both by
  // reference.
  churn.join();
  RecordCounts counts;
  connectionRecords(m, &counts);
  EXPECT_EQ(counts.connections, 200);
}

TEST(SnapshotRunning, NewestFirstByTimeNotByItsText) {
  // The texts drop trailing zeros: "…:05Z" sorts after "…:05.5Z" and
  // "…:05.1Z" after "…:05.12Z" as text, though both are older.
  statistic::Manager m;
  const auto t0 = system_clock::time_point(seconds(1'800'000'005));
  // The joining order a, b, c, d is also the descending order of the texts, since Z sorts after
  // both the dot and the digits. A list left unsorted and one sorted by text would thus both fail;
  // by time the order is b, d, c, a.
  auto a = Join(m, 1, t0, constant::NetWork::TCP);
  auto b = Join(m, 2, t0 + milliseconds(500), constant::NetWork::TCP);
  auto c = Join(m, 3, t0 + milliseconds(100), constant::NetWork::TCP);
  auto d = Join(m, 4, t0 + milliseconds(120), constant::NetWork::TCP);
  std::vector<std::string> order;
  for (const auto& r : connectionRecords(m, nullptr)) order.push_back(r.started_at);
  EXPECT_EQ(order, (std::vector<std::string>{"2027-01-15T08:00:05.5Z", "2027-01-15T08:00:05.12Z",
                                             "2027-01-15T08:00:05.1Z", "2027-01-15T08:00:05Z"}));
}

TEST(SnapshotRunning, FillReadsTheTunnelTableAndTheProcessFlows) {
  auto p = ParseDocument(kDocument);
  ASSERT_TRUE(p.all);
  // The tunnel is shared by the whole process, so its table is kept here and put back at the end.
  auto previous = tunnel::Default()->Proxies();
  // fillRunningSnapshot is given neither this table nor a manager, so the document's proxies have
  // to be installed in the tunnel before the call.
  tunnel::Default()->UpdateProxiesBlocking(p.cfg->Proxies);
  auto& m = statistic::DefaultManager();
  // The default manager may already hold flows from elsewhere, so the checks below count from this
  // number instead of from zero.
  const int64_t before = m.Size();
  auto flow = Join(m, 7, system_clock::time_point(seconds(1'800'000'000)), constant::NetWork::UDP);

  Snapshot s;
  RequestHistory history;
  fillRunningSnapshot(s, *p.all, "", history);
  EXPECT_EQ(s.record_counts.connections, before + 1);
  // Every flow the snapshot counts enters the request history.
  EXPECT_EQ(history.size(), static_cast<size_t>(before + 1));
  auto kept = history.trackers();
  // This compares pointers: the history must hold the very record of the flow, not an equal copy,
  // or later counter changes would not reach it.
  EXPECT_NE(std::find(kept.begin(), kept.end(), flow->Info()), kept.end());
  EXPECT_GE(s.record_counts.udp, 1);
  EXPECT_NE(
      s.nodes_json.find(R"({"name":"n-a","type":"Direct","dialerProxy":"sel-vm","dialerProtocol":"Vmess",)"),
      std::string::npos);
  EXPECT_EQ(s.groups_json.rfind(R"([{"source":"internal","name":"GLOBAL",)", 0), 0u);
  // Id 7 sits in the last bytes of the UUID, hence the text ending in 07.
  EXPECT_NE(s.connections_json.find(R"("id":"00000000-0000-0000-0000-000000000007")"), std::string::npos);
  auto whole = SnapshotJSON(s);
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find(R"("recordCounts":{"connections":)"), std::string::npos);

  flow->Close();
  // Without this, later tests in the same process would see this document's proxies. If there was
  // no table before, an empty one is installed.
  tunnel::Default()->UpdateProxiesBlocking(previous ? *previous : tunnel::ProxyTable{});
}

}  // namespace
}  // namespace zarvo::coreadapter::snapshot

namespace zarvo::coreadapter::snapshot {
namespace {

using namespace runtime;

// The quick writers agree with the general ones on every input shape.
TEST(SnapshotWriters, MatchTheGeneralForms) {
  // Each string goes through both writers and the general one supplies the expected text, so no
  // escaped form is written out here. The inputs cover quotes and backslashes, HTML characters, a
  // control character, multi-byte text, an invalid byte, the line separator U+2028 and DEL.
  for (std::string_view s :
       {"", "plain-name 01", "a\"b\\c", "<&>", "tab\there", "香港 01", "bad \xff utf8", "\u2028", "\x7f"}) {
    std::string out;
    detail::AppendQuoted(out, s);
    EXPECT_EQ(out, value::QuoteJSON(s)) << s;
  }
  // Test times as proxies keep them, the zero time and years past 9999
  // included.
  struct Moment {
    // Seconds since the Unix epoch plus nanoseconds that count forward, also before the epoch:
    // {-1, 999'999'999} is one nanosecond before 1970.
    int64_t sec;
    int32_t nanos;
  };
  // The last three rows are the edges of the calendar: -62'135'596'800 is the start of year 1,
  // 253'402'300'799 the last second of year 9999, and one more second gives a five-digit year. The
  // fractions vary so that trailing zeros are dropped in some rows and all nine digits are needed
  // in another.
  for (Moment m : std::vector<Moment>{{0, 0},
                                      {0, 1},
                                      {1'800'000'000, 120'000'000},
                                      {1'800'000'000, 123'456'789},
                                      {-1, 999'999'999},
                                      {-62'135'596'800, 5000},
                                      {253'402'300'799, 0},
                                      {253'402'300'800, 5000}}) {
    std::string out;
    detail::AppendTimeUTC(out, m.sec, m.nanos);
    EXPECT_EQ(out, text::FormatRFC3339Nano(text::Time::Unix(m.sec, m.nanos).UTC())) << m.sec;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::snapshot
