// Rule management through one core object in this process: the live rule
// list with its switches and hit counts, and the routing trace. nginx is
// the site, curl the client through the core's mixed port, dnsmasq the
// nameserver (a known name and one it answers NXDOMAIN for).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/rules/trace.h"
#include "core-adapter/rulescript/runner.h"
#include "core-adapter/tests/core_test_support.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/dirs.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::rulestest {
namespace {

using Answer = testutil::CoreReply;

std::string Q(std::string_view s) { return value::QuoteJSON(s); }

// A nameserver on loopback that holds every answer until Release(): A
// queries then get 127.0.0.1, others an empty answer.
class HeldNameserver {
 public:
  // The port is left zero, so the system picks a free one and getsockname reads it back. If bind
  // fails, port_ stays 0 and no thread starts; the test checks for that before using the server.
  HeldNameserver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters. Serve may be blocked waiting for the release, so join would hang without
  // Release first, and the socket is closed only after the thread that uses it has ended.
  ~HeldNameserver() {
    stop_ = true;
    Release();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  void Release() {
    // The exchange lets only the first call set the promise. A second set_value would throw, and
    // both the test and the destructor call Release.
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut to 50 ms so that the loop sees stop_ even when no query arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Anything shorter than the 12-byte DNS header cannot be a query.
      if (n < 12) continue;
      // Counted before the wait below, so a test can tell that a query has arrived while its
      // answer is still held.
      ++queries_;
      // Blocks only until the first Release. The shared future then stays ready, and later queries
      // are answered at once.
      released_.wait();
      // The question ends after its name and four bytes of type and class.
      size_t at = 12;
      while (at < size_t(n) && q[at] != 0) at += q[at] + 1;
      // at stands on the name's closing zero byte, so the question needs that byte and four more
      // to lie within the packet.
      if (at + 5 > size_t(n)) continue;
      const bool a = q[at + 1] == 0 && q[at + 2] == 1;
      // The reply starts as a copy of the header and question, which keeps the query's ID and
      // name. The bytes changed below make it an answer with one record for an A query and none
      // for other types.
      std::string out(reinterpret_cast<const char*>(q), at + 5);
      out[2] = char(0x81);
      out[3] = char(0x80);
      out[6] = 0;
      out[7] = a ? 1 : 0;
      out[8] = out[9] = out[10] = out[11] = 0;
      // The length 16 is given because the record contains zero bytes; without it the string would
      // end at the first of them. The last four bytes are the address 127.0.0.1.
      if (a) out += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::promise<void> release_;
  // Declared after release_, since its initializer takes the future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
  std::thread thread_;
};

// nginx and dnsmasq are started once for the whole suite, while each test gets its own engine,
// data directory and ports. Switches and hit counts therefore never carry over from one test to
// the next.
class Rules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With a program missing the shared pointers stay null. SetUp checks for the same three
    // programs before it looks at those pointers.
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl") ||
        !zarvo::testing::FindProgram("dnsmasq"))
      return;
    dnsmasq_ = testutil::StartDnsmasqPeer({"--address=/known.test/127.0.0.2", "--address=/bad.test/"},
                                          &dnsmasq_port_);
    nginx_ = new listenertest::Nginx();
    // A failed start leaves the pointer null, which SetUp's assertion then reports in each test.
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not start";
    // The engine needs its data directory before settings can be stored, so Dns() comes after
    // Initialize.
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    Dns();
  }
  // The core's DNS: its listener on a port of its own, dnsmasq upstream.
  void Dns(const std::string& more = "") {
    Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns_port_) +
                           "\",\"nameserver\":[\"127.0.0.1:" + std::to_string(dnsmasq_port_) + "\"]" + more +
                           "}}}");
  }
  // The answer is ignored because some tests never start the core or have already stopped it.
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  Answer Call(std::string_view method, std::string_view payload = "{}") {
    return testutil::CallCore(engine_, method, payload);
  }
  // Uses EXPECT and not ASSERT, as it must return a value: a refusal is recorded as a failure, but
  // the calling test runs on with whatever data came back.
  value::Value Ok(std::string_view method, std::string_view payload = "{}") {
    Answer r = Call(method, payload);
    EXPECT_TRUE(r.ok) << method << " " << payload << ": " << r.code << " " << r.message;
    return r.data;
  }

  // S lists D first, so a flow sent to S leaves through D. The hosts entries point page.test and
  // other.test at loopback, where nginx listens. kRules may be declared further down because
  // default arguments see the whole class.
  static std::string Profile(std::string_view rules = kRules) {
    return "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\n"
           "proxy-groups:\n  - {name: S, type: select, proxies: [D, R]}\n"
           "hosts:\n  page.test: 127.0.0.1\n  other.test: 127.0.0.1\n"
           "rules:\n" +
           std::string(rules);
  }
  // Positions 0, 1 and 2 in the row texts. Requests for page.test meet rule 1, and other.test
  // falls through to rule 2.
  static constexpr std::string_view kRules =
      "  - DOMAIN,blocked.test,R\n  - DOMAIN-SUFFIX,page.test,S\n  - MATCH,D\n";
  // more goes in last, so a test can repeat a key given here. The refresh test passes a second
  // "revision" this way and relies on the later value being the one used.
  std::string StartPayload(const std::string& profile, const std::string& more = "") const {
    return "{\"config\":" + Q(profile) + ",\"port\":" + std::to_string(mixed_) +
           ",\"profileId\":\"p1\",\"revision\":\"r1\"" + more + "}";
  }
  value::Value Start(const std::string& more = "") { return Ok("core.start", StartPayload(Profile(), more)); }
  // One request through the mixed port; the status curl saw.
  std::string Fetch(const std::string& host) const {
    // The body is thrown away and only the status is printed. The ten-second limit keeps a stuck
    // proxy from hanging the suite.
    return zarvo::testing::ShellOutput(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 10 -x http://127.0.0.1:" + std::to_string(mixed_) +
        " " + nginx_->Url(host));
  }
  // The two fields that must match the running start for rule requests to be accepted. The
  // defaults are those StartPayload uses.
  static std::string Key(std::string_view revision = "r1", std::string_view profile = "p1") {
    return "\"revision\":" + Q(revision) + ",\"profileId\":" + Q(profile);
  }
  // The rows of core.rules.get as "index:disabled:hits" texts.
  std::vector<std::string> Rows(std::string_view revision = "r1") {
    // Row 1 switched off after one hit reads "1:off:1". hits is read as a string because the core
    // sends it quoted.
    std::vector<std::string> out;
    value::Value rows = Ok("core.rules.get", "{" + Key(revision) + "}");
    for (const auto& r : rows.AsSequence())
      out.push_back(std::to_string(r["index"].AsInt()) + ":" + (r["disabled"].AsBool() ? "off" : "on") + ":" +
                    r["hits"].AsString());
    return out;
  }
  // Returns the whole answer and expects nothing, so callers can also examine a refusal.
  Answer Set(int index, bool disabled, std::string_view revision = "r1") {
    return Call("core.rules.set", "{" + Key(revision) + ",\"index\":" + std::to_string(index) +
                                      ",\"disabled\":" + (disabled ? "true" : "false") + "}");
  }

  static inline listenertest::Nginx* nginx_ = nullptr;
  static inline zarvo::testing::Peer* dnsmasq_ = nullptr;
  static inline uint16_t dnsmasq_port_ = 0;
  uint16_t dns_port_ = zarvo::testing::FreeTcpUdpPort();
  // Declared before engine_, so the engine is destroyed first and its directory is still there
  // while it shuts down.
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

