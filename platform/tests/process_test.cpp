// The Linux owner lookup against the kernel's real socket tables, on
// sockets this test holds: both table readers (sock_diag and /proc/net)
// must name the same socket, and the owner is this test program.
#include "platform/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/sockettable.h"
#include "tests/support/peers.h"

namespace zarvo::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Owns one descriptor, with -1 for none. The declared moves rule out copies, so a descriptor is
// not closed twice by way of a copy.
struct Sock {
  int fd = -1;
  Sock() = default;
  explicit Sock(int f) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swapping hands the old descriptor to o, whose destructor closes it; when a temporary is
  // assigned, as in Connect, that happens at the end of the statement.
  Sock& operator=(Sock&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

struct Endpoint {
  Bytes ip;
  uint16_t port = 0;
};

// addr: "127.0.0.1", "::1", "0.0.0.0", "::" or "::ffff:127.0.0.1".
sockaddr_storage Address(int family, const char* addr, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, addr, &a->sin_addr), 1) << addr;
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, addr, &a->sin6_addr), 1) << addr;
    *len = sizeof *a;
  }
  return ss;
}

// Close-on-exec, so no child of another test in this program holds it.
Sock Open(int family, int type) {
  Sock s(::socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_GE(s.fd, 0) << std::strerror(errno);
  // With V6ONLY off an IPv6 socket also carries IPv4, under mapped addresses, whatever the system
  // default is; the dual-stack cases need that. It has to be set before the socket is bound.
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  return s;
}

// Port 0 lets the kernel pick a free port, which Local reads back. A failed ASSERT leaves only
// this function; the caller carries on.
void Bind(const Sock& s, int family, const char* addr) {
  socklen_t len;
  auto ss = Address(family, addr, 0, &len);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
}

Endpoint Local(const Sock& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    return {Bytes(b, b + 4), ntohs(a->sin_port)};
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
  return {Bytes(b, b + 16), ntohs(a->sin6_port)};
}

// The inode fstat reports for a socket is the number the kernel's socket tables list, so it tells
// apart sockets that share a port or uid.
uint64_t Inode(const Sock& s) {
  struct stat st {};
  EXPECT_EQ(::fstat(s.fd, &st), 0);
  return st.st_ino;
}

Bytes Ip(int family, const char* addr) {
  Bytes b(family == AF_INET ? 4 : 16);
  EXPECT_EQ(::inet_pton(family, addr, b.data()), 1) << addr;
  return b;
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Keeps all three sockets open while a lookup runs; a closed client would no longer have an owner
// to find.
struct TcpFlow {
  Sock listener, client, accepted;
};

// A loopback connection: a listener on listenAddr, a client socket of
// clientFamily connecting to dialAddr.
TcpFlow Connect(int listenFamily, const char* listenAddr, int clientFamily, const char* dialAddr) {
  TcpFlow f;
  f.listener = Open(listenFamily, SOCK_STREAM);
  Bind(f.listener, listenFamily, listenAddr);
  // One thread can connect first and accept later: the kernel completes the handshake for a
  // listening socket and queues the connection.
  EXPECT_EQ(::listen(f.listener.fd, 8), 0);
  f.client = Open(clientFamily, SOCK_STREAM);
  socklen_t len;
  auto dst = Address(clientFamily, dialAddr, Local(f.listener).port, &len);
  EXPECT_EQ(::connect(f.client.fd, reinterpret_cast<sockaddr*>(&dst), len), 0) << std::strerror(errno);
  // An accepted socket does not inherit close-on-exec, so the flag is asked for again. A failure
  // stores -1, which the calling test checks.
  f.accepted = Sock(::accept4(f.listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  return f;
}

// Looks the endpoint up through the whole lookup and through both table
// readers, which must all name the socket s of this program.
void ExpectOwnSocket(SocketProtocol proto, const Sock& s, const Bytes& ip, uint16_t port, bool table6) {
  // ip is the address the flow shows, while table6 says which family's table lists the socket; a
  // dual-stack socket carrying IPv4 pairs a 4-byte ip with the IPv6 table.
  auto owner = FindSocketOwner(proto, ip, port);
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(owner->path, SelfExe());
  EXPECT_EQ(owner->uid, ::geteuid());
  // Each reader's result has two layers: an error if the lookup failed, and an empty optional if
  // it found no match. The inode check then rules out some other socket.
  for (auto reader : {&sockettable::FromSockDiag, &sockettable::FromProcNet}) {
    auto entry = reader(proto, table6, ip, port, {}, 0);
    ASSERT_TRUE(entry.has_value()) << entry.error().Text();
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ((*entry)->inode, Inode(s));
    EXPECT_EQ((*entry)->uid, ::geteuid());
  }
}

TEST(SocketOwner, OwnTcpFlowsInEveryFamily) {
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenAddr;
    int clientFamily;
    const char* dialAddr;
    bool table6;  // where the client socket is listed
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", false},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1", true},
      // A dual-stack client lists its IPv4 flow as ::ffff:127.0.0.1.
      {"IPv4 from a dual-stack socket", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpFlow f = Connect(c.listenFamily, c.listenAddr, c.clientFamily, c.dialAddr);
    ASSERT_GE(f.accepted.fd, 0);
    Endpoint src = Local(f.client);
    // The flow's source as a proxy sees it: IPv4 for the mapped case.
    Bytes ip = c.clientFamily == c.listenFamily ? src.ip : Ip(AF_INET, "127.0.0.1");
    ExpectOwnSocket(SocketProtocol::TCP, f.client, ip, src.port, c.table6);
  }
}

TEST(SocketOwner, OwnUdpSocketsExactAndUnspecified) {
  struct Case {
    const char* name;
    int family;
    const char* bindAddr;
    int flowFamily;
    const char* flowAddr;  // the source address the flow shows
  };
  const Case cases[] = {
      {"IPv4 bound to loopback", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv4 unspecified", AF_INET, "0.0.0.0", AF_INET, "127.0.0.1"},
      {"IPv6 bound to loopback", AF_INET6, "::1", AF_INET6, "::1"},
      {"dual-stack unspecified sending IPv4", AF_INET6, "::", AF_INET, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s = Open(c.family, SOCK_DGRAM);
    Bind(s, c.family, c.bindAddr);
    ExpectOwnSocket(SocketProtocol::UDP, s, Ip(c.flowFamily, c.flowAddr), Local(s).port,
                    c.family == AF_INET6);
  }
}

TEST(SocketOwner, EndpointsWithoutAnOwner) {
  // A listener with a connection the kernel completed but nobody accepted:
  // the listener is not established and the queued socket has no file yet.
  Sock listener = Open(AF_INET, SOCK_STREAM);
  Bind(listener, AF_INET, "127.0.0.1");
  ASSERT_EQ(::listen(listener.fd, 8), 0);
  Endpoint server = Local(listener);
  // Stays open to the end of the test, so the second row asks for a port that is really in use and
  // fails on the address alone.
  Sock client = Open(AF_INET, SOCK_STREAM);
  socklen_t len;
  auto dst = Address(AF_INET, "127.0.0.1", server.port, &len);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&dst), len), 0);
  Endpoint src = Local(client);

  struct Case {
    const char* name;
    SocketProtocol proto;
    Bytes ip;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"listening and queued, never accepted", SocketProtocol::TCP, server.ip, server.port},
      {"a held port under an address this machine lacks", SocketProtocol::TCP, Ip(AF_INET, "192.0.2.1"),
       src.port},
      {"tcp port 0", SocketProtocol::TCP, Ip(AF_INET, "127.0.0.1"), 0},
      {"udp port 0", SocketProtocol::UDP, Ip(AF_INET, "127.0.0.1"), 0},
      {"udp port 0 over IPv6", SocketProtocol::UDP, Ip(AF_INET6, "::1"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = FindSocketOwner(c.proto, c.ip, c.port);
    ASSERT_FALSE(owner.has_value()) << owner->path;
    EXPECT_TRUE(Is(owner.error(), ErrProcessNotFound())) << owner.error().Text();
    // Finding nothing is a normal answer at this level, a value holding an empty optional;
    // FindSocketOwner reports the same absence as ErrProcessNotFound.
    for (auto reader : {&sockettable::FromSockDiag, &sockettable::FromProcNet}) {
      auto entry = reader(c.proto, c.ip.size() == 16, c.ip, c.port, {}, 0);
      ASSERT_TRUE(entry.has_value()) << entry.error().Text();
      EXPECT_FALSE(entry->has_value());
    }
  }
}

TEST(SocketOwner, ExecutableReplacedOnDiskKeepsItsPath) {
  // A program whose file is gone since it started (as after a package
  // upgrade) is still the program at that path.
  auto sleep = testing::FindProgram("sleep");
  if (!sleep) GTEST_SKIP() << "sleep is not installed";
  testing::TempDir dir;
  const std::string copy = dir.File("napper");
  std::filesystem::copy_file(*sleep, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto child = testing::Peer::Start({copy, "600"});
  ASSERT_TRUE(child.has_value());
  // Wait until the child has become the copied program, then remove it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string exe = "/proc/" + std::to_string(child->pid()) + "/exe";
  std::error_code ec;
  // The error_code form returns an empty path when the link cannot be read, which just means
  // another turn until the deadline. Removing the file before the child runs it would leave
  // nothing to execute.
  while (std::filesystem::read_symlink(exe, ec) != copy) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never ran " << copy;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::filesystem::remove(copy);
  // The kernel adds this suffix to the link of a program whose file is unlinked. Checking it first
  // makes sure ExecutablePath really has a suffix to strip.
  ASSERT_EQ(std::filesystem::read_symlink(exe).string(), copy + " (deleted)");
  auto path = sockettable::ExecutablePath(child->pid());
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, copy);
}

TEST(SocketOwner, ProcNetTextSkipsWhatIsNoSocketRow) {
  static_assert(std::endian::native == std::endian::little, "rows below are written for a little-endian kernel");
  const Bytes lo = Ip(AF_INET, "127.0.0.1");
  // 127.0.0.1:5000, established (01), uid 1000, inode 4242.
  const std::string good =
      "   7: 0100007F:1388 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 4";
  // In order: the header, a row cut short, a non-hex digit, no colon before the port, a
  // non-numeric uid, inode 0, state 0A (listening) and a blank line. The numbered rows otherwise
  // aim at the endpoint looked up, so it is the flaw that gets them skipped.
  const std::vector<std::string> bad = {
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
      "   1: 0100007F:1388 0100007F:0050 01",
      "   2: 0100007G:1388 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 1 1",
      "   3: 0100007F1388 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 2 1",
      "   4: 0100007F:1388 0100007F:0050 01 00000000:00000000 00:00000000 00000000  x        0 3 1",
      "   5: 0100007F:1388 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 0 1",
      "   6: 0100007F:1388 0100007F:0050 0A 00000000:00000000 00:00000000 00000000  1000        0 5 1",
      "",
  };
  std::string text;
  for (const auto& l : bad) text += l + "\n";
  EXPECT_FALSE(sockettable::FromProcNetText(text, SocketProtocol::TCP, lo, 5000).has_value());
  // Putting the good row after the bad ones shows that a rejected row does not end the scan.
  text += good;  // last line without a line end
  auto entry = sockettable::FromProcNetText(text, SocketProtocol::TCP, lo, 5000);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->inode, 4242u);
  EXPECT_EQ(entry->uid, 1000u);
}

}  // namespace
}  // namespace zarvo::platform
