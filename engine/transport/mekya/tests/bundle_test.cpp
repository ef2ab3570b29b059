// The packet bundles, the URL rules, the send loop's batching on a manual
// clock and the queue between tasks.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include "engine/transport/mekya/internal.h"

#include "engine/common/async/timeout.h"
#include "tests/support/coro.h"

namespace zarvo::mekya {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::Await;

net::ConstBytes B(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(MekyaBundle, WriteLengths) {
  std::string out;
  ASSERT_TRUE(WritePacketBundle(out, {}));
  EXPECT_EQ(out, std::string("\0\0", 2));
  out.clear();
  const std::string max(65535, 'x');
  ASSERT_TRUE(WritePacketBundle(out, B(max)));
  EXPECT_EQ(out.size(), 65537u);
  EXPECT_EQ(out.substr(0, 2), "\xff\xff");
  // One byte more cannot be said in two length bytes: nothing is written.
  std::string over(65536, 'y');
  auto r = WritePacketBundle(out, B(over));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "short buffer");
  EXPECT_EQ(out.size(), 65537u);
}

TEST(MekyaBundle, DecoderAcrossSplitsAndCutEnds) {
  std::string stream;
  for (const std::string& p :
       std::vector<std::string>{"", "a", std::string(300, 'b'), std::string(65535, 'c')})
    ASSERT_TRUE(WritePacketBundle(stream, B(p)));
  // Fed one byte at a time, then in uneven pieces: the same packets.
  for (size_t step : {size_t(1), size_t(7), size_t(4096), stream.size()}) {
    SCOPED_TRACE(step);
    BundleDecoder d;
    std::vector<std::string> got;
    std::string p;
    for (size_t at = 0; at < stream.size(); at += step) {
      d.Feed(B(stream.substr(at, step)));
      while (d.Next(p)) got.push_back(p);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], "a");
    EXPECT_EQ(got[2], std::string(300, 'b'));
    EXPECT_EQ(got[3].size(), 65535u);
    EXPECT_FALSE(d.End());
  }
  // A stream cut in the middle of a bundle: the short read's error.
  const struct {
    std::string tail;
    const char* err;
  } cut[] = {
      {std::string("\x00", 1), "unexpected EOF"},
      {std::string("\x00\x05", 2), "EOF"},
      {std::string("\x00\x05"
                   "ab",
                   4),
       "unexpected EOF"},
  };
  for (const auto& c : cut) {
    BundleDecoder d;
    d.Feed(B(std::string("\x00\x01z", 3) + c.tail));
    std::string p;
    ASSERT_TRUE(d.Next(p));
    EXPECT_EQ(p, "z");
    EXPECT_FALSE(d.Next(p));
    ASSERT_TRUE(d.End());
    EXPECT_EQ(d.End()->Text(), c.err);
  }
}

