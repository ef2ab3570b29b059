/*
 * Counts each key's events under one mutex, starting again from zero whenever a line is due.
 */
#include "engine/log/limiter.h"

#include <iterator>

namespace zarvo::log {

uint64_t LineLimiter::Due(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= kKeysKept) {
      for (auto k = keys_.begin(); k != keys_.end();)
        k = now - k->second.last >= interval_ ? keys_.erase(k) : std::next(k);
    }
    keys_.emplace(std::string(key), Entry{now, 0});
    return 1;
  }
  // With a 10 s interval, events at 0, 3 and 12 s return 1, 0 and 2.
  Entry& e = it->second;
  ++e.held;
  if (now - e.last < interval_) return 0;
  const uint64_t n = e.held;
  e = Entry{now, 0};
  return n;
}

}  // namespace zarvo::log
