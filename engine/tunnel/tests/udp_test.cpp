// The UDP road with in-process peers on loopback: a UDP echo behind DIRECT,
// datagrams from a real client socket through the port-forward stand-in or
// made in the test; the flow's line, its idle end, the release of every
// datagram, the flow queue while the dial is slow, mode switches, INNER
// flows, fake-IP reply sources, and the sender's bounded address maps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/common/async/timeout.h"
#include "engine/common/net/udp.h"
#include "engine/component/nat/nat.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/pipeline/packet_inbound.h"

namespace zarvo::tunnel::testing {
namespace {

using constant::Type;
using pipeline::CountedPacket;
using pipeline::TestPacketInbound;

// Echoes every datagram to its sender and counts them.
struct UdpEcho {
  std::shared_ptr<net::UdpConn> socket;
  std::atomic<int> received{0};

  static Task<void> Serve(std::shared_ptr<UdpEcho> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto d = co_await self->socket->ReadFrom(buf);
      if (!d) co_return;
      self->received.fetch_add(1);
      (void)co_await self->socket->WriteTo(net::ConstBytes(buf.data(), d->size), d->from);
    }
  }
  static std::shared_ptr<UdpEcho> Start(const async::Executor& ex) {
    auto e = std::make_shared<UdpEcho>();
    auto l = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return nullptr;
    e->socket = *l;
    async::Spawn(ex, Serve(e));
    return e;
  }
  uint16_t Port() const { return socket->LocalAddr().port(); }
  ~UdpEcho() {
    if (socket) socket->Close();
  }
};

// A plain blocking client socket on 127.0.0.1.
class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{10, 0};  // a safety net
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  void Send(uint16_t port, const std::string& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> Recv() {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string Exchange(uint16_t port, const std::string& s) {
    Send(port, s);
    return Recv().value_or("<nothing>");
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
};

MetadataPtr To(std::string dst, Type type = Type::SOCKS5) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->SrcIP = IP("127.0.0.1");
  m->SrcPort = 40000;
  EXPECT_TRUE(m->SetRemoteAddress(dst));
  return m;
}

class UDPRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogTap::Get();
    saved_ = SetUDPIdleTimeoutForTest(400ms);
    echo_ = UdpEcho::Start(rt_.ExecutorAt(1));
    ASSERT_TRUE(echo_);
    t_->SetStatus(TunnelStatus::Running);
    t_->UpdateRulesBlocking({MatchAll("DIRECT")}, {});
    t_->UpdateProxiesBlocking(Table({direct_}));
  }
  void TearDown() override {
    gated_->gate->Release();
    // Flows end by themselves once idle; a safety net only.
    EXPECT_TRUE(WaitUntil([&] { return manager_.Size() == 0 && Nat().Size() == 0; }));
    SetUDPIdleTimeoutForTest(saved_);
  }

  nat::Table& Nat() { return *std::static_pointer_cast<nat::Table>(t_->NatTable()); }
  std::string Echoed() const { return "127.0.0.1:" + std::to_string(echo_->Port()); }
  void Gate() { t_->UpdateProxiesBlocking(Table({gated_, pipeline::NewReject()})); }
  // Feeds packets one by one so that no work queue overflows.
  void Feed(const std::vector<std::pair<constant::UDPPacketPtr, MetadataPtr>>& packets) {
    for (const auto& [p, m] : packets) {
      t_->HandleUDPPacket(p, m);
      ASSERT_TRUE(WaitUntil([&] { return t_->PendingUDPWork() == 0; }));
    }
  }

  std::chrono::nanoseconds saved_{};
  statistic::Manager manager_;
  async::Runtime rt_{2};
  TunnelPtr t_ = std::make_shared<Tunnel>(&manager_);
  ProxyPtr direct_ = pipeline::NewDirect();
  std::shared_ptr<GatedDirect> gated_ = std::make_shared<GatedDirect>();
  std::shared_ptr<UdpEcho> echo_;
};

