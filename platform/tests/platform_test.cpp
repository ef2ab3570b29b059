#include "platform/platform.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/systime.h"
#include "platform/tests/drop_capability.h"

namespace zarvo::platform {

TEST(Platform, NumCPUIsPositive) { EXPECT_GE(NumCPU(), 1u); }

TEST(Platform, GetEnvTellsUnsetFromEmpty) {
  ::setenv("ZARVO_T_EMPTY", "", 1);
  ::unsetenv("ZARVO_T_UNSET");
  EXPECT_EQ(GetEnv("ZARVO_T_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(GetEnv("ZARVO_T_UNSET"), std::nullopt);
}

TEST(Platform, RuntimeDirIsPrivate) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without the variable the folder is made under /tmp; one made here goes
  // again at the end.
  const std::string fallback = "/tmp/zarvo-" + std::to_string(::getuid());
  const bool existed = ::access(fallback.c_str(), F_OK) == 0;
  auto d = UserRuntimeDir();
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  if (!existed) ::rmdir(fallback.c_str());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(d->empty());
}

}  // namespace zarvo::platform

// The machine's clock is never moved by a test: only the refusal without
// the right to set it is checked, and the replaceable setter is.
TEST(SystemTime, SetterIsReplaceable) {
  std::chrono::system_clock::time_point seen{};
  auto prev = zarvo::platform::ReplaceSystemTimeSetter([&](std::chrono::system_clock::time_point t) -> zarvo::Result<void> {
    seen = t;
    return zarvo::Fail(zarvo::Error("refused"));
  });
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto r = zarvo::platform::SetSystemTime(t);
  zarvo::platform::ReplaceSystemTimeSetter(prev);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_EQ(seen, t);
}

namespace {
bool HasSysTimeCap() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_TIME) & 1;
  return true;  // unknown: assume the right is held
}
}  // namespace

TEST(SystemTime, OSSetterRefusedWithoutRights) {
  // In a child that has dropped CAP_SYS_TIME (and checked that it is gone),
  // so the kernel refuses before anything changes; otherwise nothing runs.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!zarvo::platform::testing::DropCapability(CAP_SYS_TIME) || HasSysTimeCap()) ::_exit(3);
    auto r = zarvo::platform::OSSetSystemTime(std::chrono::system_clock::now());
    if (r.has_value()) ::_exit(1);
    ::_exit(r.error().Text() == "operation not permitted" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop CAP_SYS_TIME";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Freed memory is given back once a burst is over: the free bytes stand a
// threshold above their low for two readings in a row. A passing spike, or
// memory that is taken again, releases nothing; after a release only a
// further threshold counts.
TEST(FreedMemoryWatch, ReleasesOnceABurstIsOver) {
  const struct {
    const char* row;
    std::vector<uint64_t> free;
    std::string released;  // one mark per reading
  } cases[] = {
      {"burst then quiet", {100, 105, 112, 115, 116, 120}, "...x.."},
      {"a spike", {100, 130, 100, 130, 100}, "....."},
      {"taken again before the second reading", {100, 90, 101, 95, 101, 102}, ".....x"},
      {"the next burst counts from the release", {0, 10, 10, 15, 19, 20, 21}, "..x...x"},
      {"below the threshold", {0, 9, 9, 9}, "...."},
  };
  for (const auto& c : cases) {
    zarvo::platform::FreedMemoryWatch w(10);
    std::string got;
    for (uint64_t f : c.free) got += w.Observe(f) ? 'x' : '.';
    EXPECT_EQ(got, c.released) << c.row;
  }
}