using Strings = std::vector<std::string>;

TEST_F(Rules, CountsHitsAndASwitchedOffRuleIsSkipped) {
  Start();
  EXPECT_TRUE(Ok("core.snapshot")["capabilities"]["routingRuleControl"].AsBool());
  // Asking for the rows does not count as a hit: all three stand at zero here, and only the fetch
  // below moves one.
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:0", "2:on:0"}));
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:1", "2:on:0"}));

  // The switch is set while the core runs, with no restart in between, so the hit already counted
  // must survive it.
  Answer off = Set(1, true);
  ASSERT_TRUE(off.ok) << off.code << " " << off.message;
  EXPECT_EQ(value::ToJSON(off.data).value_or(""), R"({"index":1,"disabled":true,"hits":"1"})");
  // The next flow walks past the switched-off rule to the final one.
  EXPECT_EQ(Fetch("page.test"), "200");
  // Rule 1 keeps its single hit while off, and the second request is counted at the final rule.
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:off:1", "2:on:1"}));
  // The same value again is no error.
  EXPECT_TRUE(Set(1, true).ok);
  EXPECT_TRUE(Set(1, false).ok);
  // Switched on again, rule 1 goes on counting from 1 to 2; the switch did not reset it.
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:2", "2:on:1"}));
}

TEST_F(Rules, RefusalsComeInOrderAndChangeNothing) {
  // An empty message means that only the code is compared.
  struct Case {
    std::string method, payload, code, message;
  };
  // Before any start: the payload is judged first, then the state.
  for (const Case& c : std::vector<Case>{
           {"core.rules.get", R"({"revision":1})", "INVALID_REQUEST", ""},
           {"core.rules.get", "{" + Key() + "}", "NOT_RUNNING", "连接后才能读取实时规则"},
           {"core.rules.set", "{" + Key() + ",\"index\":0,\"disabled\":true}", "NOT_RUNNING", ""},
       }) {
    Answer r = Call(c.method, c.payload);
    EXPECT_EQ(r.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
  }
  Start();
  // Rule 0 is switched off first because the refused calls below ask for it to be on. If one of
  // them took effect, the closing row check would show "0:on:0".
  Set(0, true);
  const std::string changed = "内核运行配置已变化，请重新读取规则";
  const std::string invalid = "规则序号或开关无效";
  // The first group has a wrong or missing key. Next come fields that are absent or out of range:
  // 3 is one past the last of the three rules. Then come wrong JSON types, refused while decoding,
  // and last an 11 MiB revision, refused for its size.
  for (const Case& c : std::vector<Case>{
           {"core.rules.get", "{" + Key("") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.get", R"({"profileId":"p1"})", "PROFILE_CHANGED", changed},
           {"core.rules.get", "{" + Key("R1") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.get", "{" + Key("r1", "P1") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.get", "{" + Key("r1", "") + "}", "PROFILE_CHANGED", changed},
           {"core.rules.set", "{" + Key("") + ",\"index\":0,\"disabled\":false}", "PROFILE_CHANGED", changed},
           {"core.rules.set", "{" + Key() + ",\"index\":0}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"disabled\":false}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"index\":3,\"disabled\":false}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"index\":-1,\"disabled\":false}", "INVALID_REQUEST", invalid},
           {"core.rules.set", "{" + Key() + ",\"index\":\"0\",\"disabled\":false}", "INVALID_REQUEST", ""},
           {"core.rules.set", "{" + Key() + ",\"index\":0.5,\"disabled\":false}", "INVALID_REQUEST", ""},
           {"core.rules.set", "{" + Key() + ",\"index\":0,\"disabled\":0}", "INVALID_REQUEST", ""},
           {"core.rules.set", "[]", "INVALID_REQUEST", ""},
           {"core.rules.set", "{\"revision\":\"" + std::string(11 << 20, 'r') + "\"}", "REQUEST_TOO_LARGE",
            ""},
       }) {
    Answer r = Call(c.method, c.payload);
    EXPECT_FALSE(r.ok);
    // Cut to 80 characters so that a failure does not print the 11 MiB payload.
    EXPECT_EQ(r.code, c.code) << c.payload.substr(0, 80);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
    // In this list only a changed configuration can be cured by reading the rules again and
    // retrying.
    EXPECT_EQ(r.retryable, c.code == "PROFILE_CHANGED") << c.payload.substr(0, 80);
  }
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0"}));
}

TEST_F(Rules, SwitchesTravelAcrossRestartsAndCountsStartAgain) {
  Start();
  ASSERT_TRUE(Set(0, true).ok);
  // Gives rule 1 a count, so that the restart below has something to reset.
  EXPECT_EQ(Fetch("page.test"), "200");
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:1", "2:on:0"}));

  // The LAN switch restarts the engine on a new parse.
  Ok("core.lan", R"({"enabled":true})");
  // The switch came along although the rules were parsed anew, while rule 1's hit is gone. The
  // second LAN change repeats this from a state that was itself carried over.
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0"}));
  Ok("core.lan", R"({"enabled":false})");
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0"}));
  auto handoff = engine_.ExportHandoff();
  ASSERT_TRUE(handoff);
  // The handoff must hold the switches as they are now. The start payload named none; rule 0 was
  // switched off later through core.rules.set.
  EXPECT_EQ(handoff->Start.DisabledRuleIndices, std::vector<int64_t>{0});

  // The same text again: its list decides, duplicates are harmless, and a
  // list with a position past the end changes nothing.
  Ok("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[2,2]"));
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:0", "2:off:0"}));
  // Position 0 exists and 3 does not. The rows afterwards show rule 0 still on, so the valid entry
  // was not applied before the bad one was found.
  Answer past = Call("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[0,3]"));
  EXPECT_EQ(past.code, "INVALID_REQUEST");
  EXPECT_EQ(past.message, "关闭的最终规则已不存在");
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:on:0", "2:off:0"}));

  // A fresh start parses anew: the given switches, counts from zero.
  EXPECT_EQ(Fetch("other.test"), "200");
  Ok("core.stop");
  Ok("core.start", StartPayload(Profile(), ",\"disabledRuleIndices\":[1]"));
  // Only the new start's list counts: rule 2, off in the previous run, is on again.
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:off:0", "2:on:0"}));
  // The new profile has a single rule, so position 4 cannot exist. As the profile text differs,
  // this start goes through a reconnect, and the refusal arrives as RELOAD_FAILED instead of
  // INVALID_REQUEST.
  Answer bad = Call("core.start", StartPayload(Profile("  - MATCH,D\n"),
                                               ",\"confirmReconnect\":true,"
                                               "\"disabledRuleIndices\":[4]"));
  // The reconnect's parse refuses it and the previous run comes back with
  // its own switches.
  EXPECT_EQ(bad.code, "RELOAD_FAILED");
  // Searched for and not compared whole, because the reload error may put text around the reason.
  EXPECT_NE(bad.message.find("关闭的最终规则已不存在"), std::string::npos) << bad.message;
  EXPECT_EQ(Rows(), (Strings{"0:on:0", "1:off:0", "2:on:0"}));
}

// A refresh changes the rule list without dropping the run. Rules that are equal in both lists
// keep their counts even when their positions move.
TEST_F(Rules, RoutingRefreshKeepsEqualRulesAndTheirCounts) {
  Start();
  EXPECT_EQ(Fetch("page.test"), "200");
  // The new rule goes in front, so the old rules 0, 1 and 2 become 1, 2 and 3.
  const std::string grown = "  - DOMAIN,new.test,R\n" + std::string(kRules);
  Answer r = Call("core.start", StartPayload(Profile(grown),
                                             ",\"refreshRevision\":\"r1\",\"revision\":\"r2\","
                                             "\"disabledRuleIndices\":[0]"));
  ASSERT_TRUE(r.ok) << r.code << " " << r.message;
  // The hit counted at position 1 is now at 2, having followed its rule. The disabled index 0
  // refers to the new list, so it turns off the added rule and not the old first one.
  EXPECT_EQ(Rows("r2"), (Strings{"0:off:0", "1:on:0", "2:on:1", "3:on:0"}));
  EXPECT_EQ(Call("core.rules.get", "{" + Key("r1") + "}").code, "PROFILE_CHANGED");
  // A refresh with a position past the new list is refused whole.
  Answer past = Call("core.start", StartPayload(Profile(kRules),
                                                ",\"refreshRevision\":\"r2\",\"revision\":\"r3\","
                                                "\"disabledRuleIndices\":[3]"));
  // The refused list has three rules, so 3 is past its end although the running list of four has
  // such a position. Indices are judged against the list being applied.
  EXPECT_EQ(past.code, "INVALID_REQUEST");
  // Still readable under r2, so the refused refresh did not move the revision either.
  EXPECT_EQ(Rows("r2"), (Strings{"0:off:0", "1:on:0", "2:on:1", "3:on:0"}));
}

// A trace's reply in short: outbound, chain, matched rule index and the
// steps as "index:status" texts.
struct Traced {
  std::string outbound, chain, matched, steps;
  bool operator==(const Traced&) const = default;
};
// Lets a failed comparison print the trace in readable form.
std::ostream& operator<<(std::ostream& os, const Traced& t) {
  return os << "{" << t.outbound << " [" << t.chain << "] matched " << t.matched << " steps " << t.steps
            << "}";
}
Traced Short(const value::Value& r) {
  Traced t;
  t.outbound = r["outbound"].AsString();
  for (const auto& c : r["chain"].AsSequence()) t.chain += (t.chain.empty() ? "" : ",") + c.AsString();
  // matched stays empty when no rule matched. A match inside a sub-rule set gets the set's name
  // added: index 0 in SUB reads "0@SUB".
  if (const value::Value* m = r.Find("matchedRule")) {
    t.matched = std::to_string((*m)["index"].AsInt());
    if (const value::Value* sub = m->Find("subRule")) t.matched += "@" + sub->AsString();
  }
  // A walk that skips rule 0 and matches rule 1 reads "0:disabled 1:matched".
  for (const auto& s : r["steps"].AsSequence())
    t.steps +=
        (t.steps.empty() ? "" : " ") + std::to_string(s["index"].AsInt()) + ":" + s["status"].AsString();
  return t;
}

// The target is judged before the engine's state, so a malformed request gets INVALID_REQUEST
// whether or not the core runs.
TEST_F(Rules, TraceRefusesBadTargetsBeforeAnythingElse) {
  const std::string none = "请输入目标域名或 IP 地址";
  const std::string bad_ip = "请输入有效的 IPv4 或 IPv6 地址";
  const std::string flow = "入站或进程信息无效";
  // Two cases sit just past a limit: the long name has 250 + 5 = 255 characters, where 253 pass
  // below, and the process path has 2049 bytes, where 2048 pass.
  struct Case {
    std::string fields, message;
  };
  // Checked before the state: the core is not even running.
  for (const Case& c : std::vector<Case>{
           {R"("host":"")", none},
           {R"("host":"[]")", none},
           {R"("host":"fe80::1%eth0")", none},
           {R"("host":"a..b")", none},
           {R"("host":"a.test..")", none},
           {R"("host":".a")", none},
           {R"("host":"a*b")", none},
           {R"("host":"a_b.test")", none},
           {R"("host":"-a.test")", none},
           {R"("host":")" + std::string(250, 'a') + R"(.test")", none},
           {R"("host":"a.test","network":"icmp")", "网络协议必须为 TCP 或 UDP"},
           {R"("host":"a.test","inbound":"nope")", "入站类型无效"},
           {R"("host":"a.test","destinationIp":"1.2.3")", bad_ip},
           {R"("host":"a.test","sourceIp":"fe80::1%eth0")", bad_ip},
           {R"("host":"127.0.0.1","destinationIp":"127.0.0.2")", "目标 IP 与填写的目标地址不一致"},
           {R"("host":"a.test","process":"a\u0001b")", flow},
           {R"("host":"a.test","inboundName":"a\u0085b")", flow},
           {R"("host":"a.test","processPath":")" + std::string(2049, 'p') + "\"", flow},
           {R"("host":"a.test","port":70000)", ""},
           {R"("host":"a.test","port":"80")", ""},
       }) {
    Answer r = Call("core.rules.trace", "{" + Key() + "," + c.fields + "}");
    EXPECT_EQ(r.code, "INVALID_REQUEST") << c.fields.substr(0, 80);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.fields.substr(0, 80);
    }
    EXPECT_FALSE(r.retryable);
  }
  // A 253-byte name, a path of 2048 bytes and an upper-case network pass
  // the builder and meet the state check.
  for (const std::string& fields :
       {R"("host":")" + std::string(248, 'a') + R"(.test")",
        R"("host":"a.test","network":" UDP ","inbound":"socks5","processPath":")" + std::string(2048, 'p') +
            "\""}) {
    Answer r = Call("core.rules.trace", "{" + Key() + "," + fields + "}");
    // NOT_RUNNING is the proof that the target was accepted, since traceRouting reaches the state
    // check only after the builder succeeds.
    EXPECT_EQ(r.code, "NOT_RUNNING") << fields.substr(0, 60);
    EXPECT_EQ(r.message, "连接后才能追踪实时规则");
  }
  Start();
  // Each key is wrong in one respect: an empty revision, another revision, another profile, or an
  // instance that is not the running one.
  for (const std::string& key :
       {Key(""), Key("r2"), Key("r1", "p2"), Key() + ",\"expectedInstanceId\":\"nobody\""}) {
    Answer r = Call("core.rules.trace", "{" + key + ",\"host\":\"a.test\"}");
    EXPECT_EQ(r.code, "PROFILE_CHANGED") << key;
    EXPECT_TRUE(r.retryable);
  }
}

