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

TEST(FileWatchTest, ReportsOnceAfterQuietTime) {
  zarvo::testing::TempDir dir;
  std::string a = dir.File("a.pem"), b = dir.File("b.pem"), other = dir.File("other.txt");
  Write(a, "1");
  Reports r;
  auto w = FileWatcher::Start({a, b}, [&](const std::string& p) {
    std::lock_guard lk(r.mu);
    r.paths.push_back(p);
  }, 300ms);
  ASSERT_TRUE(w.has_value()) << w.error().Text();

  // Writes in quick succession: one report, after the last one.
  for (int i = 0; i < 4; ++i) {
    Write(a, std::to_string(i));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(r.Take().empty());  // still within the quiet time
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(r.Take(), std::vector<std::string>{a});

  // Other files of the folder are not reported; a file created by rename is.
  Write(other, "x");
  Write(dir.File("tmp"), "new");
  std::rename(dir.File("tmp").c_str(), b.c_str());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(r.Take(), std::vector<std::string>{b});

  w->reset();  // stopped: later writes are not reported
  Write(a, "late");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(r.Take().empty());
}

TEST(FileWatchTest, MissingFolderFails) {
  auto w = FileWatcher::Start({"/nonexistent-zarvo-dir/x.pem"}, [](const std::string&) {});
  EXPECT_FALSE(w.has_value());
}

}  // namespace
}  // namespace zarvo::platform
