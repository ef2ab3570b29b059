// The half pipe: hand-over without buffering, independent half closes,
// deadlines and the zero-length read that waits for a writer.
#include "engine/transport/sudoku/tunnel/halfpipe.h"

#include <gtest/gtest.h>

#include "engine/common/async/notifier.h"
#include "engine/common/net/deadline/deadline.h"
#include "tests/support/coro.h"

namespace zarvo::sudokutunnel {
namespace {

using zarvo::testing::Await;
using namespace std::chrono_literals;

net::Task<void> Handover() {
  auto [a, b] = NewHalfPipe();
  auto ex = co_await boost::asio::this_coro::executor;
  auto wrote = std::make_shared<std::optional<Result<size_t>>>();
  auto done = std::make_shared<async::Notifier>();
  const uint64_t gen = done->Generation();
  const std::string ten = "0123456789";
  async::Spawn(
      ex,
      [](std::shared_ptr<HalfPipeConn> w, std::string s, std::shared_ptr<std::optional<Result<size_t>>> out,
         std::shared_ptr<async::Notifier> n) -> net::Task<void> {
        auto r = co_await w->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        out->emplace(r);
        n->Notify();
      }(a, ten, wrote, done));
  // An empty read waits for the writer and takes nothing.
  uint8_t none[1];
  auto z = co_await b->Read(net::Bytes(none, 0));
  CO_ASSERT_OK(z);
  EXPECT_EQ(*z, 0u);
  std::string got;
  for (size_t want : {4, 4, 2}) {
    EXPECT_FALSE(wrote->has_value()) << "the write returned before its bytes were taken";
    uint8_t buf[4];
    auto n = co_await b->Read(buf);
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, want);
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, ten);
  (void)co_await done->Wait(gen);
  CO_ASSERT_TRUE(wrote->has_value());
  CO_ASSERT_OK(**wrote);
  EXPECT_EQ(***wrote, 10u);
}

TEST(HalfPipe, WriteReturnsWhenEveryByteIsTaken) { Await(Handover()); }

net::Task<void> HalfCloses() {
  auto [a, b] = NewHalfPipe();
  // A stops writing: B reads the end, while B -> A still works.
  a->CloseWriteNow();
  uint8_t buf[8];
  auto eof = co_await b->Read(buf);
  CO_ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), errs::EOF_()));
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, [](std::shared_ptr<HalfPipeConn> w) -> net::Task<void> {
    const uint8_t hi[] = {'h', 'i'};
    (void)co_await w->Write(hi);
  }(b));
  auto n = co_await a->Read(buf);
  CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  auto again = co_await a->Write(net::ConstBytes(buf, 1));
  CO_ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "io: read/write on closed pipe");

  // A stops reading: B's writes fail at once.
  auto [c, d] = NewHalfPipe();
  c->CloseRead();
  auto w = co_await d->Write(net::ConstBytes(buf, 1));
  CO_ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "io: read/write on closed pipe");
  auto r = co_await c->Read(buf);
  CO_ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "io: read/write on closed pipe");
}

TEST(HalfPipe, DirectionsCloseOnTheirOwn) { Await(HalfCloses()); }

net::Task<void> Deadlines() {
  auto [a, b] = NewHalfPipe();
  uint8_t buf[8];
  (void)b->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto r = co_await b->Read(buf);
  CO_ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::DeadlineExceeded()));
  // Cleared: the next read waits for the writer again.
  (void)b->SetReadDeadline(std::nullopt);
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, [](std::shared_ptr<HalfPipeConn> w) -> net::Task<void> {
    const uint8_t x[] = {'x'};
    (void)co_await w->Write(x);
  }(a));
  auto n = co_await b->Read(buf);
  CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  // A write nobody reads ends at its deadline, its buffer withdrawn.
  (void)a->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  auto w = co_await a->Write(net::ConstBytes(buf, 4));
  CO_ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), errs::DeadlineExceeded()));
  EXPECT_EQ(a->RemoteAddrString(), "pipe");
}

TEST(HalfPipe, DeadlinesPastAndCleared) { Await(Deadlines()); }

}  // namespace
}  // namespace zarvo::sudokutunnel
