/*
 * Tests the host's parts, from the command line and activation to the log, tray, window arithmetic
 * and backgrounds. Decision logic runs against scripted fakes that record calls and move a manual
 * clock, so waits cost no real time. The lock, the socket server and the background store run on
 * real files, sockets and GdkPixbuf in scratch folders. The instance test also forks a child that
 * changes its uid, so it needs the privilege to do that.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "apps/windows/host/activation.h"
#include "apps/windows/host/background.h"
#include "apps/windows/host/bridge_args.h"
#include "apps/windows/host/entry.h"
#include "apps/windows/host/instance_frames.h"
#include "apps/windows/host/linux/instance_linux.h"
#include "apps/windows/host/startup_log.h"
#include "apps/windows/host/tray_model.h"
#include "apps/windows/host/utf.h"
#include "apps/windows/host/window_geometry.h"
#include "apps/windows/tests/support.h"
#include "engine/common/text/encoding.h"

namespace zarvo::desktophost {
namespace {

namespace fs = std::filesystem;
using desktop::testing::ReadFile;
using desktop::testing::Scratch;
using desktop::testing::WriteFile;
using nlohmann::json;
using Ms = std::chrono::milliseconds;

// ---- entry ----

TEST(Entry, CommandForms) {
  // The expected link is compared in every row, so a switch or an unusable argument must also
  // leave it empty.
  struct Row {
    std::vector<std::string> args;
    EntryCommand::Form form;
    std::string link;
  } rows[] = {
      {{"--verify-update-package", "/p", "pub"}, EntryCommand::kVerifyUpdatePackage, ""},
      {{"--verify-update-package", "/p"}, EntryCommand::kRun, ""},  // two arguments: a normal start
      {{"--shutdown"}, EntryCommand::kShutdown, ""},
      {{"--SHUTDOWN"}, EntryCommand::kRun, ""},  // tested as a link, and none
      {{"--shutdown", "x"}, EntryCommand::kRun, ""},
      {{"ZARVO://import?x=1"}, EntryCommand::kRun, "ZARVO://import?x=1"},
      {{"plenk://a"}, EntryCommand::kRun, "plenk://a"},
      {{"zarvo:/a"}, EntryCommand::kRun, ""},
      {{"zarvo://a", "b"}, EntryCommand::kRun, ""},
      {{}, EntryCommand::kRun, ""},
  };
  for (const auto& r : rows) {
    auto c = ParseEntryCommand(r.args);
    EXPECT_EQ(c.form, r.form) << testing::PrintToString(r.args);
    EXPECT_EQ(c.link, r.link) << testing::PrintToString(r.args);
  }
  // The table does not look at the package and publisher, so they are checked here.
  auto v = ParseEntryCommand({"--verify-update-package", "/pkg", "Pub"});
  EXPECT_EQ(v.package, "/pkg");
  EXPECT_EQ(v.publisher, "Pub");
}

TEST(Entry, ExitStatuses) {
  // The low byte of 0x800705B4 is 0xB4, which is 180. The next code is also too big for a byte,
  // but it gets 1 and not its low byte 5.
  EXPECT_EQ(ExitStatus(kActivationTimeoutCode, false), 180);
  EXPECT_EQ(ExitStatus(0x80004005, false), 1);
  EXPECT_EQ(ExitStatus(2, false), 2);
  EXPECT_EQ(ExitStatus(0, false), 0);
  // As an int the code is negative; casting it back shows that no bit was lost.
  EXPECT_EQ(static_cast<uint32_t>(ExitStatus(kActivationTimeoutCode, true)), kActivationTimeoutCode);
}

// A manual clock: sleeping moves it; each call of the probe costs nothing.
class ScriptedProbe final : public InstanceProbe {
 public:
  // Moved by Sleep and by unanswered pings alone, which makes the elapsed times in the tests
  // exact.
  Ms now{0};
  int find_after_ms = 0;  // the instance's socket appears then; -1 never
  // Compared with the clock at the moment Ping is called. A ping begun at 2,990 ms with an answer
  // due at 3,000 ms still fails and uses its whole timeout.
  int answer_after_ms = 0;
  uint32_t handover_result = 1;
  std::vector<std::u16string> handed;
  int pings = 0;

  Ms Now() override { return now; }
  void Sleep(Ms ms) override { now += ms; }
  bool Find() override { return find_after_ms >= 0 && now.count() >= find_after_ms; }
  std::optional<uint32_t> Ping(Ms timeout) override {
    ++pings;
    // The tag is the answer a live instance gives to a ping; ServedInstance's handler below
    // returns the same.
    if (now.count() >= answer_after_ms) return frames::kHandOverTag;
    now += timeout;  // no answer: the whole time-out passes
    return std::nullopt;
  }
  std::optional<uint32_t> HandOver(std::u16string_view link, Ms) override {
    // Copied, because the view need not outlive the call. Refused links are recorded too.
    handed.emplace_back(link);
    return handover_result;
  }
};

TEST(Activation, WaitsOnTheManualClock) {
  {
    // With an empty link, a found and answering instance is enough: nothing is handed over and no
    // time passes.
    ScriptedProbe p;  // ready at once, no link
    EXPECT_TRUE(ActivateWhenReady(u"", p));
    EXPECT_EQ(p.now, Ms(0));
    EXPECT_TRUE(p.handed.empty());
  }
  {
    ScriptedProbe p;  // still starting: found after 1 s, answering after 3 s
    p.find_after_ms = 1000;
    p.answer_after_ms = 3000;
    EXPECT_TRUE(ActivateWhenReady(u"zarvo://x", p));
    EXPECT_GE(p.now, Ms(3000));
    // The upper limit leaves less than 200 ms for whatever ping or sleep was under way when the
    // instance began to answer.
    EXPECT_LT(p.now, Ms(3200));
    ASSERT_EQ(p.handed.size(), 1u);
    EXPECT_EQ(p.handed[0], u"zarvo://x");
  }
  {
    ScriptedProbe p;  // never there: gives up at 8 s exactly
    p.find_after_ms = -1;
    EXPECT_FALSE(ActivateWhenReady(u"", p));
    // An exact 8,000 means that no sleep may overrun the window.
    EXPECT_EQ(p.now, Ms(8000));
  }
  {
    ScriptedProbe p;  // hung: pings time out until the window closes
    // About 12 days in milliseconds, far beyond the 8 second window, so no ping is ever answered.
    p.answer_after_ms = 1 << 30;
    EXPECT_FALSE(ActivateWhenReady(u"", p));
    EXPECT_EQ(p.now, Ms(8000));
    // More than 60 pings in 8,000 ms means that a round takes less than about 133 ms on average,
    // so a single hung ping cannot use up the window.
    EXPECT_GT(p.pings, 60);
  }
  {
    ScriptedProbe p;  // the link is refused (a full queue): stop at once
    p.handover_result = 0;
    // A refusal is final. The clock still stands at 0, so there was neither a wait nor a second
    // try.
    EXPECT_FALSE(ActivateWhenReady(u"zarvo://x", p));
    EXPECT_EQ(p.now, Ms(0));
  }
  {
    ScriptedProbe p;  // an invalid link is not even tried
    EXPECT_FALSE(ActivateWhenReady(u"http://x", p));
    // The link is checked before the first contact with the instance.
    EXPECT_EQ(p.pings, 0);
  }
}

// Plays the system's part for RunEntry. Steps with an effect are written to `calls` in order;
// asking for the lock, the probe or the queue is not recorded, so the expected lists leave those
// out.
class ScriptedEntry final : public EntryPlatform {
 public:
  Lock lock = Lock::kOwned;
  bool quit_found = true;
  bool acquire = true;
  ScriptedProbe probe;
  ActivationLinkQueue links;
  std::vector<std::string> calls;

  int VerifyUpdatePackage(const std::string& package, const std::string&) override {
    calls.push_back("verify");
    // The path chooses the result, so the rows can show that RunEntry passes both 1 and 2 through
    // unchanged.
    return package == "/missing" ? 2 : 1;
  }
  Lock CreateInstanceLock() override { return lock; }
  bool AcquireInstanceLock(Ms wait) override {
    // The wait is part of the entry, which tells the 55,000 ms wait of a shutdown from the single
    // try of a second start.
    calls.push_back("acquire " + std::to_string(wait.count()));
    return acquire;
  }
  bool PostQuitToRunning() override {
    calls.push_back("quit");
    return quit_found;
  }
  InstanceProbe& Probe() override { return probe; }
  void ShowRunningWindow() override { calls.push_back("show"); }
  ActivationLinkQueue& Links() override { return links; }
  uint32_t RunUserInterface() override {
    calls.push_back("run");
    return 0;
  }
  void ReleaseInstanceLock() override { calls.push_back("release"); }
};

TEST(Entry, RunsOnePerUser) {
  using L = EntryPlatform::Lock;
  // `quit_found`, `acquire` and `handover` matter only in rows where the lock is held elsewhere.
  // Elsewhere they are filler, and the expected calls show that they were not consulted.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    L lock;
    bool quit_found, acquire;
    uint32_t handover, code;
    std::vector<std::string> calls;
  } rows[] = {
      {"verify refused", {"--verify-update-package", "/p", "x"}, L::kFailed, true, true, 1, 1, {"verify"}},
      {"verify unopened", {"--verify-update-package", "/missing", "x"}, L::kOwned, true, true, 1, 2, {"verify"}},
      {"lock fails", {}, L::kFailed, true, true, 1, 1, {}},
      {"first start", {}, L::kOwned, true, true, 1, 0, {"run", "release"}},
      {"shutdown, none running", {"--shutdown"}, L::kOwned, true, true, 1, 0, {"release"}},
      {"shutdown, no window", {"--shutdown"}, L::kHeldElsewhere, false, true, 1, 2, {"quit"}},
      {"shutdown, released", {"--shutdown"}, L::kHeldElsewhere, true, true, 1, 0, {"quit", "acquire 55000", "release"}},
      {"shutdown, held on", {"--shutdown"}, L::kHeldElsewhere, true, false, 1, 2, {"quit", "acquire 55000"}},
      {"second start", {"zarvo://a"}, L::kHeldElsewhere, true, true, 1, 0, {"show"}},
      {"link refused, other still runs", {"zarvo://a"}, L::kHeldElsewhere, true, false, 0, kActivationTimeoutCode,
       {"acquire 0"}},
      {"link refused, other ended", {"zarvo://a"}, L::kHeldElsewhere, true, true, 0, 0, {"acquire 0", "run", "release"}},
  };
  for (const auto& r : rows) {
    // Made anew for each row, so calls, clock and queue start empty.
    ScriptedEntry e;
    e.lock = r.lock;
    e.quit_found = r.quit_found;
    e.acquire = r.acquire;
    e.probe.handover_result = r.handover;
    EXPECT_EQ(RunEntry(ParseEntryCommand(r.args), e), r.code) << r.name;
    // Comparing the whole list also catches extra steps, such as a release of a lock that was
    // never taken.
    EXPECT_EQ(e.calls, r.calls) << r.name;
  }
  // The rows above do not look at the queue. Here the lock is owned, so the start link goes into
  // this process's own queue.
  ScriptedEntry first;  // the first instance queues its own link
  RunEntry(ParseEntryCommand({"zarvo://start"}), first);
  EXPECT_EQ(json::parse(first.links.Poll())["data"], json::array({"zarvo://start"}));
}

// ---- startup.log ----

TEST(StartupLog, Redaction) {
  Redactor r;
  // The first five rows lose the whole message because a credential key is followed by ":" or "=".
  // The later ones lose just the secret part, and "subway" shows that a path segment must match in
  // full.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"Warning: PassWord: hunter2", "诊断事件包含认证信息"},
      {"{\"token\" = 1}", "诊断事件包含认证信息"},
      {"uuid=abc", "诊断事件包含认证信息"},
      {"client-key: x", "诊断事件包含认证信息"},
      {"private-key : y", "诊断事件包含认证信息"},
      {"fetch https://user:pw@host.example/path failed", "fetch https://host.example/path failed"},
      {"see http://a@b/c and https://x/y", "see http://b/c and https://x/y"},
      {"GET https://h.example/api/sub/abcdef?x=1 done", "GET https://h.example/api/sub/ done"},
      {"https://h.example/subscribe/token123", "https://h.example/subscribe/"},
      {"https://h.example/subway/x stays", "https://h.example/subway/x stays"},
      {"header bearer abc.def,next", "header Bearer ***,next"},
      {"id 0F8FAD5B-D9CB-469F-A165-70867728950E joined", "id *** joined"},
      {"plain text", "plain text"},
  };
  for (const auto& row : rows) EXPECT_EQ(r.Redact(row.in), row.out) << row.in;
  // A long text is cut before matching, on a character boundary.
  std::string long_text(4095, 'a');
  // The first of these characters takes bytes 4,096 to 4,098, so a cut at 4,096 would split it.
  // The cut moves back to 4,095.
  long_text += "中文";
  EXPECT_EQ(r.Redact(long_text), std::string(4095, 'a'));
}

TEST(StartupLog, LineForm) {
  // CR and LF are replaced one by one, which gives two spaces.
  EXPECT_EQ(FormatLogLine("a\r\nb", LogLevel::kError), "[error] a  b\n");
  // The limit applies to the text alone; the prefix and the line feed come on top of it.
  EXPECT_EQ(FormatLogLine(std::string(5000, 'x'), LogLevel::kInfo), "[info] " + std::string(4096, 'x') + "\n");
  // 4094 bytes and a three-byte character: the character is not torn.
  std::string torn = std::string(4094, 'x') + "中";
  EXPECT_EQ(FormatLogLine(torn, LogLevel::kWarning), "[warning] " + std::string(4094, 'x') + "\n");
  // Stray bytes stay bytes.
  EXPECT_EQ(CutUtf8(std::string(3, '\x80'), 2), std::string(2, '\x80'));
  // The emoji takes four bytes, so the whole string has six. At five the character is dropped
  // entirely, at six it fits.
  EXPECT_EQ(CutUtf8("ab\xF0\x9F\x98\x80", 5), "ab");
  EXPECT_EQ(CutUtf8("ab\xF0\x9F\x98\x80", 6), "ab\xF0\x9F\x98\x80");
}

TEST(StartupLog, LimitsRestartTheFile) {
  fs::path dir = Scratch("startuplog");
  StartupLogFile log([&] { return dir; });
  fs::path file = dir / "startup.log";
  log.Write("old", LogLevel::kInfo);  // the first line of a run starts anew
  EXPECT_EQ(ReadFile(file), "[info] old\n");
  // The restart flag truncates the file although no limit is reached. This line counts as the
  // first info line, and the loop below brings the count to exactly 20.
  log.Write("begin", LogLevel::kInfo, true);
  for (int i = 2; i <= 20; ++i) log.Write("i" + std::to_string(i), LogLevel::kInfo);
  // Levels are counted apart, so a warning still fits when the info lines are used up.
  log.Warning("w");
  EXPECT_NE(ReadFile(file).find("[info] i20\n[warning] w\n"), std::string::npos);
  // The info count stands at 20, so this line truncates the file. The warning goes with it, and
  // all counters start again.
  log.Write("twenty-first", LogLevel::kInfo);
  EXPECT_EQ(ReadFile(file), "[info] twenty-first\n");
  // The byte limit: 1 MiB since the restart.
  std::string big(4000, 'b');
  // Each line has 4,009 bytes with its prefix and line feed, about 196 KB in all. That is below
  // the byte limit, and 49 lines leave room for one more error.
  for (int i = 0; i < 49; ++i) log.Write(big, LogLevel::kError);
  uint64_t size = fs::file_size(file);
  EXPECT_GT(size, 150000u);
  log.OnUiLog(StartupLogFile::UiLevel::kInfo, "dropped");
  log.OnUiLog(StartupLogFile::UiLevel::kTrace, "dropped");
  // Becomes the 50th error line. It is still appended, so the text after the old size is exactly
  // this one line, and the two dropped messages left no trace.
  log.OnUiLog(StartupLogFile::UiLevel::kFatal, "token: x");
  EXPECT_EQ(ReadFile(file).substr(size), "[error] 诊断事件包含认证信息\n");
  // With 50 errors counted, the file starts anew and holds this line alone.
  log.OnUiLog(StartupLogFile::UiLevel::kError, "51st error");
  EXPECT_EQ(ReadFile(file), "[error] 51st error\n");
  // A folder that cannot be prepared loses the line silently.
  StartupLogFile lost([]() -> fs::path { throw std::runtime_error("LOG_DIRECTORY_INVALID"); });
  // The folder callback throws inside Write; an exception that got out would fail the test.
  lost.Write("x", LogLevel::kError);
  fs::remove_all(dir);
}

// ---- activation links and frames ----

TEST(Activation, Links) {
  // The prefix has 8 units, so this link has exactly kMaxLinkUnits. The last row adds one unit and
  // must fail.
  std::u16string max = u"zarvo://" + std::u16string(kMaxLinkUnits - 8, u'a');
  struct Row {
    std::u16string link;
    bool ok;
  } rows[] = {
      {u"zarvo://x", true},       {u"PLENK://x", true}, {u"Zarvo://", true},          {u"zarvo:/x", false},
      {u"zarvo://a\nb", false},   {u"zarvo://a\rb", false}, {std::u16string(u"zarvo://a\0b", 11), false},
      {u"", false},               {u"zarvo:", false},   {u"https://x", false},        {max, true},
      {max + u"a", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsActivationLink(r.link), r.ok) << r.link.size();
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text is refused although its prefix is
  // right.
  EXPECT_FALSE(IsActivationLinkUtf8("zarvo://\xff"));

  ActivationLinkQueue q;
  EXPECT_EQ(q.Poll(), R"({"data":[],"ok":true})");
  EXPECT_TRUE(q.Enqueue(u"zarvo://1"));
  EXPECT_TRUE(q.Enqueue(u"zarvo://1"));  // already queued: accepted, once
  EXPECT_TRUE(q.Enqueue(u"ZARVO://1"));  // case-sensitive duplicates
  // Six more links join the two already queued, which fills the queue with eight.
  for (int i = 2; i <= 7; ++i) EXPECT_TRUE(q.Enqueue(u"zarvo://" + std::u16string(1, char16_t(u'0' + i))));
  EXPECT_FALSE(q.Enqueue(u"zarvo://9"));  // a ninth
  // The search for a duplicate comes before the check for room, so a full queue still accepts a
  // link it already holds.
  EXPECT_TRUE(q.Enqueue(u"zarvo://1"));   // a queued one is still accepted
  EXPECT_FALSE(q.Enqueue(u"x"));
  // One poll takes out everything in order of arrival. That is why the link refused above as the
  // ninth is accepted afterwards.
  auto polled = json::parse(q.Poll());
  EXPECT_EQ(polled["data"].size(), 8u);
  EXPECT_EQ(polled["data"][0], "zarvo://1");
  EXPECT_EQ(polled["data"][1], "ZARVO://1");
  EXPECT_TRUE(q.Enqueue(u"zarvo://9"));
  EXPECT_TRUE(q.Enqueue(max));
}

TEST(Activation, Frames) {
  using frames::Decoded;
  // The answer is the number's four bytes, the highest first, which spell readable text for this
  // tag.
  EXPECT_EQ(frames::EncodeAnswer(frames::kHandOverTag), "ZRV1");
  auto ping = frames::DecodeRequest(frames::EncodeRequest(frames::kPingMessage));
  EXPECT_EQ(ping.status, Decoded::kRequest);
  EXPECT_EQ(ping.request.message, frames::kPingMessage);
  // Three bytes are too few to decide anything, so the decoder asks for more instead of refusing.
  EXPECT_EQ(frames::DecodeRequest(std::string_view("\0\0\x80", 3)).status, Decoded::kNeedMore);
  EXPECT_EQ(frames::DecodeRequest(frames::EncodeRequest(0x8050)).status, Decoded::kInvalid);
  // A connection carries a single request, so a byte after a complete one makes the frame invalid.
  EXPECT_EQ(frames::DecodeRequest(frames::EncodeRequest(frames::kQuitMessage) + "x").status, Decoded::kInvalid);

  std::u16string max = u"zarvo://" + std::u16string(kMaxLinkUnits - 8, u'q');
  std::string good = frames::HandOverBytes(u"zarvo://a");
  // Every row is a complete frame that DecodeRequest accepts. `link` says whether HandOverLink
  // then takes the payload: right tag, whole units, one closing NUL and none inside.
  struct Row {
    const char* name;
    uint32_t tag;
    std::string bytes;
    bool link;
  } rows[] = {
      {"good", frames::kHandOverTag, good, true},
      {"16,384 units", frames::kHandOverTag, frames::HandOverBytes(max), true},
      {"odd", frames::kHandOverTag, good + "x", false},
      {"unterminated", frames::kHandOverTag, good.substr(0, good.size() - 2), false},
      {"inner NUL", frames::kHandOverTag, frames::HandOverBytes(std::u16string(u"zarvo://\0a", 10)), false},
      {"wrong tag", 0x5A525632, good, false},
      {"two bytes", frames::kHandOverTag, std::string(2, '\0'), false},
      {"one unit", frames::kHandOverTag, std::string("a\0\0\0", 4), true},  // framed well; no link
      {"two NULs", frames::kHandOverTag, std::string(4, '\0'), false},
  };
  for (const auto& r : rows) {
    auto d = frames::DecodeRequest(frames::EncodeHandOver(r.tag, r.bytes));
    ASSERT_EQ(d.status, Decoded::kRequest) << r.name;
    EXPECT_EQ(frames::HandOverLink(d.request).has_value(), r.link) << r.name;
  }
  // Past 32,770 bytes the frame is refused from its header alone.
  std::string header = frames::EncodeHandOver(frames::kHandOverTag, "").substr(0, 8);
  frames::PutU32(header, frames::kMaxHandOverBytes + 2);
  EXPECT_EQ(frames::DecodeRequest(header).status, Decoded::kInvalid);
  auto partial = frames::EncodeHandOver(frames::kHandOverTag, good);
  // One missing byte keeps the frame open; it is not taken for a short payload.
  EXPECT_EQ(frames::DecodeRequest(partial.substr(0, partial.size() - 1)).status, Decoded::kNeedMore);
  auto link = frames::HandOverLink(frames::DecodeRequest(partial).request);
  EXPECT_EQ(*link, u"zarvo://a");
}

// The instance socket served by a poll loop of its own, as the main loop
// serves it in the program.
class ServedInstance {
 public:
  explicit ServedInstance(InstancePaths paths) : paths_(std::move(paths)) {
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    // Built before the thread starts, so the listening descriptor is already in fds_ when the loop
    // first looks.
    server_ = std::make_unique<InstanceServer>(
        paths_,
        [this](const frames::Request& r) -> uint32_t {
          if (r.message == frames::kPingMessage) return frames::kHandOverTag;
          if (r.message == frames::kQuitMessage) {
            ++quits;
            return 0;
          }
          auto link = frames::HandOverLink(r);
          // A payload that is no hand-over and a link the queue refuses both give 0, so a client
          // cannot tell them apart.
          return link && links.Enqueue(*link) ? 1 : 0;
        },
        InstanceServer::Watch{[this](int fd) {
                                // The callbacks run on the constructing thread, on the loop's
                                // thread and, during shutdown, on the destroying one.
                                std::lock_guard lock(mu_);
                                fds_.insert(fd);
                              },
                              [this](int fd) {
                                std::lock_guard lock(mu_);
                                fds_.erase(fd);
                              }});
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: the byte wakes the loop, the join waits until it has left OnReadable, and
  // only then does the server go. The server's destructor still calls the watch callbacks, so mu_
  // and fds_ must be alive.
  ~ServedInstance() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    server_.reset();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  ActivationLinkQueue links;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> quits{0};

 private:
  void Run() {
    for (;;) {
      std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
      {
        // The set is copied under the lock, which is then let go. OnReadable calls back into add
        // and remove, which take the same mutex and change the set.
        std::lock_guard lock(mu_);
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      // Entry 0 is the wake pipe; anything on it ends the loop.
      if (p[0].revents) return;
      for (size_t i = 1; i < p.size(); ++i)
        if (p[i].revents) server_->OnReadable(p[i].fd);
    }
  }
  InstancePaths paths_;
  int wake_[2]{-1, -1};
  std::mutex mu_;
  std::set<int> fds_;
  std::unique_ptr<InstanceServer> server_;
  std::thread thread_;
};

TEST(Instance, LockAndSocket) {
  // The extra level does not exist yet, so Create has to make it, and its mode can be checked
  // below.
  fs::path dir = Scratch("instance") / "run";
  InstancePaths paths{dir, "S-1-22-1-" + std::to_string(::geteuid())};
  // A flock belongs to the open file and not to the process, so two objects in one process compete
  // as two programs would.
  InstanceLock first(paths), second(paths);
  EXPECT_EQ(first.Create(), EntryPlatform::Lock::kOwned);
  EXPECT_EQ(desktop::testing::ModeOf(dir), 0700u);
  EXPECT_EQ(second.Create(), EntryPlatform::Lock::kHeldElsewhere);
  // Create failed to get the lock but left the descriptor open, which Acquire needs for its try.
  EXPECT_FALSE(second.Acquire(Ms(0)));

  // The server will run inside this test program, so the test's own executable name is the one
  // Find must see.
  InstanceClient none(paths, "apps_windows_host_test");
  EXPECT_FALSE(none.Find());
  EXPECT_FALSE(none.Ping(Ms(100)));
  {
    ServedInstance served(paths);
    EXPECT_EQ(desktop::testing::ModeOf(paths.Socket()), 0600u);
    InstanceClient client(paths, "apps_windows_host_test");
    EXPECT_TRUE(client.Find());
    EXPECT_FALSE(InstanceClient(paths, "zarvo").Find());  // not the desktop host's image
    EXPECT_EQ(client.Ping(Ms(2000)), frames::kHandOverTag);
    EXPECT_EQ(client.HandOver(u"zarvo://one", Ms(2000)), 1u);
    // Sent twice on purpose: both are accepted, but the poll at the end shows the link once.
    EXPECT_EQ(client.HandOver(u"zarvo://one", Ms(2000)), 1u);
    // The frame is sound and the handler runs, but the queue refuses the link.
    EXPECT_EQ(client.HandOver(u"http://no", Ms(2000)), 0u);
    std::string good = frames::HandOverBytes(u"zarvo://two");
    // Malformed frames get an answer of 0. That differs from no answer at all, which would come
    // back as an empty optional.
    for (const std::string& frame :
         {frames::EncodeHandOver(0x1234, good), frames::EncodeHandOver(frames::kHandOverTag, good + "x"),
          frames::EncodeHandOver(frames::kHandOverTag, good.substr(0, good.size() - 2)), frames::EncodeRequest(0x8050)})
      EXPECT_EQ(client.Exchange(frame, Ms(2000)), 0u);
    std::string huge = frames::EncodeHandOver(frames::kHandOverTag, "").substr(0, 8);
    // Announces 1 MiB and sends none of it. A server that waited for the payload would let the
    // client run into its timeout.
    frames::PutU32(huge, 1 << 20);
    EXPECT_EQ(client.Exchange(huge, Ms(2000)), 0u);  // answered from the header
    EXPECT_TRUE(client.Quit(Ms(2000)));
    // The handler runs before the answer is sent, so the count is final once Quit has returned.
    EXPECT_EQ(served.quits, 1);

    // Another uid is closed unread: no answer at all. The folder and the
    // socket are opened up for it, so only the peer check stands between.
    ::chmod(dir.parent_path().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod(paths.Socket().c_str(), 0666);
    // The child checks from another uid and leaves through _exit, so it neither runs the parent's
    // destructors nor reports test results of its own.
    pid_t child = ::fork();
    if (child == 0) {
      // The exit codes name the step that went wrong: 3 for the change of uid, 4 for the connect,
      // 5 for an answer that should not have come.
      if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, paths.Socket().c_str());
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
      std::string ping = frames::EncodeRequest(frames::kPingMessage);
      (void)!::send(s, ping.data(), ping.size(), MSG_NOSIGNAL);
      // End of stream and a reset connection both count as a pass; only received bytes are a
      // failure.
      char buf[4];
      ::_exit(::recv(s, buf, sizeof(buf), 0) > 0 ? 5 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused link, the malformed frames and the other uid's ping have left nothing in the
    // queue.
    EXPECT_EQ(json::parse(served.links.Poll())["data"], json::array({"zarvo://one"}));
  }
  // The server's destructor removes the socket file, so a later client finds nothing to connect
  // to.
  EXPECT_FALSE(fs::exists(paths.Socket()));
  first.Release();
  // The same descriptor that was refused above gets the lock now, without another Create.
  EXPECT_TRUE(second.Acquire(Ms(0)));
  fs::remove_all(dir.parent_path());
}

// ---- tray ----

TEST(Tray, MenuModel) {
  using namespace tray_bits;
  // Flattens an item to "id:text", with " grey" when disabled and " on" when checked, so a whole
  // menu compares as a list of strings.
  auto row = [](const TrayMenuItem& i) {
    return i.separator ? std::string("-") : fmt::format("{}:{}{}{}", i.id, i.text, i.enabled ? "" : " grey", i.checked ? " on" : "");
  };
  auto rows = [&](const TrayMenuModel& m) {
    std::vector<std::string> out;
    for (const auto& i : m) out.push_back(row(i));
    return out;
  };
  using V = std::vector<std::string>;
  // While running, the menu offers stop (4) in place of start (3). Auto-start is enabled but not
  // on, so it has id 8; when on it has id 9.
  EXPECT_EQ(rows(BuildTrayMenuModel(kRunning | kStartStopEnabled | kModesEnabled | kGlobal | kAutoEnabled | kCopyEnabled,
                                    false, false)),
            (V{"1:显示", "4:停止", "-", "5:规则", "6:全局 on", "7:直连", "-", "8:自启动", "10:复制环境变量", "-", "2:退出"}));
  // All ten low bits are set, so all three modes are checked at once: the model shows the bits as
  // they are and does not enforce a single choice.
  EXPECT_EQ(rows(BuildTrayMenuModel(0x3FF, false, false)),
            (V{"1:显示", "4:停止", "-", "5:规则 on", "6:全局 on", "7:直连 on", "-", "9:自启动 on", "10:复制环境变量", "-",
               "2:退出 grey"}));
  // Without any bits, only the show and quit entries can be used.
  V idle{"1:显示", "3:启动 grey", "-", "5:规则 grey", "6:全局 grey", "7:直连 grey", "-", "8:自启动 grey", "10:复制环境变量 grey", "-", "2:退出"};
  EXPECT_EQ(rows(BuildTrayMenuModel(0, false, false)), idle);
  // Pending or exiting: all but "显示" grey, the checks as the bits say.
  for (auto [pending, exiting] : {std::pair{true, false}, std::pair{false, true}}) {
    auto m = BuildTrayMenuModel(0x1FF, pending, exiting);
    // Starts behind the show entry. Separators are covered too, as they also count as not enabled.
    for (size_t i = 1; i < m.size(); ++i) EXPECT_FALSE(m[i].enabled) << i;
    EXPECT_TRUE(m[0].enabled);
    // Index 3 is the first mode entry, after show, start or stop, and a separator. It keeps its
    // check although it is grey.
    EXPECT_TRUE(m[3].checked);
  }
  EXPECT_EQ(TrayCommandFor(3), "start");
  EXPECT_EQ(TrayCommandFor(9), "autoOff");
  EXPECT_EQ(TrayCommandFor(10), "copy");
  // The show entry has an id but no command text, and 11 belongs to no entry.
  EXPECT_FALSE(TrayCommandFor(1));
  EXPECT_FALSE(TrayCommandFor(11));
  EXPECT_EQ(OnMainWindowClosing(true, false), CloseAction::kClose);
  EXPECT_EQ(OnMainWindowClosing(false, false), CloseAction::kQuit);
  EXPECT_EQ(OnMainWindowClosing(false, true), CloseAction::kHide);
}

// ---- bridge arguments ----

TEST(Bridge, ArgumentConversion) {
  // The helpers fill just the field that goes with the kind and leave the others at their
  // defaults.
  auto S = [](std::string s) { return JsArg{JsArg::kString, false, 0, std::move(s)}; };
  auto N = [](double d) { return JsArg{JsArg::kNumber, false, d, {}}; };
  auto B = [](bool b) { return JsArg{JsArg::kBool, b, 0, {}}; };
  JsArg obj{JsArg::kObject}, null{JsArg::kNull}, undef{JsArg::kUndefined}, missing{};
  // Each value goes through all three conversions. The string "false" is true because it is not
  // empty, -2.5 is cut to -2, and 1.25e20 is printed in full but capped at 2147483647 as an
  // integer.
  struct Row {
    JsArg a;
    std::string text;
    bool boolean;
    int32_t integer;
  } rows[] = {
      {S("false"), "false", true, 0},
      {S(""), "", false, 0},
      {S("42"), "42", true, 42},
      {S("42x"), "42x", true, 0},
      {S("-7"), "-7", true, -7},
      {S("99999999999"), "99999999999", true, 0},
      {B(true), "true", true, 1},
      {B(false), "false", false, 0},
      {N(3), "3", true, 3},
      {N(-2.5), "-2.5", true, -2},
      {N(0.1), "0.1", true, 0},
      {N(1.25e20), "125000000000000000000", true, 2147483647},
      {N(-0.0), "0", false, 0},
      {N(std::nan("")), "nan", true, 0},
      {N(0), "0", false, 0},
      {obj, "", false, 0},
      {null, "", false, 0},
      {undef, "", false, 0},
      {missing, "", false, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ArgText(r.a), r.text) << r.text;
    EXPECT_EQ(ArgBool(r.a), r.boolean) << r.text;
    EXPECT_EQ(ArgInt(r.a), r.integer) << r.text;
  }
  std::vector<JsArg> args{S("a")};
  // Index 1 is the first one past the end of a list of one.
  EXPECT_EQ(ArgAt(args, 1).kind, JsArg::kMissing);
}

// ---- window arithmetic ----

TEST(Window, PlacementAndSizes) {
  // The window is centred in the work area, not on the full monitor: (2560 - 1920) / 2 is 320 and
  // (1392 - 1080) / 2 is 156.
  auto big = InitialPlacement(Rect{0, 0, 2560, 1440}, Rect{0, 0, 2560, 1392});
  EXPECT_EQ(big.rect, (Rect{320, 156, 1920, 1080}));
  EXPECT_FALSE(big.maximize);
  // The smaller monitor gets the smaller size, centred in the same way at 320 and 90, and is to be
  // maximised.
  auto hd = InitialPlacement(Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040});
  EXPECT_EQ(hd.rect, (Rect{320, 90, 1280, 860}));
  EXPECT_TRUE(hd.maximize);
  // A work area without height is not usable, so the monitor takes its place: (1200 - 1080) / 2 is
  // 60. The x of 1920 keeps the window on the second monitor.
  auto second = InitialPlacement(Rect{1920, 0, 1920, 1200}, Rect{1920, 0, 1920, 0});  // empty work area
  EXPECT_EQ(second.rect, (Rect{1920, 60, 1920, 1080}));
  EXPECT_FALSE(second.maximize);
  // Neither side of 1280 by 860 fits, so the window takes exactly the work area.
  auto small = InitialPlacement(Rect{0, 0, 1024, 768}, Rect{0, 0, 1024, 728});
  EXPECT_EQ(small.rect, (Rect{0, 0, 1024, 728}));
  // With no monitor known there is a default size but no position, which `moved` tells the caller.
  auto none = InitialPlacement(std::nullopt, std::nullopt);
  EXPECT_EQ(none.rect.width, 1280);
  EXPECT_FALSE(none.moved);
  EXPECT_FALSE(none.maximize);

  // Scaled by dpi / 96: 840 * 144 / 96 is 1260.
  EXPECT_EQ(Logical(840, 144), 1260);
  EXPECT_EQ(Logical(1, 48), 1);  // 0.5 rounds up
  EXPECT_EQ(Logical(0, 96), 1);  // never below 1
  EXPECT_EQ(MinimumSize(144, Rect{0, 0, 2560, 1392}), (Size{1260, 900}));
  // At 288 dpi the minimum would be 2520 by 1800, which would fit this work area, yet it stops at
  // 1920 by 1080.
  EXPECT_EQ(MinimumSize(288, Rect{0, 0, 3840, 2100}), (Size{1920, 1080}));
  // Here the scaled 1260 by 900 is larger than the work area, which then sets the minimum.
  EXPECT_EQ(MinimumSize(144, Rect{0, 0, 1200, 800}), (Size{1200, 800}));
  EXPECT_EQ(MinimumSize(96, std::nullopt), (Size{840, 600}));

  // At 96 dpi, 138 pixels on the right are kept out of the caption, which leaves 800 - 138 = 662.
  auto bands = CaptionRegions(800, 96);
  EXPECT_EQ(bands.caption_width, 662);
  EXPECT_EQ(bands.caption_height, 40);
  EXPECT_EQ(bands.passthrough_width, 138);
  // A window narrower than 138 has no caption width left, and the result does not go below 0.
  auto narrow = CaptionRegions(100, 96);
  EXPECT_EQ(narrow.caption_width, 0);
  EXPECT_EQ(narrow.passthrough_width, 100);
  EXPECT_TRUE(InCaption(0, 0, 800, 96));
  // The last pixel inside. The right and bottom edges are exclusive, so x 662 and y 40 are
  // outside.
  EXPECT_TRUE(InCaption(661, 39, 800, 96));
  EXPECT_FALSE(InCaption(662, 10, 800, 96));
  EXPECT_FALSE(InCaption(10, 40, 800, 96));
  EXPECT_FALSE(InCaption(10, -1, 800, 96));
  // At 192 dpi the band is twice as high, 80 pixels, so y 79 is still inside.
  EXPECT_TRUE(InCaption(10, 79, 800, 192));
}

// Keeps sent and posted operations apart, because a send waits for the new state while a post
// returns at once. `busy` stands for a send that ran out of time.
class ScriptedWindow final : public WindowOps {
 public:
  bool exists = true, maximized = false, busy = false;
  std::vector<int> sent, posted;
  bool Exists() override { return exists; }
  bool Maximized() override { return maximized; }
  std::optional<bool> Send(Op op, Ms timeout) override {
    // Checked inside the fake, so every send in the test has to use this timeout.
    EXPECT_EQ(timeout, Ms(1500));
    if (busy) return std::nullopt;
    sent.push_back(op);
    if (op == kMaximizeOrRestore) maximized = !maximized;
    return maximized;
  }
  void Post(Op op) override { posted.push_back(op); }
};

TEST(Window, Operations) {
  ScriptedWindow w;
  EXPECT_EQ(HandleWindowOperation("window.maximize", w), R"({"ok":true,"data":{"maximized":true}})");
  EXPECT_EQ(HandleWindowOperation("window.maximize", w), R"({"ok":true,"data":{"maximized":false}})");
  EXPECT_EQ(HandleWindowOperation("window.minimize", w), R"({"ok":true,"data":{"maximized":false}})");
  // Set by hand: the following operations must report the window's state without changing it.
  w.maximized = true;
  EXPECT_EQ(HandleWindowOperation("window.drag", w), R"({"ok":true,"data":{"maximized":true}})");
  EXPECT_EQ(HandleWindowOperation("window.state", w), R"({"ok":true,"data":{"maximized":true}})");
  EXPECT_EQ(HandleWindowOperation("window.close", w), R"({"ok":true,"data":{"maximized":true}})");
  // The state query appears in neither list, and closing is posted instead of sent.
  EXPECT_EQ(w.sent, (std::vector<int>{2, 2, 1, 3}));
  EXPECT_EQ(w.posted, (std::vector<int>{4}));
  EXPECT_EQ(HandleWindowOperation("window.fullscreen", w),
            R"({"ok":false,"error":{"code":"UNSUPPORTED_METHOD","message":"不支持此窗口操作"}})");
  w.busy = true;
  EXPECT_EQ(HandleWindowOperation("window.minimize", w),
            R"({"ok":false,"error":{"code":"WINDOW_BUSY","message":"窗口暂时忙，请稍后重试"}})");
  // `busy` is still set, but a window that does not exist is reported as unavailable.
  w.exists = false;
  EXPECT_EQ(HandleWindowOperation("window.state", w),
            R"({"ok":false,"error":{"code":"WINDOW_UNAVAILABLE","message":"程序窗口尚未就绪"}})");
}

// ---- backgrounds ----

TEST(Background, NamesUrisAndSizes) {
  std::array<uint8_t, 16> id{};
  // Gives bytes from 0x0A up in steps of 0x11, so the name holds digits and letters. The last sum,
  // 265, wraps to 0x09.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x11 * i + 0xA);
  std::string name = GeneratedName(id);
  // 11 characters of prefix, 32 hex digits and 4 for ".png".
  EXPECT_EQ(name.size(), 47u);
  EXPECT_TRUE(IsGeneratedName(name));
  // The last four each break one rule of an otherwise good name: letter case in the digits, the
  // extension or the prefix, and a digit too few.
  for (std::string bad : {std::string("background-x.png"), "background-" + std::string(32, 'A') + ".png",
                          "background-" + std::string(32, 'a') + ".PNG", "Background-" + std::string(32, 'a') + ".png",
                          "background-" + std::string(31, 'a') + ".png"})
    EXPECT_FALSE(IsGeneratedName(bad)) << bad;

  // POSIX: "file://" + the absolute path, percent-encoded with upper-case digits.
  EXPECT_EQ(FileUri("/home/a b/背景/x.png", PathStyle::kPosix), "file:///home/a%20b/%E8%83%8C%E6%99%AF/x.png");
  // Lower-case percent digits are read too, though FileUri writes upper-case ones.
  EXPECT_EQ(PathFromUri("file:///home/a%20b/%e8%83%8c%E6%99%AF/x.png", PathStyle::kPosix), fs::path("/home/a b/背景/x.png"));
  // Dot segments are resolved during reading, so later folder checks compare the real target.
  EXPECT_EQ(PathFromUri("file:///a/./b/../c", PathStyle::kPosix), fs::path("/a/c"));
  EXPECT_EQ(FileUri("C:\\Users\\x y\\b.png", PathStyle::kWindows), "file:///C:/Users/x%20y/b.png");
  EXPECT_EQ(PathFromUri("file:///C:/Users/x%20y/b.png", PathStyle::kWindows).generic_string(), "C:/Users/x y/b.png");
  for (std::string bad : {"file://host/x", "FILE:///x", "file:///a%00b", "file:///a#b", "file:///a?b", "file:///a\\b",
                          "file:///a%zz", "file:///a%4", "file:///%FF", "file:///\xC3\xA9", "http:///x"})
    EXPECT_THROW(PathFromUri(bad, PathStyle::kPosix), std::runtime_error) << bad;
  // A Windows path needs a letter, a colon and a slash at its start; a server path is refused as
  // well.
  for (std::string bad : {"file:///x:", "file:///1:/x", "file:////server/share/x", "file:///C:x"})
    EXPECT_THROW(PathFromUri(bad, PathStyle::kWindows), std::runtime_error) << bad;
  // The characters are all plain, so only the total of 32,769 can be the reason.
  EXPECT_THROW(PathFromUri("file:///" + std::string(32761, 'a'), PathStyle::kPosix), std::runtime_error);

  fs::path folder = "/cfg/appearance";
  std::string uri = FileUri(folder / name, PathStyle::kPosix);
  EXPECT_EQ(ResolveBackgroundPath(folder, uri, PathStyle::kPosix), folder / name);
  // Only the folder's letter case differs, which counts on POSIX; the Windows case below accepts
  // such a difference.
  EXPECT_THROW(ResolveBackgroundPath("/cfg/Appearance", uri, PathStyle::kPosix), std::runtime_error);  // exact
  // The name is a generated one, but the file lies one level deeper, and only direct children are
  // accepted.
  EXPECT_THROW(ResolveBackgroundPath(folder, FileUri(folder / "sub" / name, PathStyle::kPosix), PathStyle::kPosix),
               std::runtime_error);
  EXPECT_THROW(ResolveBackgroundPath(folder, FileUri(folder / "x.png", PathStyle::kPosix), PathStyle::kPosix),
               std::runtime_error);
  // On POSIX a backslash is part of a name, never a separator: a file named
  // "appearance\background-...png" beside the folder is not inside it.
  EXPECT_EQ(FileUri("/a\\b", PathStyle::kPosix), "file:///a%5Cb");
  EXPECT_EQ(PathFromUri("file:///a%5Cb", PathStyle::kPosix), fs::path("/a\\b"));
  EXPECT_THROW(ResolveBackgroundPath(folder, "file:///cfg/appearance%5C" + name, PathStyle::kPosix), std::runtime_error);
  EXPECT_EQ(ResolveBackgroundPath("C:\\Cfg\\Appearance", "file:///c:/cfg/appearance/" + name, PathStyle::kWindows)
                .generic_string(),
            "c:/cfg/appearance/" + name);

  // The longer side is brought down to 2560 and the other follows: 1000 * 2560 / 3000 is 853. At
  // 10000 by 1 it would come to 0, so it is held at 1.
  struct Row {
    ImageSize in, out;
  } sizes[] = {{{3000, 1000}, {2560, 853}}, {{2560, 2560}, {2560, 2560}}, {{10000, 1}, {2560, 1}}, {{1, 10000}, {1, 2560}}};
  for (const auto& r : sizes) EXPECT_EQ(StoredSize(r.in), r.out) << r.in.width;
  // 40,008,000 pixels are too many, while the 40,000,000 of the next check are accepted.
  EXPECT_THROW(CheckPixels({8000, 5001}), std::runtime_error);
  EXPECT_NO_THROW(CheckPixels({8000, 5000}));
  EXPECT_THROW(CheckPixels({0, 5}), std::runtime_error);
}

std::string EncodePicture(int w, int h, const char* type) {
  // Made without alpha, so an alpha channel found in a stored picture must come from the codec.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, nullptr, nullptr)) << type;
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// A PNG signature, its header chunk and the start of the first data chunk:
// the size is all a decoder learns.
std::string PngHeader(uint32_t w, uint32_t h) {
  // The type is part of `chunk` because a PNG checksum covers the type and the data. The length
  // written below, 13, counts the data alone: two sizes and five bytes.
  std::string chunk = "IHDR";
  frames::PutU32(chunk, w);
  frames::PutU32(chunk, h);
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  frames::PutU32(out, 13);
  out += chunk;
  frames::PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size())));
  // Announces 1,000 bytes of data while 16 follow, so the file could never be decoded in full.
  frames::PutU32(out, 1000);
  out += "IDAT";
  out += std::string(16, '\0');
  return out;
}

// Member order matters: the store keeps a plain pointer to the codec, which is therefore declared
// first. The callbacks read `folder` and `chosen` when called, so a test can change the choice
// between calls.
struct StoreFixture {
  fs::path root = Scratch("backgrounds");
  fs::path folder = root / "appearance";
  std::unique_ptr<ImageCodec> codec = NewSystemImageCodec();
  uint8_t counter = 0;
  std::optional<fs::path> chosen;
  BackgroundStore store{{[this] { return folder; }, codec.get(),
                         [this] {
                           std::array<uint8_t, 16> id{};
                           // Counts in the last byte, while GeneratedName({1}) in the tests sets
                           // the first, so the two kinds of names do not collide.
                           id[15] = ++counter;
                           return id;
                         },
                         [this] { return chosen; }, PathStyle::kPosix}};
  ~StoreFixture() { fs::remove_all(root); }
  json Call(std::string_view method, const json& params = json::object()) {
    return json::parse(store.Invoke(method, params.dump()));
  }
  size_t Files() {
    // Iterating over a missing folder would throw, and several tests expect that it was never
    // made.
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

TEST(Background, ImportsThroughThePixbufDecoder) {
  StoreFixture f;
  // Nothing decodes before the size is known: a refused header leaves no folder.
  f.chosen = f.root / "huge.png";
  WriteFile(*f.chosen, PngHeader(8000, 5001));
  EXPECT_EQ(f.Call("appearance.background.pick")["error"]["code"], "BACKGROUND_PIXELS_TOO_LARGE");
  EXPECT_FALSE(fs::exists(f.folder));

  // Each file fails at its own stage: a known but unwanted format, an unknown one, a JPEG cut off
  // after its header, and an empty file, which shares its code with oversized ones.
  struct Row {
    const char* name;
    std::string bytes;
    std::string code;
  } bad[] = {
      {"x.bmp", EncodePicture(4, 4, "bmp"), "BACKGROUND_FORMAT_INVALID"},
      {"x.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                            "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43),
       "BACKGROUND_FORMAT_INVALID"},
      {"x.txt", "not a picture", "BACKGROUND_FORMAT_INVALID"},
      {"cut.jpg", EncodePicture(64, 64, "jpeg").substr(0, 300), "BACKGROUND_IMAGE_INVALID"},
      {"empty.png", "", "BACKGROUND_TOO_LARGE"},
  };
  for (const auto& r : bad) {
    f.chosen = f.root / r.name;
    WriteFile(*f.chosen, r.bytes);
    EXPECT_EQ(f.Call("appearance.background.pick")["error"]["code"], r.code) << r.name;
  }
  EXPECT_EQ(f.Files(), 0u);  // no temporary left behind

  // No chosen file means that the dialog was cancelled, which is a successful reply and not an
  // error.
  f.chosen = std::nullopt;
  EXPECT_EQ(f.Call("appearance.background.pick"), json::parse(R"({"ok":true,"data":{"cancelled":true}})"));

  f.chosen = f.root / "wide.jpg";
  // Wider than the stored limit and not a PNG, so this import has to scale as well as convert.
  WriteFile(*f.chosen, EncodePicture(3000, 1000, "jpeg"));
  auto picked = f.Call("appearance.background.pick");
  ASSERT_EQ(picked["ok"], true) << picked;
  EXPECT_EQ(picked["data"]["name"], "wide.jpg");
  EXPECT_EQ(picked["data"]["width"], 2560);
  EXPECT_EQ(picked["data"]["height"], 853);
  // Goes back through the URI parser, which also shows that the reply's URI leads to the file on
  // disk.
  fs::path stored = PathFromUri(picked["data"]["uri"].get<std::string>(), PathStyle::kPosix);
  EXPECT_EQ(stored.parent_path(), f.folder);
  GdkPixbuf* back = gdk_pixbuf_new_from_file(stored.c_str(), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(back), 2560);
  EXPECT_EQ(gdk_pixbuf_get_height(back), 853);
  // The JPEG had no alpha, so the channel was added on import.
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(back));
  g_object_unref(back);

  // The backup round trip: read as base64, written back as a new file.
  auto read = f.Call("configBackup.readBackground", {{"uri", picked["data"]["uri"]}});
  ASSERT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["data"]["extension"], "png");
  // The bytes are PNG although the extension says jpg, and the call still succeeds. No name is
  // given, so the reply carries the default one.
  auto written = f.Call("configBackup.writeBackground", {{"base64", read["data"]["base64"]}, {"extension", "jpg"}});
  ASSERT_EQ(written["ok"], true) << written;
  EXPECT_EQ(written["data"]["name"], "背景图片");
  // Every write gets a new generated name, even for the same picture.
  EXPECT_NE(written["data"]["uri"], picked["data"]["uri"]);
  // 300 UTF-16 units are cut to 200. Each of these characters is one unit but three bytes in
  // UTF-8, so a limit in bytes would give another result.
  std::u16string long_name(300, u'名');
  auto named = f.Call("configBackup.writeBackground",
                      {{"base64", read["data"]["base64"]}, {"extension", "png"}, {"name", *Utf16ToUtf8(long_name)}});
  EXPECT_EQ(named["data"]["name"], *Utf16ToUtf8(long_name.substr(0, 200)));
  // One file from the pick and two from the backup writes.
  EXPECT_EQ(f.Files(), 3u);
}

TEST(Background, BackupAndPruneRefuseForeignFiles) {
  StoreFixture f;
  fs::create_directories(f.folder);
  std::string png = EncodePicture(8, 8, "png");
  std::string name = GeneratedName({1});
  WriteFile(f.folder / name, png);
  std::string uri = FileUri(f.folder / name, PathStyle::kPosix);
  const std::string foreign = "仅允许读取 Zarvo 管理的背景图片。";
  auto expect_error = [&](const json& reply, const char* code, std::string_view message, const std::string& what) {
    EXPECT_EQ(reply["ok"], false) << what;
    EXPECT_EQ(reply["error"]["code"], code) << what << reply;
    // An empty message means that only the code is compared.
    if (!message.empty()) {
      EXPECT_EQ(reply["error"]["message"], message) << what;
    }
  };
  // The files that the refused URIs name really exist and hold a good picture, so a refusal cannot
  // come from a missing file.
  WriteFile(f.root / name, png);
  WriteFile(f.folder / "sub" / name, png);
  std::string upper = "background-" + std::string(32, 'A') + ".png";
  WriteFile(f.folder / upper, png);
  for (const auto& u : {FileUri(f.root / name, PathStyle::kPosix), FileUri(f.folder / "sub" / name, PathStyle::kPosix),
                        FileUri(f.folder / upper, PathStyle::kPosix)})
    expect_error(f.Call("configBackup.readBackground", {{"uri", u}}), "BACKGROUND_URI_INVALID", foreign, u);
  // These URIs fail to parse and get another code than the well-formed ones that merely point
  // elsewhere.
  for (const auto& u : {uri + "%00", uri + "#x", uri + "?x", std::string("file:///a\\b")})
    expect_error(f.Call("configBackup.readBackground", {{"uri", u}}), "BACKGROUND_INVALID", "", u);
  // A link planted under a generated name is not read, served or counted.
  std::string planted = GeneratedName({2});
  // The link's target is a good picture in the same folder, so being a link is the sole ground for
  // refusal.
  fs::create_symlink(f.folder / name, f.folder / planted);
  expect_error(f.Call("configBackup.readBackground", {{"uri", FileUri(f.folder / planted, PathStyle::kPosix)}}),
               "BACKGROUND_INVALID", "", "planted link");
  EXPECT_EQ(f.Call("configBackup.readBackground", {{"uri", uri}})["ok"], true);

  const std::string input = "配置备份中的背景图片无效或超过大小限制。";
  std::string b64 = text::StdEncoding.EncodeToString(png);
  // These three fail the check of the parameters and share one message. The extension is compared
  // exactly, so upper case is refused.
  for (const auto& [params, why] : std::vector<std::pair<json, std::string>>{
           {{{"base64", std::string(kBackupBase64Limit + 1, 'A')}, {"extension", "png"}}, "13,981,017 characters"},
           {{{"base64", ""}, {"extension", "png"}}, "empty"},
           {{{"base64", b64}, {"extension", "PNG"}}, "extension PNG"},
       })
    expect_error(f.Call("configBackup.writeBackground", params), "BACKGROUND_INVALID", input, why);
  // One character fewer leaves a length that is no multiple of four. The parameters pass, decoding
  // fails, and the message is the general one.
  expect_error(f.Call("configBackup.writeBackground", {{"base64", b64.substr(1)}, {"extension", "png"}}),
               "BACKGROUND_INVALID", "无法读写备份里的背景图片，请检查图片格式和本机配置目录权限。", "bad base64");
  // WebP only where allowed and a loader exists.
  expect_error(f.Call("configBackup.writeBackground", {{"base64", "UklGRg=="}, {"extension", "png"}}),
               "BACKGROUND_INVALID", "", "webp as png");

  // Prune: keeps the named file, other names and links; deletes generated files.
  WriteFile(f.folder / "notes.txt", "n");
  WriteFile(f.folder / "background-x.png", "n");
  WriteFile(f.folder / GeneratedName({3}), png);
  WriteFile(f.folder / GeneratedName({4}), png);
  // The name to keep is well formed, but there is no such file. The call must fail before deleting
  // anything, which the check on file 3 below confirms.
  expect_error(f.Call("appearance.background.prune", {{"uri", FileUri(f.folder / GeneratedName({9}), PathStyle::kPosix)}}),
               "BACKGROUND_URI_INVALID", "仅允许清理本账户应用目录中自动生成的旧背景文件。", "missing keep");
  expect_error(f.Call("appearance.background.prune", json::object()), "BACKGROUND_URI_INVALID", "", "no uri");
  EXPECT_TRUE(fs::exists(f.folder / GeneratedName({3})));
  // Files 3 and 4 go. The kept file, the link, the upper-case name and the two other files are not
  // counted.
  EXPECT_EQ(f.Call("appearance.background.prune", {{"uri", uri}})["data"]["removed"], 2);
  EXPECT_TRUE(fs::exists(f.folder / name));
  EXPECT_TRUE(fs::is_symlink(f.folder / planted));
  EXPECT_TRUE(fs::exists(f.folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(f.folder / "background-x.png"));
  // An empty URI keeps nothing, so the one generated file left is removed too.
  EXPECT_EQ(f.Call("appearance.background.prune", {{"uri", ""}})["data"]["removed"], 1);
  EXPECT_FALSE(fs::exists(f.folder / name));
  fs::remove_all(f.folder);
  // A missing folder counts as nothing to remove and is not an error.
  EXPECT_EQ(f.Call("appearance.background.prune", {{"uri", ""}})["data"]["removed"], 0);
  EXPECT_FALSE(fs::exists(f.folder));  // an empty prune creates nothing
}

}  // namespace
}  // namespace zarvo::desktophost
