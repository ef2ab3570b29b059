#include <gtest/gtest.h>

#include <thread>

#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/tests/fixture.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::snell {
namespace {

using testutil::ScriptConn;
using testutil::Vec;

constexpr int kVersion3 = 3;

// One request over a pooled session: the header with reuse, the server's
// reply and data, optionally its zero-length end, then the client's end.
Task<void> OneRequest(PoolPtr pool, net::ConnPtr serverRaw, bool serverEnds, std::shared_ptr<bool> reused) {
  auto got = co_await pool->Get();
  CO_ASSERT_OK(got);
  auto pc = *got;
  *reused = pc->snell()->reply();  // a pooled session comes back with its reply reset
  auto header = WriteHeaderWithReuse(pc, "example.org", 80, kVersion3, true);
  CO_ASSERT_OK(co_await std::move(header));
  CO_ASSERT_TRUE(pc->MarkReusable());
  auto server = StreamConn(serverRaw, "k", kVersion3);
  server->set_reply(true);
  uint8_t head[4 + 11 + 2];
  CO_ASSERT_OK(co_await net::ReadFull(server, head));
  CO_ASSERT_EQ(head[1], kCommandConnectV2);
  Vec answer = {0, 'h', 'i'};
  CO_ASSERT_OK(co_await server->Write(answer));
  if (serverEnds) {
    CO_ASSERT_OK(co_await server->Write(ConstBytes{}));
  }
  uint8_t b[2];
  CO_ASSERT_OK(co_await net::ReadFull(pc, b));
  if (serverEnds) {
    auto end = co_await pc->Read(b);
    CO_ASSERT_FALSE(end);
    CO_ASSERT_TRUE(Is(end.error(), errs::EOF_()));
  }
  CO_ASSERT_OK(co_await pc->CloseWrite());
  auto zero = co_await server->Read(b);
  CO_ASSERT_FALSE(zero);
  CO_ASSERT_TRUE(Is(zero.error(), shadowaead::ErrZeroChunk()));
  CO_ASSERT_OK(co_await pc->CloseAsync());
}

Task<void> ReuseScenario(bool serverEnds) {
  auto pair = co_await testutil::MakeTcpPair();
  auto dials = std::make_shared<int>(0);
  net::ConnPtr clientRaw = pair.a;
  auto pool = Pool::New([dials, clientRaw](async::Context) -> Task<Result<SnellPtr>> {
    return [](std::shared_ptr<int> dials, net::ConnPtr c) -> Task<Result<SnellPtr>> {
      ++*dials;
      co_return StreamConn(c, "k", kVersion3);
    }(dials, clientRaw);
  });
  auto reused = std::make_shared<bool>(true);
  co_await OneRequest(pool, pair.b, serverEnds, reused);
  CO_ASSERT_FALSE(*reused);
  CO_ASSERT_EQ(pool->Idle(), serverEnds ? 1u : 0u);
  if (serverEnds) {
    auto again = co_await pool->Get();
    CO_ASSERT_OK(again);
    CO_ASSERT_FALSE((*again)->snell()->reply());
    CO_ASSERT_EQ(*dials, 1);
  }
  pair.a->Close();
  pair.b->Close();
}

TEST(SnellPool, ReusedAfterTheServersEnd) { zarvo::testing::Await(ReuseScenario(true)); }

TEST(SnellPool, ClosedWithoutTheServersEnd) { zarvo::testing::Await(ReuseScenario(false)); }

// Idle sessions handed straight to the pool, with a clock the test moves.
struct Idle {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::vector<std::shared_ptr<ScriptConn>> raws;
  PoolPtr pool;
  int dials = 0;

  Idle() {
    auto t = now;
    pool = Pool::New(
        [this](async::Context) -> Task<Result<SnellPtr>> {
          ++dials;
          return Make(Add());
        },
        [t] { return *t; });
  }
  static Task<Result<SnellPtr>> Make(SnellPtr s) { co_return s; }
  SnellPtr Add() {
    raws.push_back(std::make_shared<ScriptConn>(Vec{}, zarvo::testing::TestRuntime().ExecutorAt(0)));
    return std::make_shared<Snell>(raws.back());
  }
};

TEST(SnellPool, FirstInFirstOutAndStaleSkipped) {
  Idle t;
  auto s1 = t.Add(), s2 = t.Add();
  t.pool->Put(s1);
  *t.now += std::chrono::seconds(10);
  t.pool->Put(s2);
  auto first = zarvo::testing::Await(t.pool->Get());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->snell(), s1);
  // s2 is 15 s old: still usable; one more millisecond and it is not.
  *t.now += std::chrono::milliseconds(15000);
  t.pool->Put(s1);
  *t.now += std::chrono::milliseconds(1);
  auto next = zarvo::testing::Await(t.pool->Get());
  ASSERT_TRUE(next);
  EXPECT_TRUE(t.raws[1]->closed);
  EXPECT_EQ((*next)->snell(), s1);
  EXPECT_EQ(t.dials, 0);
  *t.now += std::chrono::seconds(16);
  t.pool->Put(s2);
  *t.now += std::chrono::seconds(16);
  auto fresh = zarvo::testing::Await(t.pool->Get());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(t.dials, 1);
}

TEST(SnellPool, FullPoolClosesTheReturn) {
  Idle t;
  for (size_t i = 0; i <= kPoolMaxIdle; ++i) t.pool->Put(t.Add());
  EXPECT_EQ(t.pool->Idle(), kPoolMaxIdle);
  EXPECT_TRUE(t.raws.back()->closed);
  EXPECT_FALSE(t.raws.front()->closed);
}

// Close from several threads at once while the owner ends the write side:
// the end goes out once and the session is pooled once.
TEST(SnellPool, CloseIsOnceAcrossThreads) {
  zarvo::testing::Await([]() -> Task<void> {
    auto pair = co_await testutil::MakeTcpPair();
    net::ConnPtr clientRaw = pair.a;
    auto pool = Pool::New([clientRaw](async::Context) -> Task<Result<SnellPtr>> {
      return Idle::Make(StreamConn(clientRaw, "k", kVersion3));
    });
    auto got = co_await pool->Get();
    CO_ASSERT_OK(got);
    auto pc = *got;
    auto header = WriteHeaderWithReuse(pc, "h", 1, kVersion3, true);
    CO_ASSERT_OK(co_await std::move(header));
    CO_ASSERT_TRUE(pc->MarkReusable());
    auto server = StreamConn(pair.b, "k", kVersion3);
    server->set_reply(true);
    uint8_t head[4 + 1 + 2];
    CO_ASSERT_OK(co_await net::ReadFull(server, head));
    Vec answer = {0};
    CO_ASSERT_OK(co_await server->Write(answer));
    CO_ASSERT_OK(co_await server->Write(ConstBytes{}));
    uint8_t b[1];
    auto end = co_await pc->Read(b);
    CO_ASSERT_FALSE(end);
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([pc] { pc->Close(); });
    CO_ASSERT_OK(co_await pc->CloseWrite());
    for (auto& t : closers) t.join();
    auto zero = co_await server->Read(b);
    CO_ASSERT_FALSE(zero);
    CO_ASSERT_TRUE(Is(zero.error(), shadowaead::ErrZeroChunk()));
    CO_ASSERT_OK(co_await pc->CloseAsync());
    CO_ASSERT_EQ(pool->Idle(), 1u);
    CO_ASSERT_FALSE(pc->MarkReusable());
    pair.a->Close();
    pair.b->Close();
  }());
}

}  // namespace
}  // namespace zarvo::snell
