#include "engine/component/loopback/loopback.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"

namespace zarvo::loopback {
namespace {

using net::testutil::MakeTcpPair;
using net::testutil::RunOn;

constant::Metadata FlowFrom(netip::AddrPort src, std::string dst = "203.0.113.9:443") {
  constant::Metadata m;
  m.SrcIP = src.addr();
  m.SrcPort = src.port();
  EXPECT_TRUE(m.SetRemoteAddress(dst));
  return m;
}

// The flow an inbound builds for a connection it accepted: the source is the
// peer's end, the inbound address the socket's own.
constant::Metadata AcceptedFlow(const net::ConnPtr& accepted, std::string dst = "203.0.113.9:443",
                                constant::Type type = constant::Type::SOCKS5) {
  auto m = FlowFrom(accepted->RemoteAddr(), std::move(dst));
  m.InIP = accepted->LocalAddr().addr();
  m.InPort = accepted->LocalAddr().port();
  m.Type = type;
  return m;
}

TEST(LoopbackTest, TcpFlowFromOwnDirectSocketIsRefusedUntilClosed) {
  async::Runtime rt(1);
  auto pair = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  auto d = NewDetector();
  ASSERT_TRUE(d);
  auto direct = NewConn(d, pair.a);
  EXPECT_NE(direct, pair.a);
  // The accepting side sees the DIRECT socket's local endpoint as source.
  auto flow = AcceptedFlow(pair.b);
  auto err = CheckConn(d, flow);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrReject()));
  EXPECT_EQ(err->Text(), "reject loopback connection to: 203.0.113.9:443");
  // An IPv4-mapped source is the same endpoint.
  auto mapped = flow;
  auto v4 = flow.SrcIP.As4();
  mapped.SrcIP = netip::Addr::V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v4[0], v4[1], v4[2], v4[3]});
  EXPECT_TRUE(CheckConn(d, mapped));
  // Another port, or no source at all, passes.
  auto other = flow;
  other.SrcPort = static_cast<uint16_t>(other.SrcPort + 1);
  EXPECT_FALSE(CheckConn(d, other));
  EXPECT_FALSE(CheckConn(d, constant::Metadata{}));
  direct->Close();
  direct->Close();  // a second close removes nothing else
  EXPECT_FALSE(CheckConn(d, flow));
  pair.b->Close();
}

// Linux lets connections to different peers share one local endpoint; a
// client of the engine that shares one with the engine's own connection is
// no loop, the engine's connection arriving back is one.
TEST(LoopbackTest, SharedLocalPortIsNoLoopButOwnSocketArrivingBackIs) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto listen = [&] { return std::move(*net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0})); };
  auto server = listen();  // where the engine's own connection goes
  auto mixed = listen();   // the engine's inbound
  auto connectFrom = [&](uint16_t port, net::TcpListener& to) -> std::pair<net::ConnPtr, net::ConnPtr> {
    return RunOn(ex, [&]() -> net::Task<std::pair<net::ConnPtr, net::ConnPtr>> {
      tcp::socket s(ex);
      s.open(tcp::v4());
      s.set_option(tcp::socket::reuse_address(true));
      s.bind({asio::ip::address_v4::loopback(), port});
      auto accept = asio::co_spawn(ex, to.Accept(), asio::use_awaitable);
      auto a = to.Addr();
      co_await s.async_connect({asio::ip::address_v4::loopback(), a.port()}, asio::use_awaitable);
      auto b = co_await std::move(accept);
      co_return std::pair<net::ConnPtr, net::ConnPtr>{net::TcpConn::Make(std::move(s)), *b};
    }());
  };
  auto d = NewDetector();
  auto [own, ownPeer] = connectFrom(0, *server);
  auto direct = d->NewConn(own);
  uint16_t shared = own->LocalAddr().port();
  auto [client, accepted] = connectFrom(shared, *mixed);
  ASSERT_EQ(accepted->RemoteAddr(), own->LocalAddr());

  auto serverAddr = "127.0.0.1:" + std::to_string(server->Addr().port());
  auto inbound = accepted->LocalAddr();
  struct Case {
    const char* name;
    constant::Type type;
    bool inKnown;
    std::string dst;
    bool refused;
  };
  const Case cases[] = {
      // The client asks for the very server the engine's connection goes to.
      {"client sharing the port", constant::Type::SOCKS5, true, serverAddr, false},
      {"client, other target", constant::Type::HTTP, true, "203.0.113.9:443", false},
      // A redirect keeps the original destination: that is our connection.
      {"redirected back", constant::Type::REDIR, true, serverAddr, true},
      {"tun, our destination", constant::Type::TUN, true, serverAddr, true},
      {"tun, other destination", constant::Type::TUN, true, "203.0.113.9:443", false},
      // Without the inbound's address the destination is all there is.
      {"inbound address unknown", constant::Type::SOCKS5, false, serverAddr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = AcceptedFlow(accepted, c.dst, c.type);
    if (!c.inKnown) {
      m.InIP = {};
      m.InPort = 0;
    }
    EXPECT_EQ(CheckConn(d, m).has_value(), c.refused);
  }

  // The engine dialling its own inbound is refused.
  auto [self, selfAccepted] = connectFrom(0, *mixed);
  auto selfDirect = d->NewConn(self);
  auto loop = CheckConn(d, AcceptedFlow(selfAccepted, "127.0.0.1:" + std::to_string(inbound.port())));
  ASSERT_TRUE(loop);
  EXPECT_TRUE(Is(*loop, ErrReject()));
  for (auto* c : {&direct, &ownPeer, &client, &accepted, &selfDirect, &selfAccepted}) (*c)->Close();
}