TEST_F(Rules, TraceWalksTheRulesAsTheEngineWouldAndCountsNothing) {
  const std::string rules =
      "  - DOMAIN,off.test,R\n  - DOMAIN-SUFFIX,page.test,S\n  - IP-CIDR,127.0.0.2/32,R\n  - MATCH,D\n";
  Answer started = Call("core.start", StartPayload(Profile(rules)));
  ASSERT_TRUE(started.ok) << started.message;
  // Rule 0 is off for the whole test, so each expected walk begins with "0:disabled".
  ASSERT_TRUE(Set(0, true).ok);
  const std::string instance = engine_.InstanceID();
  // Pins the running instance in every call, so these traces also show that a correct
  // expectedInstanceId is accepted.
  auto trace = [&](const std::string& fields) {
    return Ok("core.rules.trace",
              "{" + Key() + ",\"expectedInstanceId\":" + Q(instance) + "," + fields + "}");
  };

  // A name in mixed case with a trailing dot whose rules need no address.
  value::Value page = trace(R"("host":"WWW.Page.Test.")");
  // Compared as full text to fix the field order and the defaults of port 443 and tcp. There is no
  // resolvedIp or dnsAttempted, because the suffix rule matched before any rule needed an address.
  EXPECT_EQ(
      value::ToJSON(page).value_or(""),
      R"({"mode":"rule","revision":"r1","profileId":"p1","instanceId":)" + Q(instance) +
          R"(,"host":"www.page.test","port":443,"network":"tcp","outbound":"S","chain":["S","D"],)"
          R"("matchedRule":{"index":1,"type":"DomainSuffix","payload":"page.test","adapter":"S"},)"
          R"("steps":[{"index":0,"type":"Domain","payload":"off.test","adapter":"R","status":"disabled"},)"
          R"({"index":1,"type":"DomainSuffix","payload":"page.test","adapter":"S","status":"matched"}]})");

  struct Case {
    std::string fields;
    Traced want;
    std::string resolved;
    bool dns;
  };
  for (const Case& c : std::vector<Case>{
           // The rule switched off is skipped, never matched.
           {R"("host":"off.test","port":80)",
            {"D", "D", "3", "0:disabled 1:miss 2:miss 3:matched"},
            "",
            true},
           {R"("host":"known.test")", {"R", "R", "2", "0:disabled 1:miss 2:matched"}, "127.0.0.2", true},
           // Addresses ask no lookup; brackets and the mapped form go.
           {R"("host":"[::ffff:127.0.0.2]")",
            {"R", "R", "2", "0:disabled 1:miss 2:matched"},
            "127.0.0.2",
            false},
           {R"("host":"[::1]","network":"UDP")",
            {"D", "D", "3", "0:disabled 1:miss 2:miss 3:matched"},
            "::1",
            false},
           {R"("host":"bad.test","destinationIp":"127.0.0.2")",
            {"R", "R", "2", "0:disabled 1:miss 2:matched"},
            "127.0.0.2",
            false},
           {R"("host":"page.test","process":"","processPath":"/usr/bin/curl")",
            {"S", "S,D", "1", "0:disabled 1:matched"},
            "127.0.0.1",
            false},
       }) {
    value::Value r = trace(c.fields);
    EXPECT_EQ(Short(r), c.want) << c.fields;
    EXPECT_EQ(r.Find("resolvedIp") ? r["resolvedIp"].AsString() : "", c.resolved) << c.fields;
    EXPECT_EQ(r.Find("dnsAttempted") != nullptr, c.dns) << c.fields;
    EXPECT_FALSE(r.Find("dnsError") && c.resolved == "127.0.0.2") << c.fields;
  }
  // A name the nameserver does not know: matched as if it had no address.
  value::Value bad = trace(R"("host":"bad.test")");
  // The address rule is a plain miss here. With destinationIp given, the same name matched that
  // rule in the table above and needed no lookup.
  EXPECT_EQ(Short(bad), (Traced{"D", "D", "3", "0:disabled 1:miss 2:miss 3:matched"}));
  EXPECT_TRUE(bad["dnsAttempted"].AsBool());
  EXPECT_EQ(bad["dnsError"].AsString(), "目标域名解析失败，已按未取得目标 IP 的情况匹配");
  EXPECT_EQ(trace(R"("host":"[::1]")")["host"].AsString(), "::1");

  // Global mode: the mode's proxy, no steps, no matched rule.
  Ok("core.mode", R"({"mode":"global"})");
  // In rule mode page.test goes to S, so the GLOBAL outbound shows that the rules were not
  // consulted.
  value::Value global = trace(R"("host":"page.test")");
  EXPECT_EQ(global["mode"].AsString(), "global");
  EXPECT_EQ(global["outbound"].AsString(), "GLOBAL");
  EXPECT_EQ(global.Find("matchedRule"), nullptr);
  EXPECT_TRUE(global["steps"].AsSequence().empty());
  Ok("core.mode", R"({"mode":"rule"})");

  // Nothing was counted.
  EXPECT_EQ(Rows(), (Strings{"0:off:0", "1:on:0", "2:on:0", "3:on:0"}));
}

