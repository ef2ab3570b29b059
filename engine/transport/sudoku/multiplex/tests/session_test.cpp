/*
 * Runs real multiplex sessions over loopback TCP and checks them from both ends. Some tests join a
 * client and a server session and compare bytes that travelled through an echo or a one-way
 * download. Others put one session opposite a plain connection, so that exact frames can be sent
 * and the replies read back in order. Stream data, limits and resets are checked first on one
 * event loop; the last test places the sessions on two loops and closes a stream from a third
 * thread. The coroutine helpers return failures as results, while the test bodies assert on them.
 */
#include <gtest/gtest.h>

#include <future>

#include "engine/common/async/timeout.h"
#include "engine/transport/sudoku/multiplex/session.h"
#include "engine/transport/sudoku/tests/sudoku_testutil.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudokumux {
namespace {

using zarvo::testing::Await;
namespace tu = zarvo::sudoku::testutil;

// One decoded frame. On the wire it is a nine-byte header, made of the type byte, a big-endian id
// and a big-endian payload length, followed by the payload.
struct Frame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

// Reads exactly one frame and leaves the following bytes on the connection, so repeated calls walk
// through the session's output in order. Header bytes 00 00 00 07 and 00 00 00 03 after the type
// give id 7 and a three-byte payload.
net::Task<Result<Frame>> ReadFrame(net::ConnPtr c) {
  uint8_t h[9];
  if (auto r = co_await net::ReadFull(c, h); !r) co_return Fail(r.error());
  Frame f;
  f.type = h[0];
  // The casts come before the shifts because a plain uint8_t promotes to signed int, where a top
  // byte of 0x80 or more would be shifted into the sign bit.
  f.id = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
  uint32_t n = (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
  f.payload.resize(n);
  // Keepalive and ping frames have no payload, so they are complete after the header and need no
  // second read.
  if (n) {
    if (auto r = co_await net::ReadFull(c, f.payload); !r) co_return Fail(r.error());
  }
  co_return f;
}

// Encodes the layout that ReadFrame decodes. A given claimed value goes into the length field in
// place of the real size, which lets a test announce bytes it never sends; ~0u is reserved to mean
// the real size.
std::vector<uint8_t> FrameBytes(uint8_t type, uint32_t id, std::vector<uint8_t> payload,
                                uint32_t claimed = ~0u) {
  uint32_t n = claimed == ~0u ? static_cast<uint32_t>(payload.size()) : claimed;
  std::vector<uint8_t> out{type,
                           static_cast<uint8_t>(id >> 24),
                           static_cast<uint8_t>(id >> 16),
                           static_cast<uint8_t>(id >> 8),
                           static_cast<uint8_t>(id),
                           static_cast<uint8_t>(n >> 24),
                           static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Collects n bytes even when they arrive in several frames, and turns an early end into an error
// instead of a short result. Streams are passed here as ordinary connections.
net::Task<Result<std::vector<uint8_t>>> ReadN(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> b(n);
  if (auto r = co_await net::ReadFull(c, b); !r) co_return Fail(r.error());
  co_return b;
}

// Accepts up to n streams and gives each its own echo task. It returns after the last accept
// without waiting for those tasks, and stops early when accepting fails.
net::Task<void> EchoAll(std::shared_ptr<Session> s, int n) {
  for (int i = 0; i < n; ++i) {
    auto a = co_await s->AcceptStream();
    if (!a) co_return;
    // The lambda captures nothing and takes the stream and payload as parameters. Parameters are
    // kept in the coroutine's frame, whereas captures would die with the temporary lambda at the
    // end of this statement.
    async::Spawn(a->stream->GetExecutor(),
                 [](std::shared_ptr<Stream> st, std::vector<uint8_t> p) -> net::Task<void> {
                   std::vector<uint8_t> buf(70000);
                   (void)co_await st->Write(p);  // the open payload first
                   for (;;) {
                     auto r = co_await st->Read(buf);
                     // The other side's CloseWrite arrives here as a read error. Leaving the loop
                     // leads to our own CloseWrite, which in turn gives the other side its EOF.
                     if (!r) break;
                     if (!co_await st->Write(net::ConstBytes(buf).first(*r))) break;
                   }
                   (void)co_await st->CloseWrite();
                 }(a->stream, a->payload));
  }
}

// A client and a server session over loopback TCP.
struct Sessions {
  std::shared_ptr<Session> client, server;
};

net::Task<Sessions> SessionPair() {
  auto pair = co_await tu::MakeTcpPair();
  auto client = Session::NewClientSession(pair.client);
  auto server = Session::NewServerSession(pair.server);
  co_return Sessions{*client, *server};
}

// Keeps 16 streams open at once but transfers on them one after another, so each exchange runs
// while the session still tracks the others. Afterwards it checks that closing one side ends both.
net::Task<void> ManyStreams() {
  auto [client, server] = co_await SessionPair();
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned, not awaited: EchoAll would otherwise wait for streams that are opened only further
  // down.
  async::Spawn(ex, EchoAll(server, 16));
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 16; ++i) {
    // The stream's number is its open payload. The echo sends that byte back first, so a mix-up
    // between streams shows in the first byte.
    std::vector<uint8_t> open{static_cast<uint8_t>(i)};
    auto st = co_await client->OpenStream(open);
    CO_ASSERT_OK(st);
    streams.push_back(*st);
  }
  for (int i = 0; i < 16; ++i) {
    // Sizes run from 1000 bytes for stream 0 to 751000 for stream 15, from less than one frame to
    // several.
    auto data = zarvo::testing::FillBytes(static_cast<size_t>(1000 + i * 50000), static_cast<uint32_t>(i));
    // The whole body is written before any echo is read. That works because the largest echo,
    // 751001 bytes, stays well below the 4 MiB a stream may hold unread.
    CO_ASSERT_OK(co_await streams[i]->Write(data));
    // Without this the echo task would keep waiting for more data, and the drain below would never
    // reach EOF.
    CO_ASSERT_OK(co_await streams[i]->CloseWrite());
    auto [got, err] = co_await zarvo::testing::Drain(streams[i], 9000);
    CO_ASSERT_TRUE(err && Is(*err, errs::EOF_()));
    std::vector<uint8_t> want{static_cast<uint8_t>(i)};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(got, want) << i;
  }
  client->Close();
  // Only the client was closed, so this wait returns only if the end of the connection also ends
  // the server session.
  co_await server->Done().Wait();
  std::vector<uint8_t> none;
  auto after = co_await client->OpenStream(none);
  CO_ASSERT_FALSE(after);
}

TEST(SudokuMux, ManyStreamsOverOneConnection) { Await(ManyStreams()); }

// A session against a peer that speaks raw frames.
struct Raw {
  // The session under test and the bare connection opposite it, on which the test plays the remote
  // side by hand.
  std::shared_ptr<Session> session;
  net::ConnPtr peer;
};

net::Task<Raw> RawPeer(bool server, std::chrono::milliseconds keepalive = kKeepalive,
                       std::chrono::milliseconds receive_wait = kReceiveWait) {
  // The session takes the same end of the TCP pair in both cases. The server flag selects only its
  // role in the protocol, not which side dialled.
  auto pair = co_await tu::MakeTcpPair();
  auto s = server ? Session::NewServerSession(pair.server, keepalive, receive_wait)
                  : Session::NewClientSession(pair.server, keepalive, receive_wait);
  co_return Raw{*s, pair.client};
}

net::Task<void> ProtocolRules() {
  // Keepalive changes nothing; a ping gets one pong.
  auto r = co_await RawPeer(true);
  // The keepalive goes ahead of the ping in a single write. If the session answered it, that
  // answer would be read below before the pong.
  auto w = FrameBytes(frameData, 0, {});
  auto ping = FrameBytes(framePing, 0, {});
  w.insert(w.end(), ping.begin(), ping.end());
  CO_ASSERT_OK(co_await r.peer->Write(w));
  auto f = co_await ReadFrame(r.peer);
  CO_ASSERT_OK(f);
  EXPECT_EQ(f->type, framePong);
  EXPECT_EQ(f->id, 0u);

  // Opens: id 0, an id in use, and data on the opened stream.
  auto o = FrameBytes(frameOpen, 0, {});
  auto o7 = FrameBytes(frameOpen, 7, {'h', 'i'});
  auto o7b = FrameBytes(frameOpen, 7, {});
  auto d7 = FrameBytes(frameData, 7, {1, 2, 3});
  std::vector<uint8_t> all;
  // One write carries all four frames, so the replies must come back in the order in which the
  // session handled them.
  for (auto* v : {&o, &o7, &o7b, &d7}) all.insert(all.end(), v->begin(), v->end());
  CO_ASSERT_OK(co_await r.peer->Write(all));
  struct Want {
    uint8_t type;
    uint32_t id;
    std::string payload;
  } wants[] = {{frameReset, 0, "invalid stream id"},
               {frameClose, 0, ""},
               {frameReset, 7, "stream already exists"},
               {frameClose, 7, ""}};
  // Two opens are refused, each with a reset and then a close. The good open and the data frame
  // cause no reply, so exactly these four frames are expected.
  for (const auto& want : wants) {
    auto g = co_await ReadFrame(r.peer);
    CO_ASSERT_OK(g);
    EXPECT_EQ(g->type, want.type);
    EXPECT_EQ(g->id, want.id);
    EXPECT_EQ(std::string(g->payload.begin(), g->payload.end()), want.payload);
  }
  // The refusals for id 7 concern the second open only. The first stream 7 is still delivered with
  // its own payload, and its data can be read.
  auto a = co_await r.session->AcceptStream();
  CO_ASSERT_OK(a);
  EXPECT_EQ(a->payload, (std::vector<uint8_t>{'h', 'i'}));
  std::vector<uint8_t> buf(16);
  auto n = co_await a->stream->Read(buf);
  CO_ASSERT_OK(n);
  EXPECT_EQ(*n, 3u);

  // A write of 300000 bytes: frames of 131072, 131072 and 37856.
  auto big = zarvo::testing::FillBytes(300000, 3);
  CO_ASSERT_OK(co_await a->stream->Write(big));
  // Sent chunks stop at 131072 bytes, half of the 262144 that a session accepts in one incoming
  // frame.
  for (uint32_t size : {131072u, 131072u, 37856u}) {
    auto g = co_await ReadFrame(r.peer);
    CO_ASSERT_OK(g);
    EXPECT_EQ(g->type, frameData);
    EXPECT_EQ(g->payload.size(), size);
  }

  // A reset with a padded reason; data before it is still delivered.
  auto d = FrameBytes(frameData, 7, {9});
  // The spaces and line ending around the word must be stripped, since the error text is compared
  // with exactly "gone".
  auto rs = FrameBytes(frameReset, 7, {' ', 'g', 'o', 'n', 'e', '\r', '\n'});
  d.insert(d.end(), rs.begin(), rs.end());
  CO_ASSERT_OK(co_await r.peer->Write(d));
  // Data and reset were sent together, so the reset may already be known when this read starts.
  // The byte queued before it must still come first, and only the next read reports the reset.
  auto first = co_await a->stream->Read(buf);
  CO_ASSERT_OK(first);
  EXPECT_EQ(buf[0], 9);
  auto gone = co_await a->stream->Read(buf);
  CO_ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), std::string("gone"));
  r.session->Close();
}

TEST(SudokuMux, ProtocolRules) { Await(ProtocolRules()); }

// Each bad frame ends the whole session, not just one stream, so every case needs a fresh session.
// The valid case at the end pins the length limit from the other side.
net::Task<void> FatalFrames() {
  struct Case {
    std::vector<uint8_t> wire;
    const char* err;
  } cases[] = {
      {FrameBytes(framePing, 0, {1}), "invalid mux ping frame"},
      {FrameBytes(framePing, 3, {}), "invalid mux ping frame"},
      {FrameBytes(framePong, 0, {1}), "invalid mux pong frame"},
      {FrameBytes(9, 0, {}), "unknown mux frame type: 9"},
      {FrameBytes(frameData, 1, {}, 262145), "invalid mux frame length: 262145"},
  };
  for (const auto& c : cases) {
    auto r = co_await RawPeer(true);
    CO_ASSERT_OK(co_await r.peer->Write(c.wire));
    // The oversized case sends a header and none of the 262145 bytes it announces. This wait
    // therefore ends only if the length is refused before the payload is read.
    co_await r.session->Done().Wait();
    // A dead session hands the reason for its end to AcceptStream, which is where the exact error
    // text can be checked.
    auto acc = co_await r.session->AcceptStream();
    CO_ASSERT_FALSE(acc);
    EXPECT_EQ(acc.error().Text(), c.err);
  }
  // 262144 is fine.
  auto r = co_await RawPeer(true);
  auto open = FrameBytes(frameOpen, 1, {});
  auto full = FrameBytes(frameData, 1, std::vector<uint8_t>(262144, 4));
  open.insert(open.end(), full.begin(), full.end());
  CO_ASSERT_OK(co_await r.peer->Write(open));
  auto a = co_await r.session->AcceptStream();
  CO_ASSERT_OK(a);
  auto got = co_await ReadN(a->stream, 262144);
  CO_ASSERT_OK(got);
  // The largest allowed payload came through whole and the session is still open, so the limit is
  // inclusive: 262144 passes and 262145 is fatal.
  EXPECT_FALSE(r.session->IsClosed());
  r.session->Close();
}

TEST(SudokuMux, FatalFrames) { Await(FatalFrames()); }

// Opens stream 5 and fills it to exactly the 4 MiB a stream may hold, then
// sends one byte more and opens stream 7 behind it.
net::Task<Result<AcceptedStream>> FillStreamFive(Raw& r) {
  auto w = FrameBytes(frameOpen, 5, {});
  // Sixteen frames of 262144 bytes make 4194304, exactly the bound, so the session can queue them
  // all although nobody is reading yet.
  for (int i = 0; i < 16; ++i) {
    auto d = FrameBytes(frameData, 5, std::vector<uint8_t>(262144, 1));
    w.insert(w.end(), d.begin(), d.end());
  }
  if (auto wr = co_await r.peer->Write(w); !wr) co_return Fail(wr.error());
  auto a = co_await r.session->AcceptStream();
  if (!a) co_return Fail(a.error());
  // The extra byte is 2 while the filling is all 1, so a test can recognise it at the end of the
  // data. The open for stream 7 follows on the same connection and cannot be handled until this
  // byte has been dealt with.
  auto more = FrameBytes(frameData, 5, {2});
  auto open7 = FrameBytes(frameOpen, 7, {'h', 'i'});
  more.insert(more.end(), open7.begin(), open7.end());
  if (auto wr = co_await r.peer->Write(more); !wr) co_return Fail(wr.error());
  co_return a;
}

net::Task<void> Pause(std::chrono::milliseconds d) {
  auto bg = async::Context::Background();
  // Nothing cancels the background context, so the sleep runs its full time and its result can be
  // dropped.
  auto sleep = async::Sleep(bg, d);
  (void)co_await std::move(sleep);
}

// Polls (a safety net of 30 s, never the verdict) until a full stream holds
// the session's read loop.
net::Task<bool> LoopHeld(std::shared_ptr<Session> s) {
  // 6000 rounds of 5 ms make up the 30 s. Running out returns false, and the caller's assertion
  // then fails.
  for (int i = 0; i < 6000; ++i) {
    if (s->ReceiveHeldForTest()) co_return true;
    auto pause = Pause(std::chrono::milliseconds(5));
    co_await std::move(pause);
  }
  co_return false;
}

// A reader that never reads: the stream is reset after the receive wait,
// keeping the 4 MiB it holds, and the session's other streams carry on.
net::Task<void> ReceiveBound() {
  const auto wait = std::chrono::milliseconds(300);
  auto r = co_await RawPeer(true, kKeepalive, wait);
  // The clock starts before the stream is filled. Slow setup can only lengthen the measured time,
  // so the check against the lower bound does not depend on the machine's speed.
  const auto start = async::Clock::now();
  auto a = co_await FillStreamFive(r);
  CO_ASSERT_OK(a);
  auto reset = co_await ReadFrame(r.peer);
  CO_ASSERT_OK(reset);
  EXPECT_GE(async::Clock::now() - start, wait);
  EXPECT_EQ(reset->type, frameReset);
  EXPECT_EQ(reset->id, 5u);
  EXPECT_EQ(std::string(reset->payload.begin(), reset->payload.end()), std::string("mux receive queue full"));
  auto close = co_await ReadFrame(r.peer);
  CO_ASSERT_OK(close);
  EXPECT_EQ(close->type, frameClose);
  // The count is exactly the bound: what was queued before the reset stays readable, the byte past
  // it is dropped, and the reset's reason follows as the error.
  auto [got, err] = co_await zarvo::testing::Drain(a->stream, 1 << 20);
  EXPECT_EQ(got.size(), 4194304u);
  CO_ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), std::string("mux receive queue full"));
  // Stream 7 was waiting behind the dropped byte, so accepting it shows that the read loop has
  // moved on.
  auto seven = co_await r.session->AcceptStream();
  CO_ASSERT_OK(seven);
  EXPECT_EQ(seven->stream->id(), 7u);
  EXPECT_EQ(seven->payload, (std::vector<uint8_t>{'h', 'i'}));
  auto d7 = FrameBytes(frameData, 7, {'o', 'k'});
  CO_ASSERT_OK(co_await r.peer->Write(d7));
  auto got7 = co_await ReadN(seven->stream, 2);
  CO_ASSERT_OK(got7);
  EXPECT_EQ(*got7, (std::vector<uint8_t>{'o', 'k'}));
  r.session->Close();
}

