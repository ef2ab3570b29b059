// The owner lease: debugging stops when the desktop program that switched it
// on has ended.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {
class ProcessExitWait;
}

namespace zarvo::coreadapter::mitm {

class mitmOwnerLease {
 public:
  // nullptr for pid 0 (no owner). The system's error when the process
  // cannot be opened; "桌面客户端已退出" when it has ended.
  static Result<std::shared_ptr<mitmOwnerLease>> acquire(uint32_t pid);
  explicit mitmOwnerLease(std::unique_ptr<platform::ProcessExitWait> w);
  ~mitmOwnerLease();

  // Blocks until the owner ends (true) or stopWaiting is called (false; a
  // failed wait counts as the owner's end).
  bool wait();
  // Ends a wait, now or to come; any thread.
  void stopWaiting();

 private:
  std::unique_ptr<platform::ProcessExitWait> w_;
};

}  // namespace zarvo::coreadapter::mitm
