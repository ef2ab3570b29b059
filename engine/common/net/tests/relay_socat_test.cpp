// The relay between a client and a real echo peer (socat running cat): the
// client's half-close must reach the peer while the echo keeps flowing back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tests/test_util.h"
#include "tests/support/peers.h"

namespace zarvo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Serves exactly one connection: the listener closes right after the first accept, whether or not
// it succeeded.
Task<Result<void>> RelaySide(std::shared_ptr<TcpListener> listener, uint16_t port) {
  auto in = co_await listener->Accept();
  listener->Close();
  if (!in) co_return Fail(in.error());
  auto out = co_await DialTcp({netip::Addr::V4Loopback(), port});
  // Closing the accepted side ends the client's read, so the joined wait in EchoThroughRelay can
  // finish when the peer can't be dialled.
  if (!out) {
    (*in)->Close();
    co_return Fail(out.error());
  }
  co_await Relay(*in, *out);  // returns only after both directions ended
  co_return Result<void>{};
}

Task<Result<std::vector<uint8_t>>> ClientSide(netip::AddrPort relay, std::vector<uint8_t> data) {
  auto client = co_await DialTcp(relay);
  if (!client) co_return Fail(client.error());
  // The writer gets the connection and data as parameters, which its coroutine frame keeps; lambda
  // captures would die with the temporary closure while the writer still runs.
  ConnPtr c = *client;
  // Write everything and half-close while reading the echo concurrently.
  async::Spawn(co_await asio::this_coro::executor, [](ConnPtr c, std::vector<uint8_t> data) -> Task<void> {
    (void)co_await c->Write(data);
    (void)co_await c->CloseWrite();
  }(c, data));
  // Write errors are dropped above, so a broken upload shows up only as a read error or a short
  // echo.
  auto echoed = co_await testutil::ReadAll(c);
  c->Close();
  co_return echoed;
}

Task<Result<std::vector<uint8_t>>> EchoThroughRelay(uint16_t echo_port, std::vector<uint8_t> data) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port; the socket already listens before the client learns
  // it from Addr().
  auto l = TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!l) co_return Fail(l.error());
  std::shared_ptr<TcpListener> listener = std::move(*l);
  auto relay = RelaySide(listener, echo_port);
  auto client = ClientSide(listener->Addr(), std::move(data));
  // Failures come back as values, not exceptions, so one side failing doesn't cancel the other:
  // both must end by themselves.
  auto [r, echoed] = co_await (std::move(relay) && std::move(client));
  if (!r) co_return Fail(r.error());
  co_return echoed;
}

TEST(RelaySocatTest, HalfCloseKeepsTheReplyFlowing) {
  ZARVO_REQUIRE_PROGRAM("socat");
  uint16_t port = zarvo::testing::FreeTcpPort();
  // With fork, each size gets its own cat; -t 10 gives the reply up to ten seconds after one
  // direction ends.
  auto peer = zarvo::testing::Peer::Start(
      {"socat", "-t", "10", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", port), "EXEC:cat"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(zarvo::testing::WaitForTcpPort(port));
  async::Runtime rt(2);
  // Size 0 sends nothing but the half-close, so an empty echo must still end cleanly.
  for (size_t size : {size_t{0}, size_t{1}, size_t{300000}}) {
    SCOPED_TRACE(size);
    auto data = testutil::RandomBytes(size, static_cast<uint32_t>(size + 1));
    auto r = testutil::RunOn(rt.ExecutorAt(0), async::Timeout(30s, EchoThroughRelay(port, data)));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, data);
  }
}

}  // namespace
}  // namespace zarvo::net