TEST_F(Rules, TraceFollowsPassRematchAndSubRules) {
  std::string rules = "  - DOMAIN,udp.test,H\n";
  // The fillers match none of the traced names. They make the walk longer than the 100 steps a
  // reply lists. PASS then stands at 106, the rematch at 107 and the final rule at 108.
  for (int i = 0; i < 105; ++i) rules += "  - DOMAIN,n" + std::to_string(i) + ".test,D\n";
  rules += "  - DOMAIN,pass.test,PASS\n  - DOMAIN-SUFFIX,test,RM\n  - MATCH,D\n";
  // RM and RM2 name the same sub-rule set and differ only in smux. S lists RM first, which closes
  // the loop that loop.test runs into.
  const std::string profile =
      "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\n"
      "  - {name: H, type: http, server: 127.0.0.1, port: 9}\n"
      "  - {name: RM, type: rematch, target-sub-rule: SUB}\n"
      "  - {name: RM2, type: rematch, target-sub-rule: SUB, smux: {enabled: true}}\n"
      "proxy-groups:\n  - {name: S, type: select, proxies: [RM, D]}\n"
      "sub-rules:\n  SUB:\n    - DOMAIN,sub.test,R\n    - DOMAIN,loop.test,S\n    - DOMAIN,hidden.test,RM2\n"
      "    - MATCH,D\n"
      "rules:\n" +
      rules;
  Answer started = Call("core.start", StartPayload(profile));
  ASSERT_TRUE(started.ok) << started.code << " " << started.message;
  auto trace = [&](const std::string& host) {
    return Call("core.rules.trace", "{" + Key() + ",\"host\":" + Q(host) + "}");
  };

  // The rematch restarts the walk in the sub-rule set it names.
  Answer sub = trace("sub.test");
  ASSERT_TRUE(sub.ok) << sub.message;
  EXPECT_EQ(sub.data["outbound"].AsString(), "R");
  EXPECT_EQ(sub.data["matchedRule"]["subRule"].AsString(), "SUB");
  EXPECT_EQ(sub.data["matchedRule"]["index"].AsInt(), 0);
  // 107 misses, the rematch and the match: 100 listed, 9 omitted.
  EXPECT_EQ(sub.data["steps"].AsSequence().size(), 100u);
  // Rules 0 to 106 miss, 107 leads to the rematch and SUB's first rule matches: 107 + 1 + 1 = 109
  // steps, of which 100 are listed.
  EXPECT_EQ(sub.data["omittedSteps"].AsInt(), 9);

  // A UDP flow passes over a node without UDP; TCP takes it.
  Answer udp = Call("core.rules.trace", "{" + Key() + ",\"host\":\"udp.test\",\"network\":\"udp\"}");
  ASSERT_TRUE(udp.ok) << udp.message;
  // The suffix rule takes the flow after H is passed over, and SUB's final rule sends it to D.
  EXPECT_EQ(udp.data["outbound"].AsString(), "D");
  EXPECT_EQ(udp.data["steps"][0]["status"].AsString(), "udp-unsupported");
  // One unsupported step, 106 misses, the rematch, then three misses and a match in SUB make 112
  // steps, so 12 are left out.
  EXPECT_EQ(udp.data["omittedSteps"].AsInt(), 12);
  Answer tcp = trace("udp.test");
  ASSERT_TRUE(tcp.ok) << tcp.message;
  EXPECT_EQ(tcp.data["outbound"].AsString(), "H");
  EXPECT_EQ(tcp.data["matchedRule"]["index"].AsInt(), 0);

  // The walk passes over PASS, and a rematch that leads back to itself
  // (through the group that selects it) ends there.
  Answer loop = trace("loop.test");
  ASSERT_TRUE(loop.ok) << loop.message;
  // SUB's rule for loop.test names S, which selects RM, the rematch the walk has just come from.
  // The trace reports RM itself as the outbound and leaves S out of the chain, where an endless
  // walk would otherwise follow.
  EXPECT_EQ(loop.data["outbound"].AsString(), "RM");
  EXPECT_EQ(value::ToJSON(loop.data["chain"]).value_or(""), R"(["RM"])");
  EXPECT_EQ(loop.data["matchedRule"]["adapter"].AsString(), "RM");
  EXPECT_EQ(loop.data["matchedRule"]["subRule"].AsString(), "SUB");
  Answer passed = trace("pass.test");
  ASSERT_TRUE(passed.ok);
  // Rule 106 matches but its target is PASS, so the walk goes on to the suffix rule at 107. That
  // leads into SUB, where the final rule gives D.
  EXPECT_EQ(passed.data["matchedRule"]["subRule"].AsString(), "SUB");
  EXPECT_EQ(passed.data["outbound"].AsString(), "D");

  // A rematch with multiplexing on hides its targets.
  Answer hidden = trace("hidden.test");
  // The trace is refused as a whole and not cut short, because a partial walk would name an
  // outbound that the flow might never use.
  EXPECT_EQ(hidden.code, "TRACE_UNAVAILABLE");
  EXPECT_EQ(hidden.message, "运行配置未公开这个重匹配策略的目标，无法追踪后续规则");
}