TEST_F(UDPRoadTest, EchoesLogsOnceAndEndsWhenIdle) {
  TestPacketInbound in(rt_, t_, Type::SOCKS5, Echoed());
  Client c;
  const size_t from = LogTap::Get().Mark();
  const std::string line = "[UDP] 127.0.0.1:" + std::to_string(c.Port()) + " --> " + Echoed() + " match Match using DIRECT";
  EXPECT_EQ(c.Exchange(in.Port(), "one"), "one");
  EXPECT_EQ(c.Exchange(in.Port(), "two"), "two");
  EXPECT_EQ(manager_.Size(), 1);
  EXPECT_EQ(LogTap::Get().Lines(from, "[UDP] "), std::vector<std::string>{line});
  // The source of the replies is the address the flow was sent to.
  EXPECT_EQ(in.LastReplySource(), netip::AddrPort(IP("127.0.0.1"), echo_->Port()));

  // Idle: the flow leaves the manager and the table; the next datagram is
  // a new flow with a line of its own.
  ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0 && Nat().Size() == 0; }));
  EXPECT_EQ(c.Exchange(in.Port(), "three"), "three");
  EXPECT_EQ(LogTap::Get().Lines(from, "[UDP] "), (std::vector<std::string>{line, line}));
  ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
  const auto n = in.Counted();
  EXPECT_EQ(n.made, 3);
  EXPECT_EQ(n.dropped, 3);
  EXPECT_EQ(n.droppedTwice, 0);
  EXPECT_EQ(n.replies, 3);
}

TEST_F(UDPRoadTest, CountsBothWaysIntoTheManager) {
  TestPacketInbound in(rt_, t_, Type::SOCKS5, Echoed());
  Client c;
  EXPECT_EQ(c.Exchange(in.Port(), "12345"), "12345");
  // The upload is counted once the send has completed, which may be after
  // the reply has reached the client.
  EXPECT_TRUE(WaitUntil([&] { return manager_.Total() == std::pair<int64_t, int64_t>{5, 5}; }));
  statistic::TrackerInfoPtr info;
  manager_.Range([&](const statistic::TrackerPtr& tr) {
    info = tr->Info();
    return false;
  });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(info->Rule, "Match");
  EXPECT_EQ(info->Metadata->NetWork, constant::NetWork::UDP);
}

TEST_F(UDPRoadTest, RefusedDatagramsAreReleased) {
  auto tally = std::make_shared<CountedPacket::Tally>();
  const netip::AddrPort client(IP("127.0.0.1"), 1);
  t_->SetStatus(TunnelStatus::Suspend);
  Feed({{std::make_shared<CountedPacket>(tally, client, "x"), To(Echoed())}});
  // Inner admits only INNER flows.
  t_->SetStatus(TunnelStatus::Inner);
  Feed({{std::make_shared<CountedPacket>(tally, client, "x"), To(Echoed())}});
  t_->SetStatus(TunnelStatus::Running);
  const size_t from = LogTap::Get().Mark();
  auto nowhere = std::make_shared<Metadata>();
  nowhere->NetWork = constant::NetWork::UDP;
  Feed({{std::make_shared<CountedPacket>(tally, client, "x"), nowhere}});
  EXPECT_EQ(tally->dropped.load(), 3);
  EXPECT_EQ(Nat().Size(), 0);
  EXPECT_TRUE(LogTap::Get().WaitFor(from, [](const log::Event& e) {
    return e.Payload.starts_with("[Metadata] not valid: &constant.Metadata{NetWork:\"udp\"");
  }));
  // A fake address without a record.
  auto enhancer = std::make_shared<FakeEnhancer>();
  EnhancerScope scope(enhancer);
  Feed({{std::make_shared<CountedPacket>(tally, client, "x"), To("198.18.0.9:53")}});
  EXPECT_EQ(tally->dropped.load(), 4);
  EXPECT_TRUE(LogTap::Get().WaitFor(from, [](const log::Event& e) {
    return e.Payload == "[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing";
  }));
  EXPECT_EQ(tally->droppedTwice.load(), 0);
}

