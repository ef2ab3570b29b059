// The silent answer to a client that failed to authenticate, and the hold
// of clients that have not authenticated yet.
#include "engine/common/net/drain.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/auth_hold.h"
#include "engine/common/net/tests/test_util.h"
#include "tests/support/alloc_watch.h"

namespace zarvo::net {
namespace {

using namespace std::chrono_literals;
using testutil::MakeTcpPair;
using testutil::ReadAll;

// A client that sends and then closes its side sees no byte, and the
// connection ends once it has closed.
TEST(Drain, DiscardsUntilTheClientClosesAndNeverAnswers) {
  zarvo::testing::Await([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, Drain(p.b, 1h), boost::asio::detached);
    std::vector<uint8_t> junk(100000, 0x5a);
    EXPECT_TRUE(co_await p.a->Write(junk));
    EXPECT_TRUE(co_await p.a->CloseWrite());
    auto got = co_await ReadAll(p.a);
    EXPECT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }());
}

// A silent client is closed only after the idle time has passed, never
// earlier, and still sees no byte.
TEST(Drain, ClosesASilentClientAfterTheIdleTime) {
  zarvo::testing::Await([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    const auto idle = 300ms;
    const auto start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(ex, Drain(p.b, idle), boost::asio::detached);
    std::vector<uint8_t> hello(16, 1);
    EXPECT_TRUE(co_await p.a->Write(hello));
    auto got = co_await ReadAll(p.a);
    EXPECT_GE(std::chrono::steady_clock::now() - start, idle);
    EXPECT_TRUE(!got || got->empty());
  }());
}

// A client being discarded holds no read buffer while it is silent: one is
// taken when bytes come, and they are still thrown away. The same for the
// drain and for a hold's discard.
TEST(Drain, ASilentClientHoldsNoBuffer) {
  if (!zarvo::testing::AllocWatch::Available()) GTEST_SKIP() << "allocations are counted in sanitizer builds";
  constexpr size_t kChunk = 4096;
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "hold" : "drain");
    zarvo::testing::Await([](bool held) -> Task<void> {
      auto p = co_await MakeTcpPair();
      auto ex = co_await boost::asio::this_coro::executor;
      auto hold = AuthHold::New({.deadline = 1h});
      auto ticket = hold->Admit(p.b);
      const size_t before = zarvo::testing::AllocWatch::Taken(kChunk);
      auto discard = held ? ticket->Discard(p.b) : Drain(p.b, 1h);
      boost::asio::co_spawn(ex, std::move(discard), boost::asio::detached);
      // The discard runs on this thread until it waits.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
      EXPECT_EQ(zarvo::testing::AllocWatch::Taken(kChunk), before);
      std::vector<uint8_t> junk(10000, 0x5a);
      EXPECT_TRUE(co_await p.a->Write(junk));
      EXPECT_TRUE(co_await p.a->CloseWrite());
      auto got = co_await ReadAll(p.a);
      EXPECT_TRUE(got && got->empty());
      EXPECT_GT(zarvo::testing::AllocWatch::Taken(kChunk), before);
    }(held));
  }
}

}  // namespace
}  // namespace zarvo::net

namespace zarvo::net {
namespace {

using namespace std::chrono_literals;
using testutil::MakeTcpPair;
using testutil::ReadAll;
using testutil::TcpPair;

// Beyond the bound the oldest held connection is closed; the others stay
// held and can still pass.
TEST(AuthHold, TheBoundClosesTheOldest) {
  zarvo::testing::Await([]() -> Task<void> {
    auto hold = AuthHold::New({.deadline = 1h, .limit = 2});
    std::vector<TcpPair> pairs;
    std::vector<AuthTicketPtr> tickets;
    for (int i = 0; i < 3; ++i) {
      pairs.push_back(co_await MakeTcpPair());
      tickets.push_back(hold->Admit(pairs.back().b));
    }
    EXPECT_EQ(hold->Held(), 2u);
    auto got = co_await ReadAll(pairs[0].a);
    EXPECT_TRUE(got && got->empty());
    EXPECT_FALSE(tickets[0]->Pass());
    EXPECT_TRUE(tickets[1]->Pass());
    EXPECT_TRUE(tickets[2]->Pass());
    EXPECT_EQ(hold->Held(), 0u);
  }());
}

// A connection whose ticket passed outlives the deadline; one that did not
// is closed there, and a ticket dropped early lets go without closing.
TEST(AuthHold, OnlyTheUnpassedCloseAtTheDeadline) {
  zarvo::testing::Await([]() -> Task<void> {
    const auto deadline = 300ms;
    auto hold = AuthHold::New({.deadline = deadline});
    auto passed = co_await MakeTcpPair();
    auto dropped = co_await MakeTcpPair();
    auto held = co_await MakeTcpPair();
    auto ok = hold->Admit(passed.b);
    EXPECT_TRUE(ok->Pass());
    (void)hold->Admit(dropped.b);
    const auto start = std::chrono::steady_clock::now();
    auto ticket = hold->Admit(held.b);
    auto got = co_await ReadAll(held.a);
    EXPECT_GE(std::chrono::steady_clock::now() - start, deadline);
    EXPECT_TRUE(got && got->empty());
    EXPECT_FALSE(ticket->Pass());
    // Their deadlines passed before the held one's: both still carry bytes.
    for (auto* p : {&passed, &dropped}) {
      const uint8_t one[] = {7};
      EXPECT_TRUE(co_await p->b->Write(one));
      std::array<uint8_t, 1> buf{};
      auto n = co_await p->a->Read(buf);
      EXPECT_TRUE(n && *n == 1 && buf[0] == 7);
    }
  }());
}

}  // namespace
}  // namespace zarvo::net
