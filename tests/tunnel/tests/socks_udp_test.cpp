// SOCKS5 UDP ASSOCIATE with a real client: socksify (Dante's client
// library) around socat sends a DNS query packed by the engine's codec
// through the SOCKS stand-in, whose UDP relay hands each datagram to the
// tunnel; DIRECT reaches dnsmasq and the answer comes back in a SOCKS UDP
// header. Dante sends to directly attached networks (loopback included)
// without the proxy, so dnsmasq runs in a network namespace made here, on an
// address reached through a route over a veth pair (tests/support/pipeline/netns.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/tunnel/tests/helpers.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/pipeline/netns.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using tunnel::TunnelMode;
using tunnel::TunnelStatus;
using zarvo::testing::WaitUntil;
using tunnel::testing::LogTap;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

class SocksUDP : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("socksify");
    ZARVO_REQUIRE_PROGRAM("socat");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("ip");
    ns_ = std::make_unique<pipeline::NamespacedDnsmasq>(dir_.path(), std::vector<std::string>{"/a.test/192.0.2.7"},
                                                        "a.test", "192.0.2.7");
    if (ns_->Refused()) GTEST_SKIP() << ns_->Error();
    ASSERT_EQ(ns_->Error(), "");
    server_ = ns_->Server();
    LogTap::Get();
    saved_ = tunnel::SetUDPIdleTimeoutForTest(300ms);
    t_->SetStatus(TunnelStatus::Running);
    t_->SetMode(TunnelMode::Direct);
    t_->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect()}));
  }
  void TearDown() override {
    // Flows end once idle, before the tunnel's manager goes.
    EXPECT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
    if (saved_.count()) tunnel::SetUDPIdleTimeoutForTest(saved_);
    ns_.reset();
  }

  std::chrono::nanoseconds saved_{};
  std::string server_;
  TempDir dir_;
  std::unique_ptr<pipeline::NamespacedDnsmasq> ns_;
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
};

TEST_F(SocksUDP, SocksifiedSocatIsAnsweredThroughTheTunnel) {
  pipeline::TestInbound in(rt_, t_, constant::Type::SOCKS5);
  ASSERT_NE(in.UDPPort(), 0) << "the UDP relay could not share the SOCKS port";
  const size_t from = LogTap::Get().Mark();
  auto reply = pipeline::SocksifiedDnsQuery(dir_.path(), in.Port(), server_, "a.test.", 0x5a5a);
  auto answer = dnsmsg::Unpack(reply);
  ASSERT_TRUE(answer) << "no DNS reply (" << reply.size() << " bytes); see " << dir_.File("socat.log");
  EXPECT_EQ(answer->id, 0x5a5a);
  ASSERT_EQ(answer->answer.size(), 1u);
  auto* a = answer->answer[0].As<dnsmsg::A>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addr.ToString(), "192.0.2.7");
  // The query went through the tunnel: one UDP flow to the server.
  auto lines = LogTap::Get().Lines(from, "[UDP] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[UDP] 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" --> " + server_ + ":53 using DIRECT")) << lines[0];
}

}  // namespace
}  // namespace zarvo::tunneltest
