// The TrustTunnel listener: which sockets the network list opens (and the
// order AddrList reports them in), the refusal without a certificate, and
// a failed later address closing what the earlier ones opened.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "engine/listener/sing_trusttunnel/sing_trusttunnel.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"

namespace zarvo::sing_trusttunnel {
namespace {

using async::Task;

// The engine's socket factory, remembering every socket it opened.
class Recording final : public constant::InboundListenConfig {
 public:
  Task<Result<std::shared_ptr<net::Listener>>> Listen(async::Context, std::string network,
                                                      std::string address) override {
    auto l = inner_.ListenNow(network, address);
    std::lock_guard lk(mu_);
    if (l) tcp.push_back(*l);
    co_return l;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string network, std::string address) override {
    auto p = inner_.ListenPacketNow(network, address);
    std::lock_guard lk(mu_);
    if (p) udp.push_back(*p);
    co_return p;
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Listener>> tcp;
  std::vector<net::PacketConnPtr> udp;

 private:
  inbound::ListenConfig inner_;
};

class NoTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

class TrustTunnelListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    leaf_ = ca_.Issue("tt", "DNS:tt.test");
  }
  TrustTunnelServer Server(std::string listen, std::vector<std::string> network) const {
    TrustTunnelServer s;
    s.Enable = true;
    s.Listen = std::move(listen);
    s.Users = {{"alice", "secret"}};
    s.Certificate = leaf_.cert_pem;
    s.PrivateKey = leaf_.key_pem;
    s.Network = std::move(network);
    return s;
  }
  ssl::testcerts::TestCA ca_;
  ssl::testcerts::KeyPair leaf_;
};

TEST_F(TrustTunnelListener, NetworksOpenTheirSockets) {
  const struct {
    std::vector<std::string> network;
    size_t tcp, udp;
  } cases[] = {
      {{}, 2, 0},     {{"TCP"}, 2, 0},        {{"tcp4"}, 2, 0}, {{"udp"}, 0, 2},
      {{"tcp", "udp"}, 2, 2}, {{"quic", "h2"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.network));
    auto lc = std::make_shared<Recording>();
    auto l = New(Server("127.0.0.1:0,127.0.0.1:0", c.network), lc, std::make_shared<NoTunnel>(), {});
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(lc->tcp.size(), c.tcp);
    EXPECT_EQ(lc->udp.size(), c.udp);
    std::vector<netip::AddrPort> want;
    for (const auto& t : lc->tcp) want.push_back(t->Addr());
    for (const auto& u : lc->udp) want.push_back(u->LocalAddr());
    EXPECT_EQ((*l)->AddrList(), want);
    EXPECT_TRUE((*l)->Close());
  }
}

TEST_F(TrustTunnelListener, RefusalsAndNothingLeftOpen) {
  for (const auto& [cert, ech] : {std::pair<std::string, std::string>{"", ""}, {"", "some-ech-key"}}) {
    auto s = Server("127.0.0.1:0", {"tcp"});
    s.Certificate = cert;
    s.EchKey = ech;
    auto lc = std::make_shared<Recording>();
    auto l = New(s, lc, std::make_shared<NoTunnel>(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), kNoCertificate);
    EXPECT_TRUE(lc->tcp.empty());
  }

  // The second address is taken: the first one's sockets are closed again.
  auto held = net::TcpListener::Listen(zarvo::testing::TestRuntime().ExecutorAt(0),
                                       netip::AddrPort(netip::Addr::V4Loopback(), 0));
  ASSERT_TRUE(held);
  auto lc = std::make_shared<Recording>();
  auto l = New(Server("127.0.0.1:0,127.0.0.1:" + std::to_string((*held)->Addr().port()), {"udp", "tcp"}), lc,
               std::make_shared<NoTunnel>(), {});
  ASSERT_FALSE(l);
  ASSERT_EQ(lc->tcp.size(), 1u);
  ASSERT_EQ(lc->udp.size(), 1u);
  EXPECT_FALSE(zarvo::testing::Await(lc->tcp[0]->Accept(), std::chrono::seconds(20)));
  std::vector<uint8_t> b(16);
  EXPECT_FALSE(zarvo::testing::Await(lc->udp[0]->ReadFrom(b), std::chrono::seconds(20)));
  (*held)->Close();
}

}  // namespace
}  // namespace zarvo::sing_trusttunnel
