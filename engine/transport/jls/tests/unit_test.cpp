// Settings checks and the fallback rate limit.
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/transport/jls/jls.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::jls {
namespace {

using zarvo::testing::RunOn;

// NewServerConfig only needs a dialer to be present here; this one returns an error if it is ever
// called.
DialFunc NoDial() {
  return [](Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
    co_return Fail(Error("no dial"));
  };
}

// Each row repairs what the row before it stopped at, so the expected texts pin the order of the
// checks as well as their wording. The row with users u and v shows that the check goes past the
// first user. No row has a dialer, since that check comes last.
TEST(JLSServerConfig, ChecksInOrder) {
  struct Case {
    std::string dest;
    std::vector<User> users;
    bool dial;
    const char* err;
  } cases[] = {
      {"", {}, false, "jls: dest is required"},
      {"example.com", {}, false, "jls: invalid dest address: address example.com: missing port in address"},
      {"example.com:443", {}, false, "jls: at least one user is required"},
      {"example.com:443", {{"", "p"}}, false, "jls: username is required"},
      {"example.com:443", {{"u", "p"}, {"v", ""}}, false, "jls: password is required"},
      {"example.com:443", {{"u", "p"}}, false, "jls: dial context is required"},
  };
  for (const auto& c : cases) {
    auto r = NewServerConfig("", c.dest, c.users, 0, c.dial ? NoDial() : DialFunc{}, std::nullopt);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // With an empty server name, the name comes from the dest host without its brackets, and a
  // missing ALPN list gives the defaults. The second config shows that an empty list is kept and
  // not taken for a missing one.
  auto d = NewServerConfig("", "[::1]:443", {{"u", "p"}}, 0, NoDial(), std::nullopt);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(ServerNameOf(**d), "::1");
  EXPECT_EQ(ALPNOf(**d), (std::vector<std::string>{"h2", "http/1.1"}));
  auto named =
      NewServerConfig("site.test", "example.com:443", {{"u", "p"}}, 0, NoDial(), std::vector<std::string>{});
  ASSERT_TRUE(named);
  EXPECT_EQ(ServerNameOf(**named), "site.test");
  EXPECT_TRUE(ALPNOf(**named).empty());
}

TEST(JLSClientConfig, ChecksInOrder) {
  struct Case {
    std::string name, user, pass;
    const char* err;
  } cases[] = {
      {"", "", "", "jls: server name is required"},
      {"s", "", "", "jls: username is required"},
      {"s", "u", "", "jls: password is required"},
  };
  for (const auto& c : cases) {
    auto r = NewClientConfig(c.name, c.user, c.pass, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
    // NewClient checks the same, before touching the connection.
    ClientConfig raw;
    // Filled by hand, since NewClientConfig refuses these values and NewClient's own check would
    // not be reached.
    raw.ServerName = c.name;
    raw.Config.User = {c.user, c.pass};
    auto n =
        zarvo::testing::Await(NewClient(Context::Background(), nullptr, std::make_shared<ClientConfig>(raw)));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.err);
  }
  auto nil = zarvo::testing::Await(NewClient(Context::Background(), nullptr, nullptr));
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "jls: nil client config");
  auto ok = NewClientConfig("s", "u", "p", std::vector<std::string>{});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->ALPN.has_value());
  EXPECT_TRUE(ok->ALPN->empty());
}

// The expected burst is 10 ms of traffic in bytes, rate / 800, held between 1 and 65536. 8000000
// gives 10000, 799 gives 0 and is raised to 1, 80000000 gives 100000 and is cut; the last two rows
// sit at the cap and one below it.
TEST(JLSRateLimit, Burst) {
  struct Case {
    uint64_t rate;
    size_t burst;
  } cases[] = {{8'000'000, 10'000}, {100, 1}, {799, 1}, {80'000'000, 65'536}, {52'428'800, 65'536},
               {52'428'000, 65'535}};
  for (const auto& c : cases) EXPECT_EQ(BurstFor(c.rate), c.burst) << c.rate;
}

TEST(JLSRateLimit, Reservations) {
  using namespace std::chrono_literals;
  BitRateLimiter l(8'000'000);
  // The times are made up and passed in, so nothing sleeps and the waits are exact.
  const auto t0 = BitRateLimiter::Clock::time_point{} + 1h;
  // At 8 Mbit/s a byte takes 1 us. The first call goes at once and books up to t0+10ms, the second
  // up to t0+20ms, so a call at t0+5ms waits 15ms however small it is.
  EXPECT_EQ(l.ReserveN(t0, 10'000), 0ns);
  EXPECT_EQ(l.ReserveN(t0, 10'000), 10ms);
  EXPECT_EQ(l.ReserveN(t0 + 5ms, 1'000), 15ms);
  // Idle past the reservations: no wait, the clock restarts from now.
  EXPECT_EQ(l.ReserveN(t0 + 1s, 1), 0ns);
  EXPECT_EQ(l.ReserveN(t0 + 1s, 1), 1us);
  // Integer nanoseconds: 1 byte at 3 bit/s is 2666666666 ns.
  BitRateLimiter slow(3);
  EXPECT_EQ(slow.ReserveN(t0, 1), 0ns);
  EXPECT_EQ(slow.ReserveN(t0, 1), 2'666'666'666ns);
}

// Writes n bytes; failed says whether the write failed, once it ended.
Task<void> WriteThenReport(net::ConnPtr c, size_t n, std::shared_ptr<std::atomic<int>> failed) {
  std::vector<uint8_t> data(n, 1);
  auto r = co_await c->Write(data);
  failed->store(r ? 0 : 1);
}

// Closing a limited connection wakes a write that waits for its turn.
TEST(JLSRateLimit, CloseWakesWaits) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::TcpListener> listener = std::move(*l);
  auto port = listener->Addr().port();
  auto tcp = RunOn(ex, net::DialTcp({netip::Addr::V4Loopback(), port}));
  ASSERT_TRUE(tcp);
  auto peer = RunOn(ex, listener->Accept());
  ASSERT_TRUE(peer);
  // A rate of 0 means no limit: the same connection comes back, not a wrapper.
  EXPECT_EQ(NewRateLimitedConn(*tcp, 0).get(), tcp->get());
  // 800 bit/s: 1-byte steps, 10 ms each; 100000 bytes would take 1000 s.
  auto limited = NewRateLimitedConn(*tcp, 800);
  auto failed = std::make_shared<std::atomic<int>>(-1);  // -1: still writing
  async::Spawn(ex, WriteThenReport(limited, 100'000, failed));
  // One byte at the peer proves that the write has begun; the rest is still waiting for its turn
  // when Close comes.
  std::vector<uint8_t> first(1);
  ASSERT_TRUE(RunOn(ex, net::ReadFull(*peer, first)));
  limited->Close();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return failed->load() >= 0; }));
  EXPECT_EQ(failed->load(), 1);
  (*peer)->Close();
}

}  // namespace
}  // namespace zarvo::jls
