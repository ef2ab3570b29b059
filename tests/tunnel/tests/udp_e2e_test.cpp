// The UDP road end to end with real programs on loopback: dig asks through
// the port-forward stand-in, the tunnel sends the query DIRECT to dnsmasq
// and writes the answer back. Checked: answers, the flow's info line, its
// idle end and the new flow (and line) after it, a route-mode switch while
// the dial is slow, and the reply source of a fake-IP destination.
#include <gtest/gtest.h>

#include <future>

#include "engine/component/nat/nat.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/pipeline/packet_inbound.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using tunnel::TunnelMode;
using tunnel::TunnelStatus;
using zarvo::testing::WaitUntil;
using tunnel::testing::IP;
using tunnel::testing::LogTap;
using zarvo::testing::Peer;

// A node whose first association's set-up waits for the gate; later ones
// go out at once.
class FirstHeld final : public zarvo::testing::StubProxy {
 public:
  FirstHeld() : StubProxy("node") {}
  std::shared_ptr<once::Latch> gate = std::make_shared<once::Latch>();
  std::shared_ptr<once::Latch> entered = std::make_shared<once::Latch>();
  std::atomic<int> dials{0};

  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::Context ctx,
                                                                      constant::MetadataPtr m) override {
    return Hold(this, std::move(ctx), std::move(m));
  }

 private:
  static constant::Task<Result<constant::PacketConnPtr>> Hold(FirstHeld* self, constant::Context ctx,
                                                              constant::MetadataPtr m) {
    if (self->dials.fetch_add(1) == 0) {
      self->entered->Release();
      auto wait = self->gate->AsyncWait();
      if (!co_await async::detail::RaceContext(ctx, std::move(wait)))
        co_return Fail(ctx.Err().value_or(Error("ended")));
    }
    co_return co_await self->direct_->ListenPacketContext(ctx, m);
  }
  std::shared_ptr<pipeline::Direct> direct_ = pipeline::NewDirect();
};

class UDPEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    LogTap::Get();
    auto p = zarvo::testing::StartDnsmasq({"--address=/a.test/192.0.2.7"}, &port_);
    ASSERT_TRUE(p) << "dnsmasq did not start";
    dnsmasq_ = std::make_unique<Peer>(std::move(*p));
    saved_ = tunnel::SetUDPIdleTimeoutForTest(300ms);
    t_->SetStatus(TunnelStatus::Running);
    t_->SetMode(TunnelMode::Direct);
    t_->UpdateProxiesBlocking(tunnel::testing::Table({direct_}));
  }
  void TearDown() override {
    gated_->gate->Release();
    EXPECT_TRUE(WaitUntil([&] { return manager_.Size() == 0 && Nat().Size() == 0; }));
    tunnel::SetUDPIdleTimeoutForTest(saved_);
  }

  nat::Table& Nat() { return *std::static_pointer_cast<nat::Table>(t_->NatTable()); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  // dig's short answer for a.test through the inbound.
  static std::string Dig(uint16_t port, int tries = 1) {
    auto r = pipeline::Shell("dig +short +tries=" + std::to_string(tries) + " +time=2 -p " + std::to_string(port) +
                             " @127.0.0.1 a.test A");
    return r.out;
  }
  std::vector<std::string> Lines(size_t from) { return LogTap::Get().Lines(from, "[UDP] "); }

  std::chrono::nanoseconds saved_{};
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
  constant::ProxyPtr direct_ = pipeline::NewDirect();
  std::shared_ptr<tunnel::testing::GatedDirect> gated_ = std::make_shared<tunnel::testing::GatedDirect>();
  std::unique_ptr<Peer> dnsmasq_;
  uint16_t port_ = 0;
};

TEST_F(UDPEndToEnd, DigIsAnsweredAndEachFlowHasItsLine) {
  pipeline::TestPacketInbound in(rt_, t_, constant::Type::TUNNEL, Server());
  const size_t from = LogTap::Get().Mark();
  EXPECT_EQ(Dig(in.Port()), "192.0.2.7\n");
  auto lines = Lines(from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[UDP] 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" --> " + Server() + " using DIRECT")) << lines[0];
  // The reply's source is the nameserver the query went to.
  EXPECT_EQ(in.LastReplySource(), netip::AddrPort(IP("127.0.0.1"), port_));

  // Idle: the flow ends; the next query is a new flow with its own line.
  ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0 && Nat().Size() == 0; }));
  EXPECT_EQ(Dig(in.Port()), "192.0.2.7\n");
  EXPECT_EQ(Lines(from).size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
  const auto n = in.Counted();
  EXPECT_EQ(n.made, 2);
  EXPECT_EQ(n.dropped, 2);
  EXPECT_EQ(n.droppedTwice, 0);
}