TEST_F(UDPRoadTest, BurstOverManyFlowsNeverBlocksAndReleasesEveryDatagram) {
  Gate();
  auto tally = std::make_shared<CountedPacket::Tally>();
  // Two listeners at once, 400 flows, while every dial is held: queues
  // overflow and drop, the callers never wait.
  auto burst = [&](uint16_t base) {
    for (int i = 0; i < 4000; ++i) {
      const netip::AddrPort client(IP("127.0.0.1"), static_cast<uint16_t>(base + i % 200));
      t_->HandleUDPPacket(std::make_shared<CountedPacket>(tally, client, "x"), To(Echoed()));
    }
  };
  std::thread a(burst, 10000), b(burst, 20000);
  a.join();
  b.join();
  ASSERT_TRUE(WaitUntil([&] { return t_->PendingUDPWork() == 0; }));
  gated_->entered->Wait();
  // Retiring the mode stops the held dials; their queued datagrams go.
  int retired = 0;
  Await(rt_.ExecutorAt(0), t_->ZarvoSwitchMode(TunnelMode::Global, [&](const statistic::TrackerInfoPtr&) { ++retired; }));
  EXPECT_EQ(retired, 0);
  ASSERT_TRUE(WaitUntil([&] { return tally->dropped.load() == 8000; }));
  EXPECT_EQ(tally->made.load(), 8000);
  EXPECT_EQ(tally->droppedTwice.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Nat().Size() == 0; }));
  EXPECT_EQ(gated_->ended.load(), gated_->dials.load());
}

TEST_F(UDPRoadTest, SlowDialKeepsTheFirst128AndSendsThemAfterIt) {
  Gate();
  auto tally = std::make_shared<CountedPacket::Tally>();
  const netip::AddrPort client(IP("127.0.0.1"), 2);
  std::vector<std::pair<constant::UDPPacketPtr, MetadataPtr>> packets;
  for (int i = 0; i < 200; ++i) packets.push_back({std::make_shared<CountedPacket>(tally, client, "x"), To(Echoed())});
  Feed(packets);
  gated_->entered->Wait();
  EXPECT_EQ(gated_->dials.load(), 1);
  EXPECT_EQ(tally->dropped.load(), 200 - 128);
  gated_->gate->Release();
  ASSERT_TRUE(WaitUntil([&] { return tally->replies.load() == 128; }));
  EXPECT_EQ(echo_->received.load(), 128);
  EXPECT_EQ(tally->dropped.load(), 200);
  EXPECT_EQ(tally->droppedTwice.load(), 0);
}

TEST_F(UDPRoadTest, ModeSwitchDuringTheDialRemovesTheFlow) {
  Gate();
  auto tally = std::make_shared<CountedPacket::Tally>();
  const netip::AddrPort client(IP("127.0.0.1"), 3);
  Feed({{std::make_shared<CountedPacket>(tally, client, "x"), To(Echoed())}});
  gated_->entered->Wait();
  int retired = 0;
  Await(rt_.ExecutorAt(0),
        t_->ZarvoSwitchMode(TunnelMode::Direct, [&](const statistic::TrackerInfoPtr&) { ++retired; }));
  // The dial ended with its context; the flow is gone with its datagram.
  ASSERT_TRUE(WaitUntil([&] { return tally->dropped.load() == 1 && Nat().Size() == 0; }));
  EXPECT_EQ(gated_->ended.load(), 1);
  EXPECT_EQ(retired, 0);
  EXPECT_EQ(manager_.Size(), 0);
  // The next datagram is a new flow, dialled under the new mode.
  gated_->gate->Release();
  Feed({{std::make_shared<CountedPacket>(tally, client, "y"), To(Echoed())}});
  ASSERT_TRUE(WaitUntil([&] { return tally->replies.load() == 1; }));
  EXPECT_EQ(gated_->dials.load(), 2);
}

