#include <gtest/gtest.h>

#include <atomic>

#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/yamux/session.h"
#include "tests/support/coro.h"

namespace zarvo::yamux {
namespace {

using namespace std::chrono_literals;
using net::testutil::MakeTcpPair;
using net::testutil::RandomBytes;
using net::testutil::ReadAll;
using zarvo::testing::Await;
using Bytes = std::vector<uint8_t>;

Task<void> EchoStream(std::shared_ptr<Stream> st) {
  std::vector<uint8_t> buf(20000);
  for (;;) {
    auto r = co_await st->Read(buf);
    if (!r) break;
    if (!co_await st->Write(net::ConstBytes(buf).first(*r))) break;
  }
  (void)co_await st->CloseWrite();
}

Task<void> EchoServer(std::shared_ptr<Session> s) {
  for (;;) {
    auto st = co_await s->AcceptStream();
    if (!st) co_return;
    async::Spawn((*st)->GetExecutor(), EchoStream(*st));
  }
}

struct Reading {
  std::optional<Result<Bytes>> out;
  async::Notifier done;
};

Task<void> ReadInto(net::ConnPtr conn, std::shared_ptr<Reading> r) {
  r->out.emplace(co_await ReadAll(conn));
  r->done.Notify();
}

Task<Result<Bytes>> RoundTrip(std::shared_ptr<Session> c, Bytes data) {
  auto st = co_await c->OpenStream();
  if (!st) co_return Fail(st.error());
  net::ConnPtr conn = *st;
  // Read while writing: the echo stalls once a window of it is unread.
  auto reading = std::make_shared<Reading>();
  const uint64_t gen = reading->done.Generation();
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, ReadInto(conn, reading));
  if (auto w = co_await conn->Write(data); !w) co_return Fail(w.error());
  if (auto cw = co_await conn->CloseWrite(); !cw) co_return Fail(cw.error());
  co_await reading->done.Wait(gen);
  conn->Close();
  co_return std::move(*reading->out);
}

// Streams larger than several windows, many at once: window updates flow
// both ways and nothing is lost or reordered.
TEST(YamuxSession, EchoManyStreamsBeyondTheWindow) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto c = Session::Client(pair.a);
    auto s = Session::Server(pair.b);
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    async::Spawn(pair.b->GetExecutor(), EchoServer(*s));
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr int kStreams = 6;
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < kStreams; ++i) sent.push_back(RandomBytes(700000 + i * 977, i + 1));
    std::vector<std::shared_ptr<std::optional<Result<Bytes>>>> outs;
    async::Notifier done;
    std::atomic<int> left{kStreams};
    for (auto& d : sent) {
      auto out = std::make_shared<std::optional<Result<Bytes>>>();
      outs.push_back(out);
      async::Spawn(ex,
                   [](std::shared_ptr<Session> c, Bytes d, std::shared_ptr<std::optional<Result<Bytes>>> out,
                      async::Notifier done, std::atomic<int>* left) -> Task<void> {
                     out->emplace(co_await RoundTrip(c, std::move(d)));
                     left->fetch_sub(1);
                     done.Notify();
                   }(*c, d, out, done, &left));
    }
    while (left.load() > 0) {
      auto gen = done.Generation();
      if (left.load() == 0) break;
      co_await done.Wait(gen);
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      CO_ASSERT_OK(**outs[i]);
      CO_ASSERT_TRUE(***outs[i] == sent[i]);
    }
    (*c)->Close();
    (*s)->Close();
  }());
}

