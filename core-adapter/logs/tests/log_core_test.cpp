#include "core-adapter/logs/core_log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core-adapter/logs/log_file.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/logs/tests/test_util.h"
#include "engine/common/value/json.h"
#include "engine/common/value/value.h"
#include "engine/log/log.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::logs {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using testutil::Lines;
using testutil::Read;

// 2026-12-17T10:47:40Z plus the given nanoseconds.
system_clock::time_point At(int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(1797504460) + std::chrono::nanoseconds(nanos)));
}

TEST(CoreLog, TimeIsUTCWithTrailingZerosDropped) {
  struct Case {
    system_clock::time_point t;
    std::string_view text;
  } cases[] = {
      {At(0), "2026-12-17T10:47:40Z"},
      {At(500'000'000), "2026-12-17T10:47:40.5Z"},
      {At(123'456'789), "2026-12-17T10:47:40.123456789Z"},
      {At(1'000), "2026-12-17T10:47:40.000001Z"},
      {system_clock::time_point(), "1970-01-01T00:00:00Z"},
      {system_clock::time_point(std::chrono::seconds(951782400)), "2000-02-29T00:00:00Z"},
      {system_clock::time_point(std::chrono::seconds(-1)), "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogTime(c.t), c.text);
}

TEST(CoreLog, CutDropsACharacterTheLimitWouldSplit) {
  const std::string a1999(1999, 'a');
  struct Case {
    std::string in;
    size_t kept;
  } cases[] = {
      {std::string(5000, 'x'), 2000},
      {a1999 + "\xc3\xa9", 1999},                  // é split after its first byte
      {a1999 + "b\xe4\xb8\xad", 2000},              // 中 wholly past the limit
      {std::string(1998, 'a') + "\xe4\xb8\xad", 1998},  // 中 split after two bytes
      {std::string(1997, 'a') + "\xe4\xb8\xad" "z", 2000},  // ends exactly at the limit
      {std::string(1997, 'a') + "\xf0\x9f\x98\x80", 1997},  // 😀 split
      {a1999 + "\x80\x80", 2000},                  // stray continuation bytes are cut as bytes
      {"short", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.in, 2000).size(), c.kept);
}

struct CoreLogTest : ::testing::Test {
  testing::TempDir dir;
  int64_t tick = 0;
  CoreLog log{[this] { return At(tick++ * 250'000'000); }};
  std::string file() const { return dir.path() + "/logs/core.log"; }
};

TEST_F(CoreLogTest, RecordsAreStoredAndWrittenByteForByte) {
  ASSERT_TRUE(log.initializeLogFiles(dir.path()));
  log.appendLog("info", "engine started");
  log.appendLog("warning", "配置 <已> 更新 & \"重载\"");
  log.appendLog("custom", "tab\there\n");
  EXPECT_EQ(Read(file()),
            "{\"id\":1,\"time\":\"2026-12-17T10:47:40Z\",\"level\":\"info\",\"message\":\"engine started\"}\n"
            "{\"id\":2,\"time\":\"2026-12-17T10:47:40.25Z\",\"level\":\"warning\",\"message\":"
            "\"配置 \\u003c已\\u003e 更新 \\u0026 \\\"重载\\\"\"}\n"
            "{\"id\":3,\"time\":\"2026-12-17T10:47:40.5Z\",\"level\":\"custom\",\"message\":\"tab\\there\\n\"}\n");
  auto rows = log.records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (LogRecord{2, "2026-12-17T10:47:40.25Z", "warning", "配置 <已> 更新 & \"重载\""}));
  EXPECT_EQ(log.logFileError(), "");
}

TEST_F(CoreLogTest, MessagesAreMaskedAndCutInHistoryAndFileAlike) {
  ASSERT_TRUE(log.initializeLogFiles(dir.path()));
  log.appendLog("error", "login failed password=hunter2 for https://u:p@sub.example/sub/TOKEN?x=1");
  log.appendLog("info", std::string(5000, 'x'));
  log.appendLog("info", std::string(1999, 'a') + "é tail");
  auto rows = log.records();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Message, "login failed password=*** for https://sub.example/sub/");
  EXPECT_EQ(rows[1].Message, std::string(2000, 'x'));
  EXPECT_EQ(rows[2].Message, std::string(1999, 'a'));
  auto lines = Lines(Read(file()));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(lines[i] == LogRecordJSON(rows[i])) << i;
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

TEST_F(CoreLogTest, FileFailuresAreReportedNotThrown) {
  // Without a data folder nothing is written and nothing fails.
  log.appendLog("info", "before");
  EXPECT_EQ(log.logFileError(), "");

  // A link as `logs`: initialisation fails, memory logging goes on.
  testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir.path() + "/logs");
  auto init = log.initializeLogFiles(dir.path());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Text(), kLogDirNotPlain);
  EXPECT_EQ(log.logFileError(), kLogFileInitFailed);
  log.appendLog("info", "kept in memory");
  EXPECT_EQ(log.logFileError(), kLogFileWriteFailed);
  EXPECT_EQ(log.records().back().Message, "kept in memory");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Repaired: the next successful write clears the error.
  fs::remove(dir.path() + "/logs");
  ASSERT_TRUE(log.initializeLogFiles(dir.path()));
  fs::remove(file());
  fs::create_directory(file());
  log.appendLog("error", "core.log is a folder");
  EXPECT_EQ(log.logFileError(), kLogFileWriteFailed);
  fs::remove(file());
  std::ofstream(file()).close();
  log.appendLog("info", "fine again");
  EXPECT_EQ(log.logFileError(), "");
  EXPECT_EQ(Lines(Read(file())).size(), 1u);
  EXPECT_EQ(log.records().size(), 4u);

  // Forgotten data folder: files are left alone.
  log.resetDataDir();
  log.appendLog("info", "memory only");
  EXPECT_EQ(Lines(Read(file())).size(), 1u);
}

TEST_F(CoreLogTest, LogsGetAndClear) {
  ASSERT_TRUE(log.initializeLogFiles(dir.path()));
  for (int i = 0; i < 300; i++) log.appendLog(i % 3 ? "info" : "debug", "m" + std::to_string(i));
  auto page = log.page(0, 0, 500);
  EXPECT_EQ(page.Rows.size(), 128u);
  EXPECT_TRUE(page.More);
  EXPECT_EQ(page.Through, 300u);
  EXPECT_EQ(log.page(0, 0, 0).Rows.size(), 300u);

  auto small = value::ToJSON(log.logsGet(1, 299, 0));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, R"({"rows":[{"id":300,"time":"2026-12-17T10:48:54.75Z","level":"info","message":"m299"}],"through":300,"next":300,"more":false})");
  auto all = log.logsGet(0, 5, 7);
  ASSERT_TRUE(all.IsSequence());
  EXPECT_EQ(all.AsSequence().size(), 300u);

  // A clear that fails on the files keeps the history.
  fs::create_directory(dir.path() + "/logs/core.log.1");
  auto failed = log.clear();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), kLogFileNotRegular);
  EXPECT_EQ(log.records().size(), 300u);
  fs::remove(dir.path() + "/logs/core.log.1");

  auto removed = log.clear();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 300u);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(fs::file_size(file()), 0u);
  log.appendLog("info", "after");
  EXPECT_EQ(log.records().front().ID, 301u);
  EXPECT_EQ(Lines(Read(file())).size(), 1u);
}

