// The instance socket on Linux: where one user's lock and socket are, and
// the calls of its client side (connect, the server's credentials, one
// request and its answer). Header only; the host's own client, the launcher
// and the setup helper share it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/windows/instance/frames.h"
#include "platform/localipc.h"

namespace zarvo::instance {

// The lock file zarvo-ui-<SID>.lock, held with flock for the host's run
// (the instance mutex), and the socket zarvo-ui-<SID> beside it, in the
// folder of the core's socket.
struct InstancePaths {
  std::filesystem::path folder;
  std::string sid;
  std::filesystem::path Lock() const { return folder / ("zarvo-ui-" + sid + ".lock"); }
  std::filesystem::path Socket() const { return folder / ("zarvo-ui-" + sid); }
};

// This user's: the folder of the core's socket (platform/localipc.h).
inline InstancePaths DefaultInstancePaths() {
  return {std::filesystem::path(platform::LocalChannelPath()).parent_path(), platform::LocalUserIdentity()};
}

using Clock = std::chrono::steady_clock;

// A descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The socket's address; none when the path does not fit in one.
inline std::optional<sockaddr_un> SocketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The process at the other end as the kernel recorded it: the server's when
// it listened, the client's when it connected.
inline std::optional<ucred> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Waits for `events` on fd until `deadline`; false when the time ran out or
// the wait failed.
inline bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A non-blocking connection to the socket at `path`. On failure the result
// is empty and `error` says why: ENOENT or ECONNREFUSED when nothing serves
// it, EACCES when this user may not reach it, EAGAIN when its queue is full.
inline Fd Connect(const std::filesystem::path& path, int& error) {
  auto addr = SocketAddress(path);
  if (!addr) {
    error = ENAMETOOLONG;
    return Fd();
  }
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    error = errno;
    return Fd();
  }
  error = 0;
  return s;
}

// Sends one request on a connection and reads its 4-byte answer by
// `deadline`; none when either fails or the server closed first.
inline std::optional<uint32_t> Exchange(int fd, std::string_view frame, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < frame.size()) {
    if (!WaitFd(fd, POLLOUT, deadline)) return std::nullopt;
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  while (answer.size() < 4) {
    if (!WaitFd(fd, POLLIN, deadline)) return std::nullopt;
    char buf[4];
    ssize_t n = ::recv(fd, buf, 4 - answer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    answer.append(buf, static_cast<size_t>(n));
  }
  return frames::GetU32(answer);
}

// The executable of a process by its /proc entry; empty when unreadable.
inline std::filesystem::path ProcessImage(int pid) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace zarvo::instance
