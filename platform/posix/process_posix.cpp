// Linux side of platform/process.h. The kernel's socket tables give the
// socket that owns a local endpoint (its user and inode): sock_diag over
// netlink, or /proc/net where netlink cannot serve (no diag module, a
// restricted sandbox). The owner is the process holding a descriptor for
// that inode (/proc/<pid>/fd), its path the /proc/<pid>/exe link.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/posix/sockettable.h"
#include "platform/process.h"

namespace zarvo::platform {

namespace sockettable {

namespace {

// Closes its descriptor on leaving the scope, which covers the many early returns of the netlink
// query.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Succeeds only if the whole text is hexadecimal and fits T; an empty text or trailing characters
// fail.
template <class T>
bool ParseHex(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:92D9": the address as 32-bit words printed in machine order,
// the port as a number.
bool ParseEndpoint(std::string_view s, std::array<uint8_t, 16>& ip, size_t& ipSize, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  // Two digits make a byte: 8 digits are an IPv4 address of 4 bytes, 32 an IPv6 address of 16.
  ipSize = hex.size() / 2;
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word;
    if (!ParseHex(hex.substr(w * 8, 8), word)) return false;
    std::memcpy(ip.data() + w * 4, &word, 4);
  }
  return ParseHex(s.substr(colon + 1), port);
}

}  // namespace

// Asks the kernel for its sockets of one protocol and family and picks the row for the local
// endpoint. An error means the table could not be read, which sends the caller to /proc/net; an
// empty optional means it was read to the end without a match.
Result<std::optional<SocketEntry>> FromSockDiag(SocketProtocol proto, bool v6, std::span<const uint8_t> ip,
                                                uint16_t port, std::span<const uint8_t> remoteIp,
                                                uint16_t remotePort) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return Fail(Error::FromErrno(errno));
  const bool udp = proto == SocketProtocol::UDP;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump lists all sockets that pass the filter instead of looking up a single one.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
  // TCP rows count only while established; UDP sockets in any state.
  msg.req.idiag_states = udp ? ~0u : (1u << TCP_ESTABLISHED);
  // The kernel skips sockets on other source ports.
  msg.req.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Fail(Error::FromErrno(errno));

  // The headers are read in place, so the buffer needs the alignment of nlmsghdr.
  alignas(nlmsghdr) std::array<char, 32768> buf;
  std::optional<SocketEntry> first;
  // One dump can span several datagrams, each holding several messages; only NLMSG_DONE, an error
  // or an exact match ends the loop.
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) return Fail(Error("sock_diag: answer ended early"));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // No row had the wanted peer, so the first row with the right local endpoint is the answer,
      // if there was one.
      if (h->nlmsg_type == NLMSG_DONE) return first;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno, which is turned positive here. A message too short
        // to hold it, or one with code 0, becomes EIO.
        return Fail(Error::FromErrno(h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error ? -e->error : EIO));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const size_t ipSize = d->idiag_family == AF_INET6 ? 16 : 4;
      std::span<const uint8_t> rowIp(reinterpret_cast<const uint8_t*>(d->id.idiag_src), ipSize);
      // Inode 0 means that no descriptor refers to the socket any more, so no process could be
      // found for it.
      if (d->idiag_inode == 0 ||
          !OwnerRowMatches(udp, d->idiag_state == TCP_ESTABLISHED, rowIp, ntohs(d->id.idiag_sport), ip, port))
        continue;
      const SocketEntry entry{d->idiag_uid, d->idiag_inode};
      std::span<const uint8_t> rowRemote(reinterpret_cast<const uint8_t*>(d->id.idiag_dst), ipSize);
      // Several sockets can share a local endpoint. The one whose remote side matches too wins at
      // once, while the first local match is only kept in reserve.
      if (OwnerRowPeerMatches(rowRemote, ntohs(d->id.idiag_dport), remoteIp, remotePort))
        return std::optional(entry);
      if (!first) first = entry;
    }
  }
}

