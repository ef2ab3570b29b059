#include "platform/posix/netlink.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zarvo::platform::rtnl {

namespace {

constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

Error NetlinkErrno(std::string_view op, int err) {
  return Error::FromCode(std::error_code(err, std::system_category()), op);
}

}  // namespace

std::vector<Message> SplitMessages(std::span<const uint8_t> buf) {
  std::vector<Message> out;
  size_t off = 0;
  while (buf.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > buf.size() - off) break;
    out.push_back(Message{h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq,
                          buf.subspan(off + sizeof(nlmsghdr), h.nlmsg_len - sizeof(nlmsghdr))});
    size_t step = Align4(h.nlmsg_len);
    if (step > buf.size() - off) break;
    off += step;
  }
  return out;
}

std::vector<Attr> SplitAttrs(std::span<const uint8_t> payload, size_t hdr_len) {
  std::vector<Attr> out;
  size_t off = Align4(hdr_len);
  if (off > payload.size()) return out;
  while (payload.size() - off >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, payload.data() + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > payload.size() - off) break;
    out.push_back(Attr{static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK),
                       payload.subspan(off + sizeof(rtattr), a.rta_len - sizeof(rtattr))});
    size_t step = Align4(a.rta_len);
    if (step > payload.size() - off) break;
    off += step;
  }
  return out;
}

std::optional<std::span<const uint8_t>> FindAttr(const std::vector<Attr>& attrs, uint16_t type) {
  for (const Attr& a : attrs)
    if (a.type == type) return a.value;
  return std::nullopt;
}

std::optional<uint32_t> AttrU32(const std::vector<Attr>& attrs, uint16_t type) {
  auto v = FindAttr(attrs, type);
  if (!v || v->size() != 4) return std::nullopt;
  uint32_t x;
  std::memcpy(&x, v->data(), 4);
  return x;
}

Request::Request(uint16_t type, uint16_t flags, const void* hdr, size_t hdr_len) {
  buf_.resize(Align4(sizeof(nlmsghdr) + hdr_len));
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  std::memcpy(buf_.data(), &h, sizeof h);
  if (hdr_len) std::memcpy(buf_.data() + sizeof(nlmsghdr), hdr, hdr_len);
}

Request& Request::Add(uint16_t type, const void* data, size_t len) {
  rtattr a{};
  a.rta_type = type;
  a.rta_len = static_cast<uint16_t>(sizeof(rtattr) + len);
  size_t off = buf_.size();
  buf_.resize(off + Align4(a.rta_len));
  std::memcpy(buf_.data() + off, &a, sizeof a);
  if (len) std::memcpy(buf_.data() + off + sizeof(rtattr), data, len);
  return *this;
}

Request& Request::AddString(uint16_t type, std::string_view s) {
  std::vector<char> z(s.begin(), s.end());
  z.push_back('\0');
  return Add(type, z.data(), z.size());
}

size_t Request::Nest(uint16_t type) {
  size_t off = buf_.size();
  Add(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return off;
}

void Request::End(size_t nest) {
  auto len = static_cast<uint16_t>(buf_.size() - nest);
  std::memcpy(buf_.data() + nest, &len, sizeof len);
}

Result<Socket> Socket::Open(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(NetlinkErrno("netlink socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(NetlinkErrno("netlink bind", e));
  }
  int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  return Socket(fd);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::optional<Error> SendRequest(int fd, std::vector<uint8_t>& buf, uint32_t seq) {
  uint32_t len = static_cast<uint32_t>(buf.size());
  std::memcpy(buf.data(), &len, sizeof len);
  std::memcpy(buf.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return NetlinkErrno("netlink send", errno);
  return std::nullopt;
}

Result<std::vector<uint8_t>> ReceiveBuffer(int fd) {
  std::vector<uint8_t> buf(65536);
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(NetlinkErrno("netlink receive", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The errno of an NLMSG_ERROR payload (0 is an acknowledgement).
int ErrorCode(std::span<const uint8_t> payload) {
  if (payload.size() < sizeof(int)) return EPROTO;
  int code;
  std::memcpy(&code, payload.data(), sizeof code);
  return -code;
}

}  // namespace

std::optional<Error> Socket::Do(Request& req) {
  uint32_t seq = ++seq_;
  std::vector<uint8_t>& buf = req.Bytes();
  uint16_t flags;
  std::memcpy(&flags, buf.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof flags);
  flags |= NLM_F_ACK;
  std::memcpy(buf.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
  if (auto e = SendRequest(fd_, buf, seq)) return e;
  for (;;) {
    auto got = ReceiveBuffer(fd_);
    if (!got) return got.error();
    if (got->empty()) return NetlinkErrno("netlink receive", EPROTO);
    for (const Message& m : SplitMessages(*got)) {
      if (m.seq != seq || m.type != NLMSG_ERROR) continue;
      int code = ErrorCode(m.payload);
      if (code == 0) return std::nullopt;
      return NetlinkErrno("netlink", code);
    }
  }
}

Result<std::vector<Message>> Socket::Dump(Request& req, std::vector<std::vector<uint8_t>>& storage) {
  uint32_t seq = ++seq_;
  std::vector<uint8_t>& buf = req.Bytes();
  uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP;
  std::memcpy(buf.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
  if (auto e = SendRequest(fd_, buf, seq)) return Fail(*e);
  std::vector<Message> out;
  for (;;) {
    auto got = ReceiveBuffer(fd_);
    if (!got) return Fail(got.error());
    if (got->empty()) return Fail(NetlinkErrno("netlink receive", EPROTO));
    storage.push_back(std::move(*got));
    for (const Message& m : SplitMessages(storage.back())) {
      if (m.seq != seq) continue;
      if (m.type == NLMSG_DONE) return out;
      if (m.type == NLMSG_ERROR) {
        int code = ErrorCode(m.payload);
        if (code != 0) return Fail(NetlinkErrno("netlink dump", code));
        continue;
      }
      out.push_back(m);
    }
  }
}

}  // namespace zarvo::platform::rtnl
