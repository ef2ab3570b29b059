// A Fast Open connection answers the capability queries through the
// connection interface, also from under other layers.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"
#include "engine/component/dialer/tests/helpers.h"

namespace zarvo::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Await;

struct Answers {
  bool handshake = false, deadline = false;
};

Answers Ask(const net::ConnPtr& c) { return {net::NeedHandshake(c.get()), net::NeedAdditionalReadDeadline(c.get())}; }

Task<Result<std::pair<Answers, Answers>>> BeforeAndAfterFirstWrite() {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!l) co_return Fail(l.error());
  std::vector<Option> tfo{WithTFO(true)};
  auto bg = Context::Background();
  std::string tcp = "tcp", addr = (*l)->Addr().ToString();
  auto c = co_await DialContext(bg, tcp, addr, tfo);
  if (!c) co_return Fail(c.error());
  // An opaque layer over a transparent one over the Fast Open connection.
  net::ConnPtr top = std::make_shared<net::ConnWrapper>(net::NewRefConn(*c, nullptr));
  Answers before = Ask(top);
  std::array<uint8_t, 3> hello{'h', 'i', '!'};
  auto w = co_await top->Write(hello);
  if (!w) co_return Fail(w.error());
  auto accept = (*l)->Accept();
  auto accepted = co_await async::Timeout(5s, std::move(accept));
  if (!accepted) co_return Fail(accepted.error());
  Answers after = Ask(top);
  (*accepted)->Close();
  top->Close();
  co_return std::pair{before, after};
}

TEST(TfoCapabilities, PendingUntilTheFirstWriteDials) {
  if (!tfoAvailable()) GTEST_SKIP() << "the kernel has client TCP Fast Open switched off";
  auto r = Await(BeforeAndAfterFirstWrite());
  ASSERT_TRUE(r) << r.error().Text();
  auto [before, after] = *r;
  EXPECT_TRUE(before.handshake);
  EXPECT_TRUE(before.deadline);
  EXPECT_FALSE(after.handshake);
  EXPECT_FALSE(after.deadline);
}

}  // namespace
}  // namespace zarvo::dialer
