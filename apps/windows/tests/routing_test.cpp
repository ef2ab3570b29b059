// The core client and the call routing against a scripted stand-in for the
// core's endpoint in this process; the exit and the start races across
// threads (this file is on the ThreadSanitizer list).
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/envelope.h"
#include "apps/windows/handover.h"
#include "apps/windows/json_splice.h"
#include "platform/namedevent.h"
#include "apps/windows/tests/support.h"

namespace zarvo::desktop {
namespace {

using namespace testing;
using nlohmann::json;
using std::chrono::milliseconds;

// The newline ends the reply line. The write result is dropped, so a client that has already hung
// up does not fail the script.
void Send(platform::ByteChannel& ch, std::string_view text) { (void)ch.WriteAll(std::string(text) + "\n"); }

// Reads until the client goes away.
void Drain(platform::ByteChannel& ch) {
  // The bytes are thrown away. Reading on is what keeps the connection open: a script that returns
  // closes it, and the client would then see IPC_CLOSED rather than its own deadline.
  char b[256];
  while (true) {
    auto n = ch.Read(b);
    if (!n || *n == 0) return;
  }
}

// Fits failure replies only. On a success there is no "error" object, so the lookup yields null
// and the conversion to a string throws, which fails the test.
std::string Code(const std::string& reply) { return json::parse(reply)["error"]["code"]; }
std::string Message(const std::string& reply) { return json::parse(reply)["error"]["message"]; }

// Base for the suites below. gtest builds a new fixture for each test, so install root, exit flag
// and request ids start afresh every time, while the endpoint folder is shared by the whole
// process.
class CoreTest : public ::testing::Test {
 protected:
  // The derived suites inherit this, so gtest calls it again for them. The static local keeps one
  // folder for the whole run, and the later calls set the same value again.
  static void SetUpTestSuite() {
    // This binary's own endpoint folder: it meets neither the user's core
    // nor another test binary's.
    static fs::path run = Scratch("desktop-run");
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  // Only the launcher is written. A test that wants a start to succeed has to call PlaceCore and
  // set host.on_start as well.
  void SetUp() override { WriteFile(root / "zarvo", "launcher", 0755); }
  void TearDown() override { fs::remove_all(root); }
  // The mode takes part in the decision: 0755 is accepted, while 0775, writable by the group,
  // makes the client refuse the start.
  void PlaceCore(mode_t mode = 0755) { WriteFile(root / "core" / "zarvo-dezoravu", "#!/bin/sh\n", mode); }
  // Shortens the waits around exit and polling only. DeadlineFor is static and takes no options,
  // so a request deadline such as the 2000 ms of updates.progress still runs in full.
  static CoreClientOptions Fast() {
    CoreClientOptions o;
    o.exit_wait = milliseconds(300);
    o.poll_wait = milliseconds(50);
    o.poll_sleep = milliseconds(10);
    return o;
  }

  // Members are built in this order and destroyed in reverse. The client is given the host,
  // transport, log and exit flag, so it has to stay last, and root has to come before the host.
  fs::path root = Scratch("desktop-install");
  // The host program sits one folder below the install root. That is why the client is expected to
  // find the core at root/core and not at root/app/core.
  ScratchHost host{root / "app" / "zarvo-host"};
  std::unique_ptr<CoreTransport> transport = NewLocalCoreTransport();
  RecordingLog log;
  // Non-zero once a desktop exit has begun. The client here and the routers of the derived suites
  // get this same object, so tests can watch it or clear it.
  std::atomic<uint8_t> exiting{0};
  CoreClient client{host, *transport, log, exiting, Fast()};
};

TEST_F(CoreTest, RequestAndReplyLines) {
  // The script echoes the payload back as data, so comparing the reply also shows that the payload
  // survived the way out.
  ScriptedCore core([](platform::ByteChannel& ch, const std::string& line) {
    auto j = json::parse(line);
    // The reply line and, in the same write, bytes after it.
    (void)ch.WriteAll(json{{"id", j["id"]}, {"ok", true}, {"data", j["payload"]}}.dump() + "\n{\"more\":1}\n");
  });
  // The number is 2^64-1, the largest unsigned 64-bit value. A trip through a double would turn it
  // into 18446744073709551616.
  std::string r1 = client.CoreRequest("core.select", R"({"group":"g","n":18446744073709551615})", true, false);
  std::string r2 = client.CoreRequest("core.snapshot", "{}", true, false);
  // Compared as text: the reply stops before the first newline, so the extra object is cut off.
  // The keys are in alphabetical order because that is how the script's dump writes them.
  EXPECT_EQ(r1, R"({"data":{"group":"g","n":18446744073709551615},"id":1,"ok":true})");
  // Ids count up within one client. A correct second reply also shows that the left-over bytes of
  // the first did not run into it.
  EXPECT_EQ(json::parse(r2)["id"], 2);
  auto lines = core.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]), json::parse(R"({"id":1,"method":"core.select","payload":{"group":"g","n":18446744073709551615}})"));
  // The endpoint was already being served, so permission to start a core was not used.
  EXPECT_EQ(host.starts, 0);
}

