// Linux: netfilter's REDIRECT leaves the original destination on the
// accepted socket; TPROXY delivers traffic for foreign addresses to a
// socket with IP_TRANSPARENT, and a UDP socket learns each datagram's
// original destination through IP_RECVORIGDSTADDR.
#include "platform/transparent.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#ifdef __linux__
#include <linux/netfilter_ipv4.h>
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif
#endif

namespace zarvo::platform {

namespace {

Error Errno(std::string_view op) { return Error::FromCode(std::error_code(errno, std::system_category()), op); }

RawSockAddr FromSockaddr(const sockaddr_storage& ss) {
  RawSockAddr r;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    r.family = 4;
    std::memcpy(r.addr.data(), &a->sin_addr, 4);
    r.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    r.family = 6;
    std::memcpy(r.addr.data(), &a->sin6_addr, 16);
    r.port = ntohs(a->sin6_port);
  }
  return r;
}

socklen_t ToSockaddr(const RawSockAddr& r, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (r.family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, r.addr.data(), 4);
    a->sin_port = htons(r.port);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(ss);
  a->sin6_family = AF_INET6;
  std::memcpy(&a->sin6_addr, r.addr.data(), 16);
  a->sin6_port = htons(r.port);
  return sizeof(sockaddr_in6);
}

}  // namespace

const Error& ErrTransparentUnsupported() {
  static const Error e("not supported on current platform");
  return e;
}

#ifdef __linux__

Result<RawSockAddr> OriginalDst(SocketHandle s, bool v6) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = v6 ? ::getsockopt(static_cast<int>(s), SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
              : ::getsockopt(static_cast<int>(s), SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0) return Fail(Errno("getsockopt"));
  return FromSockaddr(ss);
}

Result<void> SetTransparent(SocketHandle s, bool v6) {
  int one = 1;
  int rc = v6 ? ::setsockopt(static_cast<int>(s), SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
              : ::setsockopt(static_cast<int>(s), SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  if (rc != 0) return Fail(Errno("setsockopt"));
  // A dual-stack socket needs the IPv4 option as well.
  if (v6) (void)::setsockopt(static_cast<int>(s), SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  return {};
}

Result<void> SetRecvOrigDst(SocketHandle s, bool v6) {
  int one = 1;
  if (::setsockopt(static_cast<int>(s), SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0 && !v6)
    return Fail(Errno("setsockopt"));
  if (v6 && ::setsockopt(static_cast<int>(s), SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0)
    return Fail(Errno("setsockopt"));
  return {};
}

Result<std::optional<TransparentDatagram>> RecvWithOrigDst(SocketHandle s, uint8_t* buf, size_t size) {
  sockaddr_storage from{};
  alignas(cmsghdr) char control[256];
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(static_cast<int>(s), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TransparentDatagram>();
    return Fail(Errno("recvmsg"));
  }
  TransparentDatagram d;
  d.size = static_cast<size_t>(n);
  d.from = FromSockaddr(from);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
      sockaddr_storage to{};
      std::memcpy(&to, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof to));
      d.to = FromSockaddr(to);
    }
  }
  return std::optional<TransparentDatagram>(d);
}

Result<SocketHandle> OpenTransparentUdp(const RawSockAddr& from) {
  const bool v6 = from.family == 6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (auto r = SetTransparent(fd, v6); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(from, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    auto e = Errno("bind");
    ::close(fd);
    return Fail(e);
  }
  return static_cast<SocketHandle>(fd);
}

Result<size_t> SendTo(SocketHandle s, const uint8_t* data, size_t size, const RawSockAddr& to) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, &ss);
  ssize_t n;
  do {
    n = ::sendto(static_cast<int>(s), data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Errno("sendto"));
  return static_cast<size_t>(n);
}

#endif

}  // namespace zarvo::platform