TEST_F(UDPEndToEnd, ModeSwitchDuringASlowDialAndDigsRetry) {
  auto global = std::make_shared<pipeline::Direct>("GLOBAL");
  t_->UpdateProxiesBlocking(tunnel::testing::Table({gated_, global}));
  pipeline::TestPacketInbound in(rt_, t_, constant::Type::TUNNEL, Server());
  const size_t from = LogTap::Get().Mark();
  // dig tries again after 2 s.
  auto answer = std::async(std::launch::async, [&] { return Dig(in.Port(), 3); });
  gated_->entered->Wait();
  int retired = 0;
  tunnel::testing::Await(rt_.ExecutorAt(0),
                         t_->ZarvoSwitchMode(TunnelMode::Global, [&](const statistic::TrackerInfoPtr&) { ++retired; }));
  EXPECT_EQ(retired, 0);
  // The held dial ended with the old mode's context and took its flow
  // along; the new mode's flow goes through GLOBAL.
  EXPECT_TRUE(WaitUntil([&] { return gated_->ended.load() == 1; }));
  // dig reports its first try as timed out, then the answer of a later one
  // (from a new port: a new flow).
  EXPECT_TRUE(answer.get().ends_with("\n192.0.2.7\n"));
  auto lines = Lines(from);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[UDP] dial DIRECT 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" --> " + Server() + " error: context canceled")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" --> " + Server() + " using GLOBAL")) << lines[1];
  EXPECT_EQ(gated_->dials.load(), 1);
}

// The engine's port forward over one node: while the node holds the set-up
// of one client's association, another client's first query is answered on
// its first try.
TEST_F(UDPEndToEnd, ASlowAssociationHoldsNoOtherClientsFirstQuery) {
  auto node = std::make_shared<FirstHeld>();
  t_->SetMode(TunnelMode::Rule);
  t_->UpdateProxiesBlocking(tunnel::testing::Table({node, direct_}));
  t_->UpdateRulesBlocking({tunnel::testing::MatchAll("node")}, {});
  auto in = ltunnel::PacketConn::New("127.0.0.1:0", Server(), "", nullptr, t_, {});
  ASSERT_TRUE(in) << in.error().Text();
  // The first client: one query, whose association waits.
  auto first = std::async(std::launch::async, [&] { return Dig((*in)->Addr().port()); });
  node->entered->Wait();
  const auto r = pipeline::Shell("dig +short +tries=1 +time=1 -p " + std::to_string((*in)->Addr().port()) +
                                 " @127.0.0.1 a.test A");
  EXPECT_EQ(r.out, "192.0.2.7\n");
  node->gate->Release();
  (void)first.get();
  (void)(*in)->Close();
}

TEST_F(UDPEndToEnd, AFakeIPDestinationAnswersFromTheFakeAddress) {
  auto enhancer = std::make_shared<tunnel::testing::FakeEnhancer>();
  enhancer->records["198.18.0.7"] = "ns.test";
  tunnel::testing::EnhancerScope scope(enhancer);
  auto names = std::make_shared<tunnel::testing::CountingResolver>();
  names->answers["ns.test"] = {IP("127.0.0.1")};
  auto saved = resolver::DirectDialResolver().Load();
  resolver::DirectDialResolver().Store(names);
  pipeline::TestPacketInbound in(rt_, t_, constant::Type::TUNNEL, "198.18.0.7:" + std::to_string(port_));
  const size_t from = LogTap::Get().Mark();
  EXPECT_EQ(Dig(in.Port()), "192.0.2.7\n");
  EXPECT_EQ(in.LastReplySource(), netip::AddrPort(IP("198.18.0.7"), port_));
  auto lines = Lines(from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" --> ns.test:" + std::to_string(port_) + " using DIRECT")) << lines[0];
  ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
  resolver::DirectDialResolver().Store(saved);
}

}  // namespace
}  // namespace zarvo::tunneltest
