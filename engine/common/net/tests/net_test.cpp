#include <gtest/gtest.h>

#include <sys/resource.h>
#include <array>

#include <atomic>
#include <future>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/asio_stream.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "platform/socket.h"
#include "tests/support/coro.h"

namespace zarvo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::Runtime;

netip::AddrPort Loopback(uint16_t port = 0) { return {netip::Addr::V4Loopback(), port}; }

using ::zarvo::testing::RunOn;

Task<void> EchoConn(ConnPtr c) {
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(ConstBytes(buf.data(), *n))) break;
  }
  // Half-close: the peer sees EOF after the last echoed byte.
  (void)co_await c->CloseWrite();
}

Task<void> EchoServer(std::shared_ptr<TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), EchoConn(*c));
  }
}

Task<Result<void>> EchoClient(netip::AddrPort server, size_t size, uint32_t seed) {
  auto c = co_await DialTcp(server);
  if (!c) co_return Fail(c.error());
  std::vector<uint8_t> out(size), in(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  auto w = co_await (*c)->Write(out);
  if (!w) co_return Fail(w.error());
  if (auto r = co_await (*c)->CloseWrite(); !r) co_return r;
  if (auto r = co_await ReadFull(*c, in); !r) co_return r;
  std::array<uint8_t, 1> extra{};
  auto tail = co_await (*c)->Read(extra);
  if (tail || !Is(tail.error(), errs::EOF_())) co_return Fail(Error("expected EOF after echo"));
  if (in != out) co_return Fail(Error("echo mismatch"));
  (*c)->Close();
  co_return Result<void>{};
}

void RaiseFdLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(Net, ThousandConcurrentEchoFlows) {
  RaiseFdLimit();
  Runtime rt(4);
  auto l = TcpListener::Listen(rt.ExecutorAt(0), Loopback());
  ASSERT_TRUE(l) << l.error().Text();
  std::shared_ptr<TcpListener> listener(std::move(*l));
  listener->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  async::Spawn(rt.ExecutorAt(0), EchoServer(listener));

  constexpr int kFlows = 1000;
  std::vector<std::future<Result<void>>> results;
  for (int i = 0; i < kFlows; ++i) {
    size_t size = 1 + static_cast<size_t>(i * 7919 % 65536);
    results.push_back(asio::co_spawn(
        rt.NextExecutor(), EchoClient(listener->Addr(), size, static_cast<uint32_t>(i)), asio::use_future));
  }
  int ok = 0;
  for (auto& f : results) {
    auto r = f.get();
    if (r)
      ++ok;
    else
      ADD_FAILURE() << r.error().Text();
  }
  EXPECT_EQ(ok, kFlows);
  asio::post(rt.ExecutorAt(0), [listener] { listener->Close(); });
  rt.Stop();
}

// A read deadline cancels only the read: a write on the same connection at
// the same time goes through, and no byte is lost to the timed-out read. A
// socket that never had a deadline gets one while a read already waits: the
// read still ends at it.
TEST(Net, ReadDeadlineCancelsOnlyTheRead) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = TcpListener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto test = [&]() -> Task<void> {
    auto client = co_await DialTcp((*l)->Addr());
    EXPECT_TRUE(client);
    auto server = co_await (*l)->Accept();
    EXPECT_TRUE(server);
    auto c = *client;
    auto reading = asio::co_spawn(
        ex,
        [c]() -> Task<Result<size_t>> {
          std::array<uint8_t, 8> first{};
          co_return co_await c->Read(first);
        },
        asio::use_awaitable);
    // One executor: the read has started and waits by the time this runs.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() + 20ms));
    auto waited = co_await std::move(reading);
    EXPECT_TRUE(!waited && Is(waited.error(), errs::DeadlineExceeded()));
    EXPECT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
    std::array<uint8_t, 16> buf{};
    auto r = co_await c->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    // Still expired: fails at once.
    r = co_await c->Read(buf);
    EXPECT_TRUE(!r && Is(r.error(), errs::DeadlineExceeded()));
    // Cleared: data written meanwhile is read.
    std::array<uint8_t, 3> msg{1, 2, 3};
    EXPECT_TRUE(co_await (*server)->Write(msg));
    EXPECT_TRUE(c->SetReadDeadline(std::nullopt));
    r = co_await c->Read(buf);
    EXPECT_TRUE(r && *r == 3);
    EXPECT_TRUE(co_await c->Write(msg));
    c->Close();
    r = co_await c->Read(buf);
    EXPECT_TRUE(!r && Is(r.error(), errs::Closed()));
  };
  RunOn(ex, test());
  rt.Stop();
}