TEST_F(CoreTest, SizeLimits) {
  // Both sides of the boundary. The newline is not counted: a line of exactly kCoreLineLimit
  // characters passes although one more byte is sent.
  for (size_t size : {kCoreLineLimit, kCoreLineLimit + 1}) {
    // Each scripted core serves the same endpoint, so it lives for one pass of the loop and is
    // gone before the next one is made.
    ScriptedCore core([size](platform::ByteChannel& ch, const std::string&) { Send(ch, std::string(size, 'x')); });
    std::string r = client.CoreRequest("core.snapshot", "{}", true, false);
    if (size == kCoreLineLimit) {
      EXPECT_EQ(r.size(), size);
    } else {
      EXPECT_EQ(Code(r), "RESPONSE_TOO_LARGE");
      EXPECT_EQ(Message(r), text::kResponseTooLarge);
    }
  }
  ScriptedCore core([](platform::ByteChannel& ch, const std::string&) { Send(ch, "{}"); });
  // The string alone fills the limit, and the eight characters of {"a":""} push the payload over
  // it before the id and method are even added.
  std::string big = json{{"a", std::string(kCoreLineLimit, 'y')}}.dump();
  std::string r = client.CoreRequest("core.start", big, true, false);
  EXPECT_EQ(Code(r), "REQUEST_TOO_LARGE");
  EXPECT_EQ(Message(r), text::kRequestTooLarge);
  // Stopped before looking, so that no connection can still add a line after the check.
  core.Stop();
  EXPECT_TRUE(core.Lines().empty());  // nothing was written
}

TEST_F(CoreTest, TransportFaults) {
  // These faults come out as exceptions, unlike the failures in the other tests, which come back
  // as error replies.
  struct Row {
    const char* name;
    ScriptedCore::Script script;
    const char* method;
    std::string raised;
  } rows[] = {
      {"closes at once", [](platform::ByteChannel&, const std::string&) {}, "core.snapshot", "IPC_CLOSED"},
      {"half a line", [](platform::ByteChannel& ch, const std::string&) { (void)ch.WriteAll("{\"ok\":"); },
       "core.snapshot", "IPC_CLOSED"},
      // updates.progress may not start a core: its deadline is 2000 ms.
      {"silence", [](platform::ByteChannel& ch, const std::string&) { Drain(ch); }, "updates.progress",
       "IPC_TIMEOUT"},
  };
  for (auto& r : rows) {
    ScriptedCore core(r.script);
    try {
      // The start permission is part of the deadline. Passing false for updates.progress keeps the
      // silent row at two seconds.
      client.CoreRequest(r.method, "{}", std::string_view(r.method) != "updates.progress", false);
      // Reached only when the call returned, which none of these rows may do.
      ADD_FAILURE() << r.name;
    } catch (const HostError& e) {
      EXPECT_EQ(e.what(), r.raised) << r.name;
      // Converted inside the handler, because std::current_exception() is empty once the handler
      // is left. The reply carries the general code and not the IPC_ text.
      EXPECT_EQ(json::parse(EscapedFailureReply(std::current_exception()))["error"]["code"], "NATIVE_OPERATION_FAILED");
    }
  }
  // A payload that is no object is raised after the connection was made:
  // the core sees an empty connection.
  ScriptedCore core([](platform::ByteChannel& ch, const std::string&) { Send(ch, "{}"); });
  // Two kinds of bad payload: "" and "{" do not parse at all, while "[]" and "null" are proper
  // JSON but no object.
  for (const char* bad : {"[]", "", "{", "null"}) {
    EXPECT_ANY_THROW(client.CoreRequest("core.start", bad, true, false)) << bad;
  }
  core.Stop();
  EXPECT_TRUE(core.Lines().empty());
}

TEST_F(CoreTest, NoCore) {
  // With nothing to stop, the exit counts as done, so the client makes up a success itself instead
  // of reporting CORE_UNAVAILABLE.
  EXPECT_EQ(json::parse(client.CoreRequest("core.desktopExit", "{}", false, true)), json::parse(R"({"ok":true,"data":null})"));
  // Start not permitted: the message says that no connection was possible. With the permission but
  // no binary, as in the next call, it says that the core was not started.
  std::string r = client.CoreRequest("updates.progress", "{}", false, false);
  EXPECT_EQ(Code(r), "CORE_UNAVAILABLE");
  EXPECT_EQ(Message(r), text::kCoreNoConnect);
  r = client.CoreRequest("core.snapshot", "{}", true, false);  // no core binary
  EXPECT_EQ(Message(r), text::kCoreNotStarted);
  // The missing binary is noticed before the host is asked to start anything.
  EXPECT_EQ(host.starts, 0);
}

TEST_F(CoreTest, DesktopExitChecks) {
  // An exit is confirmed only if the core reports stopped as true and names the process that
  // really serves the endpoint. That is this test's own pid, so self + 1 plays a wrong process.
  const uint32_t self = host.ProcessId();  // the scripted core serves from this process
  struct Row {
    // The fractional row guards against truncation: for a pid of 4000 it sends 4000.5, which would
    // match if it were cut to an integer.
    json data;
    std::string_view message;
  } rows[] = {
      {{{"stopped", true}, {"pid", self + 1}}, text::kExitUnconfirmed},
      {{{"stopped", false}, {"pid", self}}, text::kExitUnconfirmed},
      {{{"pid", self}}, text::kExitUnconfirmed},
      {{{"stopped", true}}, text::kExitUnconfirmed},
      {{{"stopped", true}, {"pid", 1.0 * self + 0.5}}, text::kExitUnconfirmed},
      // Confirmed, but the serving process never ends.
      {{{"stopped", true}, {"pid", self}}, text::kExitLingers},
  };
  for (const auto& r : rows) {
    // Captures the row by reference, which holds because the scripted core ends with the same pass
    // of the loop.
    ScriptedCore core([&](platform::ByteChannel& ch, const std::string&) {
      Send(ch, json{{"id", 1}, {"ok", true}, {"data", r.data}}.dump());
    });
    // The last row names the right process, but that is the test itself and cannot end, so the
    // client has to give up after its exit wait.
    std::string reply = client.CoreRequest("core.desktopExit", "{}", false, true);
    EXPECT_EQ(Code(reply), "CORE_EXIT_PENDING") << r.data;
    EXPECT_EQ(Message(reply), r.message) << r.data;
  }
  ScriptedCore core([](platform::ByteChannel& ch, const std::string&) {
    Send(ch, R"({"id":1,"ok":false,"error":{"code":"X","message":"m","retryable":true}})");
  });
  // A refusal by the core is handed on character for character and is not turned into
  // CORE_EXIT_PENDING.
  EXPECT_EQ(client.CoreRequest("core.desktopExit", "{}", false, true),
            R"({"id":1,"ok":false,"error":{"code":"X","message":"m","retryable":true}})");
}

