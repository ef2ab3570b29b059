// The stacks on a real TUN adapter, each against the kernel's own TCP: this
// binary enters a network namespace of its own as it loads, opens an
// adapter whose route lists take 10.77.0.0/16 and fd77::/64, and talks to
// the stack with plain sockets. The handler echoes, so every byte that comes
// back crossed the stack twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "lib/netstack/offload.h"
#include "lib/netstack/stack.h"
#include "platform/tundevice.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::netstack {
namespace {

const bool kInOwnNamespace = ::unshare(CLONE_NEWNET) == 0;

// Echoes streams (then tells the two ends it saw) and datagrams; refuses
// pings to 10.77.0.66.
class EchoHandler final : public Handler {
 public:
  async::Task<Result<void>> NewConnection(async::Context, net::ConnPtr conn, netip::AddrPort src,
                                          netip::AddrPort dst) override {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n || *n == 0) break;
      auto w = co_await conn->Write(std::span<const uint8_t>(b).first(*n));
      if (!w) co_return Fail(w.error());
    }
    std::string ends = "|" + src.ToString() + "|" + dst.ToString();
    auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(ends.data()), ends.size()));
    conn->Close();
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  void NewPacket(netip::AddrPort, netip::AddrPort dst, buf::Buffer payload, PacketWriterPtr writer) override {
    (void)writer->WritePacket(payload.Bytes(), dst);
  }
  Result<PingDestinationPtr> PrepareConnection(std::string_view, netip::AddrPort, netip::AddrPort dst,
                                               std::chrono::nanoseconds) override {
    if (dst.addr() == *netip::ParseAddr("10.77.0.66")) return Fail(Error("refused"));
    return PingDestinationPtr();
  }
  void NewError(const Error&) override {}
};

