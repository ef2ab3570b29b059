// Collects the engine log's printed lines while it lives (the level is
// debug meanwhile); the earlier level and standard output come back after.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "tests/support/wait.h"

namespace zarvo::testing {

class LogCapture {
 public:
  LogCapture() : old_(log::Level()) {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      printed_.notify_all();
    });
  }
  ~LogCapture() {
    log::SetOutput(log::StdoutWriter());
    log::SetLevel(old_);
  }
  // Lines holding `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    return CountLocked(part);
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  // Waits until a line holding `part` is printed (or was already), checked
  // again on every new line; past the limit the failure shows what was.
  ::testing::AssertionResult WaitFor(std::string_view part,
                                     std::chrono::milliseconds limit = kWaitLimit) const {
    return WaitForCount(part, 1, limit);
  }
  // Waits until `n` lines holding `part` were printed: a line logged on
  // another thread may come after the reply the test waited for.
  ::testing::AssertionResult WaitForCount(std::string_view part, size_t n,
                                          std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock lk(mu_);
    if (printed_.wait_for(lk, limit, [&] { return CountLocked(part) >= n; }))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << n << " lines holding \"" << part << "\" not printed within " << limit.count()
            << " ms; printed:\n";
    for (const auto& l : lines_) failure << l;
    return failure;
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  size_t CountLocked(std::string_view part) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable printed_;
  std::vector<std::string> lines_;
  log::LogLevel old_;
};

}  // namespace zarvo::testing