TEST(CoreDeadlines, Table) {
  // An accepted download timeout gains 5000 ms, so 30000 gives 35000, also when spelled 30000.0.
  // Zero, negative, fractional, text, missing or above 2147483647 all give 10000 instead.
  struct {
    const char* method;
    const char* payload;
    bool start;
    // 64 bits are needed: 2147483647 + 5000 is 2147488647, which no longer fits a signed 32-bit
    // integer.
    int64_t ms;
  } rows[] = {
      {"core.snapshot", "{}", false, 2000},      {"updates.progress", "{}", false, 2000},
      {"core.desktopExit", "{}", false, 45000},  {"updates.download", "{}", true, 180000},
      {"host.restoreState", "{}", true, 90000},  {"core.services", "{}", true, 70000},
      {"core.start", "{}", true, 45000},         {"core.subscriptionDownload", R"({"timeout":30000})", true, 35000},
      {"core.subscriptionDownload", R"({"timeout":30000.0})", true, 35000},
      {"core.subscriptionDownload", R"({"timeout":0})", true, 10000},
      {"core.subscriptionDownload", R"({"timeout":2.5})", true, 10000},
      {"core.subscriptionDownload", R"({"timeout":"30000"})", true, 10000},
      {"core.subscriptionDownload", R"({"timeout":2147483648})", true, 10000},
      {"core.subscriptionDownload", R"({"timeout":2147483647})", true, 2147488647},
      {"core.subscriptionDownload", R"({"timeout":-5})", true, 10000},
      {"core.subscriptionDownload", "{}", true, 10000},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CoreClient::DeadlineFor(r.method, r.payload, r.start).count(), r.ms) << r.method << " " << r.payload;
}

TEST_F(CoreTest, StartsOneCoreForTwoCallers) {
  PlaceCore();
  std::unique_ptr<ScriptedCore> core;
  std::mutex core_mu;
  // Runs on the thread of whichever caller does the start, hence the lock. It refers to locals
  // while the host outlives this body, so no start may be triggered after the two calls have
  // finished.
  host.on_start = [&] {
    std::lock_guard lock(core_mu);
    // Building the scripted core is what makes the endpoint appear. Before that, both callers find
    // nothing to connect to.
    core = std::make_unique<ScriptedCore>(
        [](platform::ByteChannel& ch, const std::string&) { Send(ch, R"({"id":0,"ok":true,"data":{}})"); });
    return true;
  };
  auto call = [&] { return client.CoreRequest("core.snapshot", "{}", true, false); };
  // The calls race on purpose. Whichever comes second has to use the core the first one started,
  // so the count below must be 1 in either order.
  auto a = std::async(std::launch::async, call);
  auto b = std::async(std::launch::async, call);
  EXPECT_EQ(json::parse(a.get())["ok"], true);
  EXPECT_EQ(json::parse(b.get())["ok"], true);
  EXPECT_EQ(host.starts, 1);
  // The data folder is per user, keyed by the SID, and is passed to the core on its command line.
  fs::path data = root / "config" / host.UserSid() / "core";
  EXPECT_EQ(host.started_exe, root / "core" / "zarvo-dezoravu");
  EXPECT_EQ(host.started_args, (std::vector<std::string>{"--data-dir", data.string()}));
  EXPECT_TRUE(fs::is_directory(data));
  // No endpoint at all before the start: the legacy backup step ran.
  EXPECT_EQ(ReadFile(data / "legacy-proxy-migration-v1.done"), "v1\n");
  core.reset();
}

TEST_F(CoreTest, OnlyTheInstallRootsCoreStarts) {
  // The host would agree to any start, so a count of 0 below means that the client itself refused.
  host.on_start = [] { return true; };
  // Planted beside and above the install root: never started.
  fs::path planted = root.parent_path() / "dist" / "core" / "zarvo-dezoravu";
  // One decoy lies outside the install root and one in its dist folder. A client without a
  // development tree must pass over both.
  WriteFile(planted, "#!/bin/sh\n", 0755);
  WriteFile(root / "dist" / "zarvo-dezoravu", "#!/bin/sh\n", 0755);
  // With no file in the core folder the answer is a path directly under the root. Nothing exists
  // there, so the request that follows reports that the core was not started.
  EXPECT_EQ(client.CoreExecutablePath(), root / "zarvo-dezoravu");
  EXPECT_EQ(Message(client.CoreRequest("core.snapshot", "{}", true, false)), text::kCoreNotStarted);
  EXPECT_EQ(host.starts, 0);
  // A development build walks up only inside its source tree.
  CoreClientOptions dev = Fast();
  // The tree ends at root, so the search may reach root/dist but not the decoy in the parent's
  // dist folder.
  dev.development_tree = root;
  CoreClient dev_client(host, *transport, log, exiting, dev);
  EXPECT_EQ(dev_client.CoreExecutablePath(), root / "dist" / "zarvo-dezoravu");
  // This folder lies outside root, so TearDown would leave it behind.
  fs::remove_all(root.parent_path() / "dist");
  // A core others may write to is not started either.
  PlaceCore(0775);
  EXPECT_EQ(Message(client.CoreRequest("core.snapshot", "{}", true, false)), text::kCoreNotStarted);
  EXPECT_EQ(host.starts, 0);
  // Same file, only the group's write bit is gone, and the path is accepted.
  PlaceCore(0755);
  EXPECT_EQ(client.CoreExecutablePath(), root / "core" / "zarvo-dezoravu");
}

