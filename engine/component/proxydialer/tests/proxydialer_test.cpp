#include "engine/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/dialer/dialer.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::proxydialer {
namespace {

namespace asio = boost::asio;
using net::testutil::RunOn;
using namespace std::chrono_literals;

// The engine packet connection of the fake proxy: names ending in ".test"
// resolve to loopback, others fail.
class LoopbackPacketConn final : public constant::PacketConn {
 public:
  explicit LoopbackPacketConn(std::shared_ptr<net::UdpConn> u)
      : u_(u), pooled_(net::packet::NewEnhancePacketConn(u)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return u_->ReadFrom(b); }
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { return pooled_->WaitReadFrom(); }
  std::string RemoteDestination() const override { return ""; }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    return u_->WriteTo(b, std::move(to));
  }
  void Close() override {
    closed = true;
    u_->Close();
  }
  netip::AddrPort LocalAddr() const override { return u_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return u_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return u_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return u_->GetExecutor(); }
  Task<Result<void>> ResolveUDP(Context, constant::MetadataPtr m) override {
    if (!m->Host.ends_with(".test")) co_return Fail(Error("no such host"));
    m->DstIP = netip::Addr::V4Loopback();
    co_return Result<void>{};
  }
  bool closed = false;

 private:
  std::shared_ptr<net::UdpConn> u_;
  net::packet::EnhancePacketConnPtr pooled_;
};

// A proxy that connects straight to loopback and records the flows it saw.
class FakeProxy final : public testing::StubProxy {
 public:
  FakeProxy() : StubProxy("fake") {}
  Task<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr m) override {
    seen.push_back(*m);
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), m->DstPort});
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<testing::ChainedConn>(*c);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr m) override {
    seen.push_back(*m);
    auto u = net::UdpConn::Listen(co_await asio::this_coro::executor, {netip::Addr::V4Loopback(), 0});
    if (!u) co_return Fail(u.error());
    last_pc = std::make_shared<LoopbackPacketConn>(*u);
    co_return constant::PacketConnPtr(last_pc);
  }
  std::vector<constant::Metadata> seen;
  std::shared_ptr<LoopbackPacketConn> last_pc;
};

// The flow entry points, which the dialers never use.
template <class Base>
class NoFlows : public Base {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

class FakeTunnel final : public NoFlows<Tunnel> {
 public:
  std::shared_ptr<const ProxyTable> Proxies() const override {
    std::lock_guard lk(mu);
    return std::make_shared<const ProxyTable>(proxies.begin(), proxies.end());
  }
  mutable std::mutex mu;
  constant::ProxyMap proxies;
};
class TunnelWithoutTable final : public NoFlows<constant::Tunnel> {};

class CountingStatistic final : public constant::Statistic {
 public:
  net::ConnPtr NewTCPTracker(net::ConnPtr c, constant::MetadataPtr m) override {
    tcp.push_back(*m);
    return c;
  }
  constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr c, constant::MetadataPtr m) override {
    udp.push_back(*m);
    return c;
  }
  std::vector<constant::Metadata> tcp, udp;
};

class ProxyDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_ = std::make_shared<CountingStatistic>();
    constant::SetDefaultStatistic(stats_);
    auto l = net::TcpListener::Listen(ex(), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
    async::Spawn(ex(), [](std::shared_ptr<net::TcpListener> l) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        (void)co_await (*c)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>("hi"), 2));
        (*c)->Close();
      }
    }(listener_));
  }
  void TearDown() override {
    listener_->Close();
    constant::SetDefaultStatistic(nullptr);
  }
  net::Executor ex() { return rt_.ExecutorAt(0); }
  std::string target() const { return fmt::format("127.0.0.1:{}", listener_->Addr().port()); }

  async::Runtime rt_{1};
  std::shared_ptr<CountingStatistic> stats_;
  std::shared_ptr<net::TcpListener> listener_;
};

