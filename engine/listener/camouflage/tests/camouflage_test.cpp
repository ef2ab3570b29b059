// The camouflage listener frame: a handshake that raises a fault is logged
// as "<kind> server panic" and costs only its own connection; failures are
// closed quietly; only successes are handed out.
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/listener/camouflage/camouflage.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"

namespace zarvo::camouflage {
namespace {

// Reads one byte: 'p' raises a fault, 'f' fails, anything else passes.
Task<Result<net::ConnPtr>> ByFirstByte(async::Context, net::ConnPtr c) {
  std::array<uint8_t, 1> b{};
  auto n = co_await c->Read(b);
  if (!n) co_return Fail(n.error());
  if (b[0] == 'p') throw std::runtime_error("boom");
  if (b[0] == 'f') co_return Fail(Error("refused"));
  co_return c;
}

Task<Result<std::string>> Connect(uint16_t port, char first) {
  auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!c) co_return Fail(c.error());
  std::array<uint8_t, 1> b{static_cast<uint8_t>(first)};
  auto w = co_await (*c)->Write(b);
  if (!w) co_return Fail(w.error());
  // The listener closes what it does not hand out: the read ends.
  auto n = co_await (*c)->Read(b);
  (*c)->Close();
  if (!n) co_return std::string("closed");
  co_return std::string(1, static_cast<char>(b[0]));
}

Task<void> Greet(net::ConnPtr c) {
  std::array<uint8_t, 1> b{'!'};
  (void)co_await c->Write(b);
  c->Close();
}

Task<void> GreetOne(std::shared_ptr<net::Listener> l) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  async::Spawn((*c)->GetExecutor(), Greet(*c));
}

TEST(CamouflageListener, FaultsAndFailuresCostOnlyTheirConnection) {
  auto& rt = zarvo::testing::TestRuntime();
  auto sock = net::TcpListener::Listen(rt.NextExecutor(), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(sock);
  const uint16_t port = (*sock)->Addr().port();
  zarvo::testing::LogCapture log;
  auto l = NewListener(std::shared_ptr<net::Listener>(std::move(*sock)), &ByFirstByte, "reality");
  async::Spawn(rt.NextExecutor(), GreetOne(l));
  for (char first : {'p', 'f'}) {
    auto r = zarvo::testing::RunOn(rt.NextExecutor(), Connect(port, first));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "closed") << first;
  }
  auto r = zarvo::testing::RunOn(rt.NextExecutor(), Connect(port, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "!");
  EXPECT_EQ(log.Count("reality server panic: boom"), 1u);
  EXPECT_EQ(log.Count("refused"), 0u);
  l->Close();
}

}  // namespace
}  // namespace zarvo::camouflage