// Fills ss with addr:port; returns its length.
socklen_t SockAddr(const std::string& addr, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (addr.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
  return sizeof *a;
}

int Open(const std::string& addr, uint16_t port, int type) {
  sockaddr_storage ss;
  socklen_t len = SockAddr(addr, port, ss);
  int s = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};  // a safety net only
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

int Connect(const std::string& addr, uint16_t port) { return Open(addr, port, SOCK_STREAM); }

std::string ReadAll(int s) {
  std::string out;
  char b[4096];
  ssize_t n;
  while ((n = ::recv(s, b, sizeof b, 0)) > 0) out.append(b, static_cast<size_t>(n));
  return out;
}

// The adapter's link, counting the packets of many segments each way.
class CountingLink final : public Link {
 public:
  CountingLink(LinkPtr inner, size_t mtu) : inner_(std::move(inner)), mtu_(mtu) {}
  Result<size_t> ReadPacket(std::span<uint8_t> b) override {
    size_t segment_size = 0;
    return ReadSegments(b, segment_size);
  }
  Result<size_t> ReadSegments(std::span<uint8_t> b, size_t& segment_size) override {
    auto n = inner_->ReadSegments(b, segment_size);
    if (n && *n > mtu_) ++joined_in;
    return n;
  }
  Result<void> WritePacket(std::span<const uint8_t> p) override { return inner_->WritePacket(p); }
  Result<void> WriteSegments(std::span<const uint8_t> p, size_t segment_size) override {
    if (p.size() > mtu_) ++joined_out;
    return inner_->WriteSegments(p, segment_size);
  }
  size_t SegmentsLimit() const override { return inner_->SegmentsLimit(); }

  std::atomic<int> joined_in{0}, joined_out{0};

 private:
  LinkPtr inner_;
  size_t mtu_;
};

// An adapter with a stack on it; the tests' sockets reach the stack through
// the adapter's routes. With offload the kernel hands the stack TCP packets
// of many segments and takes them back so.
class StackFixture : public ::testing::Test {
 protected:
  void Start(const char* stack, HandlerPtr handler, bool offload = false) {
    if (!kInOwnNamespace) ZARVO_SKIP_OR_FAIL_IN_CI("network namespaces are refused here (unshare)");
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) ZARVO_SKIP_OR_FAIL_IN_CI("/dev/net/tun is not usable");
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    platform::TunOptions o;
    o.name = "zst0";
    o.mtu = 1500;
    o.inet4_address = {{{198, 18, 0, 1}, 30}};
    o.inet6_address = {{{0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 126}};
    o.auto_route = true;
    o.inet4_route_address = {{{10, 77, 0, 0}, 16}};
    o.inet6_route_address = {{{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64}};
    o.offload = offload;
    auto dev = platform::OpenTun(o);
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    dev_ = std::move(*dev);
    EXPECT_EQ(dev_->Offloads().header, offload);
    StackOptions so;
    link_ = std::make_shared<CountingLink>(NewTunLink(dev_, o.mtu), o.mtu);
    so.link = link_;
    so.handler = std::move(handler);
    so.mtu = 1500;
    so.inet4_address = {*netip::ParsePrefix("198.18.0.1/30")};
    so.inet6_address = {*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
    so.executors = [] { return testing::TestRuntime().NextExecutor(); };
    auto st = NewStack(stack, so);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    stack_ = std::move(*st);
    ASSERT_TRUE(stack_->Start().has_value());
  }
  void TearDown() override {
    if (stack_) stack_->Close();
    if (dev_) dev_->Close();
  }
  std::shared_ptr<platform::TunDevice> dev_;
  std::shared_ptr<CountingLink> link_;
  std::unique_ptr<Stack> stack_;
};

struct StackCase {
  const char* stack;
  bool offload;
};

class StackNs : public StackFixture, public ::testing::WithParamInterface<StackCase> {
 protected:
  void SetUp() override { Start(GetParam().stack, std::make_shared<EchoHandler>(), GetParam().offload); }
};

TEST_P(StackNs, TcpCarriesRealEndsAndHalfCloseBothFamilies) {
  struct Case {
    std::string client, dst;
    uint16_t port;
  } cases[] = {{"198.18.0.1", "10.77.0.5", 7}, {"fdfe:dcba:9876::1", "fd77::5", 8080}};
  for (const Case& c : cases) {
    int s = Connect(c.dst, c.port);
    ASSERT_GE(s, 0) << c.dst;
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
    uint16_t sport = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    auto reader = std::async(std::launch::async, [s] { return ReadAll(s); });
    ASSERT_EQ(::send(s, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    ::shutdown(s, SHUT_WR);  // the handler's read ends; its answer still arrives
    std::string got = reader.get();
    ::close(s);
    netip::AddrPort src(*netip::ParseAddr(c.client), sport), dst(*netip::ParseAddr(c.dst), c.port);
    EXPECT_EQ(got, big + "|" + src.ToString() + "|" + dst.ToString()) << c.dst;
  }
  // Where the kernel took the segmentation offload, the bytes crossed the
  // adapter in packets of many segments both ways.
  const platform::TunOffloads off = dev_->Offloads();
  EXPECT_EQ(off.tcp4, off.tcp6);
  if (off.tcp4) {
    EXPECT_GT(link_->joined_in.load(), 0);
    EXPECT_GT(link_->joined_out.load(), 0);
  } else {
    EXPECT_EQ(link_->joined_in.load() + link_->joined_out.load(), 0);
  }
}

TEST_P(StackNs, UdpEchoAndPingBothFamilies) {
  for (const char* dst : {"10.77.0.9", "fd77::9"}) {
    int s = Open(dst, 5353, SOCK_DGRAM);
    ASSERT_GE(s, 0);
    // A datagram larger than the MTU goes out in fragments and back whole.
    for (size_t size : {size_t{5}, size_t{4000}}) {
      std::string msg(size, 'u');
      ASSERT_EQ(::send(s, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
      char b[8192];
      ssize_t n = ::recv(s, b, sizeof b, 0);
      EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0), msg) << dst << " " << size;
    }
    ::close(s);
    ZARVO_REQUIRE_PROGRAM("ping");
    EXPECT_EQ(std::system((std::string("ping -c 2 -i 0.2 -W 10 ") + dst + " >/dev/null 2>&1").c_str()), 0)
        << dst;
    // An echo larger than the MTU: the request arrives in fragments, the
    // stack's reply leaves in fragments of its own.
    EXPECT_EQ(std::system((std::string("ping -c 1 -s 3000 -W 10 ") + dst + " >/dev/null 2>&1").c_str()), 0)
        << dst;
  }
  // A refused echo flow is dropped: no answer (one second is how long ping
  // listens for an answer that can never come).
  EXPECT_NE(std::system("ping -c 1 -W 1 10.77.0.66 >/dev/null 2>&1"), 0);
}

TEST_P(StackNs, HostileSegmentsAndCloseEndingFlows) {
  // A flow the handler holds open, then the stack closes under it.
  int s = Connect("10.77.0.5", 7);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::send(s, "x", 1, MSG_NOSIGNAL), 1);
  char b[8];
  ASSERT_EQ(::recv(s, b, 1, 0), 1);
  // Garbage straight into the adapter's kernel side does not reach the
  // stack as flows, and packets the stack reads that make no sense are
  // dropped: bare ACKs and RSTs of unknown flows, odd flags.
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  if (raw >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.7", &to.sin_addr);
    for (uint8_t flags : {uint8_t{0x10}, uint8_t{0x04}, uint8_t{0x3f}, uint8_t{0x00}, uint8_t{0x03}}) {
      uint8_t seg[20] = {0x30, 0x39, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
      ::sendto(raw, seg, sizeof seg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(raw);
  }
  stack_->Close();
  std::string rest = ReadAll(s);  // ends: the flow was closed with the stack
  ::close(s);
  EXPECT_EQ(rest.find("x"), std::string::npos);
}

// Several flows at once, each a megabyte each way.
TEST_P(StackNs, ParallelFlowsCarryEveryByte) {
  constexpr int kFlows = 6;
  std::vector<std::future<bool>> flows;
  for (int i = 0; i < kFlows; ++i)
    flows.push_back(std::async(std::launch::async, [i] {
      int s = Connect(i % 2 ? "fd77::7" : "10.77.0.7", static_cast<uint16_t>(9000 + i));
      if (s < 0) return false;
      std::string big(1 << 20, '\0');
      std::mt19937 rng(static_cast<uint32_t>(i));
      for (char& c : big) c = static_cast<char>(rng());
      auto reader = std::async(std::launch::async, [s] { return ReadAll(s); });
      bool sent = ::send(s, big.data(), big.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(big.size());
      ::shutdown(s, SHUT_WR);
      std::string got = reader.get();
      ::close(s);
      return sent && got.size() > big.size() && got.compare(0, big.size(), big) == 0;
    }));
  for (int i = 0; i < kFlows; ++i) EXPECT_TRUE(flows[static_cast<size_t>(i)].get()) << i;
}

// The userspace stack's connection as the handler sees it: deadlines,
// back-pressure, half-close and a close from another thread.
class ConnProbe final : public Handler {
 public:
  std::promise<std::string> result;
  std::promise<net::ConnPtr> held;
  async::Task<Result<void>> NewConnection(async::Context, net::ConnPtr conn, netip::AddrPort,
                                          netip::AddrPort dst) override {
    std::string r;
    std::vector<uint8_t> b(1 << 20);
    auto now = std::chrono::steady_clock::now;
    if (dst.port() == 7001) {
      // A deadline in the past fails at once; a later one when it passes
      // without data; none lets the data through.
      (void)conn->SetReadDeadline(now() - std::chrono::seconds(1));
      auto a = co_await conn->Read(b);
      r += a ? "data " : a.error().Text() + " | ";
      (void)conn->SetReadDeadline(now() + std::chrono::milliseconds(50));
      auto c = co_await conn->Read(b);
      r += c ? "data " : c.error().Text() + " | ";
      (void)conn->SetReadDeadline(std::nullopt);
      auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>("r"), 1));
      auto d = co_await conn->Read(b);
      r += d && w ? std::string(reinterpret_cast<char*>(b.data()), *d) + " | " : "no data | ";
      auto wc = co_await conn->CloseWrite();
      auto e = co_await conn->Read(b);  // the client ends after our FIN
      r += wc && !e ? e.error().Text() : "no end";
    } else if (dst.port() == 7002) {
      // The client reads nothing: the send buffer fills, the write waits
      // until its deadline.
      (void)conn->SetWriteDeadline(now() + std::chrono::milliseconds(300));
      std::vector<uint8_t> big(64 << 20, 'w');
      auto w = co_await conn->Write(big);
      r = w ? "written" : w.error().Text();
    } else {
      held.set_value(conn);
      auto a = co_await conn->Read(b);  // ended by Close on the test's thread
      r = a ? "data" : a.error().Text();
    }
    result.set_value(r);
    conn->Close();
    co_return Result<void>{};
  }
  void NewPacket(netip::AddrPort, netip::AddrPort, buf::Buffer, PacketWriterPtr) override {}
  Result<PingDestinationPtr> PrepareConnection(std::string_view, netip::AddrPort, netip::AddrPort,
                                               std::chrono::nanoseconds) override {
    return PingDestinationPtr();
  }
  void NewError(const Error&) override {}
};

class UserConnNs : public StackFixture {};

TEST_F(UserConnNs, DeadlinesHalfCloseBackPressureAndCloseFromAnotherThread) {
  {
    auto probe = std::make_shared<ConnProbe>();
    Start("gvisor", probe);
    int s = Connect("10.77.0.9", 7001);
    ASSERT_GE(s, 0);
    char c;
    ASSERT_EQ(::recv(s, &c, 1, 0), 1);  // "r": the handler reads now
    ASSERT_EQ(::send(s, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(ReadAll(s), "");  // the handler's FIN
    ::shutdown(s, SHUT_WR);
    EXPECT_EQ(probe->result.get_future().get(), "i/o timeout | i/o timeout | x | EOF");
    ::close(s);
    TearDown();
    stack_.reset();
    dev_.reset();
  }
  {
    auto probe = std::make_shared<ConnProbe>();
    Start("gvisor", probe);
    int s = Connect("10.77.0.9", 7002);
    ASSERT_GE(s, 0);
    EXPECT_EQ(probe->result.get_future().get(), "i/o timeout");
    ::close(s);
    TearDown();
    stack_.reset();
    dev_.reset();
  }
  auto probe = std::make_shared<ConnProbe>();
  Start("gvisor", probe);
  int s = Connect("10.77.0.9", 7003);
  ASSERT_GE(s, 0);
  net::ConnPtr conn = probe->held.get_future().get();
  conn->Close();
  EXPECT_EQ(probe->result.get_future().get(), "use of closed network connection");
  // The client sees the end (a FIN: nothing was left unread).
  EXPECT_EQ(ReadAll(s), "");
  ::close(s);
}

// Says "bye" and closes first, so our end of each flow goes to TIME-WAIT.
class ByeHandler final : public Handler {
 public:
  async::Task<Result<void>> NewConnection(async::Context, net::ConnPtr conn, netip::AddrPort,
                                          netip::AddrPort) override {
    auto w = co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>("bye"), 3));
    conn->Close();
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  void NewPacket(netip::AddrPort, netip::AddrPort, buf::Buffer, PacketWriterPtr) override {}
  Result<PingDestinationPtr> PrepareConnection(std::string_view, netip::AddrPort, netip::AddrPort,
                                               std::chrono::nanoseconds) override {
    return PingDestinationPtr();
  }
  void NewError(const Error&) override {}
};

// Segments this socket has sent twice (its SYN included). The namespace-wide
// counter is no measure: sockets the earlier tests left closing may resend
// their FIN at any moment.
uint32_t SocketRetransmits(int s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return UINT32_MAX;
  return info.tcpi_total_retrans;
}

// A client that comes back from the same port while our end of its last
// connection is in TIME-WAIT gets a new connection at once: its SYN is
// never sent twice.
TEST_F(UserConnNs, ASynOnAFlowInTimeWaitOpensANewOne) {
  Start("gvisor", std::make_shared<ByeHandler>());
  uint16_t port = 0;
  for (int round = 0; round < 2; ++round) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, "198.18.0.1", &local.sin_addr);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << round;
    socklen_t ll = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll);
    port = ntohs(local.sin_port);
    sockaddr_storage to;
    socklen_t tl = SockAddr("10.77.0.20", 80, to);
    // The old socket of this port may still wait for our last ACK: the
    // port is tried again until it is free (10 s are a safety net only).
    int rc = -1;
    for (int i = 0; i < 10000 && rc != 0; ++i) {
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), tl);
      if (rc != 0 && errno != EADDRNOTAVAIL) break;
      if (rc != 0) ::usleep(1000);
    }
    ASSERT_EQ(rc, 0) << round << " " << std::strerror(errno);
    EXPECT_EQ(ReadAll(s), "bye") << round;
    EXPECT_EQ(SocketRetransmits(s), 0u) << round;
    ::close(s);
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, StackNs,
                         ::testing::Values(StackCase{"system", false}, StackCase{"system", true},
                                           StackCase{"gvisor", false}, StackCase{"gvisor", true}),
                         [](const ::testing::TestParamInfo<StackCase>& i) {
                           return std::string(i.param.stack) + (i.param.offload ? "Offload" : "");
                         });

}  // namespace
}  // namespace zarvo::netstack
