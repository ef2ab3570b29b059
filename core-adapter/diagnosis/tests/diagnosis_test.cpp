/*
 * Drives the diagnosis code with scripted input and compares the steps it reports with exact
 * texts. Time usually comes from a hand-moved clock, so timestamps and delays are fixed numbers,
 * and reported steps are collected in vectors and flattened to short strings. The sections run
 * from the report and the collecting run through job table, dial trace, entry DNS and node copies
 * to the handshake observers. Fixtures hand out callbacks that point back at themselves, so a
 * fixture has to outlive whatever it was wired into. Some tests use real loopback sockets, threads
 * or the openssl program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core-adapter/diagnosis/dial_trace.h"
#include "core-adapter/diagnosis/entry_dns.h"
#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/diagnosis/protocol.h"
#include "core-adapter/diagnosis/proxy_diagnosis.h"
#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/diagnosis/tls_wire.h"
#include "core-adapter/diagnosis/wire.h"
#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/adapter/adapter.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/value/yaml.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/types.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/conn.h"
#include "tests/support/coro.h"
#include "tests/support/dirs.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::coreadapter::diagnosis {
namespace {

using namespace std::chrono;

// A clock that moves only when told.
struct ManualClock {
  // This instant is 2027-01-15T08:00:00Z, the time that the expected timestamps below start from.
  system_clock::time_point now = system_clock::time_point(seconds(1'800'000'000));
  Clock clock() {
    // The returned clock reads this object on each call, so moving now is seen at once, and the
    // object must outlive every run or trace that holds the clock.
    return [this] { return now; };
  }
};

// The default message "m" marks a stage that nothing has rewritten. ClassifyNodeDialFailure relies
// on it when it expects "not_observable m".
DiagnosisStep Step(std::string id, std::string status, std::string message = "m") {
  DiagnosisStep s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.message = std::move(message);
  return s;
}

NodeDiagnosis Report(const diagnosisRun& run) {
  auto r = run.progress();
  // A run that ended with an error fails the expectation, yet the test goes on with an empty
  // report instead of reading a missing value.
  EXPECT_TRUE(r.has_value());
  return r.value_or(NodeDiagnosis{});
}

// API errors are shown as "CODE message", so one string comparison covers both parts; other errors
// give their plain text.
std::string Code(const Error& e) {
  const auto* api = protocol::AsAPIError(e);
  return api ? api->code + " " + api->message : e.Text();
}

TEST(DiagnosisReport, KeyOrderAndOmissions) {
  NodeDiagnosis d{.name = "n", .type = "待识别", .status = "running", .startedAt = "2027-01-15T08:00:00.12Z"};
  // An empty request id, an absent delay and an empty error leave no key behind, while steps is
  // written even when it has no entries.
  EXPECT_EQ(reportJSON(d), R"({"name":"n","type":"待识别","status":"running","startedAt":"2027-01-15T08:00:00.12Z","steps":[]})");

  DiagnosisStep s = Step("node_tls", "ok", "done");
  // These four values are present but empty, zero or false. The expected JSON keeps
  // handshakeAddress, delayMs and cached, since presence decides for them, but drops the empty
  // attempt list.
  s.handshakeAddress = "";
  s.delayMs = 0;
  s.cached = false;
  s.connectionAttempts = std::vector<DiagnosisConnectionAttempt>{};
  s.events.push_back({.at = "t", .status = "ok", .message = "e", .packetTtlUnavailable = true});
  d.requestId = "r1";
  d.steps = {s};
  d.delay = 12;
  d.finishedAt = "f";
  EXPECT_EQ(reportJSON(d),
            R"({"requestId":"r1","name":"n","type":"待识别","status":"running","startedAt":"2027-01-15T08:00:00.12Z",)"
            R"("finishedAt":"f","steps":[{"events":[{"at":"t","status":"ok","message":"e","packetTtlUnavailable":true}],)"
            R"("id":"node_tls","status":"ok","message":"done","delayMs":0,"handshakeAddress":"","cached":false}],"delay":12})");

  // Only delayUs is set among the three timings, so delayMs and waitUs must not appear in the
  // output.
  DiagnosisConnectionAttempt a{.address = "1.2.3.4:80", .network = "tcp", .status = "ok", .firstResponse = true,
                               .delayUs = 5, .error = "x"};
  std::string out;
  appendJSON(out, a);
  EXPECT_EQ(out, R"({"address":"1.2.3.4:80","network":"tcp","status":"ok","firstResponse":true,"delayUs":5,"error":"x"})");
  // 120 ms is printed as ".12": the trailing zero goes away, and no digits are added to fill up
  // nine places.
  EXPECT_EQ(reportTime(system_clock::time_point(seconds(1'800'000'000) + milliseconds(120))),
            "2027-01-15T08:00:00.12Z");
}

TEST(DiagnosisRun, RecordMasksAndRedacts) {
  ManualClock c;
  diagnosisRun run(NodeDiagnosis{}, c.clock());
  DiagnosisStep s = Step("entry_connect", "error", "dial 198.18.0.7:443 failed password=hunter2");
  s.handshakeAddress = "198.18.0.7:443";
  s.addresses = {"198.18.0.7", "192.0.2.1"};
  s.events = {{.at = "t", .status = "error", .message = "to 198.18.0.7", .address = "198.18.0.7:443"},
              {.at = "t", .status = "ok", .message = "ok", .address = "192.0.2.1:443"}};
  // The first attempt goes to a mapped address and is dropped as a whole. The second is kept, but
  // its error text holds both a token and a mapped address, and both have to be replaced.
  s.connectionAttempts = std::vector<DiagnosisConnectionAttempt>{
      {.address = "198.18.0.7:443", .status = "error"},
      {.address = "192.0.2.1:443", .status = "error", .error = "token=abc via 198.18.1.1"}};
  run.record(s);
  DiagnosisStep got = Report(run).steps.at(0);
  EXPECT_EQ(got.message, "dial 节点入口 failed password=***");
  // Present and empty: the report says that a peer was known without naming it.
  EXPECT_EQ(got.handshakeAddress, std::optional<std::string>(""));
  EXPECT_EQ(got.addresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(got.events[0].message, "to 节点入口");
  EXPECT_EQ(got.events[0].address, "");
  EXPECT_EQ(got.events[1].address, "192.0.2.1:443");
  ASSERT_EQ(got.connectionAttempts->size(), 1u);
  EXPECT_EQ(got.connectionAttempts->at(0).error, "token=*** via 节点入口");

  // Every attempt mapped: the list stays present, and empty.
  DiagnosisStep only = Step("x", "ok");
  only.connectionAttempts = std::vector<DiagnosisConnectionAttempt>{{.address = "198.19.0.1:1", .status = "ok"}};
  run.record(only);
  ASSERT_TRUE(Report(run).steps.at(1).connectionAttempts.has_value());
  EXPECT_TRUE(Report(run).steps.at(1).connectionAttempts->empty());
}

TEST(DiagnosisRun, InfoKeepsAVerdict) {
  // Each row gives the status held before an "info" step arrives, and the status and message that
  // should stand afterwards. Only "ok" and "error" are verdicts worth keeping; "running" is
  // overwritten like a missing step.
  struct Case {
    std::string before;  // empty: no earlier step
    std::string status, message;
  } cases[] = {
      {"", "not_observable", "new"},
      {"ok", "ok", "old"},
      {"error", "error", "old"},
      {"running", "not_observable", "new"},
  };
  for (const auto& tc : cases) {
    ManualClock c;
    diagnosisRun run(NodeDiagnosis{}, c.clock());
    // An empty before skips the first record, so the "info" step is then the first with its id and
    // takes the path without a merge.
    if (!tc.before.empty()) run.record(Step("protocol", tc.before, "old"));
    run.record(Step("protocol", "info", "new"));
    auto steps = Report(run).steps;
    ASSERT_EQ(steps.size(), 1u) << tc.before;
    EXPECT_EQ(steps[0].status, tc.status) << tc.before;
    EXPECT_EQ(steps[0].message, tc.message) << tc.before;
  }
}

TEST(DiagnosisRun, MergeKeepsPositionFieldsAndCapsEvents) {
  ManualClock c;
  diagnosisRun run(NodeDiagnosis{}, c.clock());
  // These merges overflow the 128-event cap twice, with the 129th and the 130th note. Each time
  // the newest event replaces the one in the last slot.
  for (int i = 1; i <= 130; ++i) run.note("entry_connect", "running", std::to_string(i));
  // Recorded second, so it holds the second place. The rejection check at the end of the test
  // depends on that position.
  run.record(Step("protocol", "ok"));
  DiagnosisStep first = Step("node_tls", "running");
  first.handshakeAddress = "192.0.2.1:443";
  first.actualAddress = "192.0.2.1:443";
  first.source = "resolver";
  first.delayMs = 3;
  first.connectionAttempts = std::vector<DiagnosisConnectionAttempt>{{.address = "192.0.2.1:443", .status = "ok"}};
  run.record(first);
  // No handshake address and no attempt list: both kept.
  run.record(Step("node_tls", "ok", "second"));
  auto steps = Report(run).steps;
  // 130 notes and the later records with known ids add no further steps: entry_connect, protocol
  // and node_tls remain, in order of first arrival.
  ASSERT_EQ(steps.size(), 3u);
  const auto& ev = steps[0].events;
  ASSERT_EQ(ev.size(), 128u);
  // Index 126 still holds note 127, because the cap only ever rewrites index 127, where notes 128
  // and 129 have given way to 130.
  EXPECT_EQ(ev[126].message, "127");
  EXPECT_EQ(ev[127].message, "130");
  EXPECT_EQ(steps[2].id, "node_tls");
  EXPECT_EQ(steps[2].message, "second");
  EXPECT_EQ(steps[2].handshakeAddress, std::optional<std::string>("192.0.2.1:443"));
  EXPECT_EQ(steps[2].actualAddress, "192.0.2.1:443");
  EXPECT_EQ(steps[2].source, "resolver");
  // The second step brought no delay, source or actual address, so those of the first are
  // inherited.
  EXPECT_EQ(steps[2].delayMs, std::optional<int64_t>(3));
  EXPECT_EQ(steps[2].connectionAttempts->size(), 1u);
  // Present but empty values replace.
  DiagnosisStep third = Step("node_tls", "ok");
  third.handshakeAddress = "";
  third.connectionAttempts = std::vector<DiagnosisConnectionAttempt>{};
  run.record(third);
  steps = Report(run).steps;
  EXPECT_EQ(steps[2].handshakeAddress, std::optional<std::string>(""));
  EXPECT_TRUE(steps[2].connectionAttempts->empty());

  EXPECT_TRUE(run.hasStatus("protocol", "ok"));
  EXPECT_FALSE(run.hasStatus("protocol", "error"));
  EXPECT_EQ(run.protocolRejection(), "");
  // The authentication error arrives first, but its step sits behind protocol in the list. Once
  // protocol turns to error as well, its message is the one returned, as the search follows list
  // order.
  run.record(Step("authentication", "error", "bad password"));
  run.record(Step("protocol", "error", "refused"));
  EXPECT_EQ(run.protocolRejection(), "refused");
}

TEST(DiagnosisRun, NotesCarryOneEvent) {
  ManualClock c;
  diagnosisRun run(NodeDiagnosis{}, c.clock());
  // Both calls use the id node_tls and end up in one step with two events. The first sets a delay
  // of 4 ms, which the second does not supply and so must not erase.
  run.note("node_tls", "running", "hello", 4);
  run.noteNodeTLS("ok", "done", "192.0.2.9:443");
  auto s = Report(run).steps.at(0);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].at, "2027-01-15T08:00:00Z");
  EXPECT_EQ(s.events[0].delayMs, std::optional<int64_t>(4));
  // The flag is derived from the id node_tls in note, while noteNodeTLS sets it outright.
  EXPECT_TRUE(s.events[0].packetTtlUnavailable);
  EXPECT_EQ(s.events[1].address, "192.0.2.9:443");
  EXPECT_TRUE(s.events[1].packetTtlUnavailable);
  EXPECT_EQ(s.handshakeAddress, std::optional<std::string>("192.0.2.9:443"));
  EXPECT_EQ(s.delayMs, std::optional<int64_t>(4));
}

TEST(DiagnosisRun, CompleteMergesTheFinalReport) {
  ManualClock c;
  diagnosisRun run(NodeDiagnosis{.status = "running"}, c.clock());
  // A bare placeholder: running and without events. That is the state in which a final step that
  // has a resolution may settle status and message.
  run.record(Step("entry_dns", "running"));
  DiagnosisStep connect = Step("entry_connect", "ok");
  // The peer is written as an IPv4 address mapped into IPv6, to show that it still counts as a
  // touch of 192.0.2.1.
  connect.connectionAttempts =
      std::vector<DiagnosisConnectionAttempt>{{.address = "[::ffff:192.0.2.1]:443", .status = "ok"}};
  run.record(connect);
  run.record(Step("protocol", "ok"));
  // Never finished by anything, so the end of the run must turn it into "not_observable".
  run.record(Step("url_test", "running"));

  NodeDiagnosis f{.status = "success", .delay = 42};
  // No TLS stage was recorded, so this one is inserted before protocol, the first step that is not
  // an entry stage.
  DiagnosisStep tls = Step("node_tls", "proven_by_request");
  DiagnosisStep dns = Step("entry_dns", "ok", "resolved");
  // Five entries for five outcomes: one already dialed, one new, one mapped and dropped, one new
  // IPv6 address, and one text that is no address and is skipped.
  dns.resolution = EntryResolution{.Addresses = {"192.0.2.1", "192.0.2.2", "198.18.0.3", "2001:db8::1", "x"}};
  dns.addresses = {"192.0.2.9"};
  // Without events its "error" must not displace the recorded "ok", although its actual address is
  // still taken over.
  DiagnosisStep fconnect = Step("entry_connect", "error", "ignored without events");
  fconnect.actualAddress = "192.0.2.1:443";
  // The second entry_dns step carries no addresses, resolution, reference or upstreams and is
  // skipped. The protocol step is of a kind that the final merge does not take.
  f.steps = {tls, dns, Step("entry_dns", "ok"), fconnect, Step("protocol", "error", "not merged")};
  // Moves the end to 1.5 s after the start, which finishedAt must show as "08:00:01.5Z".
  c.now += milliseconds(1500);
  run.complete(std::nullopt, f);

  NodeDiagnosis r = Report(run);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.delay, std::optional<int64_t>(42));
  EXPECT_EQ(r.finishedAt, "2027-01-15T08:00:01.5Z");
  std::vector<std::string> ids;
  for (const auto& s : r.steps) ids.push_back(s.id + "/" + s.status);
  // The order is as important as the statuses: node_tls lands between the entry stages and
  // protocol, although it came first in the final report.
  EXPECT_EQ(ids, (std::vector<std::string>{"entry_dns/ok", "entry_connect/ok", "node_tls/proven_by_request",
                                           "protocol/ok", "url_test/not_observable"}));
  EXPECT_EQ(r.steps[0].message, "resolved");  // running, no events, a resolution
  EXPECT_EQ(r.steps[1].actualAddress, "192.0.2.1:443");
  std::vector<std::string> attempts;
  for (const auto& a : *r.steps[1].connectionAttempts) attempts.push_back(a.address + "/" + a.status);
  // 192.0.2.1 was touched (as a mapped IPv6 address); 198.18.0.3 is mapped;
  // the final step's own addresses came without events, so they are not taken.
  EXPECT_EQ(attempts, (std::vector<std::string>{"[::ffff:192.0.2.1]:443/ok", "192.0.2.2/not_observed",
                                                "2001:db8::1/not_observed"}));
  EXPECT_EQ(r.steps[4].message, "本次诊断结束前未收到该阶段的独立完成事件");

  // Ended: nothing more is taken.
  run.record(Step("target_tls", "ok"));
  // Had this second end been accepted, the Report call below would fail, because progress would
  // answer the late error.
  run.complete(protocol::NewAPIError("X", "late"), NodeDiagnosis{});
  EXPECT_EQ(Report(run).steps.size(), 5u);
}

TEST(DiagnosisRun, CompleteAddsEntryConnectFromTheStream) {
  // With or without a recorded TLS stage the order is the same; what differs is whose TLS status
  // survives.
  struct Case {
    bool tls_recorded;
    std::vector<std::string> ids;
  } cases[] = {
      {false, {"entry_dns", "node_tls", "entry_connect"}},
      {true, {"entry_dns", "node_tls", "entry_connect"}},
  };
  for (const auto& tc : cases) {
    ManualClock c;
    diagnosisRun run(NodeDiagnosis{}, c.clock());
    run.note("entry_dns", "ok", "x");
    // When this step exists, the inferred "proven_by_request" stage is skipped and the recorded
    // "ok" stays.
    if (tc.tls_recorded) run.record(Step("node_tls", "ok"));
    DiagnosisStep s = Step("entry_connect", "error");
    // A single observed address is enough to create the entry_connect step, which no one recorded.
    // Its status becomes "ok" even though the final step says "error".
    s.observedAddress = "192.0.2.5:8443";
    run.complete(std::nullopt, NodeDiagnosis{.steps = {Step("node_tls", "proven_by_request"), s}});
    auto r = Report(run);
    std::vector<std::string> ids;
    for (const auto& st : r.steps) ids.push_back(st.id);
    EXPECT_EQ(ids, tc.ids);
    EXPECT_EQ(r.steps[1].status, tc.tls_recorded ? "ok" : "proven_by_request");
    EXPECT_EQ(r.steps[2].status, "ok");
    EXPECT_EQ(r.steps[2].message, "本次协议流返回的对端");
    EXPECT_EQ(r.steps[2].observedAddress, "192.0.2.5:8443");
  }
}

TEST(DiagnosisRun, FinalReportIsMaskedToo) {
  ManualClock c;
  // Nothing is recorded beforehand, so the DNS stage enters the report whole, straight from the
  // final report. Masking has to happen on this path too.
  diagnosisRun run(NodeDiagnosis{}, c.clock());
  DiagnosisStep dns = Step("entry_dns", "ok", "198.18.0.1");
  dns.addresses = {"198.18.0.1"};
  dns.resolution = EntryResolution{.Addresses = {"198.18.0.1"}, .Source = "resolver"};
  dns.events = {{.at = "t", .status = "ok", .message = "198.18.0.1"}};
  DiagnosisStep connect = Step("entry_connect", "ok");
  // Masking empties this address, and with no observed address either, no entry_connect step is
  // created at all.
  connect.actualAddress = "198.18.0.1:443";
  connect.connectionAttempts = std::vector<DiagnosisConnectionAttempt>{{.address = "198.18.0.1:443", .status = "ok"}};
  run.complete(std::nullopt, NodeDiagnosis{.steps = {dns, connect}, .error = "via 198.18.0.1"});
  // Searching the whole JSON text covers every field at once, including those that the test does
  // not name.
  EXPECT_EQ(reportJSON(Report(run)).find("198.1"), std::string::npos) << reportJSON(Report(run));
}

TEST(DiagnosisRun, ErrorEndsWithoutMerging) {
  ManualClock c;
  diagnosisRun run(NodeDiagnosis{.status = "running"}, c.clock());
  run.record(Step("entry_dns", "running"));
  // The final report's own status plays no part here: with an error given, the run returns before
  // it reads that report.
  run.complete(protocol::NewAPIError("NOT_RUNNING", "内核未运行", true), NodeDiagnosis{.status = "error"});
  auto r = run.progress();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Code(r.error()), "NOT_RUNNING 内核未运行");
}

TEST(DiagnosisRun, RecordsFromManyThreads) {
  ManualClock c;
  diagnosisRun run(NodeDiagnosis{}, c.clock());
  std::vector<std::thread> threads;
  // Four threads with 50 notes each give 200 events for one step, well over the cap, while each
  // thread also keeps rewriting a step of its own.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&run, t] {
      for (int i = 0; i < 50; ++i) {
        run.note("entry_connect", "running", std::to_string(t));
        // Each thread has noted entry_connect before it gets here, so that step is sure to be the
        // first in the list, whichever thread is fastest.
        run.record(Step("stage" + std::to_string(t), "ok"));
        (void)run.progress();
      }
    });
  for (auto& th : threads) th.join();
  auto r = Report(run);
  // One shared entry_connect step plus stage0 to stage3.
  EXPECT_EQ(r.steps.size(), 5u);
  EXPECT_EQ(r.steps[0].events.size(), 128u);
}

// Jobs whose tasks run only when the test says so.
struct JobsFixture {
  // Declared before jobs, which takes its clock from here when it is constructed.
  ManualClock clock;
  std::vector<std::function<void()>> tasks;
  // The table calls this starter while it holds its lock. Storing the task instead of running it
  // lets a test decide when, and in which order, the jobs end.
  diagnosisJobs jobs{clock.clock(), [this](std::function<void()> f) { tasks.push_back(std::move(f)); }};

  Result<NodeDiagnosis> start(std::string id, diagnosisJobs::Diagnose d = nullptr) {
    // Unless a test brings its own diagnosis, the job succeeds with an empty report.
    if (!d) d = [](diagnosisRun&, const nodeDiagnosisOptions&) { return DiagnosisOutcome{.report = {.status = "success"}}; };
    return jobs.startDiagnostic(nodeDiagnosisOptions{.requestId = std::move(id), .name = "node"}, std::move(d));
  }
};

TEST(DiagnosisJobs, RequestIDs) {
  // Covers both length limits, with 100 accepted and 101 refused, the empty id, and characters
  // outside the allowed set. "ü" is refused because its UTF-8 bytes are not ASCII letters.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(100, 'a'), true}, {"aZ09._:-", true},           {std::string(101, 'a'), false},
      {"", false},                   {"a/b", false},                {"a b", false},
      {"ü", false},
  };
  for (const auto& tc : cases) {
    // A fresh table for each case, so no refusal can come from a duplicate or a full table.
    JobsFixture f;
    auto r = f.start(tc.id);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.id;
    if (!tc.ok) {
      EXPECT_EQ(Code(r.error()), "INVALID_REQUEST 诊断请求标识无效") << tc.id;
    }
  }
}

TEST(DiagnosisJobs, StartProgressAndEnd) {
  JobsFixture f;
  auto initial = f.start("job-1", [](diagnosisRun& run, const nodeDiagnosisOptions& o) {
    // The type is set on the run and not in the returned outcome, because the end of a run copies
    // status, delay and error but leaves the type alone.
    run.setType("Shadowsocks");
    run.note("entry_connect", "ok", o.name);
    return DiagnosisOutcome{.report = {.status = "success", .delay = 7}};
  });
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(reportJSON(*initial),
            R"({"requestId":"job-1","name":"node","type":"待识别","status":"running","startedAt":"2027-01-15T08:00:00Z","steps":[]})");
  // The task is still waiting in the fixture, so a poll must give exactly what the start returned.
  EXPECT_EQ(reportJSON(*f.jobs.diagnosisProgress("job-1")), reportJSON(*initial));
  // Runs the stored task on this thread; when it returns, the run has ended and the poll below
  // sees the final state.
  f.tasks.at(0)();
  auto done = f.jobs.diagnosisProgress("job-1");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->type, "Shadowsocks");
  EXPECT_EQ(done->status, "success");
  EXPECT_EQ(done->delay, std::optional<int64_t>(7));
  EXPECT_EQ(done->steps.size(), 1u);

  // The job has ended but is still held, so its id stays taken.
  for (std::string id : {"job-1"}) EXPECT_EQ(Code(f.start(id).error()), "INVALID_REQUEST 诊断请求标识重复");
  // An id that was never started is answered like one that has been evicted.
  EXPECT_EQ(Code(f.jobs.diagnosisProgress("other").error()), "DIAGNOSIS_EXPIRED 内核中找不到本次诊断记录，可重新诊断");
}

TEST(DiagnosisJobs, FailuresAnswerProgressWithTheirError) {
  JobsFixture f;
  ASSERT_TRUE(f.start("fails", [](diagnosisRun&, const nodeDiagnosisOptions&) {
    return DiagnosisOutcome{.err = protocol::NewAPIError("NOT_RUNNING", "内核未运行", true)};
  }));
  // Records a step before it throws. The step does not matter afterwards: a poll of a failed run
  // gives the error, not the partial report.
  ASSERT_TRUE(f.start("throws", [](diagnosisRun& run, const nodeDiagnosisOptions&) -> DiagnosisOutcome {
    run.note("protocol", "running", "x");
    throw std::runtime_error("boom");
  }));
  for (auto& t : f.tasks) t();
  EXPECT_EQ(Code(f.jobs.diagnosisProgress("fails").error()), "NOT_RUNNING 内核未运行");
  auto panic = f.jobs.diagnosisProgress("throws");
  ASSERT_FALSE(panic.has_value());
  EXPECT_EQ(Code(panic.error()), "CORE_PANIC 节点诊断异常终止");
  // The third argument of NewAPIError ends up as the retryable mark, which a caller can use to
  // offer another try.
  EXPECT_TRUE(protocol::AsAPIError(panic.error())->retryable);
}

TEST(DiagnosisJobs, ThirtyTwoHeldEarliestEndedEvicted) {
  JobsFixture f;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(f.start("j" + std::to_string(i)));
  // All 32 jobs are still running, so there is nothing to evict and the start is refused.
  EXPECT_EQ(Code(f.start("j32").error()), "DELAY_BUSY 正在进行的诊断过多");
  // j5 ends before j3; a duplicate of an ended job is still refused.
  f.clock.now += seconds(1);
  // The end time decides who leaves first, not the id or the order of starting. Job j5 ends one
  // second before j3, so it has to go first.
  f.tasks.at(5)();
  f.clock.now += seconds(1);
  f.tasks.at(3)();
  // A refused duplicate must not cost anybody a place: j5 can still be evicted by the next start.
  EXPECT_EQ(Code(f.start("j5").error()), "INVALID_REQUEST 诊断请求标识重复");
  ASSERT_TRUE(f.start("j32"));
  EXPECT_EQ(Code(f.jobs.diagnosisProgress("j5").error()), "DIAGNOSIS_EXPIRED 内核中找不到本次诊断记录，可重新诊断");
  EXPECT_TRUE(f.jobs.diagnosisProgress("j3").has_value());
  // Exactly one was evicted: the next start evicts j3, then none is left.
  ASSERT_TRUE(f.start("j33"));
  EXPECT_FALSE(f.jobs.diagnosisProgress("j3").has_value());
  // j5 and j3 have both given up their places by now. The 32 jobs left are all running, so the
  // table is busy again.
  EXPECT_EQ(Code(f.start("j34").error()), "DELAY_BUSY 正在进行的诊断过多");
}

TEST(DiagnosisJobs, TasksOnTheirOwnThreads) {
  std::vector<std::thread> threads;
  std::mutex threads_mu;
  // Runs under the table's lock and takes threads_mu inside it. The started threads never take
  // threads_mu, so joining them later with that mutex held cannot block.
  diagnosisJobs jobs(newDiagnosisClock(), [&](std::function<void()> f) {
    std::lock_guard lk(threads_mu);
    threads.emplace_back(std::move(f));
  });
  auto diagnose = [](diagnosisRun& run, const nodeDiagnosisOptions&) {
    // Twenty events stay below the cap of 128, so none may be lost.
    for (int i = 0; i < 20; ++i) run.note("entry_connect", "running", std::to_string(i));
    return DiagnosisOutcome{.report = {.status = "success"}};
  };
  // Polls while jobs are being started and are running. Early polls may name a job that does not
  // exist yet, so the results are ignored.
  std::thread poller([&] {
    for (int i = 0; i < 200; ++i) (void)jobs.diagnosisProgress("j" + std::to_string(i % 32));
  });
  // Exactly as many jobs as the table holds, so none is refused and none is evicted whatever the
  // timing.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(jobs.startDiagnostic({.requestId = "j" + std::to_string(i), .name = "n"}, diagnose));
  poller.join();
  {
    std::lock_guard lk(threads_mu);
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < 32; ++i) {
    auto r = jobs.diagnosisProgress("j" + std::to_string(i));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "success");
    EXPECT_EQ(r->steps.at(0).events.size(), 20u);
  }
  // The table is full of ended jobs now, so this start evicts one and adds another thread to the
  // list.
  EXPECT_TRUE(jobs.startDiagnostic({.requestId = "late", .name = "n"}, diagnose));
  std::lock_guard lk(threads_mu);
  // The first 32 threads are joined already and must be passed over; the last one still has to be
  // joined, since destroying a joinable thread ends the program.
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

TEST(DiagnosisClock, FollowsTheWallClock) {
  Clock c = newDiagnosisClock();
  auto a = c();
  auto b = c();
  // The counter behind the clock is monotonic, so the second reading can be equal but not earlier.
  EXPECT_LE(a, b);
  // A loose bound of under 5 s, as the clock keeps its own count and does not follow later changes
  // of the system time.
  EXPECT_LT(std::abs(duration_cast<seconds>(system_clock::now() - b).count()), 5);
}

// ---- dial trace -----------------------------------------------------------

// A trace on a manual clock whose report hook keeps what it was handed, and
// the report it finishes into (template steps 1 and 2).
struct TraceFixture {
  ManualClock clock;
  std::vector<DiagnosisStep> reported;
  // The fixture keeps the trace only; the context that startDiagnosisDialTrace also returns is not
  // needed while a test feeds the trace by hand.
  diagnosisDialTracePtr trace;
  NodeDiagnosis report;

  // The entries are the addresses that count as the node's own. An entry text that does not parse
  // would be dereferenced empty here, so tests pass only valid ones.
  explicit TraceFixture(std::vector<std::string> entries, std::string host = "node.test", std::string port = "443",
                        coredns::dnsResolverScopePtr scope = nullptr) {
    std::vector<netip::Addr> ips;
    for (const auto& e : entries) ips.push_back(*netip::ParseAddr(e));
    auto started = startDiagnosisDialTrace(
        async::Context::Background(), host, port, std::move(scope),
        [this](const DiagnosisStep& s) { reported.push_back(s); }, ips, clock.clock(), clock.clock(), nullptr);
    trace = started.trace;
    // finish fills these two template steps. dns() and connect() find them by position, so the
    // order must not change.
    report.steps = {Step("entry_dns", "not_observable"), Step("entry_connect", "not_executed")};
  }
  void tick(int ms) { clock.now += milliseconds(ms); }
  const DiagnosisStep& dns() const { return report.steps[0]; }
  const DiagnosisStep& connect() const { return report.steps[1]; }
  // One short string for each attempt: address, status, "first" if it answered first, the error
  // text, then "d" when a connect time is known and "w" when only a waiting time is.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& a : connect().connectionAttempts.value_or(std::vector<DiagnosisConnectionAttempt>{}))
      out.push_back(a.address + " " + a.status + (a.firstResponse ? " first" : "") +
                    (a.error.empty() ? "" : " " + a.error) + (a.delayUs ? " d" : "") + (a.waitUs ? " w" : ""));
    return out;
  }
  // An event without an address still ends in a blank, which several expected strings below
  // contain.
  std::vector<std::string> connectEvents() const {
    std::vector<std::string> out;
    for (const auto& e : connect().events) out.push_back(e.status + " " + e.message + " " + e.address);
    return out;
  }
};

TEST(DialTrace, RaceWhereTheSecondEntryAnswersFirst) {
  TraceFixture f({"203.0.113.1", "203.0.113.2", "203.0.113.3"});
  auto& t = *f.trace;
  // All three dials start at the same instant, as in a race between entries.
  for (auto a : {"203.0.113.1:443", "203.0.113.2:443", "203.0.113.3:443"}) t.beginSocket("tcp", a);
  f.tick(5);
  t.endSocket("tcp", "203.0.113.2:443", nullptr);
  // Marks which entry answered first, and confirmPeer then says which peer the finished stream
  // really has. The row needs both to read "selected first".
  t.recordRaceResponse("203.0.113.2:443");
  t.confirmPeer(*netip::ParseAddrPort("203.0.113.2:443"));
  f.tick(1);
  // Wraps the cancellation the way a dialer would. The next line makes sure that it is still
  // recognisable underneath, because a cancelled dial must be told apart from a refused one.
  const Error canceled = Errorf("dial tcp: {}", errs::Canceled());
  ASSERT_TRUE(Is(canceled, errs::Canceled()));
  t.endSocket("tcp", "203.0.113.1:443", &canceled);
  t.endSocket("tcp", "203.0.113.3:443", &canceled);
  // The live steps carry the rows as they stand.
  ASSERT_FALSE(f.reported.empty());
  EXPECT_EQ(f.reported.back().events.size(), 1u);
  t.finish(f.report, netip::ParseAddrPort("203.0.113.2:443").value());

  // The losers are "discarded" with a waiting time and no error text, since they were called off
  // and did not fail. Only the winner has a connect time.
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"203.0.113.1:443 discarded w", "203.0.113.2:443 selected first d",
                                                "203.0.113.3:443 discarded w"}));
  EXPECT_EQ(f.connect().status, "ok");
  EXPECT_EQ(f.connect().message, "已观察到 TCP 建连成功，共尝试 3 次");
  EXPECT_EQ(f.connect().actualAddress, "203.0.113.2:443");
  EXPECT_EQ(f.connect().observedAddress, "203.0.113.2:443");
  // 5 ms from the start to the end of the second socket; the extra millisecond before the losers
  // ended does not count.
  EXPECT_EQ(f.connect().delayMs, 5);
  auto events = f.connectEvents();
  // Counted rather than searched for, because the event must appear exactly once for this address.
  EXPECT_EQ(std::count(events.begin(), events.end(), "info 已采用其他入口，此拨号已取消 203.0.113.1:443"), 1);
  EXPECT_NE(std::find(events.begin(), events.end(), "ok 返回的连接对端与此成功拨号一致 203.0.113.2:443"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "info 本次最先完成 TCP 建连 203.0.113.2:443"), events.end());
  // The final report of the step: status, addresses, rows, no events.
  const auto& last = f.reported.back();
  EXPECT_EQ(last.id, "entry_connect");
  EXPECT_TRUE(last.events.empty());
  EXPECT_EQ(last.actualAddress, "203.0.113.2:443");

  // Finished: everything after is ignored and the records are gone.
  auto before = f.reported.size();
  t.beginSocket("tcp", "203.0.113.1:443");
  t.finish(f.report, std::nullopt);
  EXPECT_EQ(f.reported.size(), before);
  EXPECT_TRUE(t.observedDNSAnswers().empty());
}

TEST(DialTrace, AttemptOutcomes) {
  // The same text is expected in the row and in the event, so the original reason has to survive
  // unshortened.
  const Error refused("dial tcp 203.0.113.1:443: connect: connection refused");
  {
    SCOPED_TRACE("all refused");
    TraceFixture f({"203.0.113.1", "203.0.113.2"});
    for (auto a : {"203.0.113.1:443", "203.0.113.2:443"}) {
      f.trace->beginSocket("tcp", a);
      f.trace->endSocket("tcp", a, &refused);
    }
    f.trace->finish(f.report, std::nullopt);
    EXPECT_EQ(f.connect().status, "error");
    EXPECT_EQ(f.connect().message, "本次观测到的入口拨号均失败");
    EXPECT_EQ(f.rows()[0], "203.0.113.1:443 failed " + refused.Text() + " d");
    // Event 0 is the start of the first dial and event 1 its failure.
    EXPECT_EQ(f.connectEvents()[1], "error 拨号失败：" + refused.Text() + " 203.0.113.1:443");
  }
  {
    SCOPED_TRACE("two at once to one address, one still open at the end");
    TraceFixture f({"203.0.113.1"});
    f.trace->beginSocket("tcp", "203.0.113.1:443");
    // With two open dials to one address, an ending cannot be tied to one of the starts. So
    // neither row may carry a time, neither "d" nor "w".
    f.trace->beginSocket("tcp", "203.0.113.1:443");
    f.tick(3);
    f.trace->endSocket("tcp", "203.0.113.1:443", nullptr);
    f.trace->finish(f.report, std::nullopt);
    // Neither can be timed; the open one is reported as not returned.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"203.0.113.1:443 succeeded first", "203.0.113.1:443 unconfirmed"}));
    EXPECT_FALSE(f.connect().delayMs);
    EXPECT_EQ(f.connectEvents().back(), "info 本次最先完成 TCP 建连 203.0.113.1:443");
  }
  {
    SCOPED_TRACE("sockets elsewhere, a port text that is no port");
    TraceFixture other({"203.0.113.1"});
    // Right address with the wrong port, then a foreign address with the right port, then a text
    // that cannot be parsed. None belongs to the node's entry, so none may leave a row.
    other.trace->beginSocket("tcp", "203.0.113.1:80");
    other.trace->beginSocket("tcp", "203.0.113.9:443");
    other.trace->beginSocket("tcp", "not an address");
    // An empty port can match no socket, so even a dial to the entry's own address goes
    // unrecorded.
    TraceFixture noPort({"203.0.113.1"}, "node.test", "");
    noPort.trace->beginSocket("tcp", "203.0.113.1:443");
    for (auto* f : {&other, &noPort}) {
      f->trace->finish(f->report, std::nullopt);
      EXPECT_EQ(f->connect().status, "not_executed");
      // Absent, not empty: no entry dial was observed at all.
      EXPECT_FALSE(f->connect().connectionAttempts);
    }
  }
  {
    SCOPED_TRACE("65 attempts");
    TraceFixture f({"203.0.113.1"});
    // One more than the 64 rows that are kept in detail. The surplus attempt is only counted, and
    // the last event reports 64 recorded and 1 more.
    for (int i = 0; i < 65; ++i) {
      f.trace->beginSocket("udp", "203.0.113.1:443");
      f.trace->endSocket("udp", "203.0.113.1:443", nullptr);
    }
    f.trace->finish(f.report, std::nullopt);
    EXPECT_EQ(f.rows().size(), 64u);
    EXPECT_EQ(f.connectEvents().back(), "info 已记录前 64 次尝试，另有 1 次超过明细上限 ");
    // 64 sockets, each with a start and a done event, then the closing
    // events: the step's events stop at 256 all the same.
    EXPECT_LE(f.connect().events.size(), 256u);
    // A UDP socket that opens proves nothing about the peer, so even 65 successes do not make the
    // stage "ok".
    EXPECT_EQ(f.connect().status, "not_observable");
  }
}

TEST(DialTrace, ProtocolRejectionFreesTheNextEntry) {
  TraceFixture f({"203.0.113.1", "203.0.113.2"});
  auto& t = *f.trace;
  t.beginSocket("tcp", "203.0.113.1:443");
  t.endSocket("tcp", "203.0.113.1:443", nullptr);
  t.confirmPeer(*netip::ParseAddrPort("203.0.113.1:443"));
  // The entry had been confirmed as the peer when the node refused it. The rejection has to undo
  // that choice, so that the second entry can become the selected one.
  t.protocolRejected(*netip::ParseAddr("203.0.113.1"), Error("authentication failed, password=hunter2"));
  t.beginSocket("tcp", "203.0.113.2:443");
  t.endSocket("tcp", "203.0.113.2:443", nullptr);
  t.confirmPeer(*netip::ParseAddrPort("203.0.113.2:443"));
  t.finish(f.report, std::nullopt);
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 2u);
  // The connect itself worked and keeps its time and its "first" mark; only the status changes,
  // and the password in the reason is redacted.
  EXPECT_EQ(rows[0], "203.0.113.1:443 protocol_failed first authentication failed, password=*** d");
  // rfind with position 0 is a prefix test: the row may go on after "selected".
  EXPECT_EQ(rows[1].rfind("203.0.113.2:443 selected", 0), 0u) << rows[1];
  EXPECT_EQ(f.connect().actualAddress, "203.0.113.2:443");
  auto events = f.connectEvents();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "error TCP 已接通，节点协议建连失败：authentication failed, password=*** 203.0.113.1:443"),
            events.end());
}

TEST(DialTrace, Lookups) {
  {
    SCOPED_TRACE("A answers, AAAA fails");
    TraceFixture f({});
    auto& t = *f.trace;
    // Lookups for names other than the node's are not traced, and the return value says so.
    EXPECT_FALSE(t.lookup("other.test", "A", "src "));
    // Matching ignores case and the final dot, so "Node.Test." stands for node.test, while the
    // event keeps the name as it was asked.
    EXPECT_TRUE(t.lookup("Node.Test.", "A", "Harlun 节点解析器"));
    auto start = f.clock.now;
    f.tick(7);
    // The answer comes as an IPv4 address mapped into IPv6 and must be listed in plain form as
    // 203.0.113.1.
    t.endLookup(start, "A", {*netip::ParseAddr("::ffff:203.0.113.1")}, nullptr);
    const Error servfail("server misbehaving");
    t.endLookup(start, "AAAA", {}, &servfail);
    EXPECT_EQ(t.observedDNSAnswers(), (std::vector<std::string>{"203.0.113.1"}));
    // The answer became an allowed address.
    t.beginSocket("tcp", "203.0.113.1:443");
    t.finish(f.report, std::nullopt);
    // One family with an address is enough; the failed AAAA lookup remains visible as an event
    // only.
    EXPECT_EQ(f.dns().status, "ok");
    EXPECT_EQ(f.dns().addresses, (std::vector<std::string>{"203.0.113.1"}));
    EXPECT_EQ(f.dns().source, "resolver");
    // 7 ms pass between the start handed to endLookup and the moment of the call.
    EXPECT_EQ(f.dns().delayMs, 7);
    ASSERT_EQ(f.dns().events.size(), 3u);
    EXPECT_EQ(f.dns().events[0].message, "Harlun 节点解析器查询 A（Node.Test.）");
    EXPECT_EQ(f.dns().events[1].message, "A 返回：203.0.113.1");
    EXPECT_EQ(f.dns().events[2].message, "AAAA 查询失败：server misbehaving");
    // The socket began and never ended, so the row is "unconfirmed" and can show only how long it
    // waited.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"203.0.113.1:443 unconfirmed w"}));
  }
  {
    SCOPED_TRACE("only mapped answers");
    TraceFixture f({});
    auto& t = *f.trace;
    t.lookup("node.test", "A", "");
    // The single answer is a mapped address. The step then has nothing it may show and says so,
    // instead of listing the address or claiming a failure.
    t.endLookup(f.clock.now, "A", {*netip::ParseAddr("198.18.0.7")}, nullptr);
    ASSERT_FALSE(f.reported.empty());
    EXPECT_EQ(f.reported.back().status, "not_observable");
    EXPECT_EQ(f.reported.back().message, "A 应答没有可展示的真实入口地址");
    t.beginSocket("tcp", "198.18.0.7:443");
    t.endSocket("tcp", "198.18.0.7:443", nullptr);
    t.finish(f.report, std::nullopt);
    // This flag records that an answer came but could not be displayed, which sets the case apart
    // from an empty answer.
    EXPECT_TRUE(f.dns().entryAddressUnavailable);
    EXPECT_TRUE(f.dns().addresses.empty());
    EXPECT_TRUE(f.rows().empty());
    // The dial to the mapped address is still the node's, so it gets an event, though with a blank
    // address and without a row.
    EXPECT_EQ(f.connectEvents()[0], "running 开始 TCP 拨号 ");
  }
  {
    SCOPED_TRACE("a literal entry");
    TraceFixture f({}, "203.0.113.5");
    // An entry given as an IP needs no lookup, so none is traced, yet the address itself counts as
    // the node's and its sockets are followed.
    EXPECT_FALSE(f.trace->lookup("203.0.113.5", "A", ""));
    f.trace->beginSocket("tcp4", "203.0.113.5:443");
    f.trace->finish(f.report, std::nullopt);
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"203.0.113.5:443 unconfirmed w"}));
    // The network name is shown in upper case as it was passed, here TCP4.
    EXPECT_EQ(f.connectEvents()[0], "running 开始 TCP4 拨号 203.0.113.5:443");
  }
}

TEST(DialTrace, HostsTableEntry) {
  ManualClock clock;
  std::vector<DiagnosisStep> reported;
  auto scope = std::make_shared<coredns::dnsResolverScope>();
  HostsLookup hosts = [&](const std::string& host, const coredns::dnsResolverScopePtr& s)
      -> std::optional<std::vector<netip::Addr>> {
    // Answers only for the right host and for the very scope object handed to the trace, so a
    // lookup with another scope would lose the match.
    if (host != "node.test" || s != scope) return std::nullopt;
    return std::vector<netip::Addr>{*netip::ParseAddr("203.0.113.7"), *netip::ParseAddr("198.18.0.1")};
  };
  auto started = startDiagnosisDialTrace(async::Context::Background(), "node.test", "443", scope,
                                         [&](const DiagnosisStep& s) { reported.push_back(s); }, {}, clock.clock(),
                                         clock.clock(), hosts);
  // The hosts match is reported while the trace is being started, before any dial.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "已匹配本地 Hosts 的入口配置");
  EXPECT_EQ(reported[0].source, "hosts");
  ASSERT_TRUE(reported[0].resolution);
  EXPECT_EQ(reported[0].resolution->Addresses, (std::vector<std::string>{"203.0.113.7"}));
  // One real address is left after the mapped one has been taken out, so the entry still counts as
  // displayable.
  EXPECT_FALSE(reported[0].entryAddressUnavailable);
  started.trace->beginSocket("tcp", "203.0.113.7:443");
  started.trace->beginSocket("tcp", "198.18.0.1:443");
  NodeDiagnosis report;
  report.steps = {Step("entry_dns", "not_observable"), Step("entry_connect", "not_executed")};
  started.trace->finish(report, std::nullopt);
  // Both are the node's; the mapped one is never shown.
  ASSERT_TRUE(report.steps[1].connectionAttempts);
  ASSERT_EQ(report.steps[1].connectionAttempts->size(), 1u);
  EXPECT_EQ(report.steps[1].connectionAttempts->front().address, "203.0.113.7:443");
  EXPECT_EQ(report.steps[1].events.size(), 4u);
}

// The trace rides a real dial: the engine dialer's connect observers feed
// it, and the returned stream confirms its socket.
TEST(DialTrace, FedByTheEngineDialer) {
  async::Runtime rt(1);
  // Port 0 lets the system choose a free port, which is then read back and used in all the
  // expected texts.
  auto listener = net::TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(listener);
  const uint16_t port = (*listener)->Addr().port();
  TraceFixture f({"127.0.0.1"}, "node.test", std::to_string(port));
  // A second trace, started here on real clocks. The fixture lends only its list of steps and its
  // template report; its own trace stays idle.
  auto started = startDiagnosisDialTrace(
      async::Context::Background(), "node.test", std::to_string(port), nullptr,
      [&f](const DiagnosisStep& s) { f.reported.push_back(s); }, {netip::Addr::V4Loopback()}, newDiagnosisClock(),
      [] { return system_clock::now(); }, nullptr);
  // The trace travels inside the context. That is how the dialer's observers find it, so the dial
  // below has to use started.ctx.
  ASSERT_EQ(diagnosisDialTraceOf(started.ctx), started.trace.get());
  auto conn = testing::Await(dialer::DialContext(started.ctx, "tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(conn) << conn.error().Text();
  started.trace->confirmStream(conn->get());
  EXPECT_TRUE(started.trace->succeededTo("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(physicalTCPPeer(conn->get()), "127.0.0.1:" + std::to_string(port));
  // Finished while the connection is still open, because the remote address is read from it.
  started.trace->finish(f.report, (*conn)->RemoteAddr());
  (*conn)->Close();
  EXPECT_EQ(f.connect().status, "ok");
  EXPECT_EQ(f.connect().actualAddress, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(f.rows(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port) + " selected first d"}));
}

// ---- entry DNS ------------------------------------------------------------

TEST(EntryDNS, OriginalServerFromTheProfile) {
  // Two names appear twice, a provider is written out of alphabetical order, one provider is no
  // map, and a list under anchors looks like a node but is not one. The server texts tell which
  // place an answer came from.
  const std::string profile = R"(
proxies:
  - {name: a, server: " "}
  - {name: b, server: b.example}
  - {name: b, server: later.example}
  - not a map
proxy-providers:
  z-last:
    payload:
      - {name: a, server: z.example}
      - {name: c, server: zc.example}
  a-first:
    payload:
      - {name: a, server: " a.example"}
  broken: 3
anchors:
  - &who d
  - {name: *who, server: never.example}
)";
  // want equal to "fallback" means that the search found nothing. For b the first entry wins over
  // the later one, and " a.example" keeps its leading blank.
  struct Case {
    std::string doc, name, want;
  } cases[] = {
      {profile, "b", "b.example"},
      // A blank server is passed over; providers go by name, not by place.
      {profile, "a", " a.example"},
      {profile, "c", "zc.example"},
      {profile, "d", "fallback"},
      {profile, "missing", "fallback"},
      {"- just a list", "b", "fallback"},
      {"proxies: {name: b, server: x}", "b", "fallback"},
      {"proxies: [{name: &n b, server: s.example}, {name: *n, server: t.example}]", "b", "s.example"},
      {"{{ not yaml", "b", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(originalDiagnosisServer(c.doc, c.name, "fallback"), c.want) << c.name;
}

// One core for the windows: its state and whether it is the registered one.
struct WindowCore {
  ManualClock clock;
  // The generation is a plain number that tests raise to play a restart of the core. The window
  // compares it between opening and closing.
  dnsWindowOwner::State state{.running = true, .generation = 7,
                              .scope = std::make_shared<coredns::dnsResolverScope>()};
  bool registered = true;
  // Only its address is used, as the identity of this core.
  int self = 0;
  // Asked for the current owner when needed, so a test can take the core away by clearing
  // registered.
  diagnosisDNSWindows windows{[this]() -> std::optional<dnsWindowOwner> {
                                if (!registered) return std::nullopt;
                                return owner();
                              },
                              clock.clock()};
  dnsWindowOwner owner() {
    return {.id = &self, .state = [this] { return state; }};
  }
  // A lookup that the window would accept: started by "proxy", at the current time. Tests then
  // change one property to have it turned down or classed differently.
  coredns::dnsObservation lookup(std::string name, std::vector<std::string> addrs = {}) {
    coredns::dnsObservation o;
    o.name = std::move(name);
    o.initiator = "proxy";
    o.start = clock.now;
    for (const auto& a : addrs) o.extra.push_back(*netip::ParseAddr(a));
    return o;
  }
};

TEST(EntryDNS, WindowOverTheEnginesLookups) {
  WindowCore core;
  // The upper case and the final dot show that the name is normalised, as the lookups below spell
  // it differently.
  auto close = core.windows.observeDiagnosisDNS("Node.Test.");
  EXPECT_EQ(core.windows.openWindows(), 1u);
  auto early = core.lookup("node.test.", {"203.0.113.9"});
  // Began 1 ms before the window opened, so it belongs to earlier traffic and must be ignored.
  early.start -= milliseconds(1);
  core.windows.collectDiagnosisDNS(early);
  auto other = core.lookup("node.test", {"203.0.113.8"});
  // A lookup made for direct traffic says nothing about how the node's entry was resolved.
  other.initiator = "direct";
  core.windows.collectDiagnosisDNS(other);
  auto a = core.lookup("node.test", {"::ffff:203.0.113.1"});
  a.upstream = "https://user:pw@doh.example/dns-query";
  a.cached = true;
  // Lookup a started at 0 ms and is delivered at 40 ms, which is the delay the step reports.
  core.clock.now += milliseconds(40);
  core.windows.collectDiagnosisDNS(a);
  // Ten different errors, numbered 0 to 9. The message lists 0 to 7 and leaves out the rest, so it
  // stays short however many lookups fail.
  for (int i = 0; i < 10; ++i) {
    auto failed = core.lookup("NODE.test");
    failed.error = Error("lookup " + std::to_string(i) + " failed, token=abc");
    core.windows.collectDiagnosisDNS(failed);
  }
  auto empty = core.lookup("node.test");
  // "No address found" is an ordinary outcome of a lookup and is kept out of the list of errors.
  empty.error = Errorf("{}: node.test", resolver::ErrIPNotFound());
  core.windows.collectDiagnosisDNS(empty);
  auto [step, addrs] = close();
  EXPECT_EQ(core.windows.openWindows(), 0u);
  EXPECT_EQ(step.status, "ok");
  EXPECT_EQ(step.source, "resolver");
  EXPECT_EQ(step.addresses, (std::vector<std::string>{"203.0.113.1"}));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].ToString(), "203.0.113.1");
  EXPECT_EQ(step.upstreams, (std::vector<std::string>{"https://doh.example"}));
  EXPECT_EQ(step.delayMs, 40);
  // cached is an optional, so this checks that it is unset and not that it holds false.
  EXPECT_FALSE(step.cached);  // one lookup of twelve came from the cache
  EXPECT_EQ(std::count(step.message.begin(), step.message.end(), '\n'), 0);
  EXPECT_NE(step.message.find("lookup 7 failed, token=***"), std::string::npos) << step.message;
  EXPECT_EQ(step.message.find("lookup 8 failed"), std::string::npos) << step.message;
  EXPECT_EQ(step.message.find("couldn't find ip"), std::string::npos) << step.message;
}

TEST(EntryDNS, WindowOutcomes) {
  {
    SCOPED_TRACE("all cached, no address, an NXDOMAIN answer");
    WindowCore core;
    auto close = core.windows.observeDiagnosisDNS("node.test");
    auto o = core.lookup("node.test");
    // The only lookup came from the cache, so the step may claim cached as true.
    o.cached = true;
    o.reply.emplace();
    // The lookup itself brought no error, yet the reply's code says that the name does not exist.
    // That alone is enough for the status "error".
    o.reply->rcode = dnsmsg::RcodeNameError;
    core.windows.collectDiagnosisDNS(o);
    auto [step, addrs] = close();
    EXPECT_EQ(step.status, "error");
    EXPECT_EQ(step.cached, true);
    EXPECT_TRUE(step.message.ends_with("；未观测到 A/AAAA 地址，不能据此单独判断连接失败；窗口内解析错误：DNS 返回 NXDOMAIN"))
        << step.message;
  }
  {
    SCOPED_TRACE("no address, no error");
    WindowCore core;
    auto close = core.windows.observeDiagnosisDNS("node.test");
    core.windows.collectDiagnosisDNS(core.lookup("node.test"));
    auto [step, addrs] = close();
    // Neither an address nor an error: the window saw a lookup but cannot judge it, so no failure
    // is claimed.
    EXPECT_EQ(step.status, "not_observable");
    EXPECT_TRUE(step.message.ends_with("；未观测到 A/AAAA 地址，不能据此单独判断连接失败")) << step.message;
  }
  {
    SCOPED_TRACE("the core restarted meanwhile");
    WindowCore core;
    auto close = core.windows.observeDiagnosisDNS("node.test");
    core.windows.collectDiagnosisDNS(core.lookup("node.test", {"203.0.113.1"}));
    // Raised from 7 to 8 between opening and closing. What the old core looked up no longer
    // describes the running one, so the good address collected above has to be thrown away.
    core.state.generation = 8;
    auto [step, addrs] = close();
    EXPECT_EQ(step.message, "诊断期间核心代次已改变，未采用旧窗口的 DNS 观测");
    EXPECT_TRUE(addrs.empty());
  }
  {
    SCOPED_TRACE("a literal entry, never registered");
    WindowCore core;
    auto close = core.windows.observeDiagnosisDNS("198.18.0.7");
    // An IP needs no lookup, so no window is registered; the closing function still gives a
    // complete step.
    EXPECT_EQ(core.windows.openWindows(), 0u);
    core.windows.collectDiagnosisDNS(core.lookup("other.test", {"203.0.113.1"}));
    auto [step, addrs] = close();
    EXPECT_EQ(step.status, "not_applicable");
    EXPECT_EQ(step.source, "literal");
    // A literal comes from the user's own configuration and is shown even though it lies in the
    // mapped range, with a warning beside it.
    EXPECT_EQ(step.addresses, (std::vector<std::string>{"198.18.0.7"}));
    EXPECT_FALSE(step.addressWarning.empty());
  }
  {
    SCOPED_TRACE("no engine");
    WindowCore core;
    // The window cannot bind to a core, so the lookup delivered afterwards changes nothing.
    core.registered = false;
    auto close = core.windows.observeDiagnosisDNS("node.test");
    core.windows.collectDiagnosisDNS(core.lookup("node.test", {"203.0.113.1"}));
    auto [step, addrs] = close();
    EXPECT_EQ(step.status, "not_observable");
    EXPECT_TRUE(step.message.starts_with("本次连接未触发可观测的入口 DNS")) << step.message;
  }
}

// ---- diagnosis copy and entry race ----------------------------------------

TEST(PreviewMapping, CanonicalKeysAndPresence) {
  auto doc = value::ParseYAML("{Skip_Cert_Verify: true, NAME: n, nested: {a_b: 1}}");
  ASSERT_TRUE(doc);
  auto m = canonicalPreviewMapping(doc->AsMapping());
  ASSERT_TRUE(m);
  // Underscores become hyphens and letters become lower case, but only for the keys of the node
  // itself: the nested key a_b below stays as written.
  EXPECT_NE(m->Find(std::string_view("skip-cert-verify")), nullptr);
  EXPECT_NE(m->Find(std::string_view("name")), nullptr);
  EXPECT_NE(m->Find(std::string_view("nested"))->AsMapping().Find(std::string_view("a_b")), nullptr);
  // Two spellings that fold to one key are refused rather than resolved by order, since either
  // value might be the one meant.
  for (const char* aliased : {"{skip-cert-verify: true, skip_cert_verify: false}", "{a: 1, A: 2}"}) {
    auto twice = value::ParseYAML(aliased);
    ASSERT_TRUE(twice);
    auto r = canonicalPreviewMapping(twice->AsMapping());
    ASSERT_FALSE(r) << aliased;
    EXPECT_EQ(Code(r.error()), "INVALID_CONFIG 节点包含同一参数的多个别名，无法确定独立测速语义");
  }
  // One value of each kind in a filled and an empty form. The empty string, list and map, false,
  // both zeros, null and an absent key all count as not set.
  auto values = value::ParseYAML("{s: x, e: '', l: [1], el: [], m: {a: 1}, em: {}, t: true, f: false, i: 2, z: 0, "
                                 "d: 0.5, dz: 0.0, n: null}");
  ASSERT_TRUE(values);
  const auto& v = values->AsMapping();
  for (const char* k : {"s", "l", "m", "t", "i", "d"}) EXPECT_TRUE(nonemptyPreviewValue(v.Find(std::string_view(k)))) << k;
  for (const char* k : {"e", "el", "em", "f", "z", "dz", "n", "absent"})
    EXPECT_FALSE(nonemptyPreviewValue(v.Find(std::string_view(k)))) << k;
}

// A flag that coroutines wait for.
struct Flag {
  std::atomic<bool> set{false};
  async::Notifier n;
  // The flag is set before the notification, so a waiter that wakes up finds it true.
  void Set() {
    set = true;
    n.Notify();
  }
  async::Task<void> Wait() {
    for (;;) {
      // The generation is read before the flag. If Set comes in between, the generation has
      // already moved on from g by the time Wait(g) is called.
      uint64_t g = n.Generation();
      if (set) co_return;
      co_await n.Wait(g);
    }
  }
};

// A stream whose Close raises a flag.
class CloseSignal final : public net::ConnWrapper {
 public:
  CloseSignal(net::ConnPtr c, std::shared_ptr<Flag> f) : ConnWrapper(std::move(c)), f_(std::move(f)) {}
  void Close() override {
    // Closes the wrapped stream first, so the flag is raised only once the close has been carried
    // out.
    ConnWrapper::Close();
    f_->Set();
  }

 private:
  std::shared_ptr<Flag> f_;
};

// 127.0.0.3 connects first and then holds its dial until the other entry's
// stream has come back and been closed by the race; the other dials only
// after 127.0.0.3 connected.
async::Task<Result<net::ConnPtr>> stagedDial(std::shared_ptr<Flag> firstConnected, std::shared_ptr<Flag> secondClosed,
                                             async::Context c, std::string network, std::string address) {
  // This entry finishes its connect first but returns last. A race that simply took the first dial
  // to return would therefore choose the wrong one.
  if (address.starts_with("127.0.0.3")) {
    auto dial = dialer::DialContext(c, network, address);
    auto conn = co_await std::move(dial);
    firstConnected->Set();
    auto waiting = secondClosed->Wait();
    // Goes on only when the race has closed the other stream. If losers were left open, this wait
    // would never end and the test would hang.
    co_await std::move(waiting);
    co_return conn;
  }
  auto waiting = firstConnected->Wait();
  co_await std::move(waiting);
  auto dial = dialer::DialContext(c, network, address);
  auto conn = co_await std::move(dial);
  if (!conn) co_return conn;
  // The wrapper makes it visible to the first branch that the race closed this stream.
  co_return net::ConnPtr(std::make_shared<CloseSignal>(*conn, secondClosed));
}

// Entries on loopback: a listener, a port held without listening (refused).
struct RaceEntries {
  async::Runtime rt{1};
  std::unique_ptr<net::TcpListener> live;
  uint16_t port = 0;
  // Declared before held, so the socket is destroyed before the context it belongs to.
  std::optional<boost::asio::io_context> io;
  std::optional<boost::asio::ip::tcp::socket> held;

  // The same port on 127.0.0.3 (listening) and 127.0.0.4 (bound only).
  bool Open() {
    io.emplace();
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto l = net::TcpListener::Listen(rt.ExecutorAt(0), {*netip::ParseAddr("127.0.0.3"), 0});
      if (!l) return false;
      port = (*l)->Addr().port();
      held.emplace(*io);
      boost::system::error_code ec;
      held->open(boost::asio::ip::tcp::v4(), ec);
      // Bound but never listening: connections to this address are refused, and no other program
      // can take the port in the meantime.
      held->bind({boost::asio::ip::make_address("127.0.0.4"), port}, ec);
      if (!ec) {
        live = std::move(*l);
        return true;
      }
    }
    return false;
  }
};

TEST(EntryRace, FirstConnectWinsAndLosersAreClosed) {
  RaceEntries e;
  ASSERT_TRUE(e.Open()) << "no port held on both 127.0.0.3 and 127.0.0.4";
  const std::string port = std::to_string(e.port);
  const auto live = *netip::ParseAddr("127.0.0.3"), refused = *netip::ParseAddr("127.0.0.4");
  // Hands the dial on unchanged, for the cases in which only the real outcome of the connects
  // matters.
  raceDial plain = [](async::Context c, std::string network, std::string address) {
    return dialer::DialContext(std::move(c), std::move(network), std::move(address));
  };
  {
    SCOPED_TRACE("one refused, one live, traced");
    TraceFixture f({"127.0.0.3", "127.0.0.4"}, "node.test", port);
    // Started separately from the fixture's trace to get the context that carries it, and with
    // real clocks because the sockets are real.
    auto ctx = startDiagnosisDialTrace(async::Context::Background(), "node.test", port, nullptr,
                                       [&f](const DiagnosisStep& s) { f.reported.push_back(s); },
                                       {live, refused}, newDiagnosisClock(), [] { return system_clock::now(); },
                                       nullptr);
    // The refused entry is listed first, so a success shows that one failure does not end the
    // race.
    auto got = testing::Await(raceDiagnosisEntryTCP(ctx.ctx, {refused, live}, port, plain));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->RemoteAddr().ToString(), "127.0.0.3:" + port);
    ctx.trace->finish(f.report, (*got)->RemoteAddr());
    (*got)->Close();
    // Rows follow the order of the candidates. The refused one keeps the full dial error and the
    // winner is "selected first".
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"127.0.0.4:" + port + " failed " +
                                                      "dial tcp4 127.0.0.4:" + port + ": connect: connection refused d",
                                                  "127.0.0.3:" + port + " selected first d"}));
  }
  {
    SCOPED_TRACE("all refused: the errors joined in arrival order; none at all");
    auto got = testing::Await(raceDiagnosisEntryTCP(async::Context::Background(), {refused}, port, plain));
    ASSERT_FALSE(got);
    // With a single error nothing is joined, and the text stays exactly as the dialer gave it.
    EXPECT_EQ(got.error().Text(), "dial tcp4 127.0.0.4:" + port + ": connect: connection refused");
    // Without candidates there is no error to pass on, so a fixed message takes its place.
    auto none = testing::Await(raceDiagnosisEntryTCP(async::Context::Background(), {}, port, plain));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "没有候选入口返回 TCP 连接");
  }
  {
    SCOPED_TRACE("the first connect wins over the first dial to return");
    // 127.0.0.5 is a second live entry; see stagedDial.
    auto second = net::TcpListener::Listen(e.rt.ExecutorAt(0), {*netip::ParseAddr("127.0.0.5"), e.port});
    if (!second) GTEST_SKIP() << "port " << e.port << " is taken on 127.0.0.5";
    auto firstConnected = std::make_shared<Flag>(), secondClosed = std::make_shared<Flag>();
    raceDial staged = [firstConnected, secondClosed](async::Context c, std::string network, std::string address) {
      return stagedDial(firstConnected, secondClosed, std::move(c), std::move(network), std::move(address));
    };
    auto got = testing::Await(raceDiagnosisEntryTCP(async::Context::Background(),
                                                    {*netip::ParseAddr("127.0.0.5"), live}, port, staged));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->RemoteAddr().ToString(), "127.0.0.3:" + port);
    (*got)->Close();
  }
}

// A node of the running engine, built from its profile entry as a start
// would (the profile text lists it under `proxies`).
constant::ProxyPtr RunningNode(const std::string& entry) {
  auto doc = value::ParseYAML(entry);
  EXPECT_TRUE(doc);
  auto p = adapter::ParseProxy(doc->AsMapping());
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  // Null after a failed parse, so callers assert the result before they use it.
  return p ? constant::ProxyPtr(*p) : nullptr;
}

// The QUIC copy's sockets name the remote that both got the copy's packets
// and answered them; two such remotes, or none, name nobody.
TEST(DiagnosisCopy, QuicPeerIsTheOneRemoteThatAnswered) {
  // The lambda has no captures, so its coroutine depends on nothing in the surrounding scope.
  testing::Await([]() -> async::Task<void> {
    const auto ex = testing::TestRuntime().ExecutorAt(0);
    auto a = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
    auto b = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.2:0"));
    CO_ASSERT_TRUE(a && b);
    // The two listening sockets play the remote servers; their addresses are what the dialer
    // should name.
    const netip::AddrPort remoteA = (*a)->LocalAddr(), remoteB = (*b)->LocalAddr();
    auto wire = makeDiagnosisQUICDialer(dialer::NewDialer({}));
    auto ctx = async::Context::Background();
    const std::string udp = "udp", any;
    // The last argument is the remote that each socket is opened for, and a packet counts as an
    // answer only when it comes from there.
    auto s1 = co_await wire->ListenPacket(ctx, udp, any, remoteA);
    auto s2 = co_await wire->ListenPacket(ctx, udp, any, remoteB);
    CO_ASSERT_TRUE(s1 && s2);
    std::vector<uint8_t> buf(64);
    const std::vector<uint8_t> ping = {1, 2, 3};
    // Sends from s to its peer, which answers from the address given.
    auto exchange = [&](net::PacketConnPtr s, std::shared_ptr<net::UdpConn> peer,
                        std::shared_ptr<net::UdpConn> answerFrom) -> async::Task<void> {
      CO_ASSERT_TRUE(co_await s->WriteTo(ping, peer->LocalAddr()));
      // The peer learns from this read where to answer, since the sending socket has a port chosen
      // by the system.
      auto got = co_await peer->ReadFrom(buf);
      CO_ASSERT_TRUE(got);
      CO_ASSERT_TRUE(co_await answerFrom->WriteTo(net::ConstBytes(buf.data(), got->size), got->from));
      CO_ASSERT_TRUE(co_await s->ReadFrom(buf));
    };
    // No packet has been sent yet, so there is no peer to name.
    EXPECT_EQ(wire->peer(true), "");
    // s1's answer comes from b: not its remote, so not a reply.
    co_await exchange(*s1, *a, *b);
    EXPECT_EQ(wire->peer(true), "");
    co_await exchange(*s1, *a, *a);
    EXPECT_EQ(wire->peer(true), remoteA.ToString());
    // Both remotes have answered now. The dialer cannot know which one carries the session, so it
    // names neither.
    co_await exchange(*s2, *b, *b);
    EXPECT_EQ(wire->peer(true), "");
    (*s1)->Close();
    // Only open sockets are considered: with s1 closed the second remote is the single one left.
    EXPECT_EQ(wire->peer(true), remoteB.ToString());
    EXPECT_EQ(wire->peer(false), "");
    (*s2)->Close();
    (*a)->Close();
    (*b)->Close();
  }());
}

TEST(DiagnosisCopy, QuicNodesGetAQuicCopyUnlessTheyHop) {
  // The running node and the first profile use the same entry text, so only the other two profiles
  // can give a reason not to copy.
  const std::string tuic = "{name: q, type: tuic, server: node.test, port: 443, token: tok, sni: node.test}";
  auto node = RunningNode(tuic);
  ASSERT_TRUE(node);
  ManualClock clock;
  // Each pair is a profile and the note it should cause; an empty note means that a copy is made.
  for (const auto& [profile, note] : std::vector<std::pair<std::string, std::string>>{
           {"proxies: [" + tuic + "]", ""},
           {"proxies: [{name: q, type: tuic, server: node.test, port: 443, token: tok, sni: node.test, ports: "
            "'443-445'}]",
            "该 QUIC 节点使用中继或端口跳跃，仅展示当前实例可观测的结果"},
           {"proxies: [{name: q, type: tuic, server: other.test, port: 443, token: tok, sni: node.test}]",
            "诊断副本的入口与当前节点不一致，使用内核当前实例"},
       }) {
    SCOPED_TRACE(profile);
    std::vector<DiagnosisStep> notes;
    auto target = newOnlineDiagnosisProxy(node, profile, "node.test",
                                          [&](const DiagnosisStep& s) { notes.push_back(s); }, clock.clock(),
                                          nullptr, {});
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->copy, note.empty());
    // Only the QUIC copy can report its peer, so this cast tells it from the running instance
    // without looking at private state.
    EXPECT_EQ(dynamic_cast<const diagnosisQUICPeerSource*>(target->proxy.get()) != nullptr, note.empty());
    ASSERT_EQ(notes.size(), note.empty() ? 0u : 1u);
    if (!note.empty()) {
      EXPECT_EQ(notes[0].message, note);
    }
    // Called for copies and for running instances alike, so it must be callable in either case.
    target->release();
  }
}

TEST(DiagnosisCopy, RunningInstanceWithANoteOrACopy) {
  const std::string ss = "{name: n, type: ss, server: node.test, port: 8388, cipher: aes-128-gcm, password: pw}";
  auto node = RunningNode(ss);
  ASSERT_TRUE(node);
  // An empty note stands for a copy. Each other row gives one reason to stay with the running
  // instance and the exact text that tells the user why.
  struct Case {
    const char* name;
    std::string profile;
    std::string note;  // empty: a copy
  } cases[] = {
      {"a copy", "proxies: [" + ss + "]", ""},
      {"an aliased key still matches once canonical", "proxies: [{Name: n, type: ss, server: node.test, port: 8388, cipher: aes-128-gcm, password: pw}]", ""},
      {"no document", "", "无法取得该节点的完整配置，使用内核当前实例"},
      {"proxies not a list", "proxies: {a: 1}", "无法取得该节点的完整配置，使用内核当前实例"},
      {"ipv6 not a flag", "ipv6: maybe\nproxies: [" + ss + "]", "无法取得该节点的完整配置，使用内核当前实例"},
      {"not in the profile", "proxies: [{name: other, type: ss}]", "当前节点不在静态配置中，使用内核当前实例"},
      {"an entry with two spellings of one key is passed over",
       "proxies: [{name: n, type: ss, server: node.test, port: 8388, cipher: aes-128-gcm, password: pw, udp: true, UDP: false}]",
       "当前节点不在静态配置中，使用内核当前实例"},
      {"dialer-proxy in the entry",
       "proxies: [{name: n, type: ss, server: node.test, port: 8388, cipher: aes-128-gcm, password: pw, dialer-proxy: up}]",
       "该节点由链式上级代理拨号，仅展示可观测的实际连接结果"},
      {"another server than the running instance",
       "proxies: [{name: n, type: ss, server: other.test, port: 8388, cipher: aes-128-gcm, password: pw}]",
       "诊断副本的入口与当前节点不一致，使用内核当前实例"},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiagnosisStep> notes;
    auto target = newOnlineDiagnosisProxy(node, c.profile, "node.test",
                                          [&](const DiagnosisStep& s) { notes.push_back(s); }, clock.clock(),
                                          nullptr, {});
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->copy, c.note.empty());
    if (c.note.empty()) {
      // A copy has to be an object of its own; in the other branch the proxy is the very node that
      // was passed in.
      EXPECT_NE(target->proxy, node);
      EXPECT_TRUE(notes.empty());
    } else {
      EXPECT_EQ(target->proxy, node);
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].id, "entry_connect");
      // Sent as "info", so a verdict that the run already holds for entry_connect is not
      // overwritten by the explanation.
      EXPECT_EQ(notes[0].status, "info");
      EXPECT_EQ(notes[0].message, c.note);
    }
    target->release();
  }
  std::vector<DiagnosisStep> notes;
  // This node type has no server entry that could be dialed separately, so it gets a note of its
  // own kind and no copy.
  auto direct = RunningNode("{name: d, type: direct}");
  ASSERT_TRUE(direct);
  auto target = newOnlineDiagnosisProxy(direct, "proxies: []", "", [&](const DiagnosisStep& s) { notes.push_back(s); },
                                        clock.clock(), nullptr, {});
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->copy);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].message, "该协议使用内核原有拨号方式，仅展示可观测的实际连接结果");
}

// The copy dials its entry by racing the candidates the address families
// allow, never through a lookup of its own, and without Fast Open.
TEST(DiagnosisCopy, DialsTheAllowedCandidates) {
  RaceEntries e;
  ASSERT_TRUE(e.Open()) << "no port held on both 127.0.0.3 and 127.0.0.4";
  const std::string port = std::to_string(e.port);
  // Fast Open is switched on in the entry on purpose: the copy must ignore it and say so in its
  // note. The name node.test only has to match, as the candidates are handed in.
  auto entry = [&](std::string extra) {
    return "{name: n, type: ss, server: node.test, port: " + port +
           ", cipher: aes-128-gcm, password: pw, tfo: true" + extra + "}";
  };
  ManualClock clock;
  // The first row has a working address at the end of the list. The other two offer only IPv6
  // while either the node or the whole profile rules it out, so nothing is left to dial.
  struct Case {
    const char* name;
    std::string top, extra;
    std::vector<std::string> candidates;
    std::string error;  // empty: connected to 127.0.0.3
  } cases[] = {
      {"both families, IPv6 refused", "", "", {"::1", "127.0.0.4", "127.0.0.3"}, ""},
      {"ip-version ipv4 with only IPv6", "", ", ip-version: IPv4", {"::1"},
       "解析结果中没有符合当前地址族配置的入口 IP"},
      {"ipv6 off", "ipv6: false\n", "", {"::1"}, "解析结果中没有符合当前地址族配置的入口 IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = RunningNode(entry(c.extra));
    ASSERT_TRUE(node);
    std::vector<DiagnosisStep> notes;
    std::vector<netip::Addr> ips;
    for (const auto& a : c.candidates) ips.push_back(*netip::ParseAddr(a));
    auto target = newOnlineDiagnosisProxy(node, c.top + "proxies: [" + entry(c.extra) + "]", "node.test",
                                          [&](const DiagnosisStep& s) { notes.push_back(s); }, clock.clock(),
                                          nullptr, ips);
    ASSERT_TRUE(target) << target.error().Text();
    ASSERT_TRUE(target->copy);
    // Just the one note about ordinary TCP: nothing had to be said about falling back.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].message, "本次入口诊断使用普通 TCP，比对实际建连耗时后再发送握手数据");
    auto md = std::make_shared<constant::Metadata>();
    // The site behind the node. It is needed to ask the proxy for a stream, while the dial itself
    // goes to the candidates.
    ASSERT_TRUE(md->SetRemoteAddress("target.test:80"));
    auto conn = testing::Await(target->proxy->DialContext(async::Context::Background(), md));
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ((*conn)->RemoteAddr().ToString(), "127.0.0.3:" + port);
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn);
      // Searched for as a part, because the proxy may put words of its own around the reason.
      EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
    }
    target->release();
  }
}

// ---- the ordered diagnosis's pieces ---------------------------------------

NodeDiagnosis TemplateOf(std::string type) {
  // Stages in a fixed order, so the tests below can address entry_connect, node_tls and
  // authentication as steps 1, 2 and 3.
  NodeDiagnosis r{.type = std::move(type)};
  r.steps = {Step("entry_dns", "not_observable"), Step("entry_connect", "not_executed"),
             Step("node_tls", "not_observable"), Step("authentication", "not_observable"),
             Step("url_test", "not_executed")};
  return r;
}

TEST(ClassifyNodeDialFailure, StageByTheErrorsText) {
  struct Case {
    const char* name;
    std::string type;
    // The values are those of tlsKind, checked at the end of this test: 0 for Shadowsocks, -1 for
    // Vless and 1 for AnyTLS.
    int kind;
    Error err;
    std::string connect, tls, auth;  // "status message"
  };
  // Attached as a payload, so the row "refused by type" can use the plain text "bad cert", in
  // which no phrase points to TLS.
  ssl::CertificateError unknown{.kind = ssl::CertificateError::Kind::UnknownAuthority};
  // A failed dial rules out the later stages, a TLS error proves that transport was up, and an
  // authentication error proves the encrypted session where TLS is certain. Where the text allows
  // no such conclusion, the stage keeps its "m". "unauthorizedly" makes sure that phrases match
  // whole words only.
  const std::vector<Case> cases = {
      {"refused TCP", "Trojan", 1, Error("dial tcp 127.0.0.1:1: connect: connection refused"),
       "error 实际底层拨号失败：dial tcp 127.0.0.1:1: connect: connection refused",
       "not_executed 底层拨号失败，未执行节点 TLS 握手", "not_executed 底层拨号失败，未执行节点鉴权"},
      {"refused TCP, no TLS layer", "Shadowsocks", 0, Error("127.0.0.1:1 connect error: dial tcp4 127.0.0.1:1: x"),
       "error 实际底层拨号失败：127.0.0.1:1 connect error: dial tcp4 127.0.0.1:1: x", "not_observable m",
       "not_executed 底层拨号失败，未执行节点鉴权"},
      {"a certificate refused by type", "Trojan", 1, Errorf("handshake: {}", Error::WithPayload("bad cert", unknown)),
       "proven_by_request 实际协议已进入 TLS 握手，底层传输已建立", "error 节点 TLS 握手失败：handshake: bad cert",
       "not_observable m"},
      {"socks need auth", "Socks5", -1, Error("socks need auth"),
       "not_observable 实际协议建连失败，不能从该错误独立确定 TCP 阶段：socks need auth", "not_observable m",
       "error 节点明确返回鉴权失败：socks need auth"},
      {"HTTP need auth, any case", "Http", -1, Error("HTTP Need Auth"),
       "not_observable 实际协议建连失败，不能从该错误独立确定 TCP 阶段：HTTP Need Auth", "not_observable m",
       "error HTTP 代理返回 407，要求提供有效凭据"},
      {"a phrase only as a whole word", "Trojan", 1, Error("x: unauthorized"),
       "not_observable 实际协议建连失败，不能从该错误独立确定 TCP 阶段：x: unauthorized",
       "proven_by_request 鉴权错误表明协议已进入加密会话，但没有独立握手耗时",
       "error 节点明确返回鉴权失败：x: unauthorized"},
      {"not a phrase", "Trojan", 1, Error("unauthorizedly"),
       "not_observable 实际协议建连失败，不能从该错误独立确定 TCP 阶段：unauthorizedly", "not_observable m",
       "not_observable m"},
      {"QUIC without a TCP stage", "Hysteria2", 1, Error("timeout: no recent network activity"),
       "not_observable 实际 UDP/QUIC 协议建连失败（无 TCP 阶段）：timeout: no recent network activity",
       "not_observable m", "not_observable m"},
      {"secrets redacted", "Vmess", -1, Error("tls: bad record, password=hunter2"),
       "proven_by_request 实际协议已进入 TLS 握手，底层传输已建立",
       "error 节点 TLS 握手失败：tls: bad record, password=***", "not_observable m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeDiagnosis r = TemplateOf(c.type);
    classifyNodeDialFailure(r, c.err, c.kind);
    EXPECT_EQ(r.steps[1].status + " " + r.steps[1].message, c.connect);
    EXPECT_EQ(r.steps[2].status + " " + r.steps[2].message, c.tls);
    EXPECT_EQ(r.steps[3].status + " " + r.steps[3].message, c.auth);
  }
  EXPECT_EQ(tlsKind(constant::AdapterType::Shadowsocks), 0);
  EXPECT_EQ(tlsKind(constant::AdapterType::Vless), -1);
  EXPECT_EQ(tlsKind(constant::AdapterType::AnyTLS), 1);
  // Names are compared without regard to case but as a whole: "TUIC" matches and "Tuic2" does not.
  for (const char* q : {"Hysteria2", "hysteria", "TUIC", "Masque", "ShadowQuic"}) EXPECT_TRUE(isQUICProtocolName(q)) << q;
  EXPECT_FALSE(isQUICProtocolName("Tuic2"));
}

TEST(DiagnosisPieces, PeersEntriesAndHandshakeTexts) {
  const auto v4 = netip::ParseAddrPort("203.0.113.1:443").value();
  const std::vector<netip::Addr> candidates{*netip::ParseAddr("203.0.113.1"), *netip::ParseAddr("198.18.0.9")};
  EXPECT_EQ(matchingEntryAddress(v4, candidates, "443"), "203.0.113.1:443");
  // The address fits but the port does not, so this peer is not the node's entry.
  EXPECT_EQ(matchingEntryAddress(v4, candidates, "80"), "");
  EXPECT_EQ(matchingEntryAddress(std::nullopt, candidates, "443"), "");
  const auto mapped = netip::ParseAddrPort("[::ffff:198.18.0.9]:443").value();
  // Compared in unmapped form but returned as it was given, with the IPv6 prefix.
  EXPECT_EQ(matchingEntryAddress(mapped, candidates, "443"), mapped.ToString());
  // The same peer matches the entry and is still withheld here, because its address belongs to the
  // mapped range.
  EXPECT_EQ(actualEntryAddress(mapped, candidates, "443"), "");
  // Port 0 names no real peer, so the result is empty just as for a missing address.
  EXPECT_EQ(observedConnectionPeer(netip::ParseAddrPort("203.0.113.1:0").value()), "");
  EXPECT_EQ(observedConnectionPeer(std::nullopt), "");
  EXPECT_EQ(observedConnectionPeer(netip::ParseAddrPort("[2001:db8::1]:8443").value()), "[2001:db8::1]:8443");

  // A 300-character name with a zero-width space and control characters.
  std::string name = "a\u200Bb\x01\x7f" + std::string(298, 'c');
  std::string shown = handshakeText(name);
  EXPECT_EQ(shown, "ab" + std::string(190, 'c') + "…");
  EXPECT_EQ(handshakeText("\xC2\x85x\xE2\x80\x8E"), "x");  // C1 NEL and a left-to-right mark
  // Exactly 192 characters fit, so no ellipsis is added.
  EXPECT_EQ(handshakeText(std::string(192, 'z')), std::string(192, 'z'));
}

// ---- protocol-layer observation -------------------------------------------

struct ProbeRun {
  ManualClock clock;
  std::vector<DiagnosisStep> steps;
  protocolEmitter emit() {
    // The emitter writes into this object, so it has to stay alive as long as the observer under
    // test.
    return [this](const DiagnosisStep& s) { steps.push_back(s); };
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.id + " " + s.status + " " + s.message);
    return out;
  }
};

// One write and one read, in the order asked.
async::Task<void> writeThenRead(net::ConnPtr c, bool readFirst) {
  std::vector<uint8_t> out(5, 'w'), in(16);
  if (readFirst) {
    auto r = co_await c->Read(in);
    (void)r;
  }
  auto w = co_await c->Write(out);
  (void)w;
  // A second write in each case: it must pass through but must not be reported, as only the first
  // write is news.
  auto w2 = co_await c->Write(out);
  (void)w2;
  if (!readFirst) {
    auto r = co_await c->Read(in);
    (void)r;
    // Reads on to the end of the stream, where nothing more may be reported once payload has been
    // seen.
    auto again = co_await c->Read(in);
    (void)again;
  }
}

// Each case looks at the first write and the first read only. If the answer comes before any
// write, the write report is left out, since "waiting" would no longer be true. An end before any
// payload is passed on as "info", because it settles nothing.
TEST(ProtocolObservation, FirstWriteAndFirstReadReports) {
  struct Case {
    const char* name;
    constant::AdapterType kind;
    // For VLESS the kernel has checked the response version before payload can be read, so the
    // first bytes also prove authentication. That is why this flag adds a line between the two
    // others.
    bool vless, readFirst;
    std::string wire;
    std::vector<std::string> want;
  } cases[] = {
      {"shadowsocks", constant::AdapterType::Shadowsocks, false, false, "abc",
       {"protocol running Shadowsocks 节点流首次写入 5 字节", "protocol ok Shadowsocks 节点流首次收到 3 字节"}},
      {"vless", constant::AdapterType::Vless, true, false, "abc",
       {"protocol running VLESS 已发送节点请求头（协议版本 0、目标地址）与首批 5 字节负载",
        "authentication ok Harlun 已校验 VLESS 响应版本 0 并从该节点流读到有效载荷，服务端已接受本次请求",
        "protocol ok Vless 节点流已返回有效载荷，协议响应已通过内核解析"}},
      {"the answer first: no write report", constant::AdapterType::Trojan, false, true, "abc",
       {"protocol ok Trojan 节点流首次收到 3 字节"}},
      {"the end before any payload", constant::AdapterType::Vmess, false, false, "",
       {"protocol running Vmess 节点流首次写入 5 字节", "protocol info Vmess 节点流在首个有效载荷前返回：EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run;
    auto mem = std::make_shared<testing::MemConn>(testing::TestRuntime().ExecutorAt(0),
                                                  std::vector<uint8_t>(c.wire.begin(), c.wire.end()));
    auto probe = std::make_shared<protocolProbeConn>(mem, c.kind, run.emit(), run.clock.clock(), c.vless);
    testing::Await(writeThenRead(probe, c.readFirst));
    EXPECT_EQ(run.lines(), c.want);
    // Two writes of 5 bytes each.
    EXPECT_EQ(mem->out.size(), 10u);  // every byte went through
  }
}

TEST(ProtocolObservation, ByTypeAndWithoutAnEmitter) {
  auto mem = std::make_shared<testing::MemConn>(testing::TestRuntime().ExecutorAt(0));
  ManualClock clock;
  // Without an emitter the connection comes back as it is, not wrapped.
  EXPECT_EQ(observeNodeProtocolConn(async::Context::Background(), constant::AdapterType::Shadowsocks, mem, nullptr,
                                    clock.clock()),
            mem);
  ProbeRun run;
  // For SOCKS5 and HTTP the returned stream already means that the handshake is over. One step is
  // emitted on the spot, and the connection is left unwrapped.
  EXPECT_EQ(observeNodeProtocolConn(async::Context::Background(), constant::AdapterType::Socks5, mem, run.emit(),
                                    clock.clock()),
            mem);
  EXPECT_EQ(observeNodeProtocolConn(async::Context::Background(), constant::AdapterType::Http, mem, run.emit(),
                                    clock.clock()),
            mem);
  auto ss = observeNodeProtocolConn(async::Context::Background(), constant::AdapterType::Shadowsocks, mem, run.emit(),
                                    clock.clock());
  EXPECT_NE(dynamic_cast<protocolProbeConn*>(ss.get()), nullptr);
  // The wrapper must give access to the original connection, which code looking for the physical
  // socket depends on.
  EXPECT_EQ(ss->Upstream(), mem.get());
  EXPECT_EQ(observeNodeProtocolConn(async::Context::Background(), constant::AdapterType::Ssh, mem, run.emit(),
                                    clock.clock()),
            mem);
  // Two lines in all: neither the wrapped Shadowsocks stream nor the unsupported Ssh type reports
  // anything at this point.
  EXPECT_EQ(run.lines(), (std::vector<std::string>{"protocol info SOCKS5 适配器已返回节点流",
                                                   "protocol ok HTTP 代理已返回 CONNECT 200，隧道建立"}));
}

TEST(ProtocolObservation, NegotiatedTLSEvents) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  const std::string cert = dir.File("c.pem");
  // Makes a throwaway self-signed certificate, which is why subject and issuer are both
  // node.example. The final echo shows that the command succeeded.
  ASSERT_EQ(zarvo::testing::ShellOutput(
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir.File("k.pem") +
                " -out " + cert + " -subj /CN=node.example -days 3 2>/dev/null && echo made"),
            "made\n");
  auto certs = ssl::ParseCertificatesPEM(zarvo::testing::ShellOutput("cat " + cert));
  ASSERT_EQ(certs.size(), 1u);
  ssl::ConnectionState st;
  // These two numbers must come out by name, as TLS 1.3 and TLS_AES_256_GCM_SHA384.
  st.Version = 0x0304;
  st.CipherSuite = 0x1302;
  // Ends in a zero-width space that has to be gone from the reported SNI.
  st.ServerName = "node.example\u200B";
  st.DidResume = true;
  st.PeerCertificates = certs;
  ProbeRun run;
  emitNegotiatedTLS(run.emit(), run.clock.clock(), st);
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "node_tls ok 协商版本 TLS 1.3，密码套件 TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(lines[1], "node_tls ok SNI node.example");
  EXPECT_EQ(lines[2], "node_tls ok 协商 ALPN 未协商，TLS 会话恢复");
  // Only the beginning is compared, because the validity dates depend on the day of the run.
  EXPECT_TRUE(lines[3].starts_with("node_tls ok 对端提供 1 张证书；叶证书 node.example；签发者 node.example；有效期 "))
      << lines[3];
  EXPECT_TRUE(run.steps[0].events[0].packetTtlUnavailable);
}

// A view without a copy: the string has to live until the observer has looked at the bytes.
std::span<const uint8_t> Octets(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One handshake seen by the plain observer: writes (">") and reads ("<")
// in order, then finish with an error ("!") or without (".").
struct PlainScript {
  const char* name;
  bool http;
  std::vector<std::pair<char, std::string>> io;
  char end;
  std::vector<std::string> want;  // "id status message"
};

TEST(PlainHandshakeWire, Handshakes) {
  using B = std::string;
  // The length is given because these messages contain zero bytes, at which a plain literal would
  // end. A greeting is the version, the number of methods and the methods themselves.
  const B greet("\x05\x01\x02", 3), greetNone("\x05\x01\x00", 3);
  const B connect("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  // Version 1, then user "u" and password "p", each with its length in front. The reports may
  // mention that credentials were sent, but not these values.
  const B userpass("\x01\x01u\x01p", 5);
  const B bound("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  const std::string connectReq = "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n";
  // The scripts cut replies into small reads, let them end too early or make them malformed. The
  // rules they pin down: a status line is judged as soon as it is complete, success needs the
  // whole reply, a failure is reported once, and a greeting or request that the observer does not
  // know leaves it silent for the entire handshake.
  const std::vector<PlainScript> cases = {
      {"http 200 in small reads, payload not parsed",
       true,
       {{'>', connectReq},
        {'<', "HTTP/1."},
        {'<', "1 200 Connection established\r\n\r\n"},
        {'<', "HTTP/1.1 407 x"}},
       '.',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
        "protocol running HTTP 代理已返回 200，内核正在读取 CONNECT 应答头",
        "protocol ok HTTP CONNECT 200 应答头已完整读取"}},
      {"http 407 is only an authentication error",
       true,
       {{'>', "CONNECT a:1 HTTP/1.1\r\nproxy-authorization: Basic eA==\r\n\r\n"},
        {'<', "HTTP/1.0 407 Proxy Authentication Required\r\n"}},
       '!',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
        "authentication running CONNECT 已携带代理授权头，等待代理应答",
        "authentication error HTTP 代理返回 407，要求代理身份验证"}},
      {"http 200 with authorization accepted",
       true,
       {{'>', "CONNECT a:1 HTTP/1.1\r\nPROXY-AUTHORIZATION: Basic eA=="}, {'<', "HTTP/1.1 200 OK\r\n\r\n"}},
       '.',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
        "authentication running CONNECT 已携带代理授权头，等待代理应答",
        "protocol running HTTP 代理已返回 200，内核正在读取 CONNECT 应答头",
        "protocol ok HTTP CONNECT 200 应答头已完整读取",
        "authentication ok 代理接受了本次携带授权头的 CONNECT 请求"}},
      {"http header name with a blank, or in a later write, is not seen",
       true,
       {{'>', "CONNECT a:1 HTTP/1.1\r\nProxy-Authorization : x\r\n"},
        {'>', "Proxy-Authorization: Basic eA==\r\n\r\n"},
        {'<', "HTTP/1.1 503 Service Unavailable\r\n"}},
       '!',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
        "protocol error HTTP CONNECT 被拒绝，代理返回 503"}},
      {"http/2 reply is no status line; the failed dial reports it",
       true,
       {{'>', connectReq}, {'<', "HTTP/2 200 OK\r\n\r\n"}, {'<', "HTTP/1.1 200 OK\r\n"}},
       '!',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
        "protocol error 连接结束前未收到完整有效的 CONNECT 应答"}},
      {"http/2 reply and a dial without error: nothing more",
       true,
       {{'>', connectReq}, {'<', "HTTP/2 200 OK\r\n\r\n"}},
       '.',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答"}},
      {"http dial failing after 200",
       true,
       {{'>', connectReq}, {'<', "HTTP/1.1 200 OK\r\n"}},
       '!',
       {"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
        "protocol running HTTP 代理已返回 200，内核正在读取 CONNECT 应答头",
        "protocol error 连接结束前未收到完整有效的 CONNECT 应答"}},
      {"http request that is not CONNECT",
       true,
       {{'>', "GET / HTTP/1.1\r\n\r\n"}, {'<', "HTTP/1.1 200 OK\r\n"}},
       '!',
       {}},
      {"socks5 with credentials and a bound address",
       false,
       {{'>', greet},
        {'<', B("\x05", 1)},
        {'<', B("\x02", 1)},
        {'>', userpass},
        {'<', B("\x01\x00", 2)},
        {'>', connect},
        {'<', bound},
        {'<', B("\x05\x09\x00", 3)}},
       '.',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x02，等待服务端选择",
        "authentication running SOCKS5 服务端选择用户名和密码认证",
        "authentication running 已发送 SOCKS5 凭据，等待服务端认证应答",
        "authentication ok SOCKS5 服务端已确认凭据，状态码 0x00",
        "protocol running 已向 SOCKS5 服务端发送 CONNECT，等待转发应答",
        "protocol running SOCKS5 CONNECT 收到 REP 0x00，内核正在读取绑定地址",
        "protocol ok SOCKS5 CONNECT 应答及绑定地址已完整读取，REP 0x00"}},
      {"socks5 rep 0x09 has no name",
       false,
       {{'>', greetNone}, {'<', B("\x05\x00", 2)}, {'>', connect}, {'<', B("\x05\x09\x00\x01", 4)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x00，等待服务端选择",
        "protocol running SOCKS5 服务端选择免认证",
        "protocol running 已向 SOCKS5 服务端发送 CONNECT，等待转发应答",
        "protocol error SOCKS5 CONNECT 被拒绝，REP 0x09（未知错误）"}},
      {"socks5 rep 0x05 and a malformed head",
       false,
       {{'>', greetNone}, {'<', B("\x05\x00", 2)}, {'>', connect}, {'<', B("\x05\x05\x01", 3)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x00，等待服务端选择",
        "protocol running SOCKS5 服务端选择免认证",
        "protocol running 已向 SOCKS5 服务端发送 CONNECT，等待转发应答",
        "protocol error SOCKS5 CONNECT 应答头格式错误"}},
      {"socks5 credentials refused",
       false,
       {{'>', greet}, {'<', B("\x05\x02", 2)}, {'>', userpass}, {'<', B("\x01\x01", 2)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x02，等待服务端选择",
        "authentication running SOCKS5 服务端选择用户名和密码认证",
        "authentication running 已发送 SOCKS5 凭据，等待服务端认证应答",
        "authentication error SOCKS5 服务端拒绝凭据，状态码 0x01"}},
      {"socks5 method mismatch",
       false,
       {{'>', greet}, {'<', B("\x05\xff", 2)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x02，等待服务端选择",
        "authentication error SOCKS5 认证方法不匹配，服务端返回 0xff"}},
      {"socks5 reply of another version",
       false,
       {{'>', greet}, {'<', B("\x04\x5a", 2)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x02，等待服务端选择",
        "protocol error 代理应答的版本不是 SOCKS5"}},
      {"socks5 cut during method selection",
       false,
       {{'>', greet}, {'<', B("\x05", 1)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x02，等待服务端选择",
        "protocol error 连接结束前未收到完整的 SOCKS5 方法选择应答"}},
      {"socks5 cut before the credentials reply",
       false,
       {{'>', greet}, {'<', B("\x05\x02", 2)}, {'>', userpass}, {'<', B("\x01", 1)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x02，等待服务端选择",
        "authentication running SOCKS5 服务端选择用户名和密码认证",
        "authentication running 已发送 SOCKS5 凭据，等待服务端认证应答",
        "authentication error 未能完成 SOCKS5 认证交换，未取得服务端的认证结论"}},
      {"socks5 dial failing after REP 0",
       false,
       {{'>', greetNone}, {'<', B("\x05\x00", 2)}, {'>', connect}, {'<', B("\x05\x00\x00", 3)}},
       '!',
       {"protocol running 已发送 SOCKS5 方法协商，提供 0x00，等待服务端选择",
        "protocol running SOCKS5 服务端选择免认证",
        "protocol running 已向 SOCKS5 服务端发送 CONNECT，等待转发应答",
        "protocol running SOCKS5 CONNECT 收到 REP 0x00，内核正在读取绑定地址",
        "protocol error 连接结束前未收到完整有效的 CONNECT 应答"}},
      {"socks5 greeting of two methods goes unobserved",
       false,
       {{'>', B("\x05\x02\x00\x02", 4)}, {'<', B("\x05\x02", 2)}, {'>', userpass}, {'<', B("\x01\x01", 2)}},
       '!',
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run;
    plainHandshakeWire wire(run.emit(), run.clock.clock(), c.http);
    // An empty write must not be taken for the start of the handshake.
    wire.inspect(true, {});
    for (const auto& [dir, bytes] : c.io) wire.inspect(dir == '>', Octets(bytes));
    Error failed("dial tcp: connection reset by peer");
    // "!" ends the dial with an error and "." without one. The observer reports the failure itself
    // only if the bytes have not already settled the outcome.
    wire.finish(c.end == '!' ? &failed : nullptr);
    EXPECT_EQ(run.lines(), c.want);
    for (const auto& st : run.steps) EXPECT_EQ(st.events.size(), 1u);
    // Reached in every script, also in those where the observer never recognised a handshake.
    EXPECT_EQ(wire.phase(), plainHandshakePhase::phaseDone);
    // Later connections through the same dialer are ignored.
    wire.inspect(true, Octets(greet));
    wire.finish(&failed);
    EXPECT_EQ(run.lines(), c.want);
  }
}

// TLS framing for hand-made handshakes.
using Octs = std::vector<uint8_t>;
// Builds messages from pieces, so that each helper below adds just one layer of framing.
Octs Cat(std::initializer_list<Octs> parts) {
  Octs out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Puts the length in front, in network order over width bytes. For a body of 258 bytes and width 2
// that is 1, 2, because 258 = 1 * 256 + 2.
Octs Len(size_t width, const Octs& body) {
  Octs out;
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
  return Cat({out, body});
}
Octs Str(std::string_view s) { return Octs(s.begin(), s.end()); }
// A TLS record: the type, the legacy version 3.3 and a two-byte length. The handshake message
// inside has a length of three bytes instead.
Octs Record(uint8_t type, const Octs& body) { return Cat({{type, 3, 3}, Len(2, body)}); }
Octs Handshake(uint8_t type, const Octs& body) { return Cat({{type}, Len(3, body)}); }
Octs Ext(uint16_t type, const Octs& body) {
  return Cat({{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)}, Len(2, body)});
}
// Extension 16 holds a list with a length of its own, in which each protocol name carries a
// one-byte length.
Octs Alpn(std::initializer_list<std::string_view> protos) {
  Octs list;
  for (auto p : protos) list = Cat({list, Len(1, Str(p))});
  return Ext(16, Len(2, list));
}
// Extension 0 with one entry: the zero says that it is a host name.
Octs Sni(std::string_view name) { return Ext(0, Len(2, Cat({{0}, Len(2, Str(name))}))); }
// 34 filler bytes stand for the version and the random, followed by an empty session id, one
// cipher suite and one compression method. Without extensions the whole block is missing, not
// merely empty.
Octs ClientHelloBody(const Octs& exts) {
  return Cat({Octs(34, 0x11), {0}, Len(2, {0x13, 0x01}), {1, 0}, exts.empty() ? Octs{} : Len(2, exts)});
}
// The version field says 3.3 for TLS 1.3 as well; the real version is given in extension 43, which
// the caller adds when a test needs it.
Octs ServerHelloBody(uint16_t suite, const Octs& exts) {
  return Cat({{3, 3},
              Octs(32, 0x22),
              {0},
              {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite)},
              {0},
              exts.empty() ? Octs{} : Len(2, exts)});
}

std::span<const uint8_t> View(const Octs& b) { return b; }

TEST(TLSWire, HelloParsersAndLimits) {
  // Ten protocols: eight, then "…".
  auto ten = diagnosticClientHello(ClientHelloBody(Cat(
      {Sni("a.test"), Sni("b.test"), Alpn({"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "pa"})})));
  ASSERT_TRUE(ten);
  // Two SNI extensions were sent, and the first one counts.
  EXPECT_EQ(ten->sni, "a.test");
  EXPECT_EQ(ten->alpn, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "…"}));
  // A name shown as a handshake text: format characters dropped.
  EXPECT_EQ(diagnosticClientHello(ClientHelloBody(Sni("no\u200Bde.test")))->sni, "node.test");
  // In each body a single length or an empty item is wrong. The parser has to refuse the whole
  // message instead of returning the part it could read.
  const std::vector<std::pair<const char*, Octs>> broken = {
      {"short random", Octs(20, 0)},
      {"extension block shorter than its length", Cat({ClientHelloBody({}), {0, 9, 0}})},
      {"empty protocol", ClientHelloBody(Ext(16, Len(2, {0})))},
      {"empty name", ClientHelloBody(Ext(0, Len(2, {0, 0, 0})))},
      {"name list not filling its body",
       ClientHelloBody(Ext(0, Cat({Len(2, Cat({{0}, Len(2, Str("x"))})), {7}})))},
  };
  for (const auto& [name, body] : broken) EXPECT_FALSE(diagnosticClientHello(body)) << name;
  auto sh = diagnosticServerHello(ServerHelloBody(0x1302, Cat({Ext(43, {3, 4}), Alpn({"h2"})})));
  ASSERT_TRUE(sh);
  // Taken from extension 43 and not from the version field, which says 0x0303.
  EXPECT_EQ(sh->version, 0x0304);
  EXPECT_EQ(sh->cipherSuite, 0x1302);
  EXPECT_EQ(sh->alpn, "h2");
  // A server must choose one protocol. A list of two is no valid choice, so the result is empty
  // although the rest of the hello is accepted.
  EXPECT_EQ(diagnosticServerHello(ServerHelloBody(0xc02f, Alpn({"h2", "http/1.1"})))->alpn, "");

  // Record and message limits end the direction without a hello.
  int delivered = 0;
  const helloCallback count = [&](std::span<const uint8_t>) { ++delivered; };
  // The record limit is 18432 bytes, and 0x4801 is 18433. The message limit is a body of 32764
  // bytes, and 0x7ffd is 32765; there the header and 18000 bytes go into one record and the other
  // 14765 into the next.
  const std::vector<std::pair<const char*, Octs>> refused = {
      {"version major 2", Cat({{22, 2, 0, 0, 4}, Handshake(1, {1})})},
      {"empty record", {22, 3, 3, 0, 0}},
      {"record of 18433 bytes", Cat({{22, 3, 3, 0x48, 0x01}, Handshake(1, Octs(18429, 0))})},
      {"wrong first message", Record(22, Handshake(2, {1}))},
      {"message of 32765 bytes",
       Cat({Record(22, Cat({{1, 0, 0x7f, 0xfd}, Octs(18000, 0)})), Record(22, Octs(14765, 0))})},
  };
  for (const auto& [name, bytes] : refused) {
    diagnosticTLSRecords r;
    r.read(bytes, 1, count, nullptr);
    EXPECT_TRUE(r.hello.done) << name;
    // At most the four header bytes of a message may have been stored, so an oversized
    // announcement costs no memory.
    EXPECT_LE(r.hello.bytes.size(), 4u) << name;
  }
  EXPECT_EQ(delivered, 0);
  // The largest message is taken, across records.
  diagnosticTLSRecords r;
  // 4 header bytes and 32764 body bytes make 32768 in all, split below into a full record of 18432
  // and one of 14336.
  const Octs big = Cat({{1, 0, 0x7f, 0xfc}, Octs(32764, 0)});
  r.read(Cat({Record(22, Octs(big.begin(), big.begin() + 18432)),
              Record(22, Octs(big.begin() + 18432, big.end()))}),
         1, count, nullptr);
  EXPECT_EQ(delivered, 1);
  // The bytes of both records, counted with their two five-byte headers.
  EXPECT_EQ(r.hello.recordBytes, 32768u + 10);
}

// A TLS wire given writes (">") and reads ("<"), then read errors ("e" EOF,
// "r" reset) and the dial's end.
struct TLSScript {
  const char* name;
  bool anyTLS;
  std::vector<std::pair<char, Octs>> io;
  std::optional<std::string> dialError;  // none: the dial succeeded
  std::vector<std::string> want;
};

TEST(TLSWire, Observations) {
  // Shared beginnings of the expected lines; each case adds the details that its own hello should
  // show.
  const std::string kHello = "node_tls running 已向节点发送 TLS ClientHello，等待服务端握手响应";
  const std::string kServer = "node_tls running 已读取节点 ServerHello，服务端已开始 TLS 协商";
  const Octs ch =
      Record(22, Handshake(1, ClientHelloBody(Cat({Sni("node.test"), Alpn({"h2", "http/1.1"})}))));
  const Octs chNoAlpn = Record(22, Handshake(1, ClientHelloBody(Sni("node.test"))));
  // A TLS 1.2 answer: no version extension, and here no protocol either, which is reported as "not
  // negotiated".
  const Octs sh12 = Record(22, Handshake(2, ServerHelloBody(0xc02f, {})));
  const Octs sh12h2 = Record(22, Handshake(2, ServerHelloBody(0xc02f, Alpn({"h2"}))));
  // In TLS 1.3 the protocol travels in the encrypted part, so the observer can only say that it is
  // out of sight.
  const Octs sh13 = Record(22, Handshake(2, ServerHelloBody(0x1301, Ext(43, {3, 4}))));
  // After this record the server's TLS 1.2 records are encrypted, so an alert that follows can be
  // noticed but not read.
  const Octs ccs = Record(20, {1});
  // The hello split over two records and the records over several writes.
  const Octs chBody = Handshake(1, ClientHelloBody(Alpn({"h2"})));
  // Cut after 7 bytes, that is the 4-byte message header and 3 bytes of the body, so the parser
  // has to put records together as well as writes.
  const Octs split = Cat({Record(22, Octs(chBody.begin(), chBody.begin() + 7)),
                          Record(22, Octs(chBody.begin() + 7, chBody.end()))});
  // What the failure says at the end depends on what was last seen: nothing from the server, only
  // its ServerHello, records beyond that, or bytes that are not TLS. A readable fatal alert has
  // already given the reason, so nothing is added to it. Success is announced only for AnyTLS.
  const std::vector<TLSScript> cases = {
      {"split hello, TLS 1.3 answer, fatal alert silences the failure",
       false,
       {{'>', Octs(split.begin(), split.begin() + 3)},
        {'>', Octs(split.begin() + 3, split.begin() + 20)},
        {'>', Octs(split.begin() + 20, split.end())},
        {'>', ch},
        {'<', sh13},
        {'<', Record(21, {2, 40})},
        {'<', Record(21, {2, 42})}},
       "remote error: tls: handshake failure",
       {kHello + " · SNI 未发送 · ALPN 提议 h2",
        kServer + " · TLS 1.3 · TLS_AES_128_GCM_SHA256 · ALPN 协商结果位于加密握手参数中",
        "node_tls error 节点返回 TLS Alert，级别 2，告警代码 40"}},
      {"alert after change_cipher_spec is unreadable; only the first",
       false,
       {{'>', ch}, {'<', Cat({sh12, ccs, Record(21, {0x9a, 0x9b})})}, {'<', Record(21, {2, 40})}},
       "EOF",
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        kServer + " · TLS 1.2 · TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 · ALPN 未协商",
        "node_tls info 读取到节点的 TLS Alert 记录，告警内容无法观测",
        "node_tls info 最后观测到节点 ServerHello，适配器返回前未取得 TLS 完成状态"}},
      {"close_notify, then EOF once",
       false,
       {{'<', Octs{}}, {'e', {}}, {'>', ch}, {'<', Record(21, {1, 0})}, {'e', {}}, {'e', {}}, {'r', {}}},
       "EOF",
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        "node_tls info 节点发送 TLS close_notify，通知关闭 TLS 流",
        "node_tls info 入口 TCP 流读取到 EOF，连接已关闭"}},
      {"ServerHello and nothing after it",
       false,
       {{'>', ch}, {'<', sh12}, {'r', {}}},
       "read: connection reset by peer",
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        kServer + " · TLS 1.2 · TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 · ALPN 未协商",
        "node_tls info 入口套接字报告 TCP 连接被重置",
        "node_tls error 已收到节点 ServerHello，未收到完成 TLS 握手所需的后续记录：read: connection reset by "
        "peer"}},
      {"not TLS at all, yet a tls: failure",
       false,
       {{'>', ch}, {'<', Str("HTTP/1.1 400 Bad Request\r\n")}},
       "tls: first record does not look like a TLS handshake",
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        "node_tls error 节点 TLS 握手失败：tls: first record does not look like a TLS handshake"}},
      {"not TLS, other failure: nothing more",
       false,
       {{'>', ch}, {'<', Str("SSH-2.0-x\r\n")}},
       "EOF",
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1"}},
      {"nothing came back",
       false,
       {{'>', ch}},
       "i/o timeout",
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        "node_tls error 已发送 ClientHello，未收到节点返回的 TLS 数据：i/o timeout"}},
      {"no ClientHello went out", false, {{'e', {}}}, "i/o timeout", {}},
      {"AnyTLS with the server's protocol",
       true,
       {{'>', ch}, {'<', sh12h2}},
       std::nullopt,
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        kServer + " · TLS 1.2 · TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 · ALPN h2",
        "node_tls ok 节点 TLS 握手已完成 · 协商 ALPN h2"}},
      {"AnyTLS offering no protocol",
       true,
       {{'>', chNoAlpn}, {'<', sh13}},
       std::nullopt,
       {kHello + " · SNI node.test · ALPN 提议 未提供",
        kServer + " · TLS 1.3 · TLS_AES_128_GCM_SHA256 · ALPN 协商结果位于加密握手参数中",
        "node_tls ok 节点 TLS 握手已完成 · 协商 ALPN 未协商"}},
      {"AnyTLS over TLS 1.3",
       true,
       {{'>', ch}, {'<', sh13}},
       std::nullopt,
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        kServer + " · TLS 1.3 · TLS_AES_128_GCM_SHA256 · ALPN 协商结果位于加密握手参数中",
        "node_tls ok 节点 TLS 握手已完成 · AnyTLS 子流未公开 ALPN 协商结果"}},
      {"other nodes say nothing on success",
       false,
       {{'>', ch}, {'<', sh13}},
       std::nullopt,
       {kHello + " · SNI node.test · ALPN 提议 h2、http/1.1",
        kServer + " · TLS 1.3 · TLS_AES_128_GCM_SHA256 · ALPN 协商结果位于加密握手参数中"}},
      {"a hello body that does not parse",
       false,
       {{'>', Record(22, Handshake(1, Octs(10, 1)))}, {'<', Record(22, Handshake(2, Octs(3, 1)))}},
       std::nullopt,
       {kHello + " · SNI 和 ALPN 未能从完整报文观测", kServer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run;
    diagnosisTLSWire wire(run.emit(), run.clock.clock(), "127.0.0.1:443", c.anyTLS);
    for (const auto& [op, bytes] : c.io) {
      if (op == 'e')
        wire.readClosed(errs::EOF_());
      else if (op == 'r')
        wire.readClosed(Error::FromErrno(ECONNRESET));
      else
        wire.inspect(op == '>', bytes);
      // Moves time between operations, so the events of one script do not all happen at the same
      // instant.
      run.clock.now += milliseconds(5);
    }
    // A read that ran out of time leaves the stream open, so it must not add a line to any case.
    wire.readClosed(errs::DeadlineExceeded());  // not an end of the stream
    if (c.dialError) {
      Error e(*c.dialError);
      wire.finish(&e);
    } else {
      wire.finish(nullptr);
    }
    EXPECT_EQ(run.lines(), c.want);
    for (const auto& st : run.steps) {
      EXPECT_EQ(st.handshakeAddress, "127.0.0.1:443");
      ASSERT_EQ(st.events.size(), 1u);
      EXPECT_EQ(st.events[0].address, "127.0.0.1:443");
      EXPECT_TRUE(st.events[0].packetTtlUnavailable);
      // The delay is always present; the wire created after this loop checks a value.
      EXPECT_TRUE(st.events[0].delayMs.has_value());
    }
  }
  // The hello's own event is timed at the hello.
  ProbeRun run;
  diagnosisTLSWire wire(run.emit(), run.clock.clock(), "", false);
  // Nine bytes reach into the middle of the first record, which is 5 + 7 bytes long. Nothing can
  // be reported yet.
  wire.inspect(true, View(split).first(9));
  run.clock.now += milliseconds(40);
  wire.inspect(true, View(split).subspan(9));
  ASSERT_EQ(run.steps.size(), 1u);
  // Zero although 40 ms have passed since the first bytes: timing starts when the hello is
  // complete, because that is when the wait for the server begins.
  EXPECT_EQ(run.steps[0].events[0].delayMs, 0);
  EXPECT_EQ(run.steps[0].handshakeAddress, "");
}

// The result is ignored. The peer never answers, so the handshake fails, but by then the client
// has written its hello.
async::Task<void> sslHandshake(ssl::TlsConnPtr c) {
  auto r = co_await c->Handshake();
  (void)r;
}
async::Task<void> engineHandshake(std::shared_ptr<tlsengine::TlsConn> c) {
  auto r = co_await c->Handshake();
  (void)r;
}

TEST(TLSWire, RealHellosOfBothStacks) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_EQ(zarvo::testing::ShellOutput(
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                dir.File("k.pem") + " -out " + dir.File("c.pem") +
                " -subj /CN=node.test -days 3 2>/dev/null && echo made"),
            "made\n");
  auto pair = ssl::X509KeyPair(zarvo::testing::ShellOutput("cat " + dir.File("c.pem")),
                               zarvo::testing::ShellOutput("cat " + dir.File("k.pem")));
  ASSERT_TRUE(pair);
  const auto ex = testing::TestRuntime().ExecutorAt(0);

  // The first flight of each client stack (its peer has nothing to say).
  auto sslOut = std::make_shared<testing::MemConn>(ex);
  auto cfg = std::make_shared<ssl::Config>();
  cfg->ServerName = "node.test";
  cfg->NextProtos = {"h2", "http/1.1"};
  cfg->InsecureSkipVerify = true;
  auto client = ssl::Client(sslOut, cfg);
  ASSERT_TRUE(client);
  testing::Await(sslHandshake(*client));
  auto engineOut = std::make_shared<testing::MemConn>(ex);
  // The same name and protocols as for the other stack, so that one set of expectations fits both
  // hellos.
  tlsengine::Config ecfg;
  ecfg.server_name = "node.test";
  ecfg.alpn = std::vector<std::string>{"h2", "http/1.1"};
  ecfg.insecure_skip_verify = true;
  testing::Await(engineHandshake(tlsengine::TlsConn::Client(engineOut, ecfg)));

  // 0x0303 holds the server down to TLS 1.2. With 0 there is no such cap, and the expected version
  // is TLS 1.3.
  for (uint16_t max : {uint16_t{0x0303}, uint16_t{0}}) {
    for (const auto* hello : {&sslOut->out, &engineOut->out}) {
      SCOPED_TRACE(fmt::format("max 0x{:04x}, {} client", max, hello == &sslOut->out ? "OpenSSL" : "own"));
      auto serverIO = std::make_shared<testing::MemConn>(ex, *hello);
      auto scfg = std::make_shared<ssl::Config>();
      scfg->Certificates = {*pair};
      // The client offers h2 and http/1.1 and the server knows only the latter. In TLS 1.2 the
      // observer must therefore show http/1.1, the server's choice and not the client's first
      // offer.
      scfg->NextProtos = {"http/1.1"};
      scfg->MaxVersion = max;
      auto server = ssl::Server(serverIO, scfg);
      ASSERT_TRUE(server);
      testing::Await(sslHandshake(*server));
      ASSERT_FALSE(serverIO->out.empty());

      ProbeRun run;
      diagnosisTLSWire wire(run.emit(), run.clock.clock(), "127.0.0.1:443", false);
      // The hardest split there is: no header and no length field arrives in one piece.
      for (uint8_t b : *hello) wire.inspect(true, std::span(&b, 1));  // one-byte writes
      wire.inspect(false, serverIO->out);
      // The dial fails with a bare EOF after the server has sent more than its ServerHello. That
      // gives "info" about the last thing seen, not the error used when nothing followed.
      Error e("EOF");
      wire.finish(&e);
      const auto lines = run.lines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0],
                "node_tls running 已向节点发送 TLS ClientHello，等待服务端握手响应 · SNI node.test · ALPN "
                "提议 h2、http/1.1");
      EXPECT_TRUE(lines[1].starts_with(
          max ? "node_tls running 已读取节点 ServerHello，服务端已开始 TLS 协商 · TLS 1.2 · TLS_"
              : "node_tls running 已读取节点 ServerHello，服务端已开始 TLS 协商 · TLS 1.3 · TLS_"))
          << lines[1];
      EXPECT_TRUE(lines[1].ends_with(max ? " · ALPN http/1.1" : " · ALPN 协商结果位于加密握手参数中"))
          << lines[1];
      // The server's flight went on past its ServerHello.
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], "node_tls info 最后观测到节点 ServerHello，适配器返回前未取得 TLS 完成状态");
    }
  }
}

// Hands out in-memory node connections whose peer says the given bytes.
class MemDialer final : public constant::Dialer {
 public:
  explicit MemDialer(Octs answer) : answer_(std::move(answer)) {}
  async::Task<Result<net::ConnPtr>> DialContext(async::Context, std::string, std::string) override {
    auto c = std::make_shared<testing::MemConn>(testing::TestRuntime().ExecutorAt(0), answer_);
    // Kept, so a test can count the dials and look at what was written to each connection.
    conns.push_back(c);
    co_return net::ConnPtr(c);
  }
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string, std::string,
                                                       netip::AddrPort) override {
    co_return Fail(Error("no packets"));
  }
  std::vector<std::shared_ptr<testing::MemConn>> conns;

 private:
  Octs answer_;
};

// One dial through d, a write of out and reads until the peer is done.
async::Task<void> dialWriteRead(constant::DialerPtr d, async::Context ctx, Octs out) {
  auto dialing = d->DialContext(ctx, std::string("tcp"), std::string("node.test:443"));
  auto c = co_await std::move(dialing);
  CO_ASSERT_TRUE(c.has_value());
  auto w = co_await (*c)->Write(out);
  CO_ASSERT_TRUE(w.has_value());
  // Seven bytes per read cut through the headers of the answer, so the observer has to join the
  // pieces on the reading side too.
  std::vector<uint8_t> buf(7);
  // Stops when a read fails; the limit of 100 rounds keeps a stream that never ends from hanging
  // the test.
  for (int i = 0; i < 100; ++i) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
  }
}

TEST(DiagnosisWireDialer, ObserverByTheNodesSettings) {
  const Octs connect = Str("CONNECT t:80 HTTP/1.1\r\n\r\n");
  const Octs hello = Record(22, Handshake(1, ClientHelloBody(Sni("node.test"))));
  const Octs sh = Record(22, Handshake(2, ServerHelloBody(0x1301, Ext(43, {3, 4}))));
  // supported and watched are separate questions: a node with grpc or reality is watched as TLS
  // even though it is not on the supported side. An empty watched means that the dialer comes back
  // unwrapped.
  struct Case {
    const char* name;
    std::string node;
    bool supported;
    const char* watched;  // "plain", "tls" or "" (the dialer itself)
  } cases[] = {
      {"http without tls", "{type: http}", true, "plain"},
      {"tls false, aliased spelling", "{Type: http, TLS: false}", true, "plain"},
      {"http over tls", "{type: http, tls: true}", true, "tls"},
      {"trojan always", "{type: trojan, network: ws}", true, "tls"},
      {"anytls always", "{type: anytls}", true, "tls"},
      {"vless over tls", "{type: vless, tls: true, network: h2}", true, "tls"},
      {"vless without tls", "{type: vless}", true, ""},
      {"vmess with tls as text", "{type: vmess, tls: 'true'}", true, ""},
      {"vless with flow", "{type: vless, tls: true, flow: xtls-rprx-vision}", false, ""},
      {"two spellings of one key", "{type: trojan, skip_cert_verify: true, skip-cert-verify: true}", false,
       ""},
      {"ss", "{type: ss}", true, ""},
      {"grpc transport", "{type: trojan, network: grpc}", false, "tls"},
      {"reality", "{type: vless, tls: true, reality-opts: {}, ech-opts: {enable: true}}", false, "tls"},
      {"an empty option is absent", "{type: trojan, shadow-tls-opts: {}, dialer-proxy: ''}", true, "tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = value::ParseYAML(c.node);
    ASSERT_TRUE(node && node->IsMapping());
    // A node whose keys cannot be brought to one spelling is never supported, whatever its
    // settings say.
    const bool supported = [&] {
      auto canonical = canonicalPreviewMapping(node->AsMapping());
      return canonical && supportsDiagnosticWire(*canonical);
    }();
    EXPECT_EQ(supported, c.supported);
    ProbeRun run;
    // The connection must answer in the protocol being watched, or the observer would have nothing
    // to complete.
    auto inner = std::make_shared<MemDialer>(
        std::string_view(c.watched) == "plain" ? Str("HTTP/1.1 200 OK\r\n\r\n") : sh);
    auto wrapped = wrapDiagnosisDialer(node->AsMapping(), inner, run.emit(), run.clock.clock());
    // There is always a finish to call, even when nothing is watched, so the caller needs no
    // special case.
    ASSERT_TRUE(wrapped.finish);
    EXPECT_EQ(wrapped.dialer == inner, std::string_view(c.watched).empty());
    testing::Await(dialWriteRead(wrapped.dialer, async::Context::Background(),
                                 std::string_view(c.watched) == "plain" ? connect : hello));
    ASSERT_EQ(inner->conns.size(), 1u);
    // Bytes pass unchanged both ways.
    EXPECT_EQ(inner->conns[0]->out, std::string_view(c.watched) == "plain" ? connect : hello);
    wrapped.finish(nullptr);
    const auto lines = run.lines();
    if (std::string_view(c.watched) == "plain")
      EXPECT_EQ(lines,
                (std::vector<std::string>{"protocol running 已向 HTTP 代理发送 CONNECT，等待代理应答",
                                          "protocol running HTTP 代理已返回 200，内核正在读取 CONNECT 应答头",
                                          "protocol ok HTTP CONNECT 200 应答头已完整读取"}));
    else if (std::string_view(c.watched) == "tls")
      EXPECT_EQ(lines.size(), std::string_view(c.node).find("anytls") != std::string_view::npos ? 4u : 3u)
          << ::testing::PrintToString(lines);
    else
      EXPECT_TRUE(lines.empty());
  }
  // Without an emitter nothing is attached.
  auto node = value::ParseYAML("{type: trojan}");
  auto inner = std::make_shared<MemDialer>(Octs{});
  EXPECT_EQ(wrapDiagnosisDialer(node->AsMapping(), inner, nullptr, ManualClock().clock()).dialer, inner);
}

// A dial of a retry round that puts a wire finish in its round and fails.
async::Task<Result<constant::ConnPtr>> roundRefusing(std::shared_ptr<std::vector<std::string>> finished,
                                                     async::Context c) {
  // The round travels in the context of each dial. Leaving the wire's finish in it gives the retry
  // driver the means to report this dial's own error.
  auto r = coredns::dialRoundOf(c);
  if (r) {
    // The round is shared between its dial and the driver, so the field is written under the
    // round's lock.
    std::lock_guard lock(r->mu);
    r->tlsWire = [finished](const Error* e) { finished->push_back(e ? e->Text() : "none"); };
  }
  co_return Fail(Error("refused by the node"));
}

// The TLS wire of each connection is finished once, with its own dial's
// error: by the retry round that carried the dial, else by finishTLS.
TEST(DiagnosisWireDialer, EachDialsWireFinishedOnce) {
  const Octs hello = Record(22, Handshake(1, ClientHelloBody(Sni("node.test"))));
  const Octs sh = Record(22, Handshake(2, ServerHelloBody(0x1301, Ext(43, {3, 4}))));
  const std::string kStall = "node_tls error 已收到节点 ServerHello，未收到完成 TLS 握手所需的后续记录：";
  ProbeRun run;
  auto inner = std::make_shared<MemDialer>(sh);
  auto node = value::ParseYAML("{type: trojan}");
  auto wrapped = wrapDiagnosisDialer(node->AsMapping(), inner, run.emit(), run.clock.clock());
  // Outside a round: the last connection's wire, once.
  testing::Await(dialWriteRead(wrapped.dialer, async::Context::Background(), hello));
  Error first("first dial failed");
  wrapped.finish(&first);
  // The second call must add nothing: the wire has been given its end already.
  wrapped.finish(&first);
  auto lines = run.lines();
  // ClientHello, ServerHello, the end of the stream, and the verdict that carries the dial's
  // error.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "node_tls info 入口 TCP 流读取到 EOF，连接已关闭");
  EXPECT_EQ(lines[3], kStall + "first dial failed");

  // Inside a round: the round holds it and finishTLS finds none.
  run.steps.clear();
  auto round = std::make_shared<coredns::nodeDialRound>();
  // With the round in the context, the connection's wire is handed to that round and not kept by
  // the wrapped dialer.
  auto ctx = async::WithValue(async::Context::Background(), coredns::nodeRetryKey, round);
  testing::Await(dialWriteRead(wrapped.dialer, ctx, hello));
  wrapped.finish(&first);
  // Still three lines: finish found no wire of its own, so the error of the first dial cannot be
  // pinned on this connection.
  EXPECT_EQ(run.steps.size(), 3u);
  ASSERT_TRUE(round->tlsWire);
  Error second("second dial failed");
  round->tlsWire(&second);
  lines = run.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], kStall + "second dial failed");

  // The retry driver finishes its round's wire with that round's error,
  // and the proxy wrapper its dial's.
  auto finished = std::make_shared<std::vector<std::string>>();
  coredns::nodeDialFunc<constant::ConnPtr> failing = [finished](async::Context c) {
    return roundRefusing(finished, std::move(c));
  };
  auto driven =
      testing::Await(coredns::establishNodeStream(async::Context::Background(), "node.test", failing));
  EXPECT_FALSE(driven);
  // The stub refuses to dial with "no support". The wrapper has to pass that error on and give the
  // same text to its finish function.
  tlsDiagnosticProxy proxy(std::make_shared<testing::StubProxy>("n"),
                           [finished](const Error* e) { finished->push_back(e ? e->Text() : "none"); });
  EXPECT_EQ(proxy.Name(), "n");
  EXPECT_FALSE(testing::Await(
      proxy.DialContext(async::Context::Background(), std::make_shared<constant::Metadata>())));
  // One entry each, in the order of the two dials: neither the driver nor the wrapper finishes a
  // wire twice.
  EXPECT_EQ(*finished, (std::vector<std::string>{"refused by the node", "no support"}));
}

}  // namespace
}  // namespace zarvo::coreadapter::diagnosis
