// The multiplex dialer over plain loopback connections (the handshake is
// not its business): one shared creation among concurrent dials, a live
// session kept on refusals, a dead one replaced in the background, Close
// during a creation; and the server's refusal of an empty open payload.
#include "engine/transport/sudoku/muxdial/muxdial.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/common/net/tcp.h"
#include "engine/transport/sudoku/kip.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::sudokumuxdial {
namespace {

using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

// Accepts connections, reads the start message and echoes every stream's
// target back on it. Keeps the servers so a test can end their sessions.
struct EchoServer {
  std::shared_ptr<net::TcpListener> l;
  std::mutex mu;
  std::vector<std::shared_ptr<MultiplexServer>> sessions;
  std::atomic<int> accepted{0};

  static net::Task<void> Stream(std::shared_ptr<sudokumux::Stream> st, std::string target) {
    Vec t(target.begin(), target.end());
    (void)co_await st->Write(t);
    (void)co_await st->CloseWrite();
  }
  static net::Task<void> Serve(std::shared_ptr<EchoServer> self, net::ConnPtr c) {
    auto m = co_await sudoku::ReadKIPMessage(c);
    if (!m || m->Type != sudoku::KIPTypeStartMux) co_return c->Close();
    auto srv = AcceptMultiplexServer(c);
    if (!srv) co_return c->Close();
    {
      std::lock_guard lk(self->mu);
      self->sessions.push_back(*srv);
    }
    for (;;) {
      auto a = co_await (*srv)->AcceptTCP();
      if (!a) break;
      async::Spawn(a->stream->GetExecutor(), Stream(a->stream, a->target));
    }
    (*srv)->Close();
  }
  static net::Task<void> Loop(std::shared_ptr<EchoServer> self) {
    for (;;) {
      auto c = co_await self->l->Accept();
      if (!c) co_return;
      self->accepted.fetch_add(1);
      async::Spawn((*c)->GetExecutor(), Serve(self, *c));
    }
  }
  static std::shared_ptr<EchoServer> Start() {
    auto s = std::make_shared<EchoServer>();
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    s->l = std::shared_ptr<net::TcpListener>(std::move(*l));
    async::Spawn(ex, Loop(s));
    return s;
  }
  void EndSessions() {
    std::lock_guard lk(mu);
    for (auto& s : sessions) s->Close();
    sessions.clear();
  }
};

struct Dialed {
  std::atomic<int> count{0};
};

MultiplexBaseDialer PlainDial(netip::AddrPort addr, std::shared_ptr<Dialed> d) {
  return [addr, d](Context) -> net::Task<Result<net::ConnPtr>> {
    d->count.fetch_add(1);
    return [](netip::AddrPort a) -> net::Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTcp(a);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    }(addr);
  };
}

net::Task<std::string> Fetch(MultiplexDialerPtr d, std::string target) {
  auto ctx = Context::Background();
  auto s = co_await d->Dial(ctx, target);
  if (!s) co_return "error: " + s.error().Text();
  std::string got;
  for (;;) {
    uint8_t b[256];
    auto n = co_await (*s)->Read(b);
    if (!n) break;
    got.append(reinterpret_cast<char*>(b), *n);
  }
  (*s)->Close();
  co_return got;
}

TEST(MultiplexDialer, SharesOneSessionAndKeepsIt) {
  auto srv = EchoServer::Start();
  auto dialed = std::make_shared<Dialed>();
  auto d = MultiplexDialer::New(PlainDial(srv->l->Addr(), dialed));
  ASSERT_TRUE(d);
  (*d)->SetBackoffForTest(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
  // Ten first dials at once: one base dial, one session, ten streams.
  auto results = std::make_shared<std::vector<std::string>>(10);
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 10; ++i) {
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(i % 2),
                 [](MultiplexDialerPtr dd, int i, std::shared_ptr<std::vector<std::string>> r,
                    std::shared_ptr<std::atomic<int>> n) -> net::Task<void> {
                   (*r)[i] = co_await Fetch(dd, "10.0.0." + std::to_string(i + 1) + ":80");
                   n->fetch_add(1);
                 }(*d, i, results, done));
  }
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return done->load() == 10; }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*results)[i], "10.0.0." + std::to_string(i + 1) + ":80");
  EXPECT_EQ(dialed->count.load(), 1);
  EXPECT_EQ(srv->accepted.load(), 1);

  // A blank target is refused on the live session, which stays.
  EXPECT_EQ(Await(Fetch(*d, " ")), "error: target address cannot be empty");
  EXPECT_EQ(dialed->count.load(), 1);

  // The server ends the session: maintenance has a new one before any
  // new dial.
  srv->EndSessions();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return srv->accepted.load() == 2; }));
  EXPECT_EQ(Await(Fetch(*d, "[2001:db8::1]:443")), "[2001:db8::1]:443");
  EXPECT_EQ(dialed->count.load(), 2);

  Await((*d)->CloseAsync());
  EXPECT_EQ(Await(Fetch(*d, "10.0.0.1:80")), "error: use of closed network connection");
  srv->l->Close();
}

TEST(MultiplexDialer, CloseDuringCreation) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto d = MultiplexDialer::New([started](Context ctx) -> net::Task<Result<net::ConnPtr>> {
    started->store(true);
    return [](Context c) -> net::Task<Result<net::ConnPtr>> {
      co_await c.Wait();
      co_return Fail(*c.Err());
    }(std::move(ctx));
  });
  ASSERT_TRUE(d);
  auto result = std::make_shared<std::string>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0),
               [](MultiplexDialerPtr dd, std::shared_ptr<std::string> r,
                  std::shared_ptr<std::atomic<bool>> f) -> net::Task<void> {
                 std::string target = "10.0.0.1:80";
                 *r = co_await Fetch(dd, std::move(target));
                 f->store(true);
               }(*d, result, finished));
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return started->load(); }));
  (*d)->Close();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return finished->load(); }));
  EXPECT_EQ(*result, "error: use of closed network connection");
  EXPECT_EQ(Await(Fetch(*d, "10.0.0.1:80")), "error: use of closed network connection");
}

TEST(MultiplexServer, EmptyOpenPayloadEndsTheAccepts) {
  Await([]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(l);
    auto accept = boost::asio::co_spawn(ex, (*l)->Accept(), boost::asio::use_awaitable);
    auto a = co_await net::DialTcp((*l)->Addr());
    auto b = co_await std::move(accept);
    CO_ASSERT_OK(a);
    CO_ASSERT_OK(b);
    auto client = sudokumux::Session::NewClientSession(*a);
    auto server = AcceptMultiplexServer(*b);
    CO_ASSERT_OK(client);
    CO_ASSERT_OK(server);
    Vec empty;
    auto st = co_await (*client)->OpenStream(std::move(empty));
    CO_ASSERT_OK(st);
    auto got = co_await (*server)->AcceptTCP();
    CO_ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), errs::EOF_())) << got.error().Text();
    (*client)->Close();
    (*server)->Close();
    (*l)->Close();
  }());
}

}  // namespace
}  // namespace zarvo::sudokumuxdial
