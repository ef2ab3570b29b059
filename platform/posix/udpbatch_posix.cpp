#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/udpbatch.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace zarvo::platform {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

// Messages per system call: what one call may carry before the caller sees
// any of it.
constexpr size_t kPerCall = 64;

socklen_t ToSockaddr(const UdpPeer& p, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (p.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(p.port);
    std::memcpy(&a->sin6_addr, p.ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(p.port);
  std::memcpy(&a->sin_addr, p.ip.data(), 4);
  return sizeof(sockaddr_in);
}

UdpPeer FromSockaddr(const sockaddr_storage& ss) {
  UdpPeer p;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    p.v6 = true;
    std::memcpy(p.ip.data(), &a->sin6_addr, 16);
    p.port = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(p.ip.data(), &a->sin_addr, 4);
    p.port = ntohs(a->sin_port);
  }
  return p;
}

// What a refused segmented send fails with: no offload for the socket
// (UDP checksums off, IPsec on the path), a segment larger than the path
// allows, or a kernel without UDP_SEGMENT.
bool SegmentationRefused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

}  // namespace

bool UdpBatchAvailable() { return true; }

Result<size_t> ReceiveBatch(SocketHandle s, uint8_t* buf, size_t slot, std::span<UdpReceived> out) {
  const size_t n = std::min(out.size(), kPerCall);
  mmsghdr msgs[kPerCall];
  iovec iov[kPerCall];
  sockaddr_storage names[kPerCall];
  std::memset(msgs, 0, sizeof(mmsghdr) * n);
  for (size_t i = 0; i < n; ++i) {
    iov[i].iov_base = buf + i * slot;
    iov[i].iov_len = slot;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
  }
  for (;;) {
    int r = ::recvmmsg(Fd(s), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (r >= 0) {
      for (int i = 0; i < r; ++i) {
        out[i].size = msgs[i].msg_len;
        out[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        out[i].from = FromSockaddr(names[i]);
      }
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    // An ICMP error queued on the socket is reported once; the datagrams
    // behind it are still there.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "recvmmsg"));
  }
}

UdpSendOutcome SendBatch(SocketHandle s, std::span<const UdpSendItem> items) {
  UdpSendOutcome out;
  while (out.sent < items.size()) {
    const size_t n = std::min(items.size() - out.sent, kPerCall);
    mmsghdr msgs[kPerCall];
    iovec iov[kPerCall];
    sockaddr_storage names[kPerCall];
    alignas(cmsghdr) char control[kPerCall][CMSG_SPACE(sizeof(uint16_t))];
    std::memset(msgs, 0, sizeof(mmsghdr) * n);
    for (size_t i = 0; i < n; ++i) {
      const auto& it = items[out.sent + i];
      iov[i].iov_base = const_cast<uint8_t*>(it.data);
      iov[i].iov_len = it.size;
      auto& h = msgs[i].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_name = &names[i];
      h.msg_namelen = ToSockaddr(it.to, names[i]);
      if (it.segment > 0) {
        std::memset(control[i], 0, sizeof control[i]);
        h.msg_control = control[i];
        h.msg_controllen = sizeof control[i];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = it.segment;
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    int r = ::sendmmsg(Fd(s), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (r > 0) {
      out.sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      out.would_block = true;
      return out;
    }
    out.segmentation_refused = r < 0 && items[out.sent].segment > 0 && SegmentationRefused(errno);
    return out;
  }
  return out;
}

Result<SocketHandle> DuplicateSocket(SocketHandle s) {
  int fd = ::fcntl(Fd(s), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "dup"));
  return static_cast<SocketHandle>(fd);
}

Result<void> DisableUdpChecksum(SocketHandle s) {
  int one = 1;
  if (::setsockopt(Fd(s), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "set SO_NO_CHECK"));
  return {};
}

}  // namespace zarvo::platform