Task<Result<std::string>> DialAndRead(constant::DialerPtr d, std::string network, std::string addr) {
  auto bg = async::Context::Background();
  auto c = co_await d->DialContext(bg, network, addr);
  if (!c) co_return Fail(c.error());
  std::array<uint8_t, 8> buf{};
  auto n = co_await (*c)->Read(buf);
  (*c)->Close();
  if (!n) co_return Fail(n.error());
  co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
}

TEST_F(ProxyDialerTest, TcpThroughProxyIsCountedAsInnerFlow) {
  auto proxy = std::make_shared<FakeProxy>();
  auto r = RunOn(ex(), DialAndRead(New(proxy, true), "tcp", target()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "hi");
  ASSERT_EQ(proxy->seen.size(), 1u);
  EXPECT_EQ(proxy->seen[0].Type, constant::Type::INNER);
  EXPECT_EQ(proxy->seen[0].RemoteAddress(), target());
  ASSERT_EQ(stats_->tcp.size(), 1u);
  EXPECT_EQ(stats_->tcp[0].Type, constant::Type::INNER);
  // Statistic off: not counted.
  ASSERT_TRUE(RunOn(ex(), DialAndRead(New(proxy, false), "tcp4", target())));
  EXPECT_EQ(stats_->tcp.size(), 1u);
}

TEST_F(ProxyDialerTest, Errors) {
  auto proxy = std::make_shared<FakeProxy>();
  auto bad = RunOn(ex(), DialAndRead(New(proxy, true), "tcp", "no-port"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "address no-port: missing port in address");
  auto lp = RunOn(ex(), New(proxy, true)->ListenPacket(async::Context::Background(), "tcp", "", {}));
  ASSERT_FALSE(lp);
  EXPECT_EQ(lp.error().Text(), "proxyDialer only support udp network, but got: tcp");
  EXPECT_TRUE(proxy->seen.empty());  // neither touched the proxy
  // A name the proxy's packet connection cannot resolve closes it.
  auto unres = RunOn(ex(), DialAndRead(New(proxy, true), "udp", "nowhere.invalid:53"));
  ASSERT_FALSE(unres);
  EXPECT_EQ(unres.error().Text(), "no such host");
  ASSERT_TRUE(proxy->last_pc);
  EXPECT_TRUE(proxy->last_pc->closed);
}

TEST_F(ProxyDialerTest, ByNameFollowsTheTable) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto d = NewByName("chain", tunnel);
  auto missing = RunOn(ex(), DialAndRead(d, "tcp", target()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "proxyName[chain] not found");
  auto proxy = std::make_shared<FakeProxy>();
  {
    std::lock_guard lk(tunnel->mu);
    tunnel->proxies["chain"] = proxy;
  }
  auto ok = RunOn(ex(), DialAndRead(d, "tcp", target()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(stats_->tcp.size(), 1u);  // by name: always counted
  {
    std::lock_guard lk(tunnel->mu);
    tunnel->proxies.clear();
    tunnel->proxies["renamed"] = proxy;
  }
  auto gone = RunOn(ex(), DialAndRead(d, "tcp", target()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "proxyName[chain] not found");

  auto nil = RunOn(ex(), DialAndRead(NewByName("chain", nullptr), "tcp", target()));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
  auto wrong =
      RunOn(ex(), DialAndRead(NewByName("chain", std::make_shared<TunnelWithoutTable>()), "tcp", target()));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("tunnel is invalid, must be proxydialer.Tunnel, but got: "));
  EXPECT_NE(wrong.error().Text().find("TunnelWithoutTable"), std::string::npos);
}

TEST_F(ProxyDialerTest, UdpDialResolvesThroughTheProxyAndWritesToOnePeer) {
  auto echo = net::UdpConn::Listen(ex(), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(echo);
  async::Spawn(ex(), [](std::shared_ptr<net::UdpConn> u) -> Task<void> {
    std::array<uint8_t, 512> buf{};
    for (;;) {
      auto d = co_await u->ReadFrom(buf);
      if (!d) co_return;
      (void)co_await u->WriteTo(net::ConstBytes(buf.data(), d->size), d->from);
    }
  }(*echo));
  auto proxy = std::make_shared<FakeProxy>();
  auto port = (*echo)->LocalAddr().port();
  auto r = RunOn(ex(), [](constant::DialerPtr d, uint16_t port) -> Task<Result<std::string>> {
    auto bg = async::Context::Background();
    std::string udp = "udp", addr = fmt::format("echo.test:{}", port);
    auto c = co_await d->DialContext(bg, udp, addr);
    if (!c) co_return Fail(c.error());
    EXPECT_EQ((*c)->RemoteAddr().ToString(), fmt::format("127.0.0.1:{}", port));
    std::string out;
    for (std::string msg : {"one", "two"}) {
      (void)co_await (*c)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      std::array<uint8_t, 64> buf{};
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return Fail(n.error());
      out.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    (*c)->Close();
    co_return out;
  }(New(proxy, true), port));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "onetwo");
  ASSERT_EQ(stats_->udp.size(), 1u);
  EXPECT_EQ(stats_->udp[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(stats_->udp[0].Host, "echo.test");
  (*echo)->Close();
}

TEST_F(ProxyDialerTest, SingAndSlowDownDialersForward) {
  auto proxy = std::make_shared<FakeProxy>();
  auto sing = NewSingDialer(New(proxy, false));
  Destination dst(netip::Addr::V4Loopback(), listener_->Addr().port());
  EXPECT_EQ(dst.ToString(), target());
  EXPECT_EQ(Destination(*netip::ParseAddr("::1"), 80).ToString(), "[::1]:80");
  auto c = RunOn(ex(), sing->DialContext(async::Context::Background(), "tcp", dst));
  ASSERT_TRUE(c);
  (*c)->Close();
  auto pc = RunOn(ex(), sing->ListenPacket(async::Context::Background(), Destination::Name("echo.test", 53)));
  ASSERT_TRUE(pc);
  EXPECT_FALSE(proxy->seen.back().DstIP.IsValid());  // a name carries no IP
  (*pc)->Close();

  auto slow = std::make_shared<SlowDownDialer>(New(proxy, false), slowdown::New());
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(RunOn(ex(), slow->DialContext(async::Context::Background(), "tcp", "x")));
  EXPECT_EQ(slow->Slowdown->ErrTimes(), 3);
  auto ok = RunOn(ex(), slow->DialContext(async::Context::Background(), "tcp", target()));
  ASSERT_TRUE(ok);
  (*ok)->Close();
  EXPECT_EQ(slow->Slowdown->ErrTimes(), 0);
}

TEST_F(ProxyDialerTest, PlainDialerIsAnEngineDialer) {
  // A plain dialer can be handed wherever an engine dialer is taken: behind
  // the slow-down gate, under the destination-based dialer.
  constant::DialerPtr plain = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  auto slow = std::make_shared<SlowDownDialer>(plain, slowdown::New());
  auto r = RunOn(ex(), DialAndRead(slow, "tcp", target()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "hi");
  auto bad_port = RunOn(ex(), slow->DialContext(async::Context::Background(), "tcp", "127.0.0.1:bad"));
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(slow->Slowdown->ErrTimes(), 1);

  auto sing = NewSingDialer(plain);
  auto c = RunOn(ex(), sing->DialContext(async::Context::Background(), "tcp",
                                         Destination(netip::Addr::V4Loopback(), listener_->Addr().port())));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().ToString(), target());
  (*c)->Close();
  auto pc = RunOn(ex(), plain->ListenPacket(async::Context::Background(), "udp", "127.0.0.1:0", {}));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_TRUE((*pc)->LocalAddr().addr().IsLoopback());
  (*pc)->Close();
}

}  // namespace
}  // namespace zarvo::proxydialer