TEST(SudokuMux, ReceiveBound) { Await(ReceiveBound()); }

// While a full stream holds the read loop (with a wait far longer than any
// test), the reader making room, closing its stream, or the session closing
// releases the loop at once.
net::Task<void> HeldLoopReleased(int how) {
  // The value of how picks the release: 0 reads from the stream, 1 closes it and 2 closes the
  // session. With a receive wait of one hour, the timeout cannot be what frees the loop.
  auto r = co_await RawPeer(true, kKeepalive, std::chrono::hours(1));
  auto a = co_await FillStreamFive(r);
  CO_ASSERT_OK(a);
  // The release means something only once the loop is really held; acting earlier could pass
  // without testing it.
  CO_ASSERT_TRUE(co_await LoopHeld(r.session));
  if (how == 2) {
    // The weak pointer watches the session without keeping it alive. The test then drops its own
    // session and stream references, so expiry shows that the held loop has ended and released its
    // share.
    std::weak_ptr<Session> weak = r.session;
    r.session->Close();
    r.session.reset();
    a->stream.reset();
    auto gone = [](std::weak_ptr<Session> w) -> net::Task<bool> {
      for (int i = 0; i < 6000 && !w.expired(); ++i) {
        auto pause = Pause(std::chrono::milliseconds(5));
        co_await std::move(pause);
      }
      co_return w.expired();
    }(weak);
    // The held read loop has let go of the session.
    EXPECT_TRUE(co_await std::move(gone));
    co_return;
  }
  if (how == 0) {
    std::vector<uint8_t> b(1000);
    // One short read is enough, because only a single byte is waiting for room.
    CO_ASSERT_OK(co_await a->stream->Read(b));
  } else {
    a->stream->Close();
  }
  auto seven = co_await r.session->AcceptStream();
  CO_ASSERT_OK(seven);
  EXPECT_EQ(seven->stream->id(), 7u);
  EXPECT_FALSE(r.session->ReceiveHeldForTest());
  if (how == 0) {
    // Nothing lost: the byte past the bound follows the 4 MiB.
    auto rest = [](std::shared_ptr<Stream> st) -> net::Task<std::pair<size_t, uint8_t>> {
      std::vector<uint8_t> b(1 << 20);
      size_t total = 0;
      uint8_t last = 0;
      // The stream stays open and no EOF will come, so the loop must stop at the exact count.
      // After the first 1000 bytes that is 4194304 - 1000 + 1 = 4193305, and a further read would
      // wait forever.
      while (total < 4194304u - 1000u + 1u) {
        auto n = co_await st->Read(b);
        if (!n) break;
        total += *n;
        last = b[*n - 1];
      }
      co_return std::pair{total, last};
    }(a->stream);
    auto [got, err] = co_await std::move(rest);
    EXPECT_EQ(got, 4194304u - 1000u + 1u);
    // Despite its name, err holds the last byte read. The value 2 is the byte that FillStreamFive
    // sent past the bound.
    EXPECT_EQ(err, 2);
  }
  r.session->Close();
}

