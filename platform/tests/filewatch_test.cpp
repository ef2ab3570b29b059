#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/filewatch.h"
#include "tests/support/peers.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;

void Write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::trunc);
  out << data;
}

struct Reports {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(paths, {});
  }
};

// Waits for the first reports to arrive (the limit is only a safety net).
std::vector<std::string> WaitForReports(Reports& r) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto got = r.Take(); !got.empty()) return got;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST(FileWatchTest, ReportsOnceAfterQuietTime) {
  zarvo::testing::TempDir dir;
  std::string a = dir.File("a.pem"), b = dir.File("b.pem"), other = dir.File("other.txt");
  Write(a, "1");
  Reports r;
  constexpr auto kQuiet = 300ms;
  auto w = FileWatcher::Start({a, b}, [&](const std::string& p) {
    std::lock_guard lk(r.mu);
    r.paths.push_back(p);
  }, kQuiet);
  ASSERT_TRUE(w.has_value()) << w.error().Text();

  // Writes in quick succession: one report, after the last one.
  auto last_write = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    Write(a, std::to_string(i));
    last_write = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10ms);
  }
  // Nothing may have come while the quiet time since the last write runs;
  // a machine that stalled past it says nothing either way.
  auto early = r.Take();
  if (std::chrono::steady_clock::now() - last_write < kQuiet) EXPECT_TRUE(early.empty());
  auto first = early.empty() ? WaitForReports(r) : early;
  EXPECT_EQ(first, std::vector<std::string>{a});
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_TRUE(r.Take().empty());  // once, not once per write

  // Other files of the folder are not reported; a file created by rename is.
  Write(other, "x");
  Write(dir.File("tmp"), "new");
  std::rename(dir.File("tmp").c_str(), b.c_str());
  EXPECT_EQ(WaitForReports(r), std::vector<std::string>{b});

  w->reset();  // stopped: later writes are not reported
  Write(a, "late");
  std::this_thread::sleep_for(2 * kQuiet);
  EXPECT_TRUE(r.Take().empty());
}

TEST(FileWatchTest, MissingFolderFails) {
  auto w = FileWatcher::Start({"/nonexistent-zarvo-dir/x.pem"}, [](const std::string&) {});
  EXPECT_FALSE(w.has_value());
}

}  // namespace
}  // namespace zarvo::platform
