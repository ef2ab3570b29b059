// Child processes of the core: running a copy of a program with bytes on its
// standard input under a deadline, private scratch folders, and waiting for
// another process to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// This process's id.
uint32_t CurrentProcessID();

// The path that starts this same program again (/proc/self/exe on Linux,
// so a replaced file on disk does not matter).
Result<std::string> SelfExecutablePath();

struct ChildOutcome {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the deadline
  bool exited = false;     // ended by itself with exit_code
  int exit_code = -1;
  std::string output;  // what it wrote on standard output (bounded)
};

// Runs program with args (argv[0] is the program), writes input to its
// standard input and collects at most max_output bytes of its standard
// output. The child gets only the standard descriptors (standard error is
// shared) and no window. At the deadline it is killed and reaped. Errors
// only for failures of this process (pipes, polling). env: the child's
// whole environment ("NAME=value" entries); none: this process's.
Result<ChildOutcome> RunChild(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input, std::chrono::milliseconds deadline, size_t max_output,
                              const std::vector<std::string>* env = nullptr);

// A new folder parent/<prefix><random>, readable by the owner only.
Result<std::string> MakePrivateTempDir(const std::string& parent, std::string_view prefix);

enum class ProcessWait { kEnded, kNoSuchProcess, kTimeout };
// Waits for process pid to end, at most `wait`.
Result<ProcessWait> WaitForProcessExit(uint32_t pid, std::chrono::milliseconds wait);

}  // namespace zarvo::platform