TEST(SudokuMux, HeldLoopReleasedByReadCloseAndSessionClose) {
  for (int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    Await(HeldLoopReleased(how));
  }
}

// A reader slower than the connection, but steady, gets every byte of a
// download three times the bound: the loop waits for it instead of
// resetting.
net::Task<void> SlowReaderGetsEverything() {
  auto [client, server] = co_await SessionPair();
  // 12 << 20 is 12582912 bytes, three times the 4194304 a stream may hold. Shared ownership keeps
  // the buffer alive for both the writer task and the comparison at the end.
  const auto data = std::make_shared<std::vector<uint8_t>>(zarvo::testing::FillBytes(12 << 20, 47));
  std::vector<uint8_t> open;
  auto st = co_await client->OpenStream(open);
  CO_ASSERT_OK(st);
  auto a = co_await server->AcceptStream();
  CO_ASSERT_OK(a);
  // The writer runs beside the reader, because a body this far over the bound cannot be taken in
  // until the reader makes room.
  async::Spawn(a->stream->GetExecutor(),
               [](std::shared_ptr<Stream> w, std::shared_ptr<std::vector<uint8_t>> d) -> net::Task<void> {
                 (void)co_await w->Write(*d);
                 (void)co_await w->CloseWrite();
               }(a->stream, data));
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await (*st)->Read(buf);
    // A reset for a full queue would also end the loop here, but with another text, so the check
    // for EOF separates a complete download from one cut short.
    if (!n) {
      EXPECT_EQ(n.error().Text(), std::string("EOF"));
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Pacing only: the reader takes 32 KiB per 2 ms.
    auto pause = Pause(std::chrono::milliseconds(2));
    co_await std::move(pause);
  }
  EXPECT_EQ(got.size(), data->size());
  EXPECT_TRUE(got == *data);
  client->Close();
  server->Close();
}

