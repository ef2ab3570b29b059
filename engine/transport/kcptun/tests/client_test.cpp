// Our client against our server: the crypts only we speak, the session pool
// (slot order, a failed creation retried on the same slot, reuse) and use
// after Close.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/transport/kcptun/tests/kcptun_testutil.h"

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

}  // namespace
}  // namespace zarvo::kcptun