// ---- routing ----

class RecordingHandover final : public TunHandover {
 public:
  // Plays a successful elevation. The caller's pending flag is set from leave_pending, which is
  // how a test leaves a hand-over open behind a good reply.
  std::string ElevateTun(std::string_view, bool& pending) override {
    ++elevations;
    pending = leave_pending;
    return R"({"ok":true,"data":{"state":"running","capabilities":{"tun":true}}})";
  }
  // An error reply leaves the flag set and ends the call. An empty string means settled, go on
  // with the call, and then the flag should be false; keep_flag breaks that rule so that the
  // router's check can be tested.
  std::string ResolvePendingElevation(bool stopping, bool& pending) override {
    ++resolves;
    last_stopping = stopping;
    if (answer_pending) return ErrorReply("ELEVATION_PENDING", "pending");
    if (!keep_flag) pending = false;
    return {};
  }
  int elevations = 0, resolves = 0;
  bool leave_pending = false, answer_pending = false, keep_flag = false, last_stopping = false;
};

class RoutingTest : public CoreTest {
 protected:
  // Answers a snapshot with the given core `tun` capability, any other
  // method with an empty success.
  ScriptedCore::Script Core(bool elevated) {
    // Captures by value, since the script lives on after this function has returned.
    return [elevated](platform::ByteChannel& ch, const std::string& line) {
      auto j = json::parse(line);
      if (j["method"] == "core.snapshot" || j["method"] == "core.tun")
        Send(ch, json{{"id", j["id"]}, {"ok", true},
                      {"data", {{"state", "running"}, {"capabilities", {{"tun", elevated}}}}}}
                     .dump());
      else
        Send(ch, json{{"id", j["id"]}, {"ok", true}, {"data", nullptr}}.dump());
    };
  }
  // Lists the methods in the order the core received them, so tests can check the sequence as well
  // as what was left out.
  static std::vector<std::string> Methods(ScriptedCore& c) {
    std::vector<std::string> out;
    for (auto& l : c.Lines()) out.push_back(json::parse(l)["method"]);
    return out;
  }
  RecordingHandover handover;
  // Gets the same exit flag as the client, so an exit begun through the router is visible to both.
  CoreRouter router{client, host, handover, exiting};
};

TEST_F(RoutingTest, MergeHostCapabilities) {
  // The figures are there to catch a parse and dump of the reply: 9007199254740993 is 2^53+1 and
  // would be rounded as a double, and 1.50 or 1E+2 would be respelled. Outside the edited objects
  // the text must stay as it came.
  struct Row {
    const char* name;
    // The core's tun value moves into tunRequiresAuthorization, inverted, while tun itself becomes
    // true. A core with tun false therefore yields tun true plus authorization required.
    std::string in;
    std::string out;  // empty: unchanged
  } rows[] = {
      {"not elevated, exact numbers kept",
       R"({"id":3,"ok":true,"data":{"state":"running","up":9007199254740993,"rate":1.50,"e":1E+2,"capabilities":{"x":-0.0,"tun":false}}})",
       R"({"id":3,"ok":true,"data":{"state":"running","up":9007199254740993,"rate":1.50,"e":1E+2,"capabilities":{"x":-0.0,"tun":true,"tunRequiresAuthorization":true,"openLogsFolder":true,"backgroundImage":true},"applicationMemory":1234}})"},
      {"elevated, old host figures replaced",
       R"({"ok":true,"data":{"applicationMemory":1,"state":"stopped","capabilities":{"tun":true,"openLogsFolder":false}}})",
       R"({"ok":true,"data":{"state":"stopped","capabilities":{"tun":true,"tunRequiresAuthorization":false,"openLogsFolder":true,"backgroundImage":true},"applicationMemory":1234}})"},
      {"white space", "{ \"ok\" : true , \"data\" : { \"state\" : \"running\" , \"capabilities\" : { } } }",
       "{ \"ok\" : true , \"data\" : {\"state\" : \"running\",\"capabilities\" : "
       "{\"tun\":true,\"tunRequiresAuthorization\":true,\"openLogsFolder\":true,\"backgroundImage\":true},"
       "\"applicationMemory\":1234} }"},
      {"the word in a string", R"({"ok":true,"data":{"note":"\"capabilities\"","n":12345678901234567890}})", ""},
      {"no state", R"({"ok":true,"data":{"capabilities":{"tun":false}}})", ""},
      {"a failure", R"({"ok":false,"data":{"state":"x","capabilities":{}}})", ""},
      {"capabilities not an object", R"({"ok":true,"data":{"state":"x","capabilities":[]}})", ""},
      {"no key", R"({"ok":true,"data":{"state":"s","caps":{}}})", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(router.MergeHostCapabilities(r.in), r.out.empty() ? r.in : r.out) << r.name;
  // Without a memory figure the applicationMemory key is left out altogether, not written as zero
  // or null.
  host.memory_.reset();
  EXPECT_EQ(router.MergeHostCapabilities(R"({"ok":true,"data":{"state":"s","capabilities":{}}})"),
            R"({"ok":true,"data":{"state":"s","capabilities":{"tun":true,"tunRequiresAuthorization":true,"openLogsFolder":true,"backgroundImage":true}}})");
  // Broken JSON and a top level that is no object raise, whereas the well-formed replies that do
  // not fit in the table above come back unchanged.
  EXPECT_ANY_THROW(router.MergeHostCapabilities(R"({"ok":true,"capabilities":)"));
  EXPECT_ANY_THROW(router.MergeHostCapabilities(R"(["capabilities"])"));
}