TEST(MekyaURL, Normalize) {
  const struct {
    const char* in;
    const char* out;  // or the error
    bool ok;
  } cases[] = {
      {"", "mekya: empty url", false},
      {"example.com/path", "mekya: empty url host", false},
      {"http://example.com/", "mekya: unsupported url scheme \"http\"", false},
      {"//example.com/up", "https://example.com/up", true},
      {"https://example.com:8443/m?x=1", "https://example.com:8443/m?x=1", true},
      {"HTTPS://[::1]/", "https://[::1]/", true},
      {"https://exa mple.com/", "parse \"https://exa mple.com/\": invalid character \" \" in host name",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeURL(c.in);
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(r ? *r : r.error().Text(), c.out);
  }
  EXPECT_EQ(RoundTripAddr("[::1]"), "[::1]:443");
  EXPECT_EQ(RoundTripAddr("example.com"), "example.com:443");
  EXPECT_EQ(RoundTripAddr("example.com:8443"), "example.com:8443");
  EXPECT_EQ(RoundTripAddr("[2001:db8::1]:80"), "[2001:db8::1]:80");
}

// ---- batching ----

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(MekyaBatch, PollsWhenIdleAndWaitsTheDelayAfterTheFirstPacket) {
  RequestBatch b(0, 30ms, 500ms);
  b.Begin(t0);
  EXPECT_EQ(b.Deadline(), t0 + 500ms);
  EXPECT_FALSE(b.HasData());
  EXPECT_EQ(b.Take(), "");  // an idle pass posts an empty body
  b.Begin(t0 + 500ms);
  EXPECT_TRUE(b.Add("abc", t0 + 600ms));
  EXPECT_EQ(b.Deadline(), t0 + 630ms);
  // Later packets do not move the deadline.
  EXPECT_TRUE(b.Add("de", t0 + 620ms));
  EXPECT_EQ(b.Deadline(), t0 + 630ms);
  EXPECT_EQ(b.Take(), std::string("\x00\x03"
                                  "abc\x00\x02"
                                  "de",
                                  9));
}

TEST(MekyaBatch, RequestSizeBoundCarriesOver) {
  // 1000 bytes at most and packets of 600: one packet per request, the
  // second waits for the next pass.
  RequestBatch b(1000, 30ms, 500ms);
  b.Begin(t0);
  EXPECT_TRUE(b.Add(std::string(600, 'a'), t0));
  EXPECT_FALSE(b.Add(std::string(600, 'b'), t0 + 1ms));
  EXPECT_TRUE(b.Full());
  EXPECT_EQ(b.Take().size(), 602u);
  EXPECT_TRUE(b.Carrying());
  b.Begin(t0 + 2ms);
  EXPECT_TRUE(b.HasData());
  EXPECT_EQ(b.Deadline(), t0 + 32ms);
  EXPECT_FALSE(b.Carrying());
  const std::string body = b.Take();
  ASSERT_EQ(body.size(), 602u);
  EXPECT_EQ(body[2], 'b');
}

// Sound bounds: a polling interval of 0 or less would post back to back,
// and a packet whose bundle alone is over the bound would be carried over
// for ever.
TEST(MekyaBatch, BoundsMends) {
  for (int poll : {0, -5, 3}) {
    RequestBatch b(0, 0ms, std::chrono::milliseconds(poll));
    b.Begin(t0);
    EXPECT_EQ(b.Deadline(), t0 + kMinPollingInterval) << poll;
  }
  RequestBatch b(100, 30ms, 500ms);
  b.Begin(t0);
  // Alone in its request, at once.
  EXPECT_FALSE(b.Add(std::string(150, 'x'), t0));
  EXPECT_TRUE(b.Full());
  EXPECT_FALSE(b.Carrying());
  EXPECT_EQ(b.Take().size(), 152u);
  // Behind other data it is carried, then goes alone.
  b.Begin(t0 + 1ms);
  EXPECT_TRUE(b.Add("small", t0 + 1ms));
  EXPECT_FALSE(b.Add(std::string(150, 'y'), t0 + 2ms));
  EXPECT_EQ(b.Take().size(), 7u);
  b.Begin(t0 + 3ms);
  EXPECT_TRUE(b.Full());
  EXPECT_EQ(b.Take().size(), 152u);
  b.Begin(t0 + 4ms);
  EXPECT_FALSE(b.HasData());
  // Too long for any bundle: dropped, gathering goes on.
  EXPECT_TRUE(b.Add(std::string(70000, 'z'), t0 + 5ms));
  EXPECT_EQ(b.Take(), "");
}

TEST(MekyaResponse, EndsAtTheByteBudget) {
  // 1400-byte packets and 10000 bytes: 7 bundles make 9814, the 8th ends it.
  ResponseBudget b(10000);
  int bundles = 0;
  while (!b.Wrote(1400)) ++bundles;
  EXPECT_EQ(bundles + 1, 8);
  EXPECT_EQ(b.Total(), 11216);
  ResponseBudget none(0);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(none.Wrote(65535));
}

// ---- the queue ----

Task<void> QueueRules() {
  Queue<std::string> q(1);
  auto first = co_await q.Push("a");
  CO_ASSERT_OK(first);
  std::string extra = "b";
  CO_ASSERT_FALSE(q.TryPush(extra));
  // A full queue holds the writer until its deadline.
  auto sig = std::make_shared<net::deadline::Signal>();
  sig->Close();
  auto push = q.Push("c", {.deadline = sig});
  auto full = co_await std::move(push);
  CO_ASSERT_FALSE(full);
  CO_ASSERT_EQ(full.error().Text(), "i/o timeout");
  auto p = co_await q.Pop();
  CO_ASSERT_OK(p);
  CO_ASSERT_EQ(*p, "a");
  auto pop = q.Pop({.until = Clock::now() + 20ms});
  auto late = co_await std::move(pop);
  CO_ASSERT_FALSE(late);
  CO_ASSERT_EQ(late.error().Text(), "i/o timeout");
  q.Close(errs::Canceled());
  auto closed = co_await q.Pop();
  CO_ASSERT_FALSE(closed);
  CO_ASSERT_EQ(closed.error().Text(), "context canceled");

  // Capacity 0: an offer is taken only while a reader waits.
  auto z = std::make_shared<Queue<std::string>>(0);
  std::string v = "x";
  CO_ASSERT_FALSE(z->TryPush(v));
  auto ex = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<Queue<std::string>>(1);
  async::Spawn(
      ex, [](std::shared_ptr<Queue<std::string>> z, std::shared_ptr<Queue<std::string>> done) -> Task<void> {
        auto p = co_await z->Pop();
        if (!p) co_return;
        auto r = co_await done->Push(*p);
        (void)r;
      }(z, done));
  // The push waits until the reader does, then hands the item over.
  auto pushed = co_await z->Push(v);
  CO_ASSERT_OK(pushed);
  auto got = co_await done->Pop();
  CO_ASSERT_OK(got);
  CO_ASSERT_EQ(*got, "x");
}

TEST(MekyaQueue, Rules) { Await(QueueRules()); }

}  // namespace
}  // namespace zarvo::mekya
