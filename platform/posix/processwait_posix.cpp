// A pidfd (readable once the process has ended) and an eventfd for the
// cancellation, polled together.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/processwait.h"

namespace zarvo::platform {

namespace {

// Owns both descriptors. The eventfd is written by Cancel and never read, so a cancellation stays
// in force for later waits too.
class PidfdWait final : public ProcessExitWait {
 public:
  PidfdWait(int pidfd, int cancel) : pidfd_(pidfd), cancel_(cancel) {}
  ~PidfdWait() override {
    ::close(pidfd_);
    ::close(cancel_);
  }

  bool Exited() override {
    pollfd p{pidfd_, POLLIN, 0};
    // A timeout of 0 makes this a plain look at the state without blocking.
    return ::poll(&p, 1, 0) > 0;
  }

  Result<bool> Wait() override {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno));
      // Cancellation is tested first, so it wins when the process has ended as well.
      if (p[1].revents) return false;
      return true;
    }
  }

  Result<bool> WaitFor(std::chrono::milliseconds timeout) override {
    pollfd p[2] = {{pidfd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
    // The deadline is fixed once, so interrupted polls do not lengthen the wait.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounding up keeps 0.4 ms from becoming 0 and ending the wait early; the clamp to 0 matters
      // because poll takes a negative timeout as endless.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int n = ::poll(p, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno));
      // Both a timeout and a cancellation give false.
      return n > 0 && p[1].revents == 0;
    }
  }

  void Cancel() override {
    uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow.
    [[maybe_unused]] auto n = ::write(cancel_, &one, sizeof one);
  }

 private:
  int pidfd_, cancel_;
};

}  // namespace

Result<std::unique_ptr<ProcessExitWait>> ProcessExitWait::Open(uint32_t pid) {
  // pid_t is signed, so a larger number would turn negative.
  if (pid == 0 || pid > 0x7fffffffu) return Fail(Error::FromErrno(ESRCH));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return Fail(Error::FromErrno(errno));
  int ev = ::eventfd(0, EFD_CLOEXEC);
  if (ev < 0) {
    // close may change errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  return std::unique_ptr<ProcessExitWait>(new PidfdWait(fd, ev));
}

}  // namespace zarvo::platform