TEST(LoopbackTest, UdpNeedsOwnSourceAndRecordedPort) {
  async::Runtime rt(1);
  auto u = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(u);
  auto d = NewDetector();
  auto pc = NewPacketConn(d, *u);
  uint16_t port = (*u)->LocalAddr().port();
  struct Case {
    const char* src;
    uint16_t port;
    bool refused;
  };
  Case cases[] = {
      {"127.0.0.1", port, true},
      {"127.0.0.5", port, true},     // any loopback address
      {"203.0.113.5", port, false},  // a remote host that happens to use the port
      {"127.0.0.1", static_cast<uint16_t>(port + 1), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto e = CheckPacketConn(d, FlowFrom({*netip::ParseAddr(c.src), c.port}));
    EXPECT_EQ(e.has_value(), c.refused);
  }
  pc->Close();
  EXPECT_FALSE(CheckPacketConn(d, FlowFrom({netip::Addr::V4Loopback(), port})));
}

TEST(LoopbackTest, AbsentDetectorPassesEverything) {
  std::shared_ptr<Detector> none;
  async::Runtime rt(1);
  auto pair = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  EXPECT_EQ(NewConn(none, pair.a), pair.a);
  EXPECT_FALSE(CheckConn(none, AcceptedFlow(pair.b)));
  EXPECT_FALSE(CheckPacketConn(none, FlowFrom(pair.b->RemoteAddr())));
  pair.a->Close();
  pair.b->Close();
}

TEST(LoopbackTest, EnvironmentSwitchValues) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolEnv(on)) << on;
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False", "", "yes", "on", "tRuE"})
    EXPECT_FALSE(ParseBoolEnv(off)) << off;
}

// A connection without an IP address is passed through unrecorded.
TEST(LoopbackTest, ConnWithoutIpIsNotRecorded) {
  class NoAddr final : public net::Conn {
   public:
    net::Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
    net::Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
    void Close() override {}
    netip::AddrPort LocalAddr() const override { return {}; }
    netip::AddrPort RemoteAddr() const override { return {}; }
    Result<void> SetReadDeadline(net::Deadline) override { return {}; }
    Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
    net::Executor GetExecutor() const override { return {}; }
  };
  auto d = NewDetector();
  net::ConnPtr c = std::make_shared<NoAddr>();
  EXPECT_EQ(d->NewConn(c), c);
}

}  // namespace
}  // namespace zarvo::loopback
