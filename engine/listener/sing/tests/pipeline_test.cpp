// The handler in front of the engine's own tunnel (every flow DIRECT), with
// dnsmasq on loopback as the far end of a stream and of a datagram session.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "engine/common/net/deadline/deadline.h"
#include "engine/listener/sing/handler.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/peers.h"

namespace zarvo::sing {
namespace {

using netip::AddrPort;
using netip::Destination;
using zarvo::testing::Await;
using zarvo::testing::TestRuntime;
using zarvo::testing::WaitUntil;

using Bytes = std::vector<uint8_t>;

// A query for "site.test", type A, with the given ID.
Bytes Query(uint16_t id) {
  Bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"site", "test"}) {
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The answer carries the ID and the configured address.
void ExpectAnswer(const Bytes& r, uint16_t id) {
  ASSERT_GT(r.size(), 12u);
  EXPECT_EQ(r[0], uint8_t(id >> 8));
  EXPECT_EQ(r[1], uint8_t(id));
  const Bytes addr = {192, 0, 2, 55};
  EXPECT_NE(std::search(r.begin(), r.end(), addr.begin(), addr.end()), r.end());
}

// A datagram session the test feeds by hand: each datagram names its
// destination; what the session writes back is recorded.
class HandFedPacketConn final : public net::PacketConn {
 public:
  void Feed(Bytes b, Destination to) {
    {
      std::lock_guard lk(mu_);
      in_.push_back({std::move(b), std::move(to)});
    }
    changed_.Notify();
  }
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(errs::Closed());
        if (!in_.empty()) {
          auto [b, to] = std::move(in_.front());
          in_.pop_front();
          const size_t n = std::min(b.size(), buf.size());
          std::copy_n(b.begin(), n, buf.begin());
          co_return net::Datagram{n, to};
        }
      }
      co_await changed_.Wait(gen);
    }
  }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, Destination from) override {
    std::lock_guard lk(mu_);
    out_.push_back({Bytes(b.begin(), b.end()), std::move(from)});
    co_return b.size();
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    changed_.Notify();
  }
  AddrPort LocalAddr() const override { return *netip::ParseAddrPort("10.0.0.1:8388"); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return TestRuntime().ExecutorAt(0); }

  struct Sent {
    Bytes b;
    Destination from;
  };
  std::vector<Sent> Written() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<Bytes, Destination>> in_;
  std::vector<Sent> out_;
  bool closed_ = false;
  async::Notifier changed_;
};

// A flow's tracker can still be leaving on a relay thread when the size
// already reads 0, so the manager lives for the process, as the engine's does.
statistic::Manager* Manager() {
  static auto* m = new statistic::Manager;
  return m;
}

struct ThroughTunnel : ::testing::Test {
  statistic::Manager* manager = Manager();
  std::shared_ptr<tunnel::Tunnel> t = std::make_shared<tunnel::Tunnel>(manager);
  std::optional<zarvo::testing::Peer> dnsmasq;
  uint16_t port = 0;

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    t->SetStatus(tunnel::TunnelStatus::Running);
    t->UpdateRulesBlocking({tunnel::testing::MatchAll("DIRECT")}, {});
    t->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect()}));
    if (auto p = zarvo::testing::StartDnsmasq({"--address=/site.test/192.0.2.55"}, &port)) dnsmasq.emplace(std::move(*p));
    ASSERT_TRUE(dnsmasq);
  }
  // A datagram session's association outlives the session until its idle
  // time-out: end what is left, as closing connections from the list does.
  void TearDown() override {
    manager->Range([](const statistic::TrackerPtr& t) {
      t->Close();
      return true;
    });
    EXPECT_TRUE(WaitUntil([this] { return manager->Size() == 0; }));
  }
  Destination Server() const { return Destination(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port))); }
};

TEST_F(ThroughTunnel, StreamReachesItsDestination) {
  auto h = NewListenerHandler({.Tunnel = t, .Type = constant::Type::TROJAN});
  ASSERT_TRUE(h);
  auto pipe = net::deadline::Pipe(TestRuntime().ExecutorAt(0));
  async::Spawn(TestRuntime().ExecutorAt(0),
               [](ListenerHandlerPtr h, net::ConnPtr c, net::ProtocolMetadata md) -> async::Task<void> {
                 auto ctx = async::Context::Background();
                 (void)co_await h->NewConnection(std::move(ctx), c, std::move(md));
               }(*h, pipe.a, {"trojan", Destination(*netip::ParseAddrPort("192.0.2.7:5000")), Server()}));

  // DNS over TCP: a length-prefixed query, a length-prefixed answer.
  auto answer = Await([](net::ConnPtr c) -> async::Task<Result<Bytes>> {
    Bytes q = Query(0x4242);
    Bytes framed = {uint8_t(q.size() >> 8), uint8_t(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    auto w = co_await c->Write(framed);
    if (!w) co_return Fail(w.error());
    uint8_t len[2];
    auto r = co_await net::ReadFull(c, len);
    if (!r) co_return Fail(r.error());
    const size_t n = size_t(len[0]) << 8 | len[1];
    Bytes body(n);
    r = co_await net::ReadFull(c, body);
    if (!r) co_return Fail(r.error());
    c->Close();
    co_return body;
  }(pipe.b));
  ASSERT_TRUE(answer) << answer.error().Text();
  ExpectAnswer(*answer, 0x4242);
}

TEST_F(ThroughTunnel, SessionRepliesComeBackFromTheirSource) {
  auto h = NewListenerHandler({.Tunnel = t, .Type = constant::Type::SHADOWSOCKS});
  ASSERT_TRUE(h);
  auto pc = std::make_shared<HandFedPacketConn>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  async::Spawn(TestRuntime().ExecutorAt(0),
               [](ListenerHandlerPtr h, net::PacketConnPtr pc, auto done) -> async::Task<void> {
                 net::ProtocolMetadata md{"shadowsocks", Destination(*netip::ParseAddrPort("192.0.2.7:5000")), {}};
                 auto ctx = async::Context::Background();
                 (void)co_await h->NewPacketConnection(std::move(ctx), pc, std::move(md));
                 done->store(true);
               }(*h, pc, done));

  pc->Feed(Query(0x0101), Server());
  pc->Feed(Query(0x0202), Server());
  ASSERT_TRUE(WaitUntil([&] { return pc->Written().size() == 2; }));
  auto got = pc->Written();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.b < b.b; });
  ExpectAnswer(got[0].b, 0x0101);
  ExpectAnswer(got[1].b, 0x0202);
  for (const auto& s : got) EXPECT_EQ(s.from, Server());
  pc->Close();
  EXPECT_TRUE(WaitUntil([&] { return done->load(); }));
}

}  // namespace
}  // namespace zarvo::sing