TEST(SudokuMux, SlowReaderGetsEverything) { Await(SlowReaderGetsEverything()); }

net::Task<void> ClientSide() {
  // The 20 ms keepalive makes the idle frame arrive quickly. It also means that keepalives can
  // turn up between any later frames, so the reads below skip them.
  auto r = co_await RawPeer(false, std::chrono::milliseconds(20));
  // Idle: the keepalive arrives as an empty data frame on stream 0.
  auto ka = co_await ReadFrame(r.peer);
  CO_ASSERT_OK(ka);
  EXPECT_EQ(ka->type, frameData);
  EXPECT_EQ(ka->id, 0u);
  EXPECT_TRUE(ka->payload.empty());
  // Opens from the server side are refused; the session stays usable.
  auto o = FrameBytes(frameOpen, 3, {});
  CO_ASSERT_OK(co_await r.peer->Write(o));
  Frame f;
  do {
    auto g = co_await ReadFrame(r.peer);
    CO_ASSERT_OK(g);
    f = *g;
  } while (f.type == frameData && f.id == 0);
  EXPECT_EQ(f.type, frameReset);
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), std::string("unexpected open"));
  auto acc = co_await r.session->AcceptStream();
  CO_ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Text(), std::string("accept is not supported on client sessions"));
  std::vector<uint8_t> x{'x'};
  auto st = co_await r.session->OpenStream(x);
  CO_ASSERT_OK(st);
  EXPECT_EQ((*st)->id(), 1u);
  // Close after CloseWrite sends one close frame only.
  CO_ASSERT_OK(co_await (*st)->CloseWrite());
  co_await (*st)->CloseAsync();
  std::vector<Frame> seen;
  // The ping is a marker: its pong follows whatever the session sent before it, so reading up to
  // the pong collects the frames of the open and both closes.
  auto done = FrameBytes(framePing, 0, {});
  CO_ASSERT_OK(co_await r.peer->Write(done));
  for (;;) {
    auto g = co_await ReadFrame(r.peer);
    CO_ASSERT_OK(g);
    if (g->type == framePong) break;
    if (!(g->type == frameData && g->id == 0)) seen.push_back(*g);
  }
  if (seen.size() < 2) {
    ADD_FAILURE() << "frames seen: " << seen.size();
    co_return;
  }
  // Frames left from the refused open may come first in the list, so the checks count from the
  // end. A second close frame would push the open out of this position.
  EXPECT_EQ(seen[seen.size() - 2].type, frameOpen);
  EXPECT_EQ(seen.back().type, frameClose);
  // The peer's end closes the session and wakes everything.
  r.peer->Close();
  co_await r.session->Done().Wait();
  std::vector<uint8_t> none;
  auto open2 = co_await r.session->OpenStream(none);
  CO_ASSERT_FALSE(open2);
}

