// The faults FaultConn injects, over a real TCP pair: what the caller sees
// and what reaches the peer.
#include "tests/support/fault_conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/net/tests/test_util.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::testing {
namespace {

using net::testutil::MakeTcpPair;
using namespace std::chrono_literals;

// Remembers the size of every write that reaches the connection below.
class WriteSizes final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    sizes.push_back(buf.size());
    return ConnWrapper::Write(buf);
  }
  std::vector<size_t> sizes;
};

net::ConstBytes Text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads once; the bytes as text, or "error: <text>".
net::Task<std::string> ReadOnce(net::ConnPtr c, size_t max) {
  std::vector<uint8_t> buf(max);
  auto n = co_await c->Read(buf);
  if (!n) co_return "error: " + n.error().Text();
  co_return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

TEST(FaultConn, FailsTheChosenReadAndLeavesTheBytesForTheNext) {
  Await([]() -> net::Task<void> {
    auto p = co_await MakeTcpPair();
    auto c = std::make_shared<FaultConn>(p.a);
    c->FailRead(2, errs::UnexpectedEOF());
    c->LimitReads(3);
    const std::string sent = "abcdefgh";
    auto w = co_await p.b->Write(Text(sent));
    CO_ASSERT_OK(w);
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await ReadOnce(c, 64);
      seen.push_back(r);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", "error: unexpected EOF", "def", "gh"}));
    EXPECT_EQ(c->Reads(), 4u);
  }());
}

TEST(FaultConn, WritesInPiecesAndCutsTheChosenWriteShort) {
  const struct {
    size_t limit;         // LimitWrites, 0 for none
    size_t passed;        // bytes of the second write passed on before it fails
    std::vector<size_t> below;  // write sizes seen below
  } cases[] = {
      {0, 0, {6}},              // the first write whole; the failing one passes nothing
      {4, 0, {4, 2}},
      {4, 5, {4, 2, 4, 1}},     // five bytes of the second write reach the peer
      {0, 5, {6, 5}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.below));
    Await([](size_t limit, size_t passed, std::vector<size_t> below) -> net::Task<void> {
      auto p = co_await MakeTcpPair();
      auto sizes = std::make_shared<WriteSizes>(p.a);
      auto c = std::make_shared<FaultConn>(sizes);
      if (limit) c->LimitWrites(limit);
      c->FailWrite(2, errs::ShortWrite(), passed);
      const std::string first = "123456", second = "abcdefghij";
      auto w1 = co_await c->Write(Text(first));
      CO_ASSERT_OK(w1);
      EXPECT_EQ(*w1, first.size());
      auto w2 = co_await c->Write(Text(second));
      CO_ASSERT_FALSE(w2);
      EXPECT_EQ(w2.error().Text(), "short write");
      EXPECT_EQ(sizes->sizes, below);
      c->Close();
      auto all = co_await net::testutil::ReadAll(p.b);
      CO_ASSERT_OK(all);
      EXPECT_EQ(std::string(all->begin(), all->end()), first + second.substr(0, passed));
    }(tc.limit, tc.passed, tc.below));
  }
}

TEST(FaultConn, HoldsTheEndOfTheStreamUntilItsDelayOrClose) {
  Await([]() -> net::Task<void> {
    auto p = co_await MakeTcpPair();
    auto c = std::make_shared<FaultConn>(p.a);
    c->DelayEof(50ms);
    const std::string last = "last";
    auto w = co_await p.b->Write(Text(last));
    CO_ASSERT_OK(w);
    auto cw = co_await p.b->CloseWrite();
    CO_ASSERT_OK(cw);
    auto data = co_await ReadOnce(c, 64);
    EXPECT_EQ(data, "last");  // the bytes before the end are not held
    const auto start = std::chrono::steady_clock::now();
    auto end = co_await ReadOnce(c, 64);
    EXPECT_EQ(end, "error: EOF");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }());

  // Closed while it holds the end back: the read ends at once, closed.
  auto p = Await(MakeTcpPair());
  auto c = std::make_shared<FaultConn>(p.a);
  c->DelayEof(std::chrono::hours(1));
  (void)Await(p.b->CloseWrite());
  auto ex = c->GetExecutor();
  auto read = boost::asio::co_spawn(ex, ReadOnce(c, 64), boost::asio::use_future);
  ASSERT_TRUE(WaitUntil([&] { return c->HoldingEof(); }));
  boost::asio::post(ex, [c] { c->Close(); });
  EXPECT_EQ(read.get(), "error: use of closed network connection");
}

}  // namespace
}  // namespace zarvo::testing
