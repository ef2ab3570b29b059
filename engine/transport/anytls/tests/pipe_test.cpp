#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/anytls/pipe.h"
#include "engine/transport/anytls/tests/testutil.h"
#include "tests/support/coro.h"

namespace zarvo::anytls {
namespace {

using testutil::Started;
using zarvo::testing::Await;

Task<Result<size_t>> PipeWriteAll(PipePtr p, std::string s) {
  co_return co_await p->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(AnyTLSPipe, WriteReturnsWhenEveryByteWasTaken) {
  Await([]() -> Task<void> {
    auto p = std::make_shared<Pipe>();
    auto ex = co_await boost::asio::this_coro::executor;
    Started<Result<size_t>> w(ex, PipeWriteAll(p, std::string(25, 'x')));
    std::vector<size_t> got;
    uint8_t buf[10];
    for (int i = 0; i < 3; i++) {
      auto n = co_await p->Read(buf);
      CO_ASSERT_OK(n);
      got.push_back(*n);
    }
    auto wr = co_await w.Get();
    CO_ASSERT_OK(wr);
    EXPECT_EQ(*wr, 25u);
    EXPECT_EQ(got, (std::vector<size_t>{10, 10, 5}));
  }());
}

TEST(AnyTLSPipe, CloseErrorsOfBothEnds) {
  Await([]() -> Task<void> {
    uint8_t b[4] = {};
    auto p = std::make_shared<Pipe>();
    p->CloseRead();
    auto w = co_await p->Write(b);
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), net::deadline::ErrClosedPipe()));
    EXPECT_TRUE(Is(p->SetReadDeadline(std::nullopt).error(), net::deadline::ErrClosedPipe()));

    auto q = std::make_shared<Pipe>();
    q->CloseWrite();
    auto r = co_await q->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::EOF_()));
    // The first error of an end is kept.
    auto e = std::make_shared<Pipe>();
    e->CloseWrite(Error("first"));
    e->CloseWrite(Error("second"));
    auto r2 = co_await e->Read(b);
    EXPECT_EQ(r2.error().Text(), "first");
  }());
}

TEST(AnyTLSPipe, ReadDeadline) {
  Await([]() -> Task<void> {
    uint8_t b[4] = {};
    auto p = std::make_shared<Pipe>();
    CO_ASSERT_OK(p->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    auto r = co_await p->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded()));
    // Cleared: the read waits again and gets the next write.
    CO_ASSERT_OK(p->SetReadDeadline(std::nullopt));
    auto ex = co_await boost::asio::this_coro::executor;
    Started<Result<size_t>> w(ex, PipeWriteAll(p, "ab"));
    auto r2 = co_await p->Read(b);
    CO_ASSERT_OK(r2);
    EXPECT_EQ(*r2, 2u);
    (void)co_await w.Get();
    // A deadline moved further out before it passed does not fire.
    CO_ASSERT_OK(p->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    CO_ASSERT_OK(p->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    Started<Result<size_t>> w2(ex, PipeWriteAll(p, "c"));
    auto r3 = co_await p->Read(b);
    CO_ASSERT_OK(r3);
    (void)co_await w2.Get();
  }());
}

}  // namespace
}  // namespace zarvo::anytls
