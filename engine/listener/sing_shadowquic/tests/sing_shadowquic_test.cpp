// The ShadowQUIC listener: the upstream's default server name, the
// refusal without an upstream address, and one socket per listen entry
// (blank entries skipped).
#include <gtest/gtest.h>

#include "engine/listener/sing_shadowquic/sing_shadowquic.h"
#include "tests/support/coro.h"

namespace zarvo::sing_shadowquic {
namespace {

class NoTunnel final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

TEST(ShadowQuicListener, DefaultJLSServerName) {
  const struct {
    std::string addr, want;
  } cases[] = {
      {"www.example.com:443", "www.example.com"}, {"192.0.2.1:443", ""}, {"[2001:db8::1]:443", ""},
      {"www.example.com", "www.example.com"},     {"2001:db8::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultJLSServerName(c.addr), c.want) << c.addr;
}

TEST(ShadowQuicListener, UpstreamRequiredAndOneSocketPerAddress) {
  ShadowQuicServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0, ,127.0.0.1:0";
  s.Users = {{"alice", "pw"}};
  s.JLSUpstream.Addr = "   ";
  auto none = New(s, nullptr, std::make_shared<NoTunnel>(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "shadowquic: jls-upstream.addr is required");

  s.JLSUpstream.Addr = " www.example.com:443 ";
  auto l = New(s, nullptr, std::make_shared<NoTunnel>(), {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  EXPECT_TRUE((*l)->Close());

  s.QUICVersions = {"v1", "v9"};
  auto bad = New(s, nullptr, std::make_shared<NoTunnel>(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unsupported QUIC version \"v9\" (supported: v1, v2)");
}

}  // namespace
}  // namespace zarvo::sing_shadowquic
