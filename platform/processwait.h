// Waiting for another process to end: a handle that stays bound to the one
// process it was opened for (its id may be reused once it has ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

class ProcessExitWait {
 public:
  // Opens process `pid` for waiting; the system's error when it cannot
  // (std::errc::no_such_process for a process that is gone).
  static Result<std::unique_ptr<ProcessExitWait>> Open(uint32_t pid);
  virtual ~ProcessExitWait() = default;

  // True once the process has ended (never waits).
  virtual bool Exited() = 0;
  // Blocks until the process ends (true) or Cancel is called (false).
  virtual Result<bool> Wait() = 0;
  // Blocks until the process ends (true), `timeout` passes or Cancel is
  // called (false).
  virtual Result<bool> WaitFor(std::chrono::milliseconds timeout) = 0;
  // Ends a Wait, now or to come. Any thread, any number of times.
  virtual void Cancel() = 0;
};

}  // namespace zarvo::platform
