// A process handle opened with SYNCHRONIZE and a manual-reset event for the
// cancellation, waited on together.
#include <windows.h>

#include <algorithm>

#include "platform/processwait.h"

namespace zarvo::platform {

namespace {

Error lastWaitError() {
  return Error::FromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

// Owns both handles and closes them, so no wait or Cancel may still be running when it is
// destroyed.
class HandleWait final : public ProcessExitWait {
 public:
  HandleWait(HANDLE process, HANDLE stopped) : process_(process), stopped_(stopped) {}
  ~HandleWait() override {
    ::CloseHandle(process_);
    ::CloseHandle(stopped_);
  }

  bool Exited() override { return ::WaitForSingleObject(process_, 0) != WAIT_TIMEOUT; }

  Result<bool> Wait() override {
    HANDLE hs[2] = {process_, stopped_};
    // With both signalled the lowest index is returned, so an exit wins over a cancellation.
    DWORD r = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return false;
    if (r == WAIT_FAILED) return Fail(lastWaitError());
    return true;
  }

  Result<bool> WaitFor(std::chrono::milliseconds timeout) override {
    HANDLE hs[2] = {process_, stopped_};
    // A negative timeout becomes 0, a plain poll. The top is 4294967294 ms (about 49.7 days),
    // since INFINITE itself would wait forever.
    const auto ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
    DWORD r = ::WaitForMultipleObjects(2, hs, FALSE, ms);
    if (r == WAIT_FAILED) return Fail(lastWaitError());
    // False means either timed out or cancelled.
    return r == WAIT_OBJECT_0;
  }

  // The event is manual-reset and stays set, so later waits end at once too.
  void Cancel() override { ::SetEvent(stopped_); }

 private:
  HANDLE process_, stopped_;
};

}  // namespace

Result<std::unique_ptr<ProcessExitWait>> ProcessExitWait::Open(uint32_t pid) {
  // While this handle is open, Windows does not give the process ID to another process.
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!p) return Fail(lastWaitError());
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ev) {
    Error err = lastWaitError();
    ::CloseHandle(p);
    return Fail(std::move(err));
  }
  return std::unique_ptr<ProcessExitWait>(new HandleWait(p, ev));
}

}  // namespace zarvo::platform