// Options given to the listening socket reach accepted sockets (Linux
// passes them on), so accepted connections know their keep-alive and have
// no delay without a call each. A listener that only claims settings its
// socket lacks gets them checked, not believed.
TEST(Net, AcceptedSocketsInheritListenerOptions) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  const platform::KeepAliveSettings ka{true, 37, 11, 4};
  auto control = [ka](std::intptr_t h) {
    return platform::SetKeepAlive(static_cast<platform::SocketHandle>(h), ka);
  };
  auto given = TcpListener::Listen(ex, Loopback(), control);
  auto claimed = TcpListener::Listen(ex, Loopback());
  ASSERT_TRUE(given && claimed);
  (*given)->SetListenKeepAlive(ka);
  (*claimed)->SetListenKeepAlive(ka);
  auto accept = [](TcpListener* l, bool inherits, platform::KeepAliveSettings ka) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto client = co_await DialTcp(l->Addr());
      EXPECT_TRUE(client);
      auto server = co_await l->Accept();
      EXPECT_TRUE(server);
      if (!client || !server) co_return;
      auto* tcp = dynamic_cast<TcpConn*>(server->get());
      EXPECT_EQ(tcp->RemoteAddr(), (*client)->LocalAddr());
      boost::asio::ip::tcp::no_delay nd;
      boost::system::error_code ec;
      tcp->Socket().get_option(nd, ec);
      EXPECT_TRUE(!ec && nd.value());
      auto fd = static_cast<platform::SocketHandle>(tcp->Socket().native_handle());
      auto v = platform::ReadSocketOptions(fd);
      EXPECT_TRUE(v);
      if (inherits) {
        EXPECT_EQ(tcp->KnownKeepAlive(), ka);
        EXPECT_TRUE(v && v->keepalive && v->keepidle == 37 && v->keepintvl == 11 && v->keepcnt == 4);
      } else {
        EXPECT_FALSE(tcp->KnownKeepAlive());
      }
      (*client)->Close();
      tcp->Close();
    }
  };
  RunOn(ex, accept(given->get(), true, ka));
  RunOn(ex, accept(claimed->get(), false, ka));
  rt.Stop();
}

TEST(Net, CloseFromAnotherThreadEndsPendingRead) {
  Runtime rt(2);
  auto l = TcpListener::Listen(rt.ExecutorAt(0), Loopback());
  ASSERT_TRUE(l);
  auto client = RunOn(rt.ExecutorAt(1), DialTcp((*l)->Addr()));
  ASSERT_TRUE(client);
  auto c = *client;
  auto pending = asio::co_spawn(
      rt.ExecutorAt(1),
      [c]() -> Task<Result<size_t>> {
        std::array<uint8_t, 8> buf{};
        co_return co_await c->Read(buf);
      },
      asio::use_future);
  std::this_thread::sleep_for(20ms);
  c->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "use of closed network connection");
  rt.Stop();
}

TEST(Net, BindCancelsPendingRead) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = TcpListener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto test = [&]() -> Task<void> {
    auto c = co_await DialTcp((*l)->Addr());
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 30ms);
    std::array<uint8_t, 8> buf{};
    auto r = co_await async::Bind(ctx, (*c)->Read(buf));
    EXPECT_TRUE(!r && Is(r.error(), errs::ContextDeadline()));
    // The connection still works after the cancelled read.
    auto s = co_await (*l)->Accept();
    std::array<uint8_t, 1> one{9};
    EXPECT_TRUE(co_await (*s)->Write(one));
    auto r2 = co_await (*c)->Read(buf);
    EXPECT_TRUE(r2 && *r2 == 1 && buf[0] == 9);
  };
  RunOn(ex, test());
  rt.Stop();
}

Task<Result<size_t>> WriteAll(ConnPtr c, std::vector<uint8_t> data) { co_return co_await c->Write(data); }

// Counts the reads of 1 KiB that complete before a job posted to the
// reader's thread gets its turn.
Task<int> ReadsBeforePostedJobRuns(ConnPtr c, size_t max_bytes) {
  auto ran = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [ran] { *ran = true; });
  std::array<uint8_t, 1024> buf{};
  int reads = 0;
  for (size_t got = 0; !*ran && got < max_bytes; ++reads) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return reads;
}