TEST(JsonSplice, ValidatesAsTheParserDoes) {
  // No expected results are listed because the JSON library is the judge. A new edge case only
  // needs its text added here.
  const char* texts[] = {
      "{}", " [ ] ", "\xef\xbb\xbf{}", "0", "-0", "01", "1.", ".5", "1e5", "1E+05", "1e", "-", "--1", "1.5e-3",
      R"("a\u00e9\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\x")", "\"\x01\"",
      "\"\xc3\xa9\"", "\"\xc3\"", "\"\xed\xa0\x80\"", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "[1,]", "[1 2]",
      "[[[[[]]]]]", "[[[[[]]]]", "{\"a\":{\"b\":[true,false,null]}}", "tru", "nul", "truex", "{} {}", "", " ",
      R"({"k":"v"})" "\n", "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]", "{\"\":0}", "[1,2,3]x",
  };
  for (const char* t : texts) EXPECT_EQ(ValidJson(t), json::accept(t)) << t;
  EXPECT_TRUE(ValidJson("1e400"));  // kept as spelled, where the parser refuses the overflow
}

TEST_F(RoutingTest, TunDecisions) {
  // Switching off goes straight to the core. Switching on first asks for a snapshot: a core with
  // the tun capability gets the request, otherwise the payload must allow elevation or the call is
  // refused without sending core.tun.
  struct Row {
    bool elevated;
    const char* payload;
    std::vector<std::string> methods;
    std::string code;  // empty: success
    int elevations;
  } rows[] = {
      {false, R"({"enabled":false})", {"core.tun"}, "", 0},
      {true, R"({"enabled":true})", {"core.snapshot", "core.tun"}, "", 0},
      {false, R"({"enabled":true})", {"core.snapshot"}, "TUN_AUTHORIZATION_REQUIRED", 0},
      {false, R"({"enabled":true,"allowElevation":true})", {"core.snapshot"}, "", 1},
  };
  for (const auto& r : rows) {
    ScriptedCore core(Core(r.elevated));
    // The recorder outlives the rows, so its count is reset to make each row's expectation stand
    // alone.
    handover.elevations = 0;
    std::string reply = router.CoreCall("core.tun", r.payload);
    EXPECT_EQ(Methods(core), r.methods) << r.payload;
    if (r.code.empty()) {
      // In the first row the core answers tun false, yet true is expected here: the router merges
      // the host's capabilities into this reply too.
      EXPECT_EQ(json::parse(reply)["data"]["capabilities"]["tun"], true);
    } else {
      EXPECT_EQ(Code(reply), r.code);
      EXPECT_EQ(Message(reply), text::kTunAuthorization);
    }
    EXPECT_EQ(handover.elevations, r.elevations);
  }
  EXPECT_ANY_THROW(router.CoreCall("core.tun", "[]"));
  EXPECT_ANY_THROW(router.CoreCall("core.tun", R"({"enabled":"yes"})"));
  // updates.progress never starts a core.
  PlaceCore();
  // Binary and host are both ready, so the count of 0 below can only come from the rule for this
  // method.
  host.on_start = [] { return true; };
  EXPECT_EQ(Message(router.CoreCall("updates.progress", "{}")), text::kCoreNoConnect);
  EXPECT_EQ(host.starts, 0);
}

TEST_F(RoutingTest, PendingHandover) {
  ScriptedCore core(Core(false));
  handover.leave_pending = true;
  // The snapshot shows no tun capability, so this goes to the hand-over, which succeeds but leaves
  // its flag set.
  router.CoreCall("core.tun", R"({"enabled":true,"allowElevation":true})");
  EXPECT_TRUE(router.PendingHandoverForTest());
  handover.answer_pending = true;
  // While a hand-over is pending, the router asks it before each call. Its error reply becomes the
  // answer and the core hears nothing.
  EXPECT_EQ(Code(router.CoreCall("core.stop", "{}")), "ELEVATION_PENDING");
  // The hand-over is told whether the waiting call is a stop, since it may then settle
  // differently.
  EXPECT_TRUE(handover.last_stopping);
  EXPECT_EQ(Code(router.CoreCall("core.snapshot", "{}")), "ELEVATION_PENDING");
  EXPECT_FALSE(handover.last_stopping);
  handover.answer_pending = false;
  handover.keep_flag = true;
  try {
    // The hand-over claims to be settled but leaves the flag set. The router raises instead of
    // sending the call in that contradictory state.
    router.CoreCall("core.snapshot", "{}");
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "pending core handoff was not resolved");
  }
  handover.keep_flag = false;
  EXPECT_EQ(json::parse(router.CoreCall("core.snapshot", "{}"))["ok"], true);
  EXPECT_FALSE(router.PendingHandoverForTest());
  // One snapshot belongs to the tun decision and one to the last call. The three calls in between
  // never reached the core.
  EXPECT_EQ(Methods(core), (std::vector<std::string>{"core.snapshot", "core.snapshot"}));
}

