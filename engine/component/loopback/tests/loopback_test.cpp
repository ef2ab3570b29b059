#include "engine/component/loopback/loopback.h"

#include <gtest/gtest.h>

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

TEST(LoopbackTest, TcpFlowFromOwnDirectSocketIsRefusedUntilClosed) {
  async::Runtime rt(1);
  auto pair = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  auto d = NewDetector();
  ASSERT_TRUE(d);
  auto direct = NewConn(d, pair.a);
  EXPECT_NE(direct, pair.a);
  // The accepting side sees the DIRECT socket's local endpoint as source.
  auto flow = FlowFrom(pair.b->RemoteAddr());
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
  EXPECT_FALSE(CheckConn(none, FlowFrom(pair.b->RemoteAddr())));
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
