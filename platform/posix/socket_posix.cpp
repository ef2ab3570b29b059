#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/nonblocking_socket.h"
#include "platform/socket.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace zarvo::platform {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

Result<void> SetInt(SocketHandle s, int level, int opt, int value, std::string_view what) {
  if (::setsockopt(Fd(s), level, opt, &value, sizeof value) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()), what));
  return {};
}

int GetInt(SocketHandle s, int level, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(Fd(s), level, opt, &v, &len) != 0) return 0;
  return v;
}

Result<void> BindDevice(SocketHandle s, std::string_view name) {
  std::string n(name);
  // Linux has one binding for both families: the IPv6 and IPv4 steps bind
  // the same socket twice, and binding a bound socket again needs
  // CAP_NET_RAW, which a core that may only administer the network lacks.
  char bound[IFNAMSIZ + 1] = {};
  socklen_t len = IFNAMSIZ;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_BINDTODEVICE, bound, &len) == 0 && std::string_view(bound) == name &&
      !name.empty())
    return {};
  if (::setsockopt(Fd(s), SOL_SOCKET, SO_BINDTODEVICE, n.c_str(), static_cast<socklen_t>(n.size())) != 0)
    return Fail(Error::FromErrno(errno));
  return {};
}

}  // namespace

Result<void> SetReuseAddr(SocketHandle s) { return SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt"); }

Result<void> SetReusePort(SocketHandle s) {
#ifdef SO_REUSEPORT
  return SetInt(s, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt");
#else
  (void)s;
  return Fail(Error::FromErrno(ENOPROTOOPT));
#endif
}

Result<void> SetTcpBrutal(SocketHandle s, uint64_t rate, uint32_t cwndGain) {
  static const char kName[] = "brutal";
  if (::setsockopt(Fd(s), IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0)
    return Fail(Error("set TCP_CONGESTION: " + Error::FromErrno(errno).Text()));
  // The module's parameters: rate (8 bytes) and gain (4), packed.
  constexpr int kTcpBrutalParams = 23301;
  uint8_t params[12];
  std::memcpy(params, &rate, 8);
  std::memcpy(params + 8, &cwndGain, 4);
  if (::setsockopt(Fd(s), IPPROTO_TCP, kTcpBrutalParams, params, sizeof params) != 0)
    return Fail(Error("set TCP_BRUTAL_PARAMS: " + Error::FromErrno(errno).Text()));
  return {};
}

bool RoutingMarkSupported() {
#ifdef SO_MARK
  return true;
#else
  return false;
#endif
}

Result<void> SetRoutingMark(SocketHandle s, uint32_t mark) {
#ifdef SO_MARK
  return SetInt(s, SOL_SOCKET, SO_MARK, static_cast<int>(mark), "set mark");
#else
  (void)s;
  (void)mark;
  return Fail(Error::FromErrno(ENOPROTOOPT));
#endif
}

Result<void> BindToInterface4(SocketHandle s, uint32_t, std::string_view name) { return BindDevice(s, name); }
Result<void> BindToInterface6(SocketHandle s, uint32_t, std::string_view name) { return BindDevice(s, name); }

Result<void> SetKeepAlive(SocketHandle s, const KeepAliveSettings& ka) {
  if (!ka.enable) return SetInt(s, SOL_SOCKET, SO_KEEPALIVE, 0, "setsockopt");
  if (auto r = SetInt(s, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt"); !r) return r;
  if (ka.idle_seconds >= 0)
    if (auto r = SetInt(s, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(ka.idle_seconds), "setsockopt"); !r)
      return r;
  if (ka.interval_seconds >= 0)
    if (auto r = SetInt(s, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(ka.interval_seconds), "setsockopt");
        !r)
      return r;
  if (ka.count >= 0)
    if (auto r = SetInt(s, IPPROTO_TCP, TCP_KEEPCNT, ka.count, "setsockopt"); !r) return r;
  return {};
}

bool TcpKeepAliveCountSupported() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return true;  // every Linux has TCP_KEEPCNT
  int one = 1;
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return ok;
}

namespace {

Result<SocketHandle> OpenTcp(bool v6, bool mptcp, bool nonBlocking) {
  int family = v6 ? AF_INET6 : AF_INET;
#ifdef SOCK_NONBLOCK
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
#else
  const int type = SOCK_STREAM | SOCK_CLOEXEC;
#endif
  auto made = [nonBlocking](int fd) -> Result<SocketHandle> {
#ifndef SOCK_NONBLOCK
    if (nonBlocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromCode(std::error_code(e, std::system_category()), "socket"));
    }
#else
    (void)nonBlocking;
#endif
    return static_cast<SocketHandle>(fd);
  };
  if (mptcp) {
    int fd = ::socket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return made(fd);
    // A kernel without multipath (or with it switched off) refuses the
    // protocol; plain TCP is what the caller gets then.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT &&
        errno != EPERM && errno != EACCES)
      return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "socket"));
  }
  int fd = ::socket(family, type, IPPROTO_TCP);
  if (fd < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "socket"));
  return made(fd);
}

}  // namespace

