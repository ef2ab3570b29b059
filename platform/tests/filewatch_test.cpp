#include <gtest/gtest.h>

#include <algorithm>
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
  std::chrono::steady_clock::time_point last;  // when the newest report came
  void Add(const std::string& p) {
    std::lock_guard lk(mu);
    paths.push_back(p);
    last = std::chrono::steady_clock::now();
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(paths, {});
  }
  std::chrono::steady_clock::time_point Last() {
    std::lock_guard lk(mu);
    return last;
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
  auto w = FileWatcher::Start(
      {a, b}, [&](const std::string& p) { r.Add(p); }, kQuiet);
  ASSERT_TRUE(w.has_value()) << w.error().Text();

  // Writes in quick succession: one report, a quiet time after the last one.
  // Under any load the report of the last write comes no sooner than a quiet
  // time after it; only the "once" needs the four writes to have fallen
  // within one quiet time, which is checked rather than assumed.
  const auto first_write = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) Write(a, std::to_string(i));
  const auto last_write = std::chrono::steady_clock::now();
  const bool one_burst = last_write - first_write < kQuiet;
  auto got = WaitForReports(r);
  ASSERT_FALSE(got.empty());
  // Reports for the burst keep coming until one lands a quiet time after the
  // last write; then no more.
  while (r.Last() < last_write + kQuiet) {
    auto more = WaitForReports(r);
    ASSERT_FALSE(more.empty()) << "no report a quiet time after the last write";
    got.insert(got.end(), more.begin(), more.end());
  }
  std::this_thread::sleep_for(2 * kQuiet);
  auto late = r.Take();
  got.insert(got.end(), late.begin(), late.end());
  EXPECT_EQ(got.front(), a);
  EXPECT_EQ(std::count(got.begin(), got.end(), a), static_cast<std::ptrdiff_t>(got.size()));
  if (one_burst) EXPECT_EQ(got.size(), 1u) << "once, not once per write";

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