TEST_F(Rules, AConfigurationAppliedDuringTheLookupEndsTheTrace) {
  // Declared ahead of the future, so the server outlives the trace that is waiting on it.
  HeldNameserver ns;
  ASSERT_NE(ns.port(), 0);
  // Replaces the dnsmasq upstream before the start, so the run below sends its queries to the held
  // server.
  Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns_port_) +
                         "\",\"nameserver\":[\"127.0.0.1:" + std::to_string(ns.port()) + "\"]}}}");
  // The address rule sends the trace to its lookup.
  ASSERT_TRUE(Call("core.start", StartPayload(Profile("  - IP-CIDR,10.0.0.0/8,R\n  - MATCH,D\n"))).ok);
  std::future<Answer> trace;  // ends after the nameserver below has let it go
  // The call blocks until the lookup ends, so it needs a thread of its own; this one goes on to
  // restart the core.
  trace = std::async(std::launch::async,
                     [this] { return Call("core.rules.trace", "{" + Key() + ",\"host\":\"slow.test\"}"); });
  // Once the query has arrived, the trace has finished its first walk, noted the generation and
  // released the lock. Restarting any sooner might let the trace begin in the new run, where
  // nothing would have changed.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return ns.queries() > 0; }));
  // The same profile and revision again: only the generation tells.
  Ok("core.stop");
  ASSERT_TRUE(Call("core.start", StartPayload(Profile("  - IP-CIDR,10.0.0.0/8,R\n  - MATCH,D\n"))).ok);
  // Released only after the new run is up, so the trace comes back to a running core with matching
  // revision and profile.
  ns.Release();
  Answer r = trace.get();
  EXPECT_EQ(r.code, "PROFILE_CHANGED");
  EXPECT_EQ(r.message, "内核运行配置已变化，请重新读取规则");
  EXPECT_TRUE(r.retryable);
  // Traced again, the lookup answers and the walk ends.
  Answer again = Call("core.rules.trace", "{" + Key() + ",\"host\":\"slow.test\"}");
  ASSERT_TRUE(again.ok) << again.code << " " << again.message;
  EXPECT_EQ(again.data["resolvedIp"].AsString(), "127.0.0.1");
  EXPECT_EQ(again.data["outbound"].AsString(), "D");
}

