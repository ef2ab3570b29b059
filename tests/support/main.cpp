#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "engine/common/async/runtime.h"
#include "tests/support/coro.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunPrefix = "zarvo-run-";

// Removes the run folders "zarvo-run-<pid>-XXXXXX" in parent whose process
// is gone: it died before it could (an abort, a sanitizer's report, a
// time-out's kill).
void RemoveDeadRuns(const fs::path& parent) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kRunPrefix)) continue;
    const size_t end = name.find('-', kRunPrefix.size());
    const std::string pid = name.substr(kRunPrefix.size(), end - kRunPrefix.size());
    if (end == std::string::npos || pid.empty() || pid.size() > 9 ||
        pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

// The temporary folder of this test process: TMPDIR for it and for every
// program it starts, so whatever a test, a peer or a core leaves in the
// temporary folder goes with the process.
std::optional<fs::path> MakeRunFolder() {
  std::error_code ec;
  const fs::path parent = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  RemoveDeadRuns(parent);
  std::string tmpl = (parent / (std::string(kRunPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  // Open to every user, as /tmp is: peers that drop to another user write
  // their temporary files here too.
  ::chmod(tmpl.c_str(), 01777);
  ::setenv("TMPDIR", tmpl.c_str(), 1);
  return fs::path(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  // Peers that go away mid-write must surface as errors, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  const std::optional<fs::path> run = MakeRunFolder();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Coroutines a test left behind (retries, refreshes, idle timers) must not
  // run on while static objects, such as sentinel errors, are destroyed.
  zarvo::testing::TestRuntime().Stop();
  zarvo::async::Runtime::StopDefault();
  if (run) {
    std::error_code ec;
    fs::remove_all(*run, ec);
  }
  return rc;
}
