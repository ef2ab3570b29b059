#include "platform/localipc.h"
#include "platform/platform.h"
#include "platform/posix/userfolder.h"

#include <atomic>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zarvo::platform {
namespace {

Error Sys(const std::string& op) { return Error::FromCode(std::error_code(errno, std::generic_category()), op); }

class FdChannel final : public ByteChannel {
 public:
  FdChannel(int in, int out, bool socket, bool owned) : in_(in), out_(out), socket_(socket), owned_(owned) {}
  ~FdChannel() override {
    if (owned_) ::close(in_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      if (closed_.load()) return Fail(errs::Closed());
      ssize_t n = ::read(in_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(errs::DeadlineExceeded());
      return Fail(Sys("read"));
    }
  }
  Result<void> WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (closed_.load()) return Fail(errs::Closed());
      ssize_t n = socket_ ? ::send(out_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                          : ::write(out_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(errs::DeadlineExceeded());
        return Fail(Sys("write"));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    if (socket_) ::shutdown(in_, SHUT_RDWR);
  }
  bool PeerGone() override {
    if (!socket_) return false;
    // A Unix socket reports POLLHUP once both directions are shut: the peer
    // closed (a half-closed peer gives only POLLRDHUP).
    pollfd p{in_, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
  void SetIoTimeout(std::chrono::milliseconds timeout) override {
    if (!socket_) return;
    // A zero timeval would mean "never": what is left of a deadline that
    // has passed is one microsecond.
    auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(in_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(in_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  uint32_t PeerProcessId() override {
    if (!socket_) return 0;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(in_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return 0;
    return static_cast<uint32_t>(cred.pid);
  }

 private:
  int in_, out_;
  bool socket_, owned_;
  std::atomic<bool> closed_{false};
};

class UnixListener final : public LocalListener {
 public:
  UnixListener(int fd, int lock_fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override {
    Close();
    ::close(fd_);
    ::close(lock_fd_);
  }
  Result<std::unique_ptr<ByteChannel>> Accept() override {
    while (true) {
      if (closed_.load()) return Fail(ErrListenerClosed());
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (closed_.load()) return Fail(ErrListenerClosed());
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Fail(Sys("accept"));
      }
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        // Another user (root included): closed before a byte is read.
        ::close(c);
        continue;
      }
      return std::unique_ptr<ByteChannel>(new FdChannel(c, c, true, true));
    }
  }
  void Close() override {
    // A second caller waits until the first has finished, so nobody ends
    // the process while the endpoint is still on disk.
    std::lock_guard lock(close_mu_);
    if (closed_.load()) return;
    struct stat st {};
    // Only our own endpoint: a newer core may have replaced it.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
  }

 private:
  int fd_, lock_fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// The user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>) when it
// is a folder of this user, else a folder of the user's own in /tmp. The
// variable lets a session, or a test, keep its cores apart from the user's.
std::string LocalFolder() {
  uid_t uid = ::geteuid();
  std::string run = "/run/user/" + std::to_string(uid);
  if (auto x = GetEnv("XDG_RUNTIME_DIR"); x && !x->empty()) run = *x;
  struct stat st {};
  if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return run + "/zarvo";
  return "/tmp/zarvo-" + std::to_string(uid);
}

// The folder must be a real folder of this user with mode 0700.
Result<void> PrepareLocalFolder(const std::string& dir) {
  auto not_ours = [&dir] { return Error("local channel folder " + dir + " is not a folder of this user"); };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Sys("mkdir " + dir));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error e = Sys("open " + dir);
    // A link, a file, or another user's folder this user may not open: the
    // same words as for one it may open, whatever its mode.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()))
      return Fail(not_ours());
    return Fail(e);
  }
  struct stat st {};
  Result<void> r;
  if (::fstat(fd, &st) != 0) {
    r = Fail(Sys("stat " + dir));
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    r = Fail(not_ours());
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    r = Fail(Sys("chmod " + dir));
  }
  ::close(fd);
  return r;
}

std::unique_ptr<ByteChannel> StdioChannel() { return std::make_unique<FdChannel>(0, 1, false, false); }

std::string LocalUserIdentity() { return "S-1-22-1-" + std::to_string(::geteuid()); }

std::string LocalChannelPath() { return LocalFolder() + "/zarvo-" + LocalUserIdentity(); }

const Error& ErrLocalNotExist() {
  static const Error* e = new Error("file does not exist");
  return *e;
}

const Error& ErrListenerClosed() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}

Result<std::unique_ptr<LocalListener>> LocalListener::Listen() {
  std::string dir = LocalFolder();
  if (auto r = PrepareLocalFolder(dir); !r) return Fail(r.error());
  std::string path = LocalChannelPath();
  std::string lock_path = path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Fail(Sys("open " + lock_path));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    Error e = errno == EWOULDBLOCK ? Error("listen unix " + path + ": another core of this user is serving it")
                                   : Sys("lock " + lock_path);
    ::close(lock_fd);
    return Fail(e);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(lock_fd);
    return Fail(Error("listen unix " + path + ": path too long"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Error e = Sys("socket");
    ::close(lock_fd);
    return Fail(e);
  }
  // We hold the lock: whatever is left at the path is a crashed core's.
  ::unlink(path.c_str());
  struct stat st {};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 128) != 0) {
    Error e = Sys("listen unix " + path);
    ::close(fd);
    ::close(lock_fd);
    return Fail(e);
  }
  return std::unique_ptr<LocalListener>(new UnixListener(fd, lock_fd, path, st.st_dev, st.st_ino));
}

Result<std::unique_ptr<ByteChannel>> DialLocal(std::chrono::milliseconds wait, std::chrono::milliseconds io_timeout) {
  std::string path = LocalChannelPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error("dial unix " + path + ": path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Sys("socket"));
  auto set_timeout = [fd](int opt, std::chrono::milliseconds d) {
    timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
  };
  set_timeout(SO_SNDTIMEO, wait);  // bounds a connect to a full backlog
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == ENOENT || err == ECONNREFUSED) return Fail(ErrLocalNotExist());
    errno = err;
    return Fail(Sys("dial unix " + path));
  }
  set_timeout(SO_SNDTIMEO, io_timeout);
  set_timeout(SO_RCVTIMEO, io_timeout);
  return std::unique_ptr<ByteChannel>(new FdChannel(fd, fd, true, true));
}

}  // namespace zarvo::platform