TEST(Net, BusyStreamLetsOtherWorkRun) {
  // Reads take what the socket has without waiting; a stream that always
  // has bytes must still let its thread's other work run now and then.
  Runtime rt(2);
  auto l = TcpListener::Listen(rt.ExecutorAt(0), Loopback());
  ASSERT_TRUE(l);
  (*l)->SetConnExecutors([ex = rt.ExecutorAt(1)] { return ex; });
  auto accepted = asio::co_spawn(rt.ExecutorAt(0), (*l)->Accept(), asio::use_future);
  auto reader = RunOn(rt.ExecutorAt(0), DialTcp((*l)->Addr()));
  ASSERT_TRUE(reader);
  auto writer = accepted.get();
  ASSERT_TRUE(writer);
  // 48 KiB wait in the reader's socket before it starts.
  constexpr size_t kQueued = 48 << 10;
  auto w = RunOn(rt.ExecutorAt(1), WriteAll(*writer, std::vector<uint8_t>(kQueued, 1)));
  ASSERT_TRUE(w);
  int reads = RunOn(rt.ExecutorAt(0), ReadsBeforePostedJobRuns(*reader, kQueued));
  // A run of eager reads ends in a wait through the event loop. The first
  // wait may be completed at once by a readiness event the loop had queued
  // before the job (one at most per socket); the second cannot.
  EXPECT_LE(reads, 2 * TcpConn::kEagerRun + 1);
  (*reader)->Close();
  (*writer)->Close();
}

#ifndef NDEBUG
TEST(NetDeathTest, ReadOffItsExecutorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(2);
        auto l = TcpListener::Listen(rt.ExecutorAt(0), Loopback());
        auto c = RunOn(rt.ExecutorAt(0), DialTcp((*l)->Addr()));
        ConnPtr conn = *c;
        RunOn(rt.ExecutorAt(1), [](ConnPtr c) -> Task<void> {
          std::array<uint8_t, 1> b{};
          (void)co_await c->Read(b);
        }(conn));
      },
      "connection used outside its executor");
}
#endif

TEST(Net, UdpRoundTripAndDeadline) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto test = [&]() -> Task<void> {
    auto a = UdpConn::Listen(ex, Loopback());
    auto b = UdpConn::Listen(ex, Loopback());
    EXPECT_TRUE(a && b);
    std::array<uint8_t, 5> msg{'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(co_await (*a)->WriteTo(msg, (*b)->LocalAddr()));
    std::array<uint8_t, 64> buf{};
    auto d = co_await (*b)->ReadFrom(buf);
    EXPECT_TRUE(d);
    EXPECT_EQ(d->size, 5u);
    EXPECT_EQ(d->from, (*a)->LocalAddr());
    (void)(*b)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto t = co_await (*b)->ReadFrom(buf);
    EXPECT_TRUE(!t && Is(t.error(), errs::DeadlineExceeded()));
  };
  RunOn(ex, test());
  rt.Stop();
}

// Asio composed operations (as Beast uses them) run over our connections.
TEST(Net, AsioStreamAdapterCarriesComposedOps) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = TcpListener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto test = [&]() -> Task<void> {
    auto c = co_await DialTcp((*l)->Addr());
    auto s = co_await (*l)->Accept();
    AsioStream cs(*c), ss(*s);
    std::string msg(100000, 'x');
    auto [we, wn] = co_await asio::async_write(cs, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(we);
    EXPECT_EQ(wn, msg.size());
    (void)co_await (*c)->CloseWrite();
    std::string got(msg.size(), '\0');
    auto [re, rn] = co_await asio::async_read(ss, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(re);
    EXPECT_EQ(got, msg);
    char extra;
    auto [ee, en] =
        co_await asio::async_read(ss, asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ee, asio::error::eof);
    EXPECT_TRUE(ss.last_error().has_value() && Is(*ss.last_error(), errs::EOF_()));
  };
  RunOn(ex, test());
  rt.Stop();
}

// Pieces written together are gathered into one write up to the limit; the
// bytes arrive whole and in order, also past the limit.
TEST(Net, AsioStreamGathersPieces) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = TcpListener::Listen(ex, Loopback());
  ASSERT_TRUE(l);
  auto test = [&]() -> Task<void> {
    auto c = co_await DialTcp((*l)->Addr());
    auto s = co_await (*l)->Accept();
    AsioStream cs(*c), ss(*s);
    const std::string a(10, 'a'), b, d(AsioStream::kGatherLimit + 7000, 'd'), e(5, 'e');
    const std::array<asio::const_buffer, 4> pieces = {asio::buffer(a), asio::buffer(b), asio::buffer(d),
                                                      asio::buffer(e)};
    auto [we, wn] = co_await asio::async_write(cs, pieces, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(we);
    EXPECT_EQ(wn, a.size() + d.size() + e.size());
    std::string got(wn, '\0');
    auto [re, rn] = co_await asio::async_read(ss, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(re);
    EXPECT_EQ(got, a + d + e);
  };
  RunOn(ex, test());
  rt.Stop();
}

}  // namespace
}  // namespace zarvo::net