// Applies the same choice as the netlink query to the text of a /proc/net table: a row matching
// both ends wins, otherwise the first one matching the local end.
std::optional<SocketEntry> FromProcNetText(std::string_view text, SocketProtocol proto,
                                           std::span<const uint8_t> ip, uint16_t port,
                                           std::span<const uint8_t> remoteIp, uint16_t remotePort) {
  const bool udp = proto == SocketProtocol::UDP;
  std::optional<SocketEntry> first;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Without a final newline eol is npos, and the rest becomes empty so that the loop ends.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> f;
    size_t nf = 0;
    // Splits on runs of blanks and stops after ten fields, as the inode in f[9] is the last one
    // needed.
    for (size_t i = 0; i < line.size() && nf < f.size();) {
      if (line[i] == ' ' || line[i] == '\t') {
        ++i;
        continue;
      }
      size_t j = line.find_first_of(" \t", i);
      if (j == std::string_view::npos) j = line.size();
      f[nf++] = line.substr(i, j - i);
      i = j;
    }
    // Blank or cut-off lines have too few fields. The heading line gets past this test and is
    // dropped below, since its second field is no endpoint.
    if (nf < f.size()) continue;
    std::array<uint8_t, 16> rowIp{};
    size_t rowIpSize = 0;
    uint16_t rowPort = 0;
    unsigned state = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;
    if (!ParseEndpoint(f[1], rowIp, rowIpSize, rowPort) || !ParseHex(f[3], state)) continue;
    // The address, port and state are hexadecimal in these tables, but uid and inode are decimal.
    auto [pu, eu] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    auto [pi, ei] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (eu != std::errc() || ei != std::errc() || inode == 0) continue;
    if (!OwnerRowMatches(udp, state == TCP_ESTABLISHED, std::span(rowIp.data(), rowIpSize), rowPort, ip,
                         port))
      continue;
    std::array<uint8_t, 16> farIp{};
    size_t farIpSize = 0;
    uint16_t farPort = 0;
    // A remote address that does not parse only rules out the exact match; the row can still serve
    // as the first local one.
    if (ParseEndpoint(f[2], farIp, farIpSize, farPort) &&
        OwnerRowPeerMatches(std::span(farIp.data(), farIpSize), farPort, remoteIp, remotePort))
      return SocketEntry{uid, inode};
    if (!first) first = SocketEntry{uid, inode};
  }
  return first;
}

Result<std::optional<SocketEntry>> FromProcNet(SocketProtocol proto, bool v6, std::span<const uint8_t> ip,
                                               uint16_t port, std::span<const uint8_t> remoteIp,
                                               uint16_t remotePort) {
  std::string path = proto == SocketProtocol::UDP ? "/proc/net/udp" : "/proc/net/tcp";
  if (v6) path += '6';
  std::ifstream in(path, std::ios::binary);
  // The stream may fail without setting errno, and an error with code 0 would read as success.
  if (!in) return Fail(Error::FromErrno(errno ? errno : ENOENT));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return FromProcNetText(text, proto, ip, port, remoteIp, remotePort);
}

// Walks the descriptors of all readable processes until one links to the socket. When several
// processes share it, for example after a fork, the first in directory order is returned.
Result<int> ProcessHoldingSocket(uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return Fail(Error::FromErrno(errno));
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } procCloser{proc};
  // The wanted text has at most 29 characters: 8 for "socket:[", 20 digits and the bracket. A
  // longer link is cut at 64 and cannot equal it.
  char link[64];
  while (dirent* e = ::readdir(proc)) {
    int pid = 0;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers throughout are processes; "self" or "net" are passed over.
    if (ec != std::errc() || p != name.data() + name.size()) continue;
    // Processes of other users are unreadable without privileges; they are
    // skipped like processes that ended meanwhile.
    const std::string fdPath = "/proc/" + std::string(name) + "/fd";
    DIR* fds = ::opendir(fdPath.c_str());
    if (!fds) continue;
    DirCloser fdsCloser{fds};
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == want) return pid;
    }
  }
  return Fail(ErrProcessNotFound());
}

Result<std::string> ExecutablePath(int pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(exe.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno(errno));
    // readlink cuts a long path without notice and adds no terminator. A result that fills the
    // buffer may thus be incomplete, so it is read again with twice the room, 4096 and then 8192
    // bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks an executable replaced on disk since it started
      // (an upgraded package); the program is still the one at that path.
      constexpr std::string_view kDeleted = " (deleted)";
      // "/usr/bin/foo (deleted)" has 22 characters and is cut by 10 to "/usr/bin/foo".
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace sockettable

Result<void> InitSocketOwnerLookup() { return {}; }

// Goes from endpoint to socket, from socket to process and from process to path. These are
// separate looks at a changing system, so a socket or process that ends in between makes a later
// step fail.
Result<SocketOwner> FindSocketOwner(SocketProtocol proto, std::span<const uint8_t> ip, uint16_t port,
                                    std::span<const uint8_t> remoteIp, uint16_t remotePort) {
  using namespace sockettable;
  ip = ownertable_detail::Unmap(ip);
  // An IPv4 endpoint may also belong to a dual-stack IPv6 socket, listed in
  // the IPv6 table under its mapped address.
  const bool v6 = ip.size() == 16;
  std::optional<SocketEntry> entry;
  // An IPv4 address tries the IPv4 table and then the IPv6 one. An IPv6 address starts with table6
  // true and leaves after one pass.
  for (bool table6 : {v6, true}) {
    auto found = FromSockDiag(proto, table6, ip, port, remoteIp, remotePort);
    // /proc/net is read only when netlink failed, not when it answered without a match.
    if (!found) found = FromProcNet(proto, table6, ip, port, remoteIp, remotePort);
    if (!found) return Fail(found.error());
    entry = *found;
    if (entry || table6) break;
  }
  if (!entry) return Fail(ErrProcessNotFound());
  auto pid = ProcessHoldingSocket(entry->inode);
  if (!pid) return Fail(pid.error());
  auto path = ExecutablePath(*pid);
  if (!path) return Fail(path.error());
  return SocketOwner{entry->uid, std::move(*path)};
}

}  // namespace zarvo::platform
