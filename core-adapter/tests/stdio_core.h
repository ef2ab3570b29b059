// The real core program on the line channel of its standard input and
// output, for tests that hold a conversation with one core.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/tests/entry_support.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::testing {

// The core on the line channel of its standard input and output.
class StdioCore {
 public:
  // binary: another path of the core program (a test's own install layout);
  // env: "NAME=value" entries set for the core over this process's own.
  explicit StdioCore(const std::string& dataDir, const std::string& binary = CoreBinary(),
                     const std::vector<std::string>& env = {})
      : err_path_(dataDir + ".stderr") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv{binary, "--stdio", "--data-dir", dataDir};
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> vars = env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); }))
        vars.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StdioCore() {
    if (to_ >= 0) ::close(to_);  // end of input ends the core
    if (pid > 0) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) ::kill(pid, SIGKILL);
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the core did not end cleanly: " << status;
    }
    if (from_ >= 0) ::close(from_);
    // The core's standard error lies beside its data folder, often in /tmp
    // itself: shown when the test failed, removed in any case.
    if (::testing::Test::HasFailure()) {
      const std::string err = ReadFile(err_path_);
      ADD_FAILURE() << "the core's standard error ends with:\n" << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
    }
    ::unlink(err_path_.c_str());
  }
  // One request line; its reply as JSON.
  value::Value Call(const std::string& method, const std::string& payload = "{}") {
    std::string line = R"({"id":1,"method":")" + method + R"(","payload":)" + payload + "}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string reply;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') reply += c;
    auto v = value::ParseJSON(reply);
    EXPECT_TRUE(v) << reply;
    return v ? *v : value::Value();
  }

  // Ends the core at once, as a crash would.
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

  pid_t pid = -1;
  // Where the core's standard error goes.
  const std::string& ErrPath() const { return err_path_; }

 private:
  std::string err_path_;
  int to_ = -1, from_ = -1;
};

}  // namespace zarvo::coreadapter::testing
