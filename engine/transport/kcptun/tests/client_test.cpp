// Our client against our server: the crypts only we speak, the session pool
// (slot order, a failed creation retried on the same slot, reuse) and use
// after Close.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/transport/kcptun/tests/kcptun_testutil.h"
#include "tests/support/wait.h"

namespace zarvo::kcptun {
namespace {

using namespace testutil;
using zarvo::testing::Await;

struct Dials {
  std::atomic<int> calls{0};
  int fail_call = -1;  // this call (1-based) fails
};

Task<Result<DialResult>> CountedDial(std::shared_ptr<Dials> d, uint16_t port, async::Context ctx) {
  int n = ++d->calls;
  if (n == d->fail_call) co_return Fail(Error("dial refused for the test"));
  co_return co_await DialUdp(port, std::move(ctx));
}

struct OurServer {
  net::PacketConnPtr pc;
  std::pair<async::Context, async::CancelFunc> ctx = async::WithCancel(async::Context::Background());
  explicit OurServer(const Config& cfg) {
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    pc = *net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    auto server = std::make_shared<Server>(cfg);
    async::Spawn(ex, Run(server, pc, ctx.first));
  }
  ~OurServer() {
    ctx.second();
    pc->Close();
  }
  uint16_t port() const { return pc->LocalAddr().port(); }
  static Task<void> Run(std::shared_ptr<Server> s, net::PacketConnPtr pc, async::Context ctx) {
    (void)co_await s->Serve(pc, Echo, ctx);
  }
};

Task<void> Exchange(std::shared_ptr<Client> c, DialFunc dial, uint32_t seed) {
  auto open = c->OpenStream(async::Context::Background(), std::move(dial));
  auto st = co_await std::move(open);
  CO_ASSERT_OK(st);
  auto data = RandomBytes(100000 + seed, seed);
  // Ours to ours: the FIN is a half-close, the echo comes back whole.
  auto got = co_await RoundTrip(*st, data);
  CO_ASSERT_OK(got);
  CO_ASSERT_TRUE(*got == data);
}

TEST(KcptunClient, OursToOursCrypts) {
  struct Case {
    const char* crypt;
    bool nocomp;
    int smuxver;
  };
  const Case cases[] = {{"aes-128-gcm", false, 2}, {"xor", true, 1}, {"null", false, 1}, {"null", true, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.crypt);
    Config cfg;
    cfg.Crypt = k.crypt;
    cfg.NoComp = k.nocomp;
    cfg.SmuxVer = k.smuxver;
    OurServer server(cfg);
    auto client = Client::New(cfg);
    Await(Exchange(client, UdpDial(server.port()), 1));
    Await(Exchange(client, UdpDial(server.port()), 2));
    client->Close();
    client->SlotSession(0)->Close();
  }
}

// conn 3: slots 0, 1, 2, 0; the creation for slot 1 fails once, which
// leaves the slot empty and the counter where it was.
TEST(KcptunClient, PoolSlots) {
  Config cfg;
  cfg.Conn = 3;
  OurServer server(cfg);
  auto client = Client::New(cfg);
  auto dials = std::make_shared<Dials>();
  dials->fail_call = 2;
  const uint16_t port = server.port();
  DialFunc dial = [dials, port](async::Context ctx) { return CountedDial(dials, port, std::move(ctx)); };

  Await(Exchange(client, dial, 1));
  EXPECT_EQ(client->RoundRobin(), 1);
  auto failed = Await([](std::shared_ptr<Client> c, DialFunc dial) -> Task<Result<net::ConnPtr>> {
    auto open = c->OpenStream(async::Context::Background(), std::move(dial));
    co_return co_await std::move(open);
  }(client, dial));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "dial refused for the test");
  EXPECT_EQ(client->RoundRobin(), 1);
  EXPECT_EQ(client->SlotSession(1), nullptr);

  Await(Exchange(client, dial, 2));  // slot 1, third dial
  Await(Exchange(client, dial, 3));  // slot 2
  auto first = client->SlotSession(0);
  Await(Exchange(client, dial, 4));  // slot 0 again, no dial
  EXPECT_EQ(dials->calls.load(), 4);
  EXPECT_EQ(client->SlotSession(0), first);
  EXPECT_EQ(client->RoundRobin(), 4);

  // A session that ended is renewed when its slot comes round.
  client->SlotSession(1)->Close();
  Await(Exchange(client, dial, 5));
  EXPECT_EQ(dials->calls.load(), 5);

  client->Close();
  auto after = Await([](std::shared_ptr<Client> c, DialFunc dial) -> Task<Result<net::ConnPtr>> {
    auto open = c->OpenStream(async::Context::Background(), std::move(dial));
    co_return co_await std::move(open);
  }(client, dial));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "use of closed network connection");
  for (size_t i = 0; i < 3; ++i) client->SlotSession(i)->Close();
}

// autoexpire 1, scavengettl 1: an expired session takes no new stream (its
// slot gets a new session) but is not closed then; the scavenger closes it
// on a later tick.
TEST(KcptunClient, ExpiredSessionRenewedThenScavenged) {
  Config cfg;
  cfg.AutoExpire = 1;
  cfg.ScavengeTTL = 1;
  OurServer server(cfg);
  auto client = Client::New(cfg);
  Await(Exchange(client, UdpDial(server.port()), 1));
  auto first = client->SlotSession(0);
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(zarvo::testing::WaitUntil(
      [&] { return std::chrono::steady_clock::now() > opened + std::chrono::milliseconds(1100); }));
  Await(Exchange(client, UdpDial(server.port()), 2));
  auto second = client->SlotSession(0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->IsEnded());
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return first->IsEnded(); }));
  client->Close();
  second->Close();
}

// Datagrams that do not open under the cipher make no session; the server
// serves a real client afterwards.
TEST(KcptunServer, GarbageDatagrams) {
  Config cfg;
  OurServer server(cfg);
  Await([](uint16_t port) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(pc);
    for (uint32_t i = 0; i < 200; ++i) {
      auto junk = RandomBytes(1 + i * 7 % 1400, 500 + i);
      auto w = co_await (*pc)->WriteTo(junk, netip::AddrPort(netip::Addr::V4Loopback(), port));
      CO_ASSERT_OK(w);
    }
    (*pc)->Close();
  }(server.port()));
  auto client = Client::New(cfg);
  Await(Exchange(client, UdpDial(server.port()), 3));
  client->Close();
  client->SlotSession(0)->Close();
}

}  // namespace
}  // namespace zarvo::kcptun