// Ids: the client's odd from 1, the server's even from 2; either side may
// open, and a half-closed stream still carries the other direction.
TEST(YamuxSession, IdsAndHalfClose) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto c = Session::Client(pair.a);
    auto s = Session::Server(pair.b);
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    auto a1 = co_await (*c)->OpenStream();
    auto a2 = co_await (*c)->OpenStream();
    auto b1 = co_await (*s)->OpenStream();
    CO_ASSERT_OK(a1);
    CO_ASSERT_OK(a2);
    CO_ASSERT_OK(b1);
    EXPECT_EQ((*a1)->ID(), 1u);
    EXPECT_EQ((*a2)->ID(), 3u);
    EXPECT_EQ((*b1)->ID(), 2u);
    auto x1 = co_await (*s)->AcceptStream();
    auto y1 = co_await (*c)->AcceptStream();
    CO_ASSERT_OK(x1);
    CO_ASSERT_OK(y1);
    EXPECT_EQ((*x1)->ID(), 1u);
    EXPECT_EQ((*y1)->ID(), 2u);
    // a1 ends its half; x1 reads the end and still answers.
    const Bytes ping{'p', 'i', 'n', 'g'}, pong{'p', 'o', 'n', 'g'}, one{1};
    CO_ASSERT_OK(co_await (*a1)->Write(ping));
    CO_ASSERT_OK(co_await (*a1)->CloseWrite());
    auto got = co_await ReadAll(*x1);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, ping);
    CO_ASSERT_OK(co_await (*x1)->Write(pong));
    (*x1)->Close();
    auto back = co_await ReadAll(*a1);
    CO_ASSERT_OK(back);
    EXPECT_EQ(*back, pong);
    // A write after our FIN is refused.
    EXPECT_FALSE(co_await (*a1)->Write(one));
    (*c)->Close();
    EXPECT_TRUE((*c)->IsClosed());
    EXPECT_FALSE(co_await (*c)->OpenStream());
    (*s)->Close();
  }());
}

Bytes F(Header h, Bytes data = {}) { return EncodeFrame(h, data); }
// Sends one frame built outside the await.
#define SEND(peer, ...)                                    \
  do {                                                     \
    auto frame_ = F(__VA_ARGS__);                          \
    CO_ASSERT_OK(co_await (peer).Send(std::move(frame_))); \
  } while (0)

// A raw peer: frames written by hand, what the session answers read back.
struct RawPeer {
  net::ConnPtr conn;
  FrameDecoder dec{1u << 31};
  // Frames are built before the await (no temporaries inside it).
  Task<Result<void>> Send(Bytes b) {
    auto w = co_await conn->Write(b);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  // The next frame the session sent; an error once the connection ended.
  Task<Result<Frame>> Next() {
    Bytes buf(4096);
    for (;;) {
      auto f = dec.Next();
      if (!f) co_return Fail(f.error());
      if (*f) co_return std::move(**f);
      auto n = co_await conn->Read(buf);
      if (!n) co_return Fail(n.error());
      dec.Feed(net::ConstBytes(buf).first(*n));
    }
  }
};

// Hostile frames: each ends the session, with a protocol-error go-away
// where the peer is owed one.
TEST(YamuxSession, HostileFramesEndTheSession) {
  struct Case {
    const char* what;
    std::vector<std::pair<Header, Bytes>> frames;
    const Error* cause;
    bool goAway;
  };
  const Bytes big(initialStreamWindow, 7);
  std::vector<Case> cases = {
      {"unknown version", {{Header{2, typeData, flagSYN, 1, 0}, {}}}, &ErrInvalidVersion(), true},
      {"unknown type", {{Header{0, 9, 0, 1, 0}, {}}}, &ErrInvalidMsgType(), true},
      {"duplicate SYN",
       {{Header{0, typeWindowUpdate, flagSYN, 1, 0}, {}}, {Header{0, typeWindowUpdate, flagSYN, 1, 0}, {}}},
       &ErrDuplicateStream(),
       true},
      {"more data than the window",
       {{Header{0, typeData, flagSYN, 1, 0}, big}, {Header{0, typeData, 0, 1, 0}, Bytes{1}}},
       &ErrRecvWindowExceeded(),
       true},
      {"go-away with a protocol error",
       {{Header{0, typeGoAway, 0, 0, goAwayProtoErr}, {}}},
       &ErrProtocolGoAway(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Await([](Case c) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      Config cfg = DefaultConfig();
      cfg.EnableKeepAlive = false;
      auto s = Session::Server(pair.b, cfg);
      CO_ASSERT_OK(s);
      RawPeer peer{pair.a};
      for (auto& [h, d] : c.frames) {
        auto b = EncodeFrame(h, d);
        CO_ASSERT_OK(co_await peer.Send(std::move(b)));
      }
      bool sawGoAway = false;
      for (;;) {
        auto f = co_await peer.Next();
        if (!f) break;
        if (f->hdr.type == typeGoAway && f->hdr.length == goAwayProtoErr) sawGoAway = true;
      }
      EXPECT_EQ(sawGoAway, c.goAway);
      auto accepted = co_await (*s)->AcceptStream();
      while (accepted) accepted = co_await (*s)->AcceptStream();
      EXPECT_TRUE((*s)->IsEnded());
      EXPECT_EQ((*s)->Cause().Text(), c.cause->Text());
    }(c));
  }
}

// Pings are answered with the same value; a normal go-away stops new
// streams but keeps the session; frames for unknown streams are dropped;
// an accepted stream is acknowledged.
TEST(YamuxSession, PingGoAwayAndStrayFrames) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    Config cfg = DefaultConfig();
    cfg.EnableKeepAlive = false;
    auto s = Session::Server(pair.b, cfg);
    CO_ASSERT_OK(s);
    RawPeer peer{pair.a};
    SEND(peer, Header{0, typeData, 0, 99, 0}, Bytes{1, 2, 3});
    SEND(peer, Header{0, typePing, flagSYN, 0, 4242});
    auto pong = co_await peer.Next();
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->hdr.type, typePing);
    EXPECT_EQ(pong->hdr.flags, flagACK);
    EXPECT_EQ(pong->hdr.length, 4242u);
    SEND(peer, Header{0, typeData, flagSYN, 1, 0}, Bytes{'h', 'i'});
    auto st = co_await (*s)->AcceptStream();
    CO_ASSERT_OK(st);
    auto ack = co_await peer.Next();
    CO_ASSERT_OK(ack);
    EXPECT_EQ(ack->hdr.type, typeWindowUpdate);
    EXPECT_EQ(ack->hdr.flags, flagACK);
    EXPECT_EQ(ack->hdr.streamID, 1u);
    Bytes buf(8);
    auto n = co_await (*st)->Read(buf);
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, 2u);
    SEND(peer, Header{0, typeGoAway, 0, 0, goAwayNormal});
    // The go-away is read before the next ping's answer comes back.
    SEND(peer, Header{0, typePing, flagSYN, 0, 1});
    CO_ASSERT_OK(co_await peer.Next());
    EXPECT_TRUE((*s)->RemoteGoAway());
    auto refused = co_await (*s)->OpenStream();
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), ErrRemoteGoAway().Text());
    EXPECT_FALSE((*s)->IsEnded());
    // A reset ends the stream's reads.
    SEND(peer, Header{0, typeWindowUpdate, flagRST, 1, 0});
    auto r = co_await (*st)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), ErrConnectionReset().Text());
    (*s)->Close();
  }());
}