// Appenders on many threads: ids are unique, the file holds every record in
// id order, and the history agrees with it.
TEST(CoreLogConcurrency, AppendersKeepFileOrderEqualToIdOrder) {
  testing::TempDir dir;
  CoreLog log;
  ASSERT_TRUE(log.initializeLogFiles(dir.path()));
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; i++) {
        log.appendLog(i % 2 ? "info" : "debug", "t" + std::to_string(t) + " token=" + std::to_string(i));
        if (i % 50 == 0) (void)log.page(0, 0, 10);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Read(dir.path() + "/logs/core.log"));
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  auto rows = log.records();
  ASSERT_EQ(rows.size(), lines.size());
  for (size_t i = 0; i < rows.size(); i++) {
    ASSERT_EQ(rows[i].ID, i + 1);
    ASSERT_TRUE(lines[i] == LogRecordJSON(rows[i])) << i;
    ASSERT_TRUE(rows[i].Message.ends_with("token=***"));
  }
  EXPECT_EQ(log.logFileError(), "");
}

// The pump over an engine log of its own.
struct Target : LogPumpTarget {
  std::atomic<int32_t> minimum{2};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> appended;
  std::vector<std::string> dns;
  int observations = 0;

  int32_t logMinimum() const noexcept override { return minimum.load(); }
  void appendLog(std::string_view level, std::string_view message) noexcept override {
    std::lock_guard lk(mu);
    appended.emplace_back(level, message);
    cv.notify_all();
  }
  void scheduleRequestObservation() noexcept override {
    std::lock_guard lk(mu);
    observations++;
  }
  void observeDNSTransport(std::string_view payload, system_clock::time_point) noexcept override {
    std::lock_guard lk(mu);
    dns.emplace_back(payload);
  }
  // Waits until `n` records were appended (the pump runs on its own thread).
  bool WaitAppended(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return appended.size() >= n; });
  }
};

