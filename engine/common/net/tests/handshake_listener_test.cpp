/*
 * Runs a handshake-performing listener over a real loopback TCP listener and checks what its
 * Accept hands out. Four clients connect, three of which fail in different ways, and only the
 * fourth may come through. The test then reads the failed clients' ends to see them closed, and
 * checks that Accept fails once the listener is closed.
 */
#include "engine/common/net/handshake_listener.h"

#include <gtest/gtest.h>

#include "engine/common/async/timeout.h"
#include "engine/common/net/tests/test_util.h"

namespace zarvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using async::Runtime;

TEST(HandshakeListener, HandsOutOnlyConnectionsWhoseHandshakeSucceeded) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto inner = TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(inner);
  // Read before the move below, which leaves the inner pointer empty.
  auto addr = (*inner)->Addr();
  std::shared_ptr<Listener> shared(std::move(*inner));
  auto faults = std::make_shared<std::atomic<int>>(0);
  // The handshake reads one byte: 'o' passes, 'x' fails, '!' faults, and a
  // silent peer stalls until the time-out.
  HandshakeFunc hs = [](async::Context, ConnPtr c) -> Task<Result<ConnPtr>> {
    std::array<uint8_t, 1> b{};
    auto n = co_await c->Read(b);
    if (!n) co_return Fail(n.error());
    // Thrown rather than returned, so that it counts as a fault; 'x' takes the ordinary error
    // path.
    if (b[0] == '!') throw std::runtime_error("boom");
    if (b[0] != 'o') co_return Fail(Error("bad hello"));
    co_return c;
  };
  auto l = NewHandleContextListener(async::Context::Background(), shared, hs,
                                    [faults](const std::string&) { faults->fetch_add(1); }, 200ms);
  auto dial_send = [&](char c) {
    // The address and byte are parameters, not captures: the coroutine frame keeps copies after
    // this temporary lambda is gone.
    return RunOn(ex, [](netip::AddrPort a, char c) -> Task<ConnPtr> {
      auto conn = co_await DialTcp(a);
      // Zero sends nothing, which makes the stalling client.
      if (c) {
        uint8_t b = static_cast<uint8_t>(c);
        (void)co_await (*conn)->Write(ConstBytes(&b, 1));
      }
      co_return *conn;
    }(addr, c));
  };
  auto staller = dial_send(0);
  auto bad = dial_send('x');
  auto faulty = dial_send('!');
  // Dialled last, so three doomed connections precede it.
  auto good = dial_send('o');
  auto accepted = RunOn(ex, l->Accept());
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->RemoteAddr(), good->LocalAddr());
  // The failed, faulty and stalled handshakes closed their connections.
  for (auto& c : {bad, faulty, staller}) {
    auto r = RunOn(ex, async::Timeout(5s, ReadAll(c)));
    EXPECT_TRUE(r.has_value() || Is(r.error(), std::errc::connection_reset));
  }
  // Only '!' counts: the bad byte and the time-out must not reach the callback.
  EXPECT_EQ(faults->load(), 1);
  l->Close();
  auto after = RunOn(ex, l->Accept());
  ASSERT_FALSE(after);
  (*accepted)->Close();

  // Close before the first Accept.
  auto inner2 = TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto l2 = NewHandleContextListener(async::Context::Background(), std::shared_ptr<Listener>(std::move(*inner2)), hs);
  l2->Close();
  auto r2 = RunOn(ex, l2->Accept());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), errs::Closed()));
}

}  // namespace
}  // namespace zarvo::net