// A full accept backlog resets the next stream instead of queueing it.
TEST(YamuxSession, BacklogOverflowResets) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    Config cfg = DefaultConfig();
    cfg.EnableKeepAlive = false;
    cfg.AcceptBacklog = 2;
    auto s = Session::Server(pair.b, cfg);
    CO_ASSERT_OK(s);
    RawPeer peer{pair.a};
    for (uint32_t id : {1u, 3u, 5u}) SEND(peer, Header{0, typeWindowUpdate, flagSYN, id, 0});
    auto f = co_await peer.Next();
    CO_ASSERT_OK(f);
    EXPECT_EQ(f->hdr.streamID, 5u);
    EXPECT_EQ(f->hdr.flags, flagRST);
    EXPECT_EQ((*s)->NumStreams(), 2u);
    (*s)->Close();
  }());
}

// A peer that never answers pings: the session ends with the keep-alive
// time-out.
TEST(YamuxSession, SilentPeerTimesOut) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    Config cfg = DefaultConfig();
    cfg.KeepAliveInterval = 20ms;
    cfg.ConnectionWriteTimeout = 50ms;
    auto c = Session::Client(pair.a, cfg);
    CO_ASSERT_OK(c);
    auto st = co_await (*c)->AcceptStream();
    CO_ASSERT_FALSE(st);
    EXPECT_EQ((*c)->Cause().Text(), ErrKeepAliveTimeout().Text());
    pair.b->Close();
  }());
}

// Streams used from other loops than the session's.
TEST(YamuxSession, StreamsFromAnotherLoop) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto c = Session::Client(pair.a);
    auto s = Session::Server(pair.b);
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    async::Spawn(pair.b->GetExecutor(), EchoServer(*s));
    auto other = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto data = RandomBytes(600000, 9);
    auto trip = RoundTrip(*c, data);
    auto r = co_await boost::asio::co_spawn(other, std::move(trip), boost::asio::use_awaitable);
    CO_ASSERT_OK(r);
    EXPECT_TRUE(*r == data);
    (*c)->Close();
    (*s)->Close();
  }());
}

}  // namespace
}  // namespace zarvo::yamux