TEST_F(RoutingTest, DesktopExit) {
  // No core: confirmed at once, nothing started; the flag stays.
  PlaceCore();
  host.on_start = [] { return true; };
  // An absent core counts as stopped, so the exit is confirmed although the host was ready to
  // start one.
  EXPECT_TRUE(router.StopCoreForExit());
  EXPECT_EQ(host.starts, 0);
  EXPECT_EQ(Code(router.CoreCall("core.snapshot", "{}")), "DESKTOP_EXITING");
  EXPECT_EQ(Code(router.CoreCall("core.start", "{}")), "DESKTOP_EXITING");
  // The flag from the first exit is still set, so this one is turned away at once.
  EXPECT_FALSE(router.StopCoreForExit());  // a second exit sends nothing

  // A failed exit clears the flag: calls are served again.
  exiting.store(0);
  ScriptedCore core([](platform::ByteChannel& ch, const std::string& line) {
    if (json::parse(line)["method"] == "core.desktopExit")
      Send(ch, R"({"ok":true,"data":{"stopped":false}})");
    else
      Send(ch, R"({"ok":true,"data":null})");
  });
  // The core answers ok but with stopped false. That is no confirmation, so the exit fails and the
  // application has to stay usable.
  EXPECT_FALSE(router.StopCoreForExit());
  EXPECT_EQ(exiting.load(), 0);
  EXPECT_EQ(json::parse(router.CoreCall("core.snapshot", "{}"))["ok"], true);
}

TEST_F(RoutingTest, ExitWaitsForStateChangingCalls) {
  // The first promise reports that core.start has reached the core, the second holds back its
  // reply. Together they fix the order of the threads without any sleeps.
  std::promise<void> start_arrived, release;
  auto released = release.get_future().share();
  ScriptedCore core([&](platform::ByteChannel& ch, const std::string& line) {
    auto m = json::parse(line)["method"];
    if (m == "core.start") {
      // A promise can be set once only, so this script allows for a single core.start.
      start_arrived.set_value();
      released.wait();
      Send(ch, R"({"ok":true,"data":{"state":"running"}})");
    } else {
      Send(ch, R"({"ok":false,"error":{"code":"E","message":"m","retryable":false}})");
    }
  });
  auto start = std::async(std::launch::async, [&] { return router.CoreCall("core.start", "{}"); });
  // Without this wait the exit could set its flag first, and core.start would be refused instead
  // of being in progress.
  start_arrived.get_future().wait();
  // Needs its own thread, because it blocks until the running start has been answered.
  auto exit = std::async(std::launch::async, [&] { return router.StopCoreForExit(); });
  // The exit has begun once the flag is set; calls arriving now are refused.
  while (exiting.load() == 0) std::this_thread::yield();
  // These checks must not become ASSERTs. Returning before release is set would hang the test, as
  // the futures from std::async wait for their tasks when destroyed.
  EXPECT_EQ(Code(router.CoreCall("core.snapshot", "{}")), "DESKTOP_EXITING");
  EXPECT_EQ(Code(router.CoreCall("core.lan", "{}")), "DESKTOP_EXITING");
  // Only now can core.start finish, and after it the exit request can go out.
  release.set_value();
  EXPECT_EQ(json::parse(start.get())["ok"], true);
  EXPECT_FALSE(exit.get());  // the scripted core refuses the exit
  // The exit's request came only after the running start had its reply.
  EXPECT_EQ(Methods(core), (std::vector<std::string>{"core.start", "core.desktopExit"}));
}

// ---- the elevated hand-over, the consent played here ----

class FakeElevated final : public ElevatedProcess {
 public:
  explicit FakeElevated(uint32_t pid) : pid_(pid) {}
  uint32_t Pid() override { return pid_; }
  bool Exited() override { return exited; }
  // Answers at once without waiting, so rows where the process stays alive do not spend the time
  // asked for.
  bool WaitExit(milliseconds) override { return exited; }
  // A refusal counts only once the process has ended, since it is read from the exit status.
  bool Declined() override { return exited && declined; }
  std::atomic<bool> exited{false};
  bool declined = false;

 private:
  uint32_t pid_;
};

// Stands in for the administrator prompt: it records the command line and returns the outcome the
// test chose, without launching anything.
class PlayedConsent final : public ElevatedStarter {
 public:
  Started Start(const fs::path& exe, const std::vector<std::string>& a) override {
    ++starts;
    this->exe = exe;
    args = a;
    // The fifth argument is the name of the ready event, the value that follows --ready-event. The
    // size is checked before it is indexed.
    if (set_ready && a.size() > 4) {
      // Opens the event and does not create it, so the hand-over has to have created it before
      // calling Start.
      auto ev = platform::NamedEvent::Open(a[4], platform::NamedEvent::Access::kSet);
      if (ev) (void)(*ev)->Set();
    }
    // A process is handed back only for kStarted, even though the test may have set one for the
    // other outcomes.
    return {outcome, outcome == Outcome::kStarted ? process : nullptr};
  }
  Outcome outcome = Outcome::kStarted;
  bool set_ready = true;
  // Shared with the hand-over, so a test can let the process end later, while the hand-over is
  // still pending.
  std::shared_ptr<FakeElevated> process;
  int starts = 0;
  fs::path exe;
  std::vector<std::string> args;
};

class HandoverTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    PlaceCore();
    host.on_start = [] { return true; };
  }
  // The scripted core answers each method from `replies` (a success with
  // null data when not listed).
  ScriptedCore::Script Core() {
    // Looks up the reply for each request as it arrives, so a call to Reply takes effect in the
    // middle of a test. The lock is needed because the script and the test run on different
    // threads.
    return [this](platform::ByteChannel& ch, const std::string& line) {
      std::string m = json::parse(line)["method"];
      std::lock_guard lock(mu);
      auto it = replies.find(m);
      Send(ch, it == replies.end() ? R"({"ok":true,"data":null})" : it->second);
    };
  }
  void Reply(const std::string& method, const std::string& text) {
    std::lock_guard lock(mu);
    replies[method] = text;
  }
  // Hides the function of the same name in CoreTest. The client keeps that one's options, and
  // these apply to the hand-over only.
  static HandoverOptions Fast() {
    HandoverOptions o;
    o.ready_wait = milliseconds(200);
    o.abort_wait = milliseconds(10);
    o.confirm_window = milliseconds(300);
    o.confirm_attempts = 3;
    o.confirm_pause = milliseconds(10);
    return o;
  }
  std::mutex mu;
  std::map<std::string, std::string> replies;
  PlayedConsent consent;
  // Built from the client and the consent above it, and used by the router below it, so the order
  // of these members matters.
  ElevatedHandover elevated{client, host, consent, Fast()};
  CoreRouter router{client, host, elevated, exiting};
};

constexpr const char* kRunningTun = R"({"ok":true,"data":{"state":"running","tun":true,"capabilities":{"tun":true}}})";

TEST_F(HandoverTest, Outcomes) {
  // A process with this pid is the one serving the endpoint, so its snapshot counts as the
  // elevated core's. With self + 1 the answer comes from the old core.
  const uint32_t self = host.ProcessId();  // the scripted core's process
  using O = ElevatedStarter::Outcome;
  struct Row {
    const char* name;
    O outcome;
    uint32_t pid;
    bool ready, exits, declined;
    // An empty snapshot stands for a stopped core and an empty restore for a successful one; the
    // loop fills these in.
    std::string snapshot, restore;
    std::string code, message;
  } rows[] = {
      {"declined", O::kCancelled, self, false, false, false, "", "", "ELEVATION_CANCELLED", "已取消管理员授权，原有连接继续运行。"},
      {"declined, by exit status", O::kStarted, self, false, true, true, "", "", "ELEVATION_CANCELLED",
       "已取消管理员授权，原有连接继续运行。"},
      {"start failed", O::kFailed, self, false, false, false, "", "", "ELEVATION_FAILED", "无法请求管理员授权，原有连接继续运行。"},
      {"no process", O::kNoProcess, self, false, false, false, "", "", "ELEVATION_FAILED", "未取得授权进程，已取消交接请求。"},
      {"adapter on", O::kStarted, self, true, false, false, kRunningTun, "", "", ""},
      {"adapter off, reason", O::kStarted, self, true, false, false,
       R"({"ok":true,"data":{"state":"running","tun":false,"lastError":"boom"}})", "", "TUN_START_FAILED", "boom"},
      {"adapter off", O::kStarted, self, true, false, false, R"({"ok":true,"data":{"state":"running","tun":false}})", "",
       "TUN_START_FAILED", "虚拟网卡未能启动，已恢复原代理连接。"},
      {"not running, restored", O::kStarted, self, true, false, false, R"({"ok":true,"data":{"state":"stopped"}})",
       R"({"ok":true,"data":{}})", "TUN_START_FAILED", "虚拟网卡未能开启，已恢复原代理连接。"},
      {"not running, restore failed", O::kStarted, self, true, false, false, R"({"ok":true,"data":{"state":"error"}})",
       R"({"ok":false,"error":{"code":"X","message":"m","retryable":false}})", "ELEVATION_RECOVERY_FAILED",
       "虚拟网卡启动失败，原配置恢复也未成功，请重新连接。"},
      {"ended at once, old core runs", O::kStarted, self + 1, false, true, false, kRunningTun, "", "ELEVATION_FAILED",
       "虚拟网卡未能开启，原有代理仍在运行。"},
  };
  ScriptedCore core(Core());
  for (const auto& r : rows) {
    // 2^53+1 again: the state must travel from export to restore without passing through a double,
    // which would make it end in 992.
    Reply("host.exportState", R"({"ok":true,"data":{"start":{"n":9007199254740993}}})");
    Reply("core.snapshot", r.snapshot.empty() ? R"({"ok":true,"data":{"state":"stopped"}})" : r.snapshot);
    Reply("host.restoreState", r.restore.empty() ? R"({"ok":true,"data":{}})" : r.restore);
    consent.outcome = r.outcome;
    consent.set_ready = r.ready;
    // Each row gets a new process, so an exit from an earlier row does not carry over.
    consent.process = std::make_shared<FakeElevated>(r.pid);
    consent.process->exited = r.exits;
    consent.process->declined = r.declined;
    bool pending = false;
    std::string reply = elevated.ElevateTun("{}", pending);
    // Every row here ends settled, failures included. The open outcome has its own test below.
    EXPECT_FALSE(pending) << r.name;
    if (r.code.empty()) {
      // When the adapter is on, the elevated core's snapshot is itself the reply, unchanged.
      EXPECT_EQ(reply, r.snapshot) << r.name;
    } else {
      EXPECT_EQ(Code(reply), r.code) << r.name;
      EXPECT_EQ(Message(reply), r.message) << r.name;
    }
  }
  // The elevated core's switches, the events named as the core accepts.
  const std::string sid = host.UserSid();
  // The arguments are from the last row that was run. This has to be an ASSERT, because the lines
  // below index up to 6.
  ASSERT_EQ(consent.args.size(), 7u);
  EXPECT_EQ(consent.exe, root / "core" / "zarvo-dezoravu");
  EXPECT_EQ(std::vector<std::string>(consent.args.begin(), consent.args.begin() + 4),
            (std::vector<std::string>{"--enable-tun", "--owner-sid", sid, "--ready-event"}));
  const std::string& name = consent.args[4];
  EXPECT_TRUE(name.starts_with("Local\\zarvo-uac-" + sid + "-{")) << name;
  // 38 is a GUID of 36 characters plus its two braces, and the 1 is the hyphen after the SID.
  EXPECT_EQ(name.size(), std::string("Local\\zarvo-uac-").size() + sid.size() + 1 + 38);
  // The abort event reuses the name with a suffix, so the longer form has to be valid as well.
  EXPECT_TRUE(platform::ValidEventName(name + "-abort"));
  EXPECT_EQ(consent.args[5], "--data-dir");
  EXPECT_EQ(consent.args[6], (root / "config" / sid / "core").string());
  // The saved state went back as it was exported (integers exact).
  auto lines = core.Lines();
  auto restore = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return json::parse(l)["method"] == "host.restoreState";
  });
  // Stops the test if no restore was sent, since the next line dereferences the iterator.
  ASSERT_NE(restore, lines.end());
  EXPECT_NE(restore->find("9007199254740993"), std::string::npos);

  // A core that refuses the export: its reply, nothing started.
  int starts = consent.starts;
  Reply("host.exportState", R"({"ok":false,"error":{"code":"NOT_RUNNING","message":"m","retryable":false}})");
  bool pending = false;
  EXPECT_EQ(Code(elevated.ElevateTun("{}", pending)), "NOT_RUNNING");
  // The export comes before the prompt, so a core that refuses it spares the user the question.
  EXPECT_EQ(consent.starts, starts);
}

