#include "platform/namedevent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/userfolder.h"

namespace zarvo::platform {
namespace {

constexpr std::string_view kLocalPrefix = "Local\\";

Error Sys(const std::string& op) {
  return Error::FromCode(std::error_code(errno, std::generic_category()), op);
}

std::string_view Bare(std::string_view name) {
  if (name.starts_with(kLocalPrefix)) name.remove_prefix(kLocalPrefix.size());
  return name;
}

class FifoEvent final : public NamedEvent {
 public:
  FifoEvent(int fd, bool can_set, bool can_wait, std::string owned_path)
      : fd_(fd), can_set_(can_set), can_wait_(can_wait), owned_path_(std::move(owned_path)) {}
  ~FifoEvent() override {
    if (!owned_path_.empty()) ::unlink(owned_path_.c_str());
    ::close(fd_);
  }
  Result<void> Set() override {
    if (!can_set_) return Fail(Error("named event opened without the right to set it"));
    while (true) {
      const char one = 1;
      if (::write(fd_, &one, 1) == 1) return {};
      if (errno == EINTR) continue;
      // A full pipe holds set markers already.
      if (errno == EAGAIN) return {};
      return Fail(Sys("set named event"));
    }
  }
  Result<bool> Wait(std::chrono::milliseconds timeout) override {
    if (!can_wait_) return Fail(Error("named event opened without the right to wait on it"));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Sys("wait on named event"));
      if (n == 0) return false;
      if (p.revents & POLLIN) return true;
      return Fail(Error("wait on named event: the event is gone"));
    }
  }

 private:
  int fd_;
  bool can_set_, can_wait_;
  std::string owned_path_;
};

Result<std::string> EventPath(std::string_view name, bool prepare) {
  if (!ValidEventName(name)) return Fail(Error("invalid named event name"));
  std::string dir = LocalFolder();
  if (prepare) {
    if (auto r = PrepareLocalFolder(dir); !r) return Fail(r.error());
  }
  return dir + "/event-" + std::string(Bare(name));
}

// The opened file must be a FIFO of this user: the folder is the user's
// own, this guards against a leftover of another kind under the name.
Result<void> CheckFifo(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Sys("stat " + path));
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
    return Fail(Error("named event " + path + " is not an event of this user"));
  return {};
}

}  // namespace

Result<std::unique_ptr<NamedEvent>> NamedEvent::Create(std::string_view name) {
  auto path = EventPath(name, true);
  if (!path) return Fail(path.error());
  if (::mkfifo(path->c_str(), 0600) != 0) return Fail(Sys("create named event " + *path));
  // Read and write: the creator waits on it, and its open read end lets an
  // opener set it.
  int fd = ::open(path->c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error e = Sys("open named event " + *path);
    ::unlink(path->c_str());
    return Fail(e);
  }
  if (auto r = CheckFifo(fd, *path); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  return std::unique_ptr<NamedEvent>(new FifoEvent(fd, true, true, *path));
}

Result<std::unique_ptr<NamedEvent>> NamedEvent::Open(std::string_view name, Access access) {
  auto path = EventPath(name, false);
  if (!path) return Fail(path.error());
  // For setting, the write end alone: it fails (ENXIO) when the creator has
  // gone. For waiting, both ends, so the waiter never sees an end of file.
  const int mode = access == Access::kSet ? O_WRONLY : O_RDWR;
  int fd = ::open(path->c_str(), mode | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Sys("open named event " + *path));
  if (auto r = CheckFifo(fd, *path); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  return std::unique_ptr<NamedEvent>(new FifoEvent(fd, access == Access::kSet, access == Access::kWait, ""));
}

}  // namespace zarvo::platform