// Calls matchTrace directly on a hand-built view, so it needs no engine and none of the outside
// programs.
TEST(TraceWalk, AMatchedRuleWhoseTargetIsNotInTheProxyTableIsUnavailable) {
  config::RuleList list;
  for (const auto& [type, payload, target] : {std::tuple{"DOMAIN", "gone.test", "GONE"}, std::tuple{"MATCH", "", "D"}}) {
    auto rule = rules::ParseRule(type, payload, target, {});
    ASSERT_TRUE(rule) << rule.error().Text();
    list.push_back(rules::wrapper::NewRuleWrapper(*rule));
  }
  const config::SubRuleMap sub;
  // An empty table and not a null pointer: the lookup of each target must run and find nothing.
  const config::ProxyMap proxies;  // neither target is there
  rulemgmt::TraceView view;
  view.mode = "rule";
  view.revision = "r1";
  view.profileId = "p1";
  view.rules = &list;
  view.subRules = &sub;
  view.proxies = &proxies;
  auto o = rulemgmt::decodeRoutingTraceOptions(R"({"revision":"r1","profileId":"p1","host":"gone.test"})");
  ASSERT_TRUE(o);
  auto m = rulemgmt::buildTraceMetadata(*o);
  ASSERT_TRUE(m);
  // The last argument is false, as in the second walk of a trace, so the pass may not ask for an
  // address.
  auto pass = rulemgmt::matchTrace(view, *o, *m, false);
  ASSERT_TRUE(pass) << pass.error().Text();
  std::vector<std::string> statuses;
  for (const auto& step : pass->result.steps) statuses.push_back(step.status);
  // gone.test matches both rules, and each has a missing target. The first one does not end the
  // walk: the second is tried too and listed the same way.
  EXPECT_EQ(statuses, (Strings{"unavailable", "unavailable"}));
  // A rule whose target cannot be found must not be reported as the match, though its condition
  // fits.
  EXPECT_FALSE(pass->result.matchedRule);
}

