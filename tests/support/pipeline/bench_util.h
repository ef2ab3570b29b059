// What the pipeline benchmarks share: the engine's log drained as the core
// process drains it, and the process's CPU time.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/common/observable/chan.h"
#include "engine/log/log.h"

namespace zarvo::pipeline {

// The engine's log with a subscriber that drains it on its own thread, and
// without the printed copy (the core process discards it too) unless the
// environment variable `keep` is set.
inline void LogSubscriberOn(const char* keep = nullptr) {
  static std::once_flag once;
  std::call_once(once, [keep] {
    if (!keep || !std::getenv(keep)) log::SetOutput(log::DiscardWriter());
    auto sub = log::Subscribe();
    std::thread([sub] {
      while (sub->Receive()) {
      }
    }).detach();
  });
}

// CPU seconds of the whole process (every thread) so far.
inline double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

}  // namespace zarvo::pipeline