TEST(LogPump, FiltersByMinimumAndFeedsTheObservers) {
  log::Logger engine{log::Logger::Options{log::DiscardWriter()}};
  auto target = std::make_shared<Target>();
  LogPump pump(engine);
  pump.install(target);
  engine.Log(log::LogLevel::Info, "[TCP] 127.0.0.1:1 --> a.example:443");  // below warning
  engine.Log(log::LogLevel::Info, "[UDP] 127.0.0.1:2 --> b.example:53");
  engine.Log(log::LogLevel::Warning, "[TCP] warned");  // observed only at info
  engine.Log(log::LogLevel::Debug, "[DNS] a.example --> 1.2.3.4");
  engine.Log(log::LogLevel::Info, "[tcp] lower case is no prefix");
  engine.Log(log::LogLevel::Error, "[DNS] resolve failed");
  engine.Log(static_cast<log::LogLevel>(7), "odd level");
  ASSERT_TRUE(target->WaitAppended(3));
  {
    std::lock_guard lk(target->mu);
    EXPECT_EQ(target->appended,
              (std::vector<std::pair<std::string, std::string>>{{"warning", "[TCP] warned"},
                                                                {"error", "[DNS] resolve failed"},
                                                                {"unknown", "odd level"}}));
    EXPECT_EQ(target->observations, 2);
    EXPECT_EQ(target->dns, (std::vector<std::string>{"[DNS] a.example --> 1.2.3.4",
                                                     "[DNS] resolve failed"}));
  }
  target->minimum = 0;
  engine.Log(log::LogLevel::Debug, "now debug enters");
  ASSERT_TRUE(target->WaitAppended(4));
  std::lock_guard lk(target->mu);
  EXPECT_EQ(target->appended.back(), (std::pair<std::string, std::string>{"debug", "now debug enters"}));
}

// The pump into a real CoreLog: engine lines land masked in the history.
TEST(LogPump, DeliversIntoTheCoreLog) {
  struct Sink : Target {
    CoreLog log;
    void appendLog(std::string_view level, std::string_view message) noexcept override {
      log.appendLog(level, message);
      Target::appendLog(level, message);
    }
  };
  log::Logger engine{log::Logger::Options{log::DiscardWriter()}};
  auto sink = std::make_shared<Sink>();
  sink->minimum = 1;
  LogPump pump(engine);
  pump.install(sink);
  engine.Log(log::LogLevel::Info, "dial https://h.example/s/abc failed: secret=xyz");
  ASSERT_TRUE(sink->WaitAppended(1));
  auto rows = sink->log.records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Level, "info");
  EXPECT_EQ(rows[0].Message, "dial https://h.example/s/ failed: secret=***");
}

}  // namespace
}  // namespace zarvo::coreadapter::logs