TEST(SudokuMux, ClientSide) { Await(ClientSide()); }

// When the id counter wraps, ids of streams still open are skipped.
net::Task<void> IdWrap() {
  auto r = co_await RawPeer(false);
  std::vector<uint8_t> none;
  auto first = co_await r.session->OpenStream(none);
  CO_ASSERT_OK(first);
  EXPECT_EQ((*first)->id(), 1u);
  // The next id is the counter plus one, so this gives 0xFFFFFFFF and the open after it has to
  // wrap.
  r.session->SetLastStreamIDForTest(0xFFFFFFFEu);
  auto top = co_await r.session->OpenStream(none);
  CO_ASSERT_OK(top);
  EXPECT_EQ((*top)->id(), 0xFFFFFFFFu);
  auto wrapped = co_await r.session->OpenStream(none);
  CO_ASSERT_OK(wrapped);
  // After the wrap, 0 is not a valid stream id and 1 still belongs to the first stream, which
  // leaves 2.
  EXPECT_EQ((*wrapped)->id(), 2u);
  r.session->Close();
}

TEST(SudokuMux, IdWrapSkipsOpenStreams) { Await(IdWrap()); }

}  // namespace
}  // namespace zarvo::sudokumux

namespace zarvo::sudokumux {
namespace {

// Serves one connection. EchoAll returns while echoes may still be running, so the final wait
// keeps this task and its hold on the session until the session ends.
net::Task<void> ServeEcho(std::shared_ptr<net::TcpListener> l, int streams) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = Session::NewServerSession(*c);
  if (!s) co_return;
  co_await EchoAll(*s, streams);
  co_await (*s)->Done().Wait();
}

// Runs four echo round trips and then leaves a fifth stream open for the test thread. The outer
// shared pointer is the slot through which that stream is handed over.
net::Task<void> ClientOnOtherLoop(netip::AddrPort addr, std::shared_ptr<std::shared_ptr<Stream>> parked) {
  auto c = co_await net::DialTcp(addr);
  CO_ASSERT_OK(c);
  auto s = Session::NewClientSession(*c);
  CO_ASSERT_OK(s);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> open;
    auto st = co_await (*s)->OpenStream(open);
    CO_ASSERT_OK(st);
    auto data = zarvo::testing::FillBytes(200000, static_cast<uint32_t>(i));
    CO_ASSERT_OK(co_await (*st)->Write(data));
    // The stream is not half-closed, so no EOF marks the end of the echo and the read goes by
    // count. The open payload is empty, so the echo equals the data alone.
    auto back = co_await ReadN(*st, data.size());
    CO_ASSERT_OK(back);
    EXPECT_EQ(*back, data);
  }
  std::vector<uint8_t> open;
  auto st = co_await (*s)->OpenStream(open);
  CO_ASSERT_OK(st);
  *parked = *st;
}