TEST_F(UDPRoadTest, ModeSwitchRetiresEstablishedFlowsButNotInnerOnes) {
  TestPacketInbound socks(rt_, t_, Type::SOCKS5, Echoed());
  TestPacketInbound inner(rt_, t_, Type::INNER, Echoed());
  Client a, b;
  EXPECT_EQ(a.Exchange(socks.Port(), "a"), "a");
  EXPECT_EQ(b.Exchange(inner.Port(), "b"), "b");
  EXPECT_EQ(manager_.Size(), 2);
  std::vector<Type> retired;
  Await(rt_.ExecutorAt(0), t_->ZarvoSwitchMode(TunnelMode::Direct, [&](const statistic::TrackerInfoPtr& i) {
    retired.push_back(i->Metadata->Type);
  }));
  EXPECT_EQ(retired, std::vector<Type>{Type::SOCKS5});
  // The retired flow's receive task has cleaned up (the switch waited for
  // its release); the INNER flow goes on.
  EXPECT_TRUE(WaitUntil([&] { return manager_.Size() == 1 && Nat().Size() == 1; }));
  EXPECT_EQ(t_->UDPReleaseWaits().Size(), 0);
  const size_t from = LogTap::Get().Mark();
  EXPECT_EQ(b.Exchange(inner.Port(), "again"), "again");
  EXPECT_TRUE(LogTap::Get().Lines(from, "[UDP] ").empty());
}

TEST_F(UDPRoadTest, FakeIPRepliesShowTheFakeAddress) {
  auto enhancer = std::make_shared<FakeEnhancer>();
  enhancer->records["198.18.0.5"] = "echo.test";
  EnhancerScope scope(enhancer);
  auto names = std::make_shared<CountingResolver>();
  names->answers["echo.test"] = {IP("127.0.0.1")};
  auto saved = resolver::DirectDialResolver().Load();
  resolver::DirectDialResolver().Store(names);
  const std::string fake = "198.18.0.5:" + std::to_string(echo_->Port());
  TestPacketInbound in(rt_, t_, Type::SOCKS5, fake);
  Client c;
  const size_t from = LogTap::Get().Mark();
  EXPECT_EQ(c.Exchange(in.Port(), "hi"), "hi");
  EXPECT_EQ(in.LastReplySource(), netip::AddrPort(IP("198.18.0.5"), echo_->Port()));
  auto lines = LogTap::Get().Lines(from, "[UDP] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" --> echo.test:" + std::to_string(echo_->Port()) + " match Match using DIRECT"))
      << lines[0];
  ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
  resolver::DirectDialResolver().Store(saved);
}

// ---- the sender ----

// An outbound session that records where datagrams went and resolves
// names "hN.test" to 10.0.x.y.
class RecordingConn final : public constant::PacketConn {
 public:
  std::mutex mu;
  std::vector<netip::AddrPort> sent;
  std::atomic<int> resolves{0};

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes) override { co_return Fail(errs::Closed()); }
  net::Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { co_return Fail(errs::Closed()); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    std::lock_guard lk(mu);
    sent.push_back(to.ToAddrPort());
    co_return b.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return async::Runtime::Default().ExecutorAt(0); }
  std::string RemoteDestination() const override { return ""; }
  constant::Task<Result<void>> ResolveUDP(constant::Context, MetadataPtr m) override {
    resolves.fetch_add(1);
    const int n = std::stoi(m->Host.substr(1));
    m->DstIP = netip::Addr::V4({10, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)});
    co_return Result<void>{};
  }
  size_t Sent() {
    std::lock_guard lk(mu);
    return sent.size();
  }
};

Metadata Named(std::string host, netip::Addr ip) {
  Metadata m;
  m.Host = std::move(host);
  m.DstIP = ip;
  return m;
}

TEST(UDPSender, MappingsAreRecordedOnceAndRestoreReplySources) {
  auto s = NewPacketSender();
  s->AddMapping(Named("", IP("198.18.0.1")), Named("", IP("1.1.1.1")));
  s->AddMapping(Named("", IP("198.18.0.1")), Named("", IP("2.2.2.2")));
  s->AddMapping(Named("", IP("198.18.0.2")), Named("", IP("1.1.1.1")));
  EXPECT_EQ(s->RestoreReadFrom(IP("1.1.1.1")), IP("198.18.0.1"));
  EXPECT_EQ(s->RestoreReadFrom(IP("2.2.2.2")), IP("198.18.0.1"));
  EXPECT_EQ(s->RestoreReadFrom(IP("9.9.9.9")), IP("9.9.9.9"));
}

