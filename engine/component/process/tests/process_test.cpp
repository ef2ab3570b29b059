/*
 * Checks the lookup mode's text forms, the path rules and the owner lookup against real sockets of
 * this machine. For the lookups the test holds a loopback server, lets curl, socat or itself open
 * a flow to it, and takes the flow's source address from the accepted connection or received
 * datagram. That address goes through FindProcess on a runtime of the fixture's own, and the path,
 * name and user that come back are compared with what is known of the started program. The flow
 * must still be open at that moment, so sockets and children are kept in scope until the checks
 * are done.
 */
#include "engine/component/process/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/structure/structure.h"
#include "engine/common/text/format.h"
#include "engine/common/value/yaml.h"
#include "tests/support/peers.h"

namespace zarvo::process {
namespace {

namespace asio = boost::asio;
using constant::Metadata;
using constant::MetadataPtr;

TEST(FindProcessMode, TextForms) {
  struct Case {
    const char* text;
    FindProcessMode mode;
  };
  const Case ok[] = {{"strict", FindProcessMode::Strict}, {"Strict", FindProcessMode::Strict},
                     {"always", FindProcessMode::Always}, {"Always", FindProcessMode::Always},
                     {"off", FindProcessMode::Off},       {"OFF", FindProcessMode::Off}};
  for (const auto& c : ok) {
    // The starting value always differs from the wanted one, so a Set that wrote nothing would be
    // noticed.
    FindProcessMode m = c.mode == FindProcessMode::Off ? FindProcessMode::Always : FindProcessMode::Off;
    ASSERT_TRUE(Set(m, c.text).has_value()) << c.text;
    EXPECT_EQ(m, c.mode) << c.text;
    FindProcessMode u{};
    ASSERT_TRUE(UnmarshalText(u, c.text).has_value()) << c.text;
    EXPECT_EQ(u, c.mode) << c.text;
  }
  // The trailing blank and the digit in "a1ways" show that text is neither trimmed nor matched
  // loosely; only letter case is forgiven.
  for (const char* bad : {"never", "", "strict ", "a1ways"}) {
    FindProcessMode m = FindProcessMode::Always;
    auto r = Set(m, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidMode()));
    EXPECT_EQ(r.error().Text(), "invalid find process mode");
    EXPECT_EQ(m, FindProcessMode::Always) << "a refused text changes nothing";
  }
  EXPECT_EQ(String(FindProcessMode::Strict), "strict");
  EXPECT_EQ(String(FindProcessMode::Always), "always");
  EXPECT_EQ(MarshalText(FindProcessMode::Off), "off");
  // Values outside the enumeration print as "strict", through the default branch of String.
  EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(fmt::format("{}", FindProcessMode::Off), "off");
  EXPECT_EQ(text::Sprintf("%s/%v", FindProcessMode::Always, static_cast<FindProcessMode>(-1)), "always/strict");
}

// The smallest record the decoder can fill: one field, bound to its YAML key by the tag.
struct General {
  FindProcessMode mode = FindProcessMode::Strict;
  static const structure::RecordInfo& Fields() {
    static const structure::RecordInfo info(
        "General", {structure::Field<&General::mode>("FindProcessMode", R"(yaml:"find-process-mode")")});
    return info;
  }
};

// Goes through TextCodec, the path a real configuration takes. The second document is refused, and
// the mode read from the first must survive in the same record.
TEST(FindProcessMode, ReadFromTheConfiguration) {
  const structure::DecoderOption opt{"yaml", false, nullptr};
  General g;
  auto doc = value::ParseYAML("find-process-mode: Always\n");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(structure::Decoder(opt).Decode(doc->AsMapping(), &g).has_value());
  EXPECT_EQ(g.mode, FindProcessMode::Always);
  doc = value::ParseYAML("find-process-mode: sometimes\n");
  auto r = structure::Decoder(opt).Decode(doc->AsMapping(), &g);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInvalidMode())) << r.error().Text();
  EXPECT_EQ(g.mode, FindProcessMode::Always);
}