// The buffer lives in the coroutine's frame and so stays valid while the read is waiting.
net::Task<Result<size_t>> ReadOne(std::shared_ptr<Stream> st) {
  std::vector<uint8_t> b(16);
  co_return co_await st->Read(b);
}

// The server session on one loop, the client on the other; a stream closed
// from the test thread wakes its reader.
TEST(SudokuMux, SessionsOnTwoLoopsAndCloseFromAnotherThread) {
  auto& rt = zarvo::testing::TestRuntime();
  // Port 0 lets the system pick a free port; the client gets the real one from listener->Addr().
  auto l = net::TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::TcpListener> listener(std::move(*l));
  // Five streams: the four round trips and the parked one.
  async::Spawn(rt.ExecutorAt(0), ServeEcho(listener, 5));
  auto parked = std::make_shared<std::shared_ptr<Stream>>();
  // RunOn returns only when the client task is finished, so the slot can be read afterwards
  // without a lock.
  zarvo::testing::RunOn(rt.ExecutorAt(1), ClientOnOtherLoop(listener->Addr(), parked));
  ASSERT_TRUE(*parked);
  auto st = *parked;
  // RunOn blocks its caller until the read ends, so it gets a thread of its own and leaves the
  // test thread free to close the stream.
  auto reader =
      std::async(std::launch::async, [&] { return zarvo::testing::RunOn(rt.ExecutorAt(1), ReadOne(st)); });
  // Nothing orders this close against the start of the read, so either order has to end in the
  // same error.
  st->Close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace zarvo::sudokumux
