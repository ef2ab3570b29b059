// The mux layer against a raw peer on loopback: the frames it writes, the
// frames it reads past, its bounds, and its close.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/relay.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/v2ray-plugin/v2rayplugin.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::v2rayplugin {
namespace {

using net::ConnPtr;
using net::Task;
using net::testutil::MakeTcpPair;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

Task<Vec> ReadExactly(ConnPtr c, size_t n) {
  Vec got(n);
  auto r = co_await net::ReadFull(c, got);
  if (!r) got.clear();
  co_return got;
}

const Vec kOpening = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};

TEST(Mux, OpeningFrameThenDataFrames) {
  Await([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    auto m = NewMux(p.a, 0, 0, "127.0.0.1");
    const Vec hello = {'h', 'e', 'l', 'l', 'o'};
    auto w = co_await m->Write(hello);
    CO_ASSERT_TRUE(w.has_value());
    CO_ASSERT_EQ(*w, 5u);
    Vec want = kOpening;
    want.insert(want.end(), {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
    auto first = co_await ReadExactly(p.b, 27);
    CO_ASSERT_EQ(first, want);
    CO_ASSERT_TRUE((co_await m->Write(hello)).has_value());
    const Vec second = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
    auto got = co_await ReadExactly(p.b, 13);
    CO_ASSERT_EQ(got, second);
  }());
}

TEST(Mux, LongWritesBecomeSeveralFrames) {
  Await([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    auto m = NewMux(p.a, 0, 0, "127.0.0.1");
    Vec data(kMaxFrameData + 10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    CO_ASSERT_TRUE((co_await m->Write(data)).has_value());
    auto got = co_await ReadExactly(p.b, kOpeningFrameLen + 2 * kDataHeaderLen + data.size());
    CO_ASSERT_FALSE(got.empty());
    const uint8_t* f1 = got.data() + kOpeningFrameLen;
    const Vec h1 = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0xFF, 0xFF};
    const Vec h2 = {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A};
    CO_ASSERT_EQ(Vec(f1, f1 + 8), h1);
    const uint8_t* f2 = f1 + 8 + kMaxFrameData;
    CO_ASSERT_EQ(Vec(f2, f2 + 8), h2);
    Vec joined(f1 + 8, f2);
    joined.insert(joined.end(), f2 + 8, f2 + 18);
    CO_ASSERT_TRUE(joined == data);
  }());
}

// The server's bytes in, what the reader hands out (reads of `chunk`
// bytes until the stream fails) and the error that ended it.
struct Outcome {
  std::vector<size_t> reads;
  std::string data, err;
};
Task<Outcome> ReadFrames(Vec server, size_t chunk) {
  auto p = co_await MakeTcpPair();
  auto m = NewMux(p.a, 0, 0, "127.0.0.1");
  (void)co_await p.b->Write(server);
  p.b->Close();
  Outcome out;
  Vec buf(chunk);
  for (;;) {
    auto n = co_await m->Read(buf);
    if (!n) {
      out.err = n.error().Text();
      break;
    }
    out.reads.push_back(*n);
    out.data.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  m->Close();
  co_return out;
}

Vec DataFrame(std::string_view d, uint16_t mdlen = 4, uint8_t status = 0x02) {
  Vec f = {static_cast<uint8_t>(mdlen >> 8),    static_cast<uint8_t>(mdlen),   0x00, 0x00, status, 0x01,
           static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
  f.insert(f.end(), d.begin(), d.end());
  return f;
}
Vec Cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Mux, ReaderTable) {
  const Vec keepAlive = {0x00, 0x04, 0x00, 0x00, 0x04, 0x00};
  const Vec keepAliveWithData = {0x00, 0x04, 0x00, 0x00, 0x04, 0x01};
  const Vec endNoData = {0x00, 0x04, 0x00, 0x00, 0x03, 0x00};
  const std::string hundred(100, 'c');
  struct Case {
    std::string name;
    Vec in;
    size_t chunk;
    std::vector<size_t> reads;
    std::string data, err;
  } cases[] = {
      {"keep-alive and option-0 frames passed over",
       Cat({keepAlive, endNoData, DataFrame("abc")}),
       64,
       {3},
       "abc",
       "EOF"},
      {"keep-alive with the data option passed over too",
       Cat({keepAliveWithData, DataFrame("xy")}),
       64,
       {2},
       "xy",
       "EOF"},
      {"a frame in pieces of the buffer", DataFrame(hundred), 30, {30, 30, 30, 10}, hundred, "EOF"},
      {"an empty data frame is read past", Cat({DataFrame(""), DataFrame("z")}), 64, {1}, "z", "EOF"},
      {"metadata length 512 taken", DataFrame("ok", 512), 64, {2}, "ok", "EOF"},
      {"metadata length 513 refused", DataFrame("no", 513), 64, {}, "", "invalid metalen"},
      {"truncated header", Vec{0x00, 0x04, 0x00}, 64, {}, "", "unexpected EOF"},
      {"truncated data", Vec{0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x09, 'a'}, 64, {1}, "a", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Await(ReadFrames(c.in, c.chunk));
    EXPECT_EQ(got.reads, c.reads);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(Mux, LaterWritesUseTheReceivedSessionId) {
  Await([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    auto m = NewMux(p.a, 0, 0, "127.0.0.1");
    const Vec frame{0x00, 0x04, 0x12, 0x34, 0x02, 0x01, 0x00, 0x01, 'q'};
    CO_ASSERT_TRUE((co_await p.b->Write(frame)).has_value());
    Vec one(1);
    CO_ASSERT_TRUE((co_await m->Read(one)).has_value());
    const Vec d = {'w'};
    CO_ASSERT_TRUE((co_await m->Write(d)).has_value());
    auto got = co_await ReadExactly(p.b, kOpeningFrameLen + kDataHeaderLen + 1);
    const Vec wantData = {0x00, 0x04, 0x12, 0x34, 0x02, 0x01, 0x00, 0x01, 'w'};
    CO_ASSERT_EQ(Vec(got.begin() + kOpeningFrameLen, got.end()), wantData);
    m->Close();
    // The end frame names the same session.
    auto end = co_await ReadExactly(p.b, kEndFrameLen);
    const Vec wantEnd = {0x00, 0x04, 0x12, 0x34, 0x03, 0x00};
    CO_ASSERT_EQ(end, wantEnd);
  }());
}

// The end of the upload is the stream's End frame, then the carrier's
// close: the relay's half-close is refused, so it closes the stream.
TEST(Mux, UploadEndSendsTheEndFrameBeforeTheCarrierCloses) {
  Await([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    auto m = NewMux(p.a, 0, 0, "127.0.0.1");
    const Vec d = {'u', 'p'};
    CO_ASSERT_TRUE((co_await m->Write(d)).has_value());
    co_await net::CloseWrite(m);
    auto got = co_await net::testutil::ReadAll(p.b);
    CO_ASSERT_TRUE(got.has_value());
    Vec want = kOpening;
    want.insert(want.end(), {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 'u', 'p'});
    want.insert(want.end(), {0x00, 0x04, 0x00, 0x00, 0x03, 0x00});
    CO_ASSERT_EQ(*got, want);
  }());
}

// Runs until its stream fails: reads (the peer's frames change the session
// id) or writes (which read it).
Task<void> ReadUntilError(ConnPtr c, std::shared_ptr<std::atomic<int>> done) {
  Vec buf(512);
  while (co_await c->Read(buf)) {
  }
  ++*done;
}
Task<void> WriteUntilError(ConnPtr c, std::shared_ptr<std::atomic<int>> done) {
  const Vec d(1000, 'w');
  while (co_await c->Write(d)) {
  }
  ++*done;
}
Task<void> PeerFrames(ConnPtr peer) {
  Vec frames;
  for (uint16_t id = 1; id <= 200; ++id) {
    const Vec f = {0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x02, 0x01, 0x00,
                   0x01, 'r'};
    frames.insert(frames.end(), f.begin(), f.end());
  }
  (void)co_await peer->Write(frames);
  Vec sink(65536);
  while (co_await peer->Read(sink)) {
  }
}

// A reader and a writer on the connection's loop while the test thread
// closes it: both end, the close runs on the loop.
TEST(Mux, CloseFromAnotherThreadEndsReaderAndWriter) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto p = zarvo::testing::RunOn(ex, MakeTcpPair());
  auto m = NewMux(p.a, 0, 0, "127.0.0.1");
  auto done = std::make_shared<std::atomic<int>>(0);
  async::Spawn(ex, PeerFrames(p.b));
  async::Spawn(ex, ReadUntilError(m, done));
  async::Spawn(ex, WriteUntilError(m, done));
  m->Close();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return done->load() == 2; }));
  p.b->Close();
}

// A stream whose writes never complete on their own: they end when the
// write deadline passes (or the stream is closed).
class StalledConn final : public net::Conn, public std::enable_shared_from_this<StalledConn> {
 public:
  explicit StalledConn(net::Executor ex) : ex_(ex), timer_(ex) {}
  Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  Task<Result<size_t>> Write(net::ConstBytes) override {
    if (deadline_) {
      timer_.expires_at(*deadline_);
    } else {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
    }
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return Fail(errs::DeadlineExceeded());
  }
  // Closed (and seen so) on its loop, where the timer lives.
  void Close() override {
    boost::asio::post(ex_, [self = shared_from_this()] {
      self->timer_.cancel();
      self->closed = true;
    });
  }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    deadline_ = d;
    setDeadline = d;
    return {};
  }
  net::Executor GetExecutor() const override { return ex_; }

  std::atomic<bool> closed{false};
  net::Deadline setDeadline;

 private:
  net::Executor ex_;
  boost::asio::steady_timer timer_;
  net::Deadline deadline_;
};

TEST(Mux, CloseIsBoundedOnAStalledWrite) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto stalled = std::make_shared<StalledConn>(ex);
  auto m = NewMux(stalled, 0, 0, "127.0.0.1");
  const auto before = std::chrono::steady_clock::now();
  m->Close();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return stalled->closed.load(); }));
  ASSERT_TRUE(stalled->setDeadline.has_value());
  // The end frame's write had a budget of about a second.
  EXPECT_LE(*stalled->setDeadline - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace zarvo::v2rayplugin