TEST(ProcessName, LastElementOfThePath) {
  struct Case {
    const char* path;
    const char* posix;
    const char* windows;
  };
  // Rows whose two results differ show the drive and backslash rules. "C:\" by Windows rules loses
  // its drive, then consists of separators alone and gives "\"; by POSIX rules it is an ordinary
  // file name.
  const Case cases[] = {
      {"/usr/bin/curl", "curl", "curl"},
      {"curl", "curl", "curl"},
      {"C:\\Program Files\\App\\browser.exe", "C:\\Program Files\\App\\browser.exe", "browser.exe"},
      {"C:browser.exe", "C:browser.exe", "browser.exe"},
      {"D:/tools/x.exe", "x.exe", "x.exe"},
      {":System", ":System", ":System"},
      {":System Idle Process", ":System Idle Process", ":System Idle Process"},
      {"/opt/app/", "app", "app"},
      {"C:\\", "C:\\", "\\"},
      {"/", "/", "\\"},
      {"", ".", "."},
      {"/a b/c d", "c d", "c d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseName(c.path, false), c.posix) << c.path;
    EXPECT_EQ(BaseName(c.path, true), c.windows) << c.path;
  }
  EXPECT_EQ(ProcessName("/usr/bin/curl"), "curl");
  EXPECT_EQ(ProcessName("/tmp/x\\y"), "x\\y") << "a backslash is a file-name character here";
}

TEST(FindPackageName, NotOnThisPlatform) {
  auto r = FindPackageName(Metadata{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPlatformNotSupport()));
  EXPECT_EQ(r.error().Text(), "not support on this platform");
}

// Loopback sockets the test holds (close-on-exec, so the programs it
// starts never share them).
class Sock {
 public:
  // When socket() fails the descriptor is -1: the destructor skips it and BindLoopback returns
  // false, which stops the test.
  Sock(int family, int type) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)), family_(family) {}
  // Takes over an open descriptor and closes it later. The unnamed bool carries no information; it
  // tells this constructor apart from the one above, which also takes two ints.
  Sock(int fd, int family, bool) : fd_(fd), family_(family) {}
  // The source is left with -1, so the descriptor is closed once.
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), family_(o.family_) {}
  Sock(const Sock&) = delete;
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Binds to the family's loopback address on a port the system picks.
  bool BindLoopback() {
    // Zeroed storage leaves the port at 0, which asks the system for a free one; Local() tells
    // which it chose.
    sockaddr_storage ss{};
    socklen_t len;
    if (family_ == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  // Meaningful after BindLoopback, when the system has assigned the port.
  netip::AddrPort Local() const { return Endpoint(::getsockname); }

  // Waits for the socket to become readable; the limit only guards against
  // a child that never starts.
  bool WaitReadable() const {
    // One descriptor is polled, so 1 means it has something to report, 0 that ten seconds went by,
    // and -1 an error.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  // The source of the next connection or datagram.
  std::optional<netip::AddrPort> AcceptFrom(std::optional<Sock>* accepted) const {
    if (!WaitReadable()) return std::nullopt;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    // The connection moves into the caller's optional so that it stays open after this returns.
    // Closed here, it could make the client exit before its owner is looked up.
    accepted->emplace(c, family_, true);
    // The peer of the accepted socket is the client's local end, the endpoint whose owner is
    // wanted.
    return (*accepted)->Endpoint(::getpeername);
  }
  // Only the sender's address matters; the datagram's content is read into a small buffer and
  // ignored.
  std::optional<netip::AddrPort> ReceiveFrom() const {
    if (!WaitReadable()) return std::nullopt;
    char buf[64];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return std::nullopt;
    return ToAddrPort(ss);
  }

 private:
  // getsockname and getpeername take the same arguments, so one helper serves both.
  template <class Fn>
  netip::AddrPort Endpoint(Fn fn) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    fn(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return ToAddrPort(ss);
  }
  static netip::AddrPort ToAddrPort(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      // Address bytes are copied in network order, as netip expects them; the port is a number and
      // needs ntohs.
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      return {netip::Addr::V4(b), ntohs(a->sin_port)};
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    return {netip::Addr::V6(b), ntohs(a->sin6_port)};
  }

  int fd_;
  int family_;
};

// Runs the asynchronous lookups on a private runtime, so that the test body can stay plain
// blocking code.
class OwnerLookup : public ::testing::Test {
 protected:
  template <class T>
  T Run(async::Task<T> t) {
    // The test thread blocks in get() until the task has finished on the loop. Calling this from
    // the loop's own thread would wait forever, as nothing would be left to run the task.
    return asio::co_spawn(loop_.ExecutorAt(0), std::move(t), asio::use_future).get();
  }

  // The flow's metadata after one owner lookup, and its outcome.
  std::pair<MetadataPtr, Result<void>> LookUp(constant::NetWork network, netip::AddrPort src) {
    // Only the network and the source are filled in, so the socket is found by its local end; the
    // clients therefore need a local port no one else shares.
    auto m = std::make_shared<Metadata>();
    m->NetWork = network;
    m->SrcIP = src.addr();
    m->SrcPort = src.port();
    auto r = Run(FindProcess(m));
    return {m, r};
  }

  async::Runtime loop_{1};
};

// Links are resolved because the system reports the executable's real file, while the search path
// may lead through a link. Gives an empty string when the program is not installed.
std::string Canonical(const std::string& program) {
  auto p = testing::FindProgram(program);
  return p ? std::filesystem::canonical(*p).string() : "";
}

// The flow a program opens to a socket the test holds, by protocol and
// address family; the program is started by argv(address text, port).
struct ChildCase {
  const char* name;
  const char* program;
  constant::NetWork network;
  int family;
  std::vector<std::string> (*argv)(const std::string& host, uint16_t port);
};

// The clients of the TCP cases bind their local port before they connect:
// a port taken so is theirs alone. A port that connect picks by itself may
// also be the local port of another program's connection to another peer,
// and a lookup by the local end alone could then name that program.
std::vector<std::string> CurlArgv(const std::string& host, uint16_t port) {
  // curl sends its request and waits for an answer that never comes, so
  // its connection stays open until the test ends it. It binds the first
  // free port of a range below the one connect picks from (given an address
  // alone, it leaves the port to connect).
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  // The -g option makes curl take the brackets of "[::1]" literally, and --noproxy "*" keeps a
  // proxy from the environment out of the way, since the connection would then reach the proxy and
  // not the test.
  return {"curl", "-s", "-g", "--noproxy", "*", "--local-port", "20000-29999", "-o", "/dev/null", url};
}

// socat sends one line from a shell that then sleeps, keeping socat and its
// socket alive; the shell is started before the socket exists.
std::vector<std::string> SocatUdpArgv(const std::string& host, uint16_t port) {
  // IPv6 hosts arrive in brackets, so the first character is enough to choose socat's address
  // type.
  const bool v6 = host.front() == '[';
  return {"socat", "-u", "SYSTEM:echo hi; exec sleep 600",
          std::string(v6 ? "UDP6-SENDTO:" : "UDP-SENDTO:") + host + ":" + std::to_string(port)};
}

// For every combination of protocol and address family, a foreign program opens a flow and must be
// named as its owner by path, name and user.
TEST_F(OwnerLookup, ProgramsOwningFlowsToTheTest) {
  const ChildCase cases[] = {
      {"curl over IPv4", "curl", constant::NetWork::TCP, AF_INET, CurlArgv},
      {"curl over IPv6", "curl", constant::NetWork::TCP, AF_INET6, CurlArgv},
      {"socat UDP over IPv4", "socat", constant::NetWork::UDP, AF_INET, SocatUdpArgv},
      {"socat UDP over IPv6", "socat", constant::NetWork::UDP, AF_INET6, SocatUdpArgv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the test body, so the cases after this one do not run either.
    if (!testing::FindProgram(c.program)) GTEST_SKIP() << c.program << " is not installed";
    const bool tcp = c.network == constant::NetWork::TCP;
    Sock server(c.family, tcp ? SOCK_STREAM : SOCK_DGRAM);
    ASSERT_TRUE(server.BindLoopback());
    if (tcp) {
      // Listening begins before the child starts, so its connection waits in the backlog until
      // AcceptFrom takes it. UDP needs no such step, as a bound socket already queues datagrams.
      ASSERT_EQ(::listen(server.fd(), 4), 0);
    }
    const std::string host = c.family == AF_INET ? "127.0.0.1" : "[::1]";
    auto child = testing::Peer::Start(c.argv(host, server.Local().port()));
    ASSERT_TRUE(child.has_value());
    // Declared out here so that the accepted connection lives until the end of the case, past the
    // lookup.
    std::optional<Sock> accepted;
    auto src = tcp ? server.AcceptFrom(&accepted) : server.ReceiveFrom();
    ASSERT_TRUE(src.has_value()) << "no flow from " << c.program;

    auto [m, r] = LookUp(c.network, *src);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(m->ProcessPath, Canonical(c.program));
    // Process is the last element of the real path, so this holds where the program's file carries
    // the same name and is not a link to a differently named one.
    EXPECT_EQ(m->Process, c.program);
    // The child was started without a change of user, so it runs as the test does.
    EXPECT_EQ(m->Uid, ::geteuid());
  }
}

// The test runs as root and the client as user 65534, so a lookup that reported the caller's user,
// 0, would be caught.
TEST_F(OwnerLookup, UidIsTheUserOfTheOwningProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  ZARVO_REQUIRE_PROGRAM("setpriv");
  ZARVO_REQUIRE_PROGRAM("socat");
  Sock server(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(server.BindLoopback());
  ASSERT_EQ(::listen(server.fd(), 4), 0);
  // setpriv changes the user and groups and then executes socat in its own place, so the socket's
  // owner is socat and not setpriv. The bind option gives the client its port before it connects,
  // as the TCP cases above require.
  auto child =
      testing::Peer::Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u",
                            "SYSTEM:echo hi; exec sleep 600",
                            "TCP:127.0.0.1:" + std::to_string(server.Local().port()) + ",bind=127.0.0.1"});
  ASSERT_TRUE(child.has_value());
  std::optional<Sock> accepted;
  auto src = server.AcceptFrom(&accepted);
  ASSERT_TRUE(src.has_value());

  auto [m, r] = LookUp(constant::NetWork::TCP, *src);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(m->ProcessPath, Canonical("socat"));
  EXPECT_EQ(m->Uid, 65534u);
  EXPECT_EQ(m->SourceDetail(), src->ToString() + "(socat, uid=65534)");
}

// Both ends of the connection belong to this process, which needs no installed program and allows
// the address forms to be compared on one socket.
TEST_F(OwnerLookup, OwnSocketIsThisProgram) {
  Sock server(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(server.BindLoopback());
  ASSERT_EQ(::listen(server.fd(), 4), 0);
  Sock client(AF_INET, SOCK_STREAM);
  // Binding before connect gives the client a port of its own, which keeps the lookup by local end
  // unambiguous.
  ASSERT_TRUE(client.BindLoopback());
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(server.Local().port());
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  const netip::AddrPort src = client.Local();

  auto owner = Run(FindProcessName("tcp", src.addr(), src.port()));
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  // This link names the running executable, the path the lookup should report for our own socket.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(owner->Path, self);
  EXPECT_EQ(owner->Uid, ::geteuid());
  // The same through the plain call, and with the address IPv4-mapped.
  auto mapped = netip::Addr::V6(src.addr().As16());
  // TableBytes turns the mapped form back into four bytes, so the same socket must be found.
  auto again = FindProcessNameBlocking("tcp", mapped, src.port());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Path, self);

  auto [m, r] = LookUp(constant::NetWork::TCP, src);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(m->Process, std::filesystem::path(self).filename().string());
}

// Each case fails at a different place, for want of a socket or of a usable network name, and the
// metadata must keep its initial values in all of them.
TEST_F(OwnerLookup, FailuresLeaveTheFlowUntouched) {
  Sock udp(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(udp.BindLoopback());
  // A socket that really exists: the cases using it can fail only because of their network.
  const netip::AddrPort held = udp.Local();
  struct Case {
    const char* name;
    constant::NetWork network;
    netip::AddrPort src;
    const Error* want;
  };
  // No bound socket has port 0, so those lookups reach the tables and find nothing. The value 9
  // lies outside the enumeration and must not pass for "tcp" or "udp".
  const Case cases[] = {
      {"no socket has the endpoint", constant::NetWork::TCP, {netip::Addr::V4Loopback(), 0}, &ErrNotFound()},
      {"no UDP socket on port 0", constant::NetWork::UDP, {netip::Addr::V6Loopback(), 0}, &ErrNotFound()},
      {"network all", constant::NetWork::ALLNet, held, &ErrInvalidNetwork()},
      {"network out of range", static_cast<constant::NetWork>(9), held, &ErrInvalidNetwork()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, r] = LookUp(c.network, c.src);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.want->Text());
    EXPECT_EQ(m->Process, "");
    EXPECT_EQ(m->ProcessPath, "");
    EXPECT_EQ(m->Uid, 0u);
  }
  // The plain call checks the name as well, without the metadata in between.
  auto plain = FindProcessNameBlocking("ip", held.addr(), held.port());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "invalid network");
}

}  // namespace
}  // namespace zarvo::process
