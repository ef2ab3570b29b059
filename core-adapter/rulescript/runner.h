// The runner of routing scripts: the budget around every syntax check and
// run (four requests admitted, one run slot, three seconds from admission
// to the end of the run) and one child process per evaluation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::rulescript {

// How a script child is started: the core's own program with the internal
// switch (tests may name a stand-in).
struct ChildProgram {
  std::string path;
  std::vector<std::string> args;  // argv, the program's name first
  // Its whole environment ("NAME=value"): nothing of the core's.
  std::vector<std::string> env{"TZ=UTC"};
};

inline constexpr size_t kMaxAdmitted = 4;
inline constexpr std::chrono::milliseconds kBudget{3000};

class Runner {
 public:
  explicit Runner(ChildProgram program, std::chrono::milliseconds budget = kBudget);

  // core.rules.scriptSyntax: nothing, or the text shown to the user.
  Result<void> CheckSyntax(std::string_view payload);
  // core.rules.script: the result's JSON text, or the text shown.
  Result<std::string> Run(std::string_view payload);
  // Requests admitted now (running or waiting).
  size_t Admitted();

 private:
  using Clock = std::chrono::steady_clock;
  struct Evaluated {
    std::string text;  // the value, or the error text
    bool failed = false;
  };
  template <class T, class F>
  Result<T> withBudget(F&& work);
  // One child: the request's kind and text, until the deadline.
  Result<Evaluated> evaluate(char kind, std::string_view text, Clock::time_point deadline);
  // Once: the child starts and answers; a failure (not a time-out) is kept.
  Result<void> interpreter(Clock::time_point deadline);

  const ChildProgram program_;
  const std::chrono::milliseconds budget_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t admitted_ = 0;
  bool running_ = false;
  bool interpreter_checked_ = false;
  std::optional<Error> interpreter_error_;
};

}  // namespace zarvo::coreadapter::rulescript
