#include "core-adapter/logs/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core-adapter/logs/tests/test_util.h"
#include "engine/common/value/json.h"
#include "engine/common/value/value.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::logs {
namespace {

namespace fs = std::filesystem;

using testutil::Lines;
using testutil::Read;

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

LogRecord Rec(uint64_t id, std::string level, std::string message = "m") {
  return LogRecord{id, "2026-01-01T00:00:00Z", std::move(level), std::move(message)};
}

std::string Line(uint64_t id, std::string level, std::string message = "m") {
  return LogRecordJSON(Rec(id, std::move(level), std::move(message))) + "\n";
}

std::string ErrorText(const Result<void>& r) { return r ? std::string("ok") : r.error().Text(); }

struct LogFilesTest : ::testing::Test {
  testing::TempDir dir;
  LogFiles files{dir.path()};
  std::string current() const { return files.currentPath(); }
  std::string previous() const { return files.previousPath(); }
};

TEST_F(LogFilesTest, InitializeMakesFoldersAndFilesPrivate) {
  ASSERT_TRUE(files.initialize()) << ErrorText(files.initialize());
  struct stat st{};
  ASSERT_EQ(::stat(files.logsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(files.lockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(previous()));

  ASSERT_TRUE(files.write(Rec(1, "info", "a")));
  ASSERT_TRUE(files.write(Rec(2, "error", "b")));
  EXPECT_EQ(Read(current()), Line(1, "info", "a") + Line(2, "error", "b"));
  EXPECT_EQ(files.disk().levels[1], 1u);
  EXPECT_EQ(files.disk().levels[3], 1u);
}

TEST_F(LogFilesTest, NoDataFolderWritesNothing) {
  LogFiles none{""};
  EXPECT_TRUE(none.write(Rec(1, "info")));
  EXPECT_TRUE(none.clear());
}

TEST_F(LogFilesTest, RotatesBeforePassingTheSizeLimit) {
  ASSERT_TRUE(files.initialize());
  Write(previous(), "old generation\n");
  const std::string msg(2000, 'x');
  uint64_t id = 0;
  size_t size = 0;
  // Debug records fill the file by size long before their count limit.
  while (size + Line(id + 1, "debug", msg).size() <= kLogFileMax) {
    ASSERT_TRUE(files.write(Rec(++id, "debug", msg)));
    size += Line(id, "debug", msg).size();
  }
  EXPECT_EQ(fs::file_size(current()), size);
  ASSERT_TRUE(files.write(Rec(++id, "debug", msg)));
  EXPECT_TRUE(Read(current()) == Line(id, "debug", msg));
  EXPECT_EQ(fs::file_size(previous()), size);  // the old core.log.1 is replaced
  EXPECT_EQ(files.disk().levels[0], 1u);
}

TEST_F(LogFilesTest, RotatesWhenALevelIsFullInTheFile) {
  ASSERT_TRUE(files.initialize());
  uint64_t id = 0;
  for (int i = 0; i < 225; i++) ASSERT_TRUE(files.write(Rec(++id, "error")));
  for (int i = 0; i < 1500; i++) ASSERT_TRUE(files.write(Rec(++id, "debug")));
  EXPECT_FALSE(fs::exists(previous()));  // the 1,500th debug record still fits
  ASSERT_TRUE(files.write(Rec(++id, "ERROR")));  // the 226th error: rotation
  EXPECT_EQ(Read(current()), Line(id, "ERROR"));
  EXPECT_EQ(Lines(Read(previous())).size(), 1725u);
  for (int i = 0; i < 1500; i++) ASSERT_TRUE(files.write(Rec(++id, "debug")));
  ASSERT_TRUE(files.write(Rec(++id, "debug")));  // the 1,501st debug record
  EXPECT_EQ(Read(current()), Line(id, "debug"));
  // Unknown levels share the "other" bucket: 100 per file.
  for (int i = 0; i < 100; i++) ASSERT_TRUE(files.write(Rec(++id, i % 2 ? "silent" : "trace")));
  ASSERT_TRUE(files.write(Rec(++id, "fatal")));
  EXPECT_EQ(Read(current()), Line(id, "fatal"));
}

TEST_F(LogFilesTest, InitializeCompactsWhatIsNotAWholeRecord) {
  ASSERT_TRUE(fs::create_directories(files.logsDir()));
  std::string text;
  text += Line(1, "info", "kept 1");
  text += "not json at all\n";
  text += R"({"id":2,"time":"t","message":"no level"})" "\n";
  text += R"({"id":3,"level":null})" "\n";
  text += R"({"id":4,"level":3})" "\n";
  text += R"(["level","info"])" "\n";
  text += "\n";
  text += R"({"id":5,"LEVEL":"warning","message":"key case ignored"})" "\n";
  text += Line(6, "info", "kept 6");
  // Nesting past what the JSON reader takes, in an object and in a list.
  text += R"({"level":"info","x":)" + std::string(20000, '[') + std::string(20000, ']') + "}\n";
  text += std::string(300000, '[') + "\n";
  text += R"({"id":7,"level":"info","message":"torn)";  // no line feed
  Write(current(), text);
  // Per-level limits are applied from the newest record back.
  std::string old;
  for (uint64_t id = 1; id <= 300; id++) old += Line(id, "error", std::to_string(id));
  Write(previous(), old);

  ASSERT_TRUE(files.initialize()) << ErrorText(files.initialize());
  EXPECT_EQ(Read(current()), Line(1, "info", "kept 1") +
                                 R"({"id":5,"LEVEL":"warning","message":"key case ignored"})" "\n" +
                                 Line(6, "info", "kept 6"));
  EXPECT_EQ(files.disk().levels, (std::array<uint32_t, 5>{0, 2, 1, 0, 0}));
  auto prev = Lines(Read(previous()));
  ASSERT_EQ(prev.size(), 225u);
  EXPECT_EQ(prev.front() + "\n", Line(76, "error", "76"));
  EXPECT_EQ(prev.back() + "\n", Line(300, "error", "300"));

  // A clean file is left alone (same file, no rewrite).
  struct stat before{}, after{};
  ASSERT_EQ(::stat(current().c_str(), &before), 0);
  LogFiles again{dir.path()};
  ASSERT_TRUE(again.initialize());
  ASSERT_EQ(::stat(current().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(LogFilesTest, InitializeCutsA3MiBFileToWholeRecordsOfItsLastMiB) {
  ASSERT_TRUE(fs::create_directories(files.logsDir()));
  std::string text;
  const std::string msg(1000, 'y');
  uint64_t id = 0;
  while (text.size() < 3 * 1024 * 1024) text += Line(++id, "debug", msg);
  Write(current(), text);
  ASSERT_TRUE(files.initialize());
  const std::string kept = Read(current());
  ASSERT_LE(kept.size(), kLogFileMax);
  auto lines = Lines(kept);
  // The record torn by the 1 MiB window is gone; every kept line is whole
  // and they are the newest, in order.
  EXPECT_TRUE(lines.back() + "\n" == Line(id, "debug", msg));
  const uint64_t first = id - lines.size() + 1;
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_TRUE(lines[i] + "\n" == Line(first + i, "debug", msg)) << i;
  }
  const size_t window_start = text.size() - kLogFileMax;
  EXPECT_GT(text.find(lines.front()), window_start);
  EXPECT_LT(text.find(lines.front()) - window_start, Line(1, "debug", msg).size());
  EXPECT_EQ(files.disk().levels[0], lines.size());
  EXPECT_EQ(files.disk().info->size, kept.size());
  // The next write goes on from the compacted file (rotating it when the
  // record does not fit).
  ASSERT_TRUE(files.write(Rec(id + 1, "info")));
  EXPECT_TRUE(Read(previous()) + Read(current()) == kept + Line(id + 1, "info"));
}

TEST_F(LogFilesTest, RefusesLinksAndSpecialFiles) {
  testing::TempDir elsewhere;
  // `logs` as a link to a real folder: every operation refuses it and
  // nothing is made behind it.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), files.logsDir().c_str()), 0);
  EXPECT_EQ(ErrorText(files.initialize()), kLogDirNotPlain);
  EXPECT_EQ(ErrorText(files.write(Rec(1, "info"))), kLogDirNotPlain);
  EXPECT_EQ(ErrorText(files.clear()), kLogDirNotPlain);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  ASSERT_TRUE(fs::remove(files.logsDir()));

  // core.log as a link to another file: neither read, written nor
  // truncated.
  ASSERT_TRUE(fs::create_directories(files.logsDir()));
  const std::string victim = elsewhere.File("victim");
  Write(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), current().c_str()), 0);
  EXPECT_EQ(ErrorText(files.initialize()), kLogFileNotRegular);
  EXPECT_EQ(ErrorText(files.clear()), kLogFileNotRegular);
  EXPECT_EQ(Read(victim), "precious\n");
  ASSERT_TRUE(fs::remove(current()));

  // A link as the lock file: refused, its target untouched.
  ASSERT_TRUE(fs::remove(files.lockPath()));
  ASSERT_EQ(::symlink(victim.c_str(), files.lockPath().c_str()), 0);
  EXPECT_FALSE(files.initialize());
  EXPECT_EQ(Read(victim), "precious\n");
  ASSERT_TRUE(fs::remove(files.lockPath()));

  // A pipe is refused without waiting for a reader.
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  EXPECT_EQ(ErrorText(files.initialize()), kLogFileNotRegular);
  ASSERT_TRUE(fs::remove(current()));

  // A folder as core.log.1 stops the rotation; core.log keeps its records.
  ASSERT_TRUE(files.initialize());
  ASSERT_TRUE(fs::create_directory(previous()));
  for (uint64_t id = 1; id <= 225; id++) ASSERT_TRUE(files.write(Rec(id, "error")));
  EXPECT_EQ(ErrorText(files.write(Rec(226, "error"))), kOldLogFileNotRegular);
  EXPECT_EQ(Lines(Read(current())).size(), 225u);
  // A link as core.log.1 is refused too, and its target stays.
  ASSERT_TRUE(fs::remove(previous()));
  ASSERT_EQ(::symlink(victim.c_str(), previous().c_str()), 0);
  EXPECT_EQ(ErrorText(files.write(Rec(226, "error"))), kOldLogFileNotRegular);
  EXPECT_EQ(Read(victim), "precious\n");
}

TEST_F(LogFilesTest, ClearTruncatesAndRemoves) {
  // Before initialisation there is no lock file to take.
  EXPECT_TRUE(platform::IsNotExist(files.clear().error()));
  ASSERT_TRUE(files.initialize());
  ASSERT_TRUE(fs::remove(current()));
  EXPECT_TRUE(files.clear());  // missing files are fine
  ASSERT_TRUE(files.initialize());
  for (uint64_t id = 1; id <= 226; id++) ASSERT_TRUE(files.write(Rec(id, "error")));
  ASSERT_TRUE(fs::exists(previous()));
  ASSERT_TRUE(files.clear());
  EXPECT_EQ(fs::file_size(current()), 0u);
  EXPECT_FALSE(fs::exists(previous()));
  ASSERT_TRUE(files.write(Rec(227, "error")));
  EXPECT_EQ(Read(current()), Line(227, "error"));
}

TEST_F(LogFilesTest, MissingLockFileOrLogFileFailsWritesUntilInitialized) {
  ASSERT_TRUE(files.initialize());
  ASSERT_TRUE(files.write(Rec(1, "info")));
  ASSERT_TRUE(fs::remove(files.lockPath()));
  EXPECT_FALSE(files.write(Rec(2, "info")));
  EXPECT_FALSE(fs::exists(files.lockPath()));
  ASSERT_TRUE(files.initialize());
  ASSERT_TRUE(fs::remove(current()));
  EXPECT_FALSE(files.write(Rec(3, "info")));
  EXPECT_FALSE(fs::exists(current()));
  ASSERT_TRUE(files.initialize());
  ASSERT_TRUE(files.write(Rec(4, "info")));
  EXPECT_EQ(Read(current()), Line(4, "info"));
}

TEST_F(LogFilesTest, WritesOfAnotherProcessAreCountedAgain) {
  ASSERT_TRUE(files.initialize());
  for (uint64_t id = 1; id <= 200; id++) ASSERT_TRUE(files.write(Rec(id, "error")));
  // Another core appends 25 error records (and a torn line) on its own.
  {
    std::ofstream f(current(), std::ios::binary | std::ios::app);
    for (uint64_t id = 1001; id <= 1025; id++) f << Line(id, "error");
    f << "{\"torn";
  }
  ASSERT_TRUE(files.write(Rec(201, "info")));  // recount drops the torn line
  EXPECT_EQ(files.disk().levels[3], 225u);
  ASSERT_TRUE(files.write(Rec(202, "error")));  // so this one rotates
  EXPECT_EQ(Read(current()), Line(202, "error"));
  EXPECT_TRUE(Read(previous()).ends_with(Line(1025, "error") + Line(201, "info")));
}

// Two writers on one folder, as two core processes would be: the lock file
// keeps every line whole and each writer's counts follow the other's
// writes.
TEST_F(LogFilesTest, TwoWritersOnOneFolderKeepEveryLineWhole) {
  ASSERT_TRUE(files.initialize());
  LogFiles other{dir.path()};
  ASSERT_TRUE(other.initialize());
  constexpr int kEach = 400;
  const std::string msg(500, 'z');
  std::thread t([&] {
    for (int i = 0; i < kEach; i++) ASSERT_TRUE(other.write(Rec(100000 + i, "debug", msg)));
  });
  for (int i = 0; i < kEach; i++) ASSERT_TRUE(files.write(Rec(1 + i, "debug", msg)));
  t.join();
  auto lines = Lines(Read(previous()) + Read(current()));
  EXPECT_EQ(lines.size(), 2u * kEach);
  uint64_t last_a = 0, last_b = 0;
  for (const std::string& l : lines) {
    auto v = value::ParseJSON(l);
    ASSERT_TRUE(v && v->IsMapping()) << l;
    const uint64_t id = static_cast<uint64_t>(v->AsMapping().Find("id")->AsInt());
    uint64_t& last = id >= 100000 ? last_b : last_a;
    EXPECT_GT(id, last);
    last = id;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::logs
