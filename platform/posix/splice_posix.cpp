#include "platform/splice.h"

#if defined(__linux__)
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <vector>
#endif

namespace zarvo::platform {

#if defined(__linux__)

namespace {

class LinuxSplicePipe final : public SplicePipe {
 public:
  LinuxSplicePipe(int r, int w, size_t cap) : r_(r), w_(w), cap_(cap) {}
  ~LinuxSplicePipe() override {
    ::close(r_);
    ::close(w_);
  }

  Result<Step> FromSocket(NativeSocket fd, size_t max) override {
    size_t room = cap_ - buffered_;
    if (max > room) max = room;
    for (;;) {
      ssize_t n = ::splice(static_cast<int>(fd), nullptr, w_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) {
        buffered_ += static_cast<size_t>(n);
        return Step{static_cast<size_t>(n), false};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Step{0, true};
      return Fail(Error::FromErrno(errno));
    }
  }

  Result<Step> ToSocket(NativeSocket fd) override {
    for (;;) {
      ssize_t n = ::splice(r_, nullptr, static_cast<int>(fd), nullptr, buffered_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) {
        buffered_ -= static_cast<size_t>(n);
        return Step{static_cast<size_t>(n), false};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Step{0, true};
      return Fail(Error::FromErrno(errno));
    }
  }

  size_t Buffered() const override { return buffered_; }
  size_t Capacity() const override { return cap_; }

 private:
  int r_, w_;
  size_t cap_;
  size_t buffered_ = 0;
};

// A larger pipe moves more per system call.
constexpr int kFullSize = 256 * 1024;
// Idle pipes kept per thread: enough for the directions that start moving
// between two waits, few enough to leave the user's pipe budget to the
// flows that move data.
constexpr size_t kPoolSize = 8;

struct Pool {
  std::vector<std::unique_ptr<SplicePipe>> idle;
};

Pool& ThisThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

Result<std::unique_ptr<SplicePipe>> SplicePipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::FromErrno(errno));
  // Keep the default size when the per-user pipe budget refuses more.
  int cap = ::fcntl(fds[1], F_SETPIPE_SZ, kFullSize);
  if (cap < 0) cap = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (cap <= 0) cap = 64 * 1024;
  return std::unique_ptr<SplicePipe>(new LinuxSplicePipe(fds[0], fds[1], static_cast<size_t>(cap)));
}

Result<std::unique_ptr<SplicePipe>> SplicePipe::Acquire() {
  auto& idle = ThisThreadPool().idle;
  if (idle.empty()) return Open();
  auto p = std::move(idle.back());
  idle.pop_back();
  return p;
}

void SplicePipe::Recycle(std::unique_ptr<SplicePipe> pipe) {
  if (!pipe || pipe->Buffered() != 0 || pipe->Capacity() < static_cast<size_t>(kFullSize)) return;
  auto& idle = ThisThreadPool().idle;
  if (idle.size() < kPoolSize) idle.push_back(std::move(pipe));
}

size_t SplicePipe::PooledOnThisThread() { return ThisThreadPool().idle.size(); }

#else

Result<std::unique_ptr<SplicePipe>> SplicePipe::Open() {
  static const Error e("splice is not supported");
  return Fail(e);
}
Result<std::unique_ptr<SplicePipe>> SplicePipe::Acquire() { return Open(); }
void SplicePipe::Recycle(std::unique_ptr<SplicePipe>) {}
size_t SplicePipe::PooledOnThisThread() { return 0; }

#endif

}  // namespace zarvo::platform