Result<SocketHandle> OpenTcpSocket(bool v6, bool mptcp) { return OpenTcp(v6, mptcp, false); }

Result<SocketHandle> OpenTcpSocketNonBlocking(bool v6, bool mptcp) { return OpenTcp(v6, mptcp, true); }

Result<std::optional<SocketHandle>> AcceptNonBlocking(SocketHandle listener, void* addr, size_t* len) {
  for (;;) {
    socklen_t n = static_cast<socklen_t>(*len);
#ifdef SOCK_NONBLOCK
    int fd = ::accept4(Fd(listener), static_cast<sockaddr*>(addr), &n, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(Fd(listener), static_cast<sockaddr*>(addr), &n);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
#endif
    if (fd >= 0) {
      *len = n;
      return std::optional<SocketHandle>(static_cast<SocketHandle>(fd));
    }
    // A connection its peer dropped before it was taken is not an error of
    // the listener: take the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<SocketHandle>();
    return Fail(Error::FromErrno(errno));
  }
}

bool IsMultipathSocket(SocketHandle s) { return GetInt(s, SOL_SOCKET, SO_PROTOCOL) == IPPROTO_MPTCP; }

void CloseSocket(SocketHandle s) { ::close(Fd(s)); }

bool FastOpenAvailable() {
  static const bool available = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    int one = 1;
    bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one) == 0;
    ::close(fd);
    return ok;
  }();
  return available;
}

Result<void> EnableFastOpenConnect(SocketHandle s) {
  return SetInt(s, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "setsockopt");
}

Result<void> SetFastOpenListen(SocketHandle s, int qlen) {
  return SetInt(s, IPPROTO_TCP, TCP_FASTOPEN, qlen, "setsockopt");
}

Result<std::optional<size_t>> SendSome(SocketHandle s, const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    // EINPROGRESS: the deferred handshake went out without data (no Fast
    // Open cookie yet); the data follows once the connection is up.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EALREADY)
      return std::optional<size_t>();
    return Fail(Error::FromErrno(errno));
  }
}

Result<void> TakeSocketError(SocketHandle s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(Error::FromErrno(errno));
  if (err) return Fail(Error::FromErrno(err));
  return {};
}

Result<bool> StartConnect(SocketHandle s, const void* addr, size_t len) {
  if (::connect(Fd(s), static_cast<const sockaddr*>(addr), static_cast<socklen_t>(len)) == 0) return true;
  // An interrupted connect goes on in the background like a pending one.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return Fail(Error::FromErrno(errno));
}

Result<SocketOptionsView> ReadSocketOptions(SocketHandle s) {
  SocketOptionsView v;
  v.keepalive = GetInt(s, SOL_SOCKET, SO_KEEPALIVE) != 0;
  v.keepidle = GetInt(s, IPPROTO_TCP, TCP_KEEPIDLE);
  v.keepintvl = GetInt(s, IPPROTO_TCP, TCP_KEEPINTVL);
  v.keepcnt = GetInt(s, IPPROTO_TCP, TCP_KEEPCNT);
#ifdef SO_MARK
  v.mark = static_cast<uint32_t>(GetInt(s, SOL_SOCKET, SO_MARK));
#endif
  char dev[IFNAMSIZ + 1] = {};
  socklen_t len = IFNAMSIZ;
  if (::getsockopt(Fd(s), SOL_SOCKET, SO_BINDTODEVICE, dev, &len) == 0)
    v.bound_device.assign(dev, strnlen(dev, len));
  v.reuseaddr = GetInt(s, SOL_SOCKET, SO_REUSEADDR) != 0;
  v.fastopen_connect = GetInt(s, IPPROTO_TCP, TCP_FASTOPEN_CONNECT) != 0;
  return v;
}

}  // namespace zarvo::platform