TEST_F(Rules, TraceMapsFakeAddressesBackToTheirNames) {
  ZARVO_REQUIRE_PROGRAM("dig");
  // Sent again with fake addresses turned on, before the start, so that the run comes up with
  // them.
  Dns(",\"enhanced-mode\":\"fake-ip\",\"fake-ip-range\":\"198.18.0.0/16\"");
  Answer started = Call("core.start", StartPayload(Profile("  - DOMAIN,faked.test,R\n  - MATCH,D\n")));
  ASSERT_TRUE(started.ok) << started.message;
  // Asks the core's own listener and not dnsmasq: the core then hands out a fake address for the
  // name and remembers the pair, which the trace needs.
  std::string fake = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(dns_port_) +
                                                 " +time=5 +tries=1 +short faked.test A");
  while (!fake.empty() && fake.back() == '\n') fake.pop_back();
  // Also stops the test when dig printed nothing or an error.
  ASSERT_TRUE(fake.starts_with("198.18.")) << fake;
  Answer mapped = Call("core.rules.trace", "{" + Key() + ",\"host\":" + Q(fake) + "}");
  ASSERT_TRUE(mapped.ok) << mapped.message;
  // The reply keeps the address as it was typed, while the DOMAIN rule matched the name behind it.
  EXPECT_EQ(mapped.data["host"].AsString(), fake);
  EXPECT_EQ(mapped.data["outbound"].AsString(), "R");
  // A fake address is not where the site is, so it is not given as resolved.
  EXPECT_EQ(mapped.data.Find("resolvedIp"), nullptr);
  // Picks an address in the fake range that differs from the one just handed out, so no name
  // belongs to it.
  const std::string unknown = fake == "198.18.255.250" ? "198.18.255.251" : "198.18.255.250";
  Answer lost = Call("core.rules.trace", "{" + Key() + ",\"host\":" + Q(unknown) + "}");
  // Refused rather than matched as an ordinary address, which would give a route for a destination
  // that does not exist.
  EXPECT_EQ(lost.code, "TRACE_FAKE_IP");
  EXPECT_EQ(lost.message, "该模拟地址没有对应的域名，请输入原始域名");
}

