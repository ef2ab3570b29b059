#include <gtest/gtest.h>

#include "engine/transport/anytls/client.h"
#include "engine/transport/anytls/tests/testutil.h"
#include "lib/crypto/kdf.h"
#include "tests/support/coro.h"

namespace zarvo::anytls {
namespace {

using namespace testutil;
using zarvo::testing::Await;

// Carriers straight to a server session on the other end of a loopback
// pair (no preamble); every carrier is remembered.
struct Carriers {
  std::mutex mu;
  std::vector<net::ConnPtr> clientEnds;
  std::vector<SessionPtr> servers;
  bool fail = false;
  ~Carriers() {
    for (auto& s : servers) (void)s->Close();
  }
};

Task<Result<net::ConnPtr>> DialPair(std::shared_ptr<Carriers> cs, async::Context) {
  if (cs->fail) co_return Fail(Error("dial refused"));
  auto pair = co_await MakeTcpPair();
  auto server = Session::NewServerSession(
      pair.b, [](StreamPtr) {}, std::make_shared<PaddingRef>());
  async::Spawn(pair.b->GetExecutor(), [](SessionPtr s) -> Task<void> {
    co_await s->Run();
    (void)s->Close();
  }(server));
  std::lock_guard lk(cs->mu);
  cs->clientEnds.push_back(pair.a);
  cs->servers.push_back(server);
  co_return pair.a;
}

struct Fixture {
  std::shared_ptr<Carriers> cs = std::make_shared<Carriers>();
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{});
  std::shared_ptr<SessionClient> pool;
  explicit Fixture(PoolConfig cfg = {}) {
    auto n = now;
    cfg.Now = [n] { return *n; };
    cfg.Executor = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto c = cs;
    pool = SessionClient::New([c](async::Context ctx) { return DialPair(c, std::move(ctx)); },
                              std::make_shared<PaddingRef>(), cfg);
  }
  ~Fixture() { (void)pool->Close(); }
};

Task<void> Release(StreamPtr st) {
  auto c = co_await st->CloseWithError(net::deadline::ErrClosedPipe());
  (void)c;
}

TEST(AnyTLSPool, IdleDurations) {
  using std::chrono::seconds;
  EXPECT_EQ(EffectiveIdleDuration(seconds(0)), seconds(30));
  EXPECT_EQ(EffectiveIdleDuration(seconds(5)), seconds(30));
  EXPECT_EQ(EffectiveIdleDuration(seconds(6)), seconds(6));
  EXPECT_EQ(EffectiveIdleDuration(seconds(60)), seconds(60));
  PoolConfig cfg;
  cfg.IdleSessionTimeout = seconds(3);
  cfg.IdleSessionCheckInterval = seconds(6);
  Fixture f(cfg);
  EXPECT_EQ(f.pool->IdleTimeout(), seconds(30));
  EXPECT_EQ(f.pool->CheckInterval(), seconds(6));
}

TEST(AnyTLSPool, NewestIdleSessionServesFirst) {
  Await([]() -> Task<void> {
    Fixture f;
    auto ctx = async::Context::Background();
    auto a = co_await f.pool->CreateStream(ctx);
    auto b = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    EXPECT_EQ((*a)->session()->seq, 1u);
    EXPECT_EQ((*b)->session()->seq, 2u);
    co_await Release(*b);
    co_await Release(*a);  // idle later, but older
    EXPECT_EQ(f.pool->IdleCount(), 2u);
    auto c = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_OK(c);
    EXPECT_EQ((*c)->session()->seq, 2u);
    EXPECT_EQ(f.cs->clientEnds.size(), 2u);  // no new carrier
    co_await Release(*c);
  }());
}

TEST(AnyTLSPool, CleanupKeepsTheNewestMinimum) {
  struct Case {
    int min;
    size_t kept;
  };
  for (Case tc : {Case{2, 2}, Case{0, 0}}) {
    Await([](Case tc) -> Task<void> {
      PoolConfig cfg;
      cfg.MinIdleSession = tc.min;
      Fixture f(cfg);
      auto ctx = async::Context::Background();
      std::vector<StreamPtr> streams;
      for (int i = 0; i < 5; i++) {
        auto s = co_await f.pool->CreateStream(ctx);
        CO_ASSERT_OK(s);
        streams.push_back(*s);
      }
      for (auto& s : streams) co_await Release(s);
      CO_ASSERT_EQ(f.pool->IdleCount(), 5u);
      *f.now += std::chrono::minutes(1);
      f.pool->IdleCleanup();
      EXPECT_EQ(f.pool->IdleCount(), tc.kept);
      for (auto& s : streams) {
        // The newest (highest seq) stay open.
        bool kept = s->session()->seq > 5 - tc.kept;
        EXPECT_EQ(s->session()->IsClosed(), !kept) << s->session()->seq;
        if (kept) {
          EXPECT_EQ(s->session()->idleSince, *f.now);
        }
      }
      // Kept sessions restarted their idle time: not expired now.
      f.pool->IdleCleanupExpTime(*f.now - std::chrono::seconds(1));
      EXPECT_EQ(f.pool->IdleCount(), tc.kept);
    }(tc));
  }
}

TEST(AnyTLSPool, CloseEndsThePool) {
  Await([]() -> Task<void> {
    Fixture f;
    auto ctx = async::Context::Background();
    auto a = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(f.pool->Close());
    uint8_t b[4];
    auto r = co_await (*a)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Closed()));
    auto again = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), net::deadline::ErrClosedPipe()));
    EXPECT_EQ(f.pool->SessionCount(), 0u);
  }());
}

TEST(AnyTLSPool, DisableReuseUsesOneCarrierPerStream) {
  Await([]() -> Task<void> {
    PoolConfig cfg;
    cfg.DisableReuse = true;
    Fixture f(cfg);
    auto ctx = async::Context::Background();
    auto a = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_OK(a);
    co_await Release(*a);
    EXPECT_TRUE((*a)->session()->IsClosed());
    auto b = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_OK(b);
    EXPECT_NE((*b)->session(), (*a)->session());
    EXPECT_EQ(f.cs->clientEnds.size(), 2u);
    EXPECT_EQ(f.pool->IdleCount(), 0u);
    co_await Release(*b);
  }());
}

TEST(AnyTLSPool, ErrorsKeepTheirCause) {
  Await([]() -> Task<void> {
    Fixture f;
    f.cs->fail = true;
    auto ctx = async::Context::Background();
    auto a = co_await f.pool->CreateStream(ctx);
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "failed to create session: dial refused");
  }());
}

TEST(AnyTLSClient, PreambleAgreesWithItsLength) {
  std::array<uint8_t, 32> hash{};
  auto h = crypto::Hash(crypto::Digest::SHA256, {reinterpret_cast<const uint8_t*>("pw"), 2});
  std::copy(h.begin(), h.end(), hash.begin());
  struct Case {
    std::string scheme;
    size_t padding;
  };
  const Case cases[] = {
      {std::string(DefaultPaddingScheme()), 30},
      {"stop=8\n0=c,40-40", 0},
      {"stop=8", 0},
      {"stop=8\n0=20000-20000", kMaxPreamblePadding},
  };
  for (const auto& c : cases) {
    auto p = Preamble(hash, *PaddingFactory::New(c.scheme));
    ASSERT_EQ(p.size(), 34 + c.padding) << c.scheme;
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), p.begin()));
    EXPECT_EQ(size_t(p[32]) << 8 | p[33], c.padding);
    EXPECT_TRUE(std::all_of(p.begin() + 34, p.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace zarvo::anytls
