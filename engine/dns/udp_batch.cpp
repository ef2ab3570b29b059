#include "engine/dns/udp_batch.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/common/net/asio_endpoint.h"

#if defined(__linux__)
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zarvo::dns {

struct UDPBatch::Slots {
  std::array<std::array<uint8_t, kQuerySize>, kSlots> query;
  std::array<std::array<uint8_t, kReplySize>, kSlots> reply;
  std::array<size_t, kSlots> querySize{};
  std::array<netip::AddrPort, kSlots> from;
  size_t received = 0;
  // Replies to send: slot and length, in the order they were queued.
  std::array<std::pair<size_t, size_t>, kSlots> queued{};
  size_t nQueued = 0;
#if defined(__linux__)
  std::array<sockaddr_storage, kSlots> addr{};
  std::array<iovec, kSlots> iov{};
  std::array<mmsghdr, kSlots> msgs{};
#endif
};

UDPBatch::UDPBatch(std::shared_ptr<net::UdpConn> socket)
    : socket_(std::move(socket)), s_(std::make_unique<Slots>()) {}
UDPBatch::~UDPBatch() = default;

std::span<const uint8_t> UDPBatch::Query(size_t i) const { return {s_->query[i].data(), s_->querySize[i]}; }
const netip::AddrPort& UDPBatch::From(size_t i) const { return s_->from[i]; }
std::span<uint8_t> UDPBatch::ReplyRoom(size_t i) { return s_->reply[i]; }

void UDPBatch::Queue(size_t i, size_t n) { s_->queued[s_->nQueued++] = {i, n}; }

#if defined(__linux__)

namespace {

netip::AddrPort FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  boost::asio::ip::udp::endpoint ep;
  if (len > ep.capacity()) return {};
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return net::FromEndpoint(ep);
}

}  // namespace

Result<size_t> UDPBatch::Receive() {
  Slots& s = *s_;
  s.received = 0;
  s.nQueued = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    s.iov[i] = {s.query[i].data(), kQuerySize};
    s.msgs[i] = {};
    s.msgs[i].msg_hdr.msg_name = &s.addr[i];
    s.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    s.msgs[i].msg_hdr.msg_iov = &s.iov[i];
    s.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int fd = socket_->Socket().native_handle();
  int n;
  do {
    n = ::recvmmsg(fd, s.msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Fail(Error::FromCode(std::error_code(errno, std::system_category()), "read udp"));
  }
  for (int i = 0; i < n; ++i) {
    const auto& h = s.msgs[i].msg_hdr;
    // A cut datagram does not decode: an empty query.
    s.querySize[i] = (h.msg_flags & MSG_TRUNC) ? 0 : s.msgs[i].msg_len;
    s.from[i] = FromSockaddr(s.addr[i], h.msg_namelen);
  }
  s.received = static_cast<size_t>(n);
  return s.received;
}

void UDPBatch::Flush(const std::function<void(std::span<const uint8_t>, const netip::AddrPort&)>& later) {
  Slots& s = *s_;
  // The receive headers are reused: each reply goes back to the address its
  // query came from.
  for (size_t k = 0; k < s.nQueued; ++k) {
    const auto [slot, len] = s.queued[k];
    s.iov[k] = {s.reply[slot].data(), len};
    s.msgs[k] = {};
    s.msgs[k].msg_hdr.msg_name = &s.addr[slot];
    s.msgs[k].msg_hdr.msg_namelen =
        s.addr[slot].ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    s.msgs[k].msg_hdr.msg_iov = &s.iov[k];
    s.msgs[k].msg_hdr.msg_iovlen = 1;
  }
  const int fd = socket_->Socket().native_handle();
  size_t sent = 0;
  while (sent < s.nQueued) {
    const int n = ::sendmmsg(fd, s.msgs.data() + sent, static_cast<unsigned>(s.nQueued - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ++sent;  // this datagram is refused (as a write error would drop it); go on with the rest
      continue;
    }
    break;
  }
  for (size_t k = sent; k < s.nQueued; ++k) {
    const auto [slot, len] = s.queued[k];
    later(std::span<const uint8_t>(s.reply[slot].data(), len), s.from[slot]);
  }
  s.nQueued = 0;
}

#else  // one datagram per call

Result<size_t> UDPBatch::Receive() {
  Slots& s = *s_;
  s.received = 0;
  s.nQueued = 0;
  while (s.received < kSlots) {
    auto d = socket_->TryReadFrom(s.query[s.received]);
    if (!d) {
      if (s.received > 0 || Is(d.error(), std::errc::operation_would_block)) break;
      return Fail(d.error());
    }
    if (!d->from.IsIP()) continue;
    s.querySize[s.received] = d->size;
    s.from[s.received] = d->from.ToAddrPort();
    ++s.received;
  }
  return s.received;
}

void UDPBatch::Flush(const std::function<void(std::span<const uint8_t>, const netip::AddrPort&)>& later) {
  Slots& s = *s_;
  for (size_t k = 0; k < s.nQueued; ++k) {
    const auto [slot, len] = s.queued[k];
    later(std::span<const uint8_t>(s.reply[slot].data(), len), s.from[slot]);
  }
  s.nQueued = 0;
}

#endif

}  // namespace zarvo::dns