TEST_F(HandoverTest, UnconfirmedThenSettled) {
  ScriptedCore core(Core());
  const uint32_t self = host.ProcessId();
  Reply("host.exportState", R"({"ok":true,"data":{}})");
  Reply("core.snapshot", R"({"ok":true,"data":{"state":"running","capabilities":{"tun":false}}})");
  // Started, never ready, and not the endpoint's server: unconfirmed.
  consent.set_ready = false;
  // Alive, never ready, and with a pid other than the endpoint's server: the hand-over can confirm
  // neither success nor failure.
  consent.process = std::make_shared<FakeElevated>(self + 1);
  // Sent through the router, because the pending record that holds up the later calls is kept
  // there.
  std::string r = router.CoreCall("core.tun", R"({"enabled":true,"allowElevation":true})");
  EXPECT_EQ(Message(r), "管理员核心仍在退出或恢复，请稍后重试；原配置仍保存在内存中。");
  EXPECT_TRUE(router.PendingHandoverForTest());
  // While it runs and serves nothing: every call waits for it; no core is
  // started or asked.
  size_t asked = core.Lines().size();
  EXPECT_EQ(Message(router.CoreCall("core.snapshot", "{}")), "管理员核心仍在退出或恢复，请稍后重试；当前不会启动其他核心。");
  EXPECT_EQ(Message(router.CoreCall("core.stop", "{}")), "管理员核心仍在退出或恢复，请稍后重试；当前不会启动其他核心。");
  EXPECT_EQ(core.Lines().size(), asked);
  // It ended: a stop drops the record without a roll-back and is sent.
  consent.process->exited = true;
  EXPECT_EQ(json::parse(router.CoreCall("core.stop", "{}"))["ok"], true);
  EXPECT_FALSE(router.PendingHandoverForTest());
  EXPECT_EQ(json::parse(core.Lines().back())["method"], "core.stop");

  // Unconfirmed while the new core did not answer yet; settled once it
  // serves the endpoint and runs.
  Reply("core.snapshot", R"({"ok":false,"error":{"code":"BUSY","message":"m","retryable":true}})");
  // From here the hand-over is called directly with a local flag. The pid now matches the
  // endpoint's server, so only the BUSY snapshot keeps it unsettled.
  consent.process = std::make_shared<FakeElevated>(self);
  bool pending = false;
  EXPECT_EQ(Code(elevated.ElevateTun("{}", pending)), "ELEVATION_PENDING");
  ASSERT_TRUE(pending);
  // Asking again changes nothing while the core still answers BUSY, and the flag has to stay set.
  EXPECT_EQ(Code(elevated.ResolvePendingElevation(false, pending)), "ELEVATION_PENDING");
  EXPECT_TRUE(pending);
  Reply("core.snapshot", kRunningTun);
  // The empty string tells the caller to go on with its own call. The snapshot that settled the
  // matter is not returned.
  EXPECT_EQ(elevated.ResolvePendingElevation(false, pending), "");
  EXPECT_FALSE(pending);
  EXPECT_EQ(elevated.ResolvePendingElevation(false, pending), "");  // nothing left to settle
}

TEST_F(HandoverTest, NoConsentProgram) {
  // The system's own prompt: without pkexec nothing can ask the user.
  if (::access("/usr/bin/pkexec", X_OK) == 0) GTEST_SKIP() << "pkexec is installed: it would ask for real";
  ScriptedCore core(Core());
  Reply("host.exportState", R"({"ok":true,"data":{}})");
  // The real starter instead of PlayedConsent, so this covers the path on which no prompt program
  // can be run.
  auto starter = NewElevatedStarter();
  ElevatedHandover real{client, host, *starter, Fast()};
  bool pending = false;
  std::string r = real.ElevateTun("{}", pending);
  EXPECT_EQ(Code(r), "ELEVATION_FAILED");
  // The same result as the played kFailed outcome: nothing was started, so nothing is left pending
  // and the old connection goes on.
  EXPECT_EQ(Message(r), "无法请求管理员授权，原有连接继续运行。");
  EXPECT_FALSE(pending);
}

}  // namespace
}  // namespace zarvo::desktop
