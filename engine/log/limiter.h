// Keeps a line that can repeat from flooding the log: per key (a node's
// name, say), the first event is logged at once, later ones at most once
// per interval, each logged line counting the events since the last one.
// The caller passes the time, so tests run it on a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zarvo::log {

class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys whose last line is an interval old are forgotten once this many
  // are kept, so names that come and go do not pile up.
  static constexpr size_t kKeysKept = 1024;

  explicit LineLimiter(Clock::duration interval) : interval_(interval) {}

  // One event of key at now. When a line is due: the events of key since
  // its last line, this one included (1 for the first); else 0.
  uint64_t Due(std::string_view key, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point last;
    uint64_t held = 0;  // events since the last line
  };
  const Clock::duration interval_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> keys_;
};

}  // namespace zarvo::log