TEST_F(Rules, ScriptMethodsAnswerWithTheirCodes) {
  const std::string core = std::string(zarvo::testing::BuildDir()) + "/bin/zarvo-dezoravu";
  // Scripts run in a child process, here the built core program with an argument of its own. It
  // has to be set before the first script call.
  engine_.SetRoutingScriptProgram(rulescript::ChildProgram{core, {core, "--routing-script"}});
  // The core is never started in this test; neither script method needs a running configuration.
  value::Value ok = Ok("core.rules.scriptSyntax", R"({"source":"function main(c) { return c; }"})");
  EXPECT_EQ(value::ToJSON(ok).value_or(""), R"({"valid":true})");
  Answer syntax = Call("core.rules.scriptSyntax", R"({"source":"function ("})");
  EXPECT_EQ(syntax.code, "ROUTING_SCRIPT_SYNTAX");
  EXPECT_NE(syntax.message.find("（routing.js:1:"), std::string::npos) << syntax.message;
  EXPECT_FALSE(syntax.retryable);
  // main changes the config in place and returns nothing, so the edited object is what counts. The
  // reply names the three parts groups, providers and rules.
  value::Value ran =
      Ok("core.rules.script", R"({"source":"function main(c) { c.rules.push('MATCH,DIRECT'); }",)"
                              R"("options":{},"config":{"proxy-groups":[],"rule-providers":{},"rules":[]}})");
  EXPECT_EQ(value::ToJSON(ran).value_or(""), R"({"groups":[],"providers":{},"rules":["MATCH,DIRECT"]})");
  Answer failed =
      Call("core.rules.script", R"({"source":"function main() { throw 42; }","options":{},"config":{}})");
  EXPECT_EQ(failed.code, "ROUTING_SCRIPT_FAILED");
  // A thrown value that is not an Error object still reaches the message, as its plain text.
  EXPECT_EQ(failed.message, "分流脚本执行失败：42");
}

}  // namespace
}  // namespace zarvo::coreadapter::rulestest