TEST(UDPSender, ReplyMappingsKeepTheMostRecentlyUsed4096) {
  auto s = NewPacketSender();
  auto target = [](int i) { return netip::Addr::V4({10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}); };
  auto origin = [](int i) { return netip::Addr::V4({198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}); };
  for (int i = 0; i < 4096; ++i) s->AddMapping(Named("", origin(i)), Named("", target(i)));
  // Used now: it outlives the others of its age.
  EXPECT_EQ(s->RestoreReadFrom(target(0)), origin(0));
  s->AddMapping(Named("", origin(4096)), Named("", target(4096)));
  s->AddMapping(Named("", origin(4097)), Named("", target(4097)));
  EXPECT_EQ(s->RestoreReadFrom(target(0)), origin(0));
  // The least recently used ones fall back to the address itself.
  EXPECT_EQ(s->RestoreReadFrom(target(1)), target(1));
  EXPECT_EQ(s->RestoreReadFrom(target(2)), target(2));
  EXPECT_EQ(s->RestoreReadFrom(target(3)), origin(3));
  EXPECT_EQ(s->RestoreReadFrom(target(4097)), origin(4097));
}

TEST(UDPSender, AForgottenDestinationIsMappedAgainByItsNextDatagram) {
  auto s = NewPacketSender();
  auto conn = std::make_shared<RecordingConn>();
  auto tally = std::make_shared<CountedPacket::Tally>();
  async::Runtime rt(1);
  auto done = std::make_shared<once::Latch>();
  async::Spawn(rt.ExecutorAt(0), [](constant::PacketSenderPtr s, std::shared_ptr<RecordingConn> c,
                                    std::shared_ptr<once::Latch> done) -> Task<void> {
    co_await s->Process(c, nullptr);
    done->Release();
  }(s, conn, done));
  auto send = [&](int host, uint16_t port) {
    auto m = To("h" + std::to_string(host) + ".test:" + std::to_string(port));
    s->Send(constant::NewPacketAdapter(std::make_shared<CountedPacket>(tally, netip::AddrPort(IP("127.0.0.1"), 9), "x"), m));
  };
  // Names are resolved once through the outbound; later datagrams reuse the
  // address with their own port.
  send(1, 53);
  send(1, 54);
  ASSERT_TRUE(WaitUntil([&] { return conn->Sent() == 2; }));
  EXPECT_EQ(conn->resolves.load(), 1);
  EXPECT_EQ(conn->sent[1], netip::AddrPort(IP("10.0.0.1"), 54));
  // 4096 other destinations push it out; its next datagram resolves again.
  for (int i = 2; i <= 4097; ++i) {
    send(i, 53);
    if (i % 100 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return conn->Sent() == static_cast<size_t>(i + 1); }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return conn->Sent() == 4098; }));
  EXPECT_EQ(conn->resolves.load(), 4097);
  send(4097, 53);
  ASSERT_TRUE(WaitUntil([&] { return conn->Sent() == 4099; }));
  EXPECT_EQ(conn->resolves.load(), 4097);
  send(1, 55);
  ASSERT_TRUE(WaitUntil([&] { return conn->Sent() == 4100; }));
  EXPECT_EQ(conn->resolves.load(), 4098);
  EXPECT_EQ(conn->sent.back(), netip::AddrPort(IP("10.0.0.1"), 55));
  // Close drops what is still queued and ends the loop.
  s->Close();
  done->Wait();
  send(2, 53);
  EXPECT_EQ(tally->dropped.load(), tally->made.load());
  EXPECT_EQ(tally->droppedTwice.load(), 0);
}

}  // namespace
}  // namespace zarvo::tunnel::testing
