#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tcp_group.h"
#include "platform/socket.h"
#include "tests/support/coro.h"

namespace zarvo::net::tcp_group_test {
namespace {

namespace asio = boost::asio;
using async::Runtime;
using ::zarvo::testing::RunOn;

netip::AddrPort Loopback(uint16_t port = 0) { return {netip::Addr::V4Loopback(), port}; }

// Whether an accepted socket is non-blocking and close-on-exec,
// and Asio knows it is non-blocking (it would switch it once more if not).
::testing::AssertionResult MadeNonBlocking(TcpConn& c) {
  int fd = c.Socket().native_handle();
  if (!(::fcntl(fd, F_GETFL) & O_NONBLOCK)) return ::testing::AssertionFailure() << "blocking socket";
  if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) return ::testing::AssertionFailure() << "no close-on-exec";
  if (!c.Socket().non_blocking()) return ::testing::AssertionFailure() << "Asio not told";
  return ::testing::AssertionSuccess();
}

// What the accept loops of a group saw.
struct Seen {
  std::atomic<int> accepted{0}, elsewhere{0}, blocking{0};
  std::mutex mu;
  std::set<std::string> endings;
};

// One loop of a group: echoes one byte on each connection it takes.
Task<void> Loop(TcpListenerGroup* g, Seen* seen) {
  auto here = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await g->Accept();
    if (!c) {
      std::lock_guard lk(seen->mu);
      seen->endings.insert(c.error().Text());
      co_return;
    }
    ++seen->accepted;
    if ((*c)->GetExecutor() != here) ++seen->elsewhere;
    if (!MadeNonBlocking(*dynamic_cast<TcpConn*>(c->get()))) ++seen->blocking;
    std::array<uint8_t, 1> b{};
    if (auto n = co_await (*c)->Read(b); n) (void)co_await (*c)->Write(b);
    (*c)->Close();
  }
}

Task<Result<void>> Client(netip::AddrPort at, uint8_t v) {
  auto c = co_await DialTcp(at);
  if (!c) co_return Fail(c.error());
  std::array<uint8_t, 1> b{v};
  if (auto w = co_await (*c)->Write(b); !w) co_return Fail(w.error());
  b[0] = 0;
  auto n = co_await (*c)->Read(b);
  if (!n) co_return Fail(n.error());
  if (b[0] != v) co_return Fail(Error("echo mismatch"));
  (*c)->Close();
  co_return Result<void>{};
}

// Every connection is taken by one of the group's sockets and served on the
// executor whose loop took it, non-blocking from the accept; Close ends
// every loop.
TEST(TcpListenerGroup, ServesEachConnectionWhereItWasAccepted) {
  Runtime rt(4);
  std::vector<Executor> exs;
  for (size_t i = 0; i < rt.Size(); ++i) exs.push_back(rt.ExecutorAt(i));
  auto g = TcpListenerGroup::Listen(exs, Loopback(), nullptr);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ((*g)->AcceptExecutors().size(), 4u);
  EXPECT_EQ(AcceptExecutorsOf(**g).size(), 4u);
  EXPECT_NE((*g)->Addr().port(), 0);
  Seen seen;
  std::vector<std::future<void>> loops;
  for (auto& ex : (*g)->AcceptExecutors())
    loops.push_back(asio::co_spawn(ex, Loop(g->get(), &seen), asio::use_future));
  constexpr int kClients = 64;
  std::vector<std::future<Result<void>>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(asio::co_spawn(rt.ExecutorAt(static_cast<size_t>(i) % rt.Size()),
                                     Client((*g)->Addr(), static_cast<uint8_t>(i + 1)), asio::use_future));
  for (auto& f : clients) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(seen.accepted.load(), kClients);
  EXPECT_EQ(seen.elsewhere.load(), 0);
  EXPECT_EQ(seen.blocking.load(), 0);
  (*g)->Close();
  for (auto& f : loops) f.get();
  EXPECT_EQ(seen.endings, std::set<std::string>{"use of closed network connection"});
  rt.Stop();
}

// The group takes a port only as a single listener would: a port another
// socket listens on is refused, and the group's own port is refused to a
// later listener that does not join on purpose. A group of one executor is
// a plain listener (one accept loop).
TEST(TcpListenerGroup, TakesThePortAsOneListenerWould) {
  Runtime rt(2);
  std::vector<Executor> exs{rt.ExecutorAt(0), rt.ExecutorAt(1)};
  auto plain = TcpListener::Listen(rt.ExecutorAt(0), Loopback());
  ASSERT_TRUE(plain);
  auto onHeld = TcpListenerGroup::Listen(exs, (*plain)->Addr(), nullptr);
  ASSERT_FALSE(onHeld);
  EXPECT_EQ(onHeld.error().Code().value(), EADDRINUSE) << onHeld.error().Text();

  auto g = TcpListenerGroup::Listen(exs, Loopback(), nullptr);
  ASSERT_TRUE(g) << g.error().Text();
  auto second = TcpListener::Listen(rt.ExecutorAt(0), (*g)->Addr());
  EXPECT_FALSE(second);
  auto secondGroup = TcpListenerGroup::Listen(exs, (*g)->Addr(), nullptr);
  EXPECT_FALSE(secondGroup);

  auto one = TcpListenerGroup::Listen({rt.ExecutorAt(1), rt.ExecutorAt(1)}, Loopback(), nullptr);
  ASSERT_TRUE(one);
  EXPECT_TRUE((*one)->AcceptExecutors().empty());
  EXPECT_EQ((*one)->AcceptExecutor(), rt.ExecutorAt(1));
  (*plain)->Close();
  (*g)->Close();
  (*one)->Close();
  rt.Stop();
}

// An accepted connection is non-blocking and close-on-exec from the accept
// itself, and a socket closed without leaving epoll first does not disturb
// the next ones (the system hands the freed descriptor numbers out again).
TEST(TcpListenerGroup, AcceptedSocketsReuseDescriptorsCleanly) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = TcpListener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto test = [&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto accept = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
      auto c = co_await DialTcp((*l)->Addr());
      CO_ASSERT_OK(c);
      auto s = co_await std::move(accept);
      CO_ASSERT_OK(s);
      auto* tcp = dynamic_cast<TcpConn*>(s->get());
      EXPECT_TRUE(MadeNonBlocking(*tcp));
      std::array<uint8_t, 1> b{static_cast<uint8_t>(i)};
      CO_ASSERT_OK(co_await (*c)->Write(b));
      b[0] = 0xff;
      auto n = co_await (*s)->Read(b);
      CO_ASSERT_OK(n);
      EXPECT_EQ(b[0], i);
      (*s)->Close();
      (*c)->Close();
    }
  };
  RunOn(ex, test());
  (*l)->Close();
  rt.Stop();
}

}  // namespace
}  // namespace zarvo::net::tcp_group_test
