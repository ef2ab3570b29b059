// The silent answer to a client that failed to authenticate.
#include "engine/common/net/drain.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "engine/common/net/tests/test_util.h"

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

}  // namespace
}  // namespace zarvo::net
