#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/smux/session.h"
#include "tests/support/coro.h"

namespace zarvo::smux {
namespace {

using net::testutil::MakeTcpPair;
using net::testutil::RandomBytes;
using net::testutil::ReadAll;
using zarvo::testing::Await;

// Echoes every accepted stream until its FIN, then half-closes back.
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

Task<Result<std::vector<uint8_t>>> RoundTrip(std::shared_ptr<Session> c, std::vector<uint8_t> data) {
  auto st = co_await c->OpenStream();
  if (!st) co_return Fail(st.error());
  net::ConnPtr conn = *st;
  auto reader = ReadAll(conn);
  // Write and read at once: with version 2 the echo stalls once a window of
  // it is unread.
  auto ex = co_await boost::asio::this_coro::executor;
  auto got = boost::asio::co_spawn(ex, std::move(reader), boost::asio::use_awaitable);
  if (auto w = co_await conn->Write(data); !w) co_return Fail(w.error());
  if (auto cw = co_await conn->CloseWrite(); !cw) co_return Fail(cw.error());
  auto out = co_await std::move(got);
  conn->Close();
  co_return out;
}

// A carrier whose writes wait while it is held: the session's writer is
// stuck in the middle of a write, as behind a slow link.
class HeldConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  void Hold() { held_ = true; }
  void Release() {
    held_ = false;
    changed_.Notify();
  }
  // Waits until n writes have been stopped by the hold.
  Task<void> Stopped(size_t n) {
    for (;;) {
      uint64_t gen = changed_.Generation();
      if (stopped_ >= n) co_return;
      if (!co_await changed_.Wait(gen)) co_return;
    }
  }
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (held_) {
      ++stopped_;
      changed_.Notify();
      for (;;) {
        uint64_t gen = changed_.Generation();
        if (!held_) break;
        if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
      }
    }
    co_return co_await conn_->Write(p);
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<size_t> stopped_{0};
  async::Notifier changed_;
};

// What a server saw of each stream it accepted: the bytes to its end, and
// how it ended ("EOF" when the peer's FIN came). Each stream is closed at
// its end, which frees it.
struct Accepted {
  std::map<uint32_t, std::pair<std::vector<uint8_t>, std::string>> streams;
  size_t accepted = 0;
  async::Notifier changed;

  Task<void> Serve(std::shared_ptr<Session> s) {
    for (;;) {
      auto st = co_await s->AcceptStream();
      if (!st) co_return;
      ++accepted;
      async::Spawn((*st)->GetExecutor(), Read(*st));
    }
  }
  Task<void> Read(std::shared_ptr<Stream> st) {
    std::vector<uint8_t> got, buf(16384);
    std::string end;
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) {
        end = Is(n.error(), errs::EOF_()) ? "EOF" : n.error().Text();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    st->Close();
    streams[st->ID()] = {std::move(got), std::move(end)};
    changed.Notify();
  }
  // Waits until the stream id has ended, or all accepted ones have.
  Task<void> Ended(std::optional<uint32_t> id) {
    for (;;) {
      uint64_t gen = changed.Generation();
      if (id ? streams.contains(*id) : streams.size() == accepted) co_return;
      if (!co_await changed.Wait(gen)) co_return;
    }
  }
};

Config Version(int v) {
  Config c = DefaultConfig();
  c.Version = v;
  return c;
}

// Many streams at once both versions; more than a version 2 window each, so
// the updates have to flow.
TEST(SmuxSession, EchoManyStreams) {
  for (int v : {1, 2}) {
    SCOPED_TRACE(v);
    Await([](int v) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      Config cfg = Version(v);
      cfg.MaxStreamBuffer = 32768;  // small windows, many updates
      auto c = Session::Client(pair.a, cfg);
      auto s = Session::Server(pair.b, cfg);
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(s);
      async::Spawn(pair.b->GetExecutor(), EchoServer(*s));
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<boost::asio::awaitable<Result<std::vector<uint8_t>>>> runs;
      std::vector<std::vector<uint8_t>> sent;
      for (uint32_t i = 0; i < 6; ++i) sent.push_back(RandomBytes(300000 + i * 977, i + 1));
      std::vector<std::shared_ptr<std::optional<Result<std::vector<uint8_t>>>>> outs;
      async::Notifier done;
      std::atomic<int> left{6};
      for (auto& d : sent) {
        auto out = std::make_shared<std::optional<Result<std::vector<uint8_t>>>>();
        outs.push_back(out);
        async::Spawn(ex,
                     [](std::shared_ptr<Session> c, std::vector<uint8_t> d,
                        std::shared_ptr<std::optional<Result<std::vector<uint8_t>>>> out,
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
      EXPECT_EQ((*c)->NumStreams(), 0u);
      (*c)->Close();
      (*s)->Close();
    }(v));
  }
}

// Stream ids: the client's odd from 3, the server's even from 2; the
// accepting side sees the opener's ids.
TEST(SmuxSession, StreamIDs) {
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
    EXPECT_EQ((*a1)->ID(), 3u);
    EXPECT_EQ((*a2)->ID(), 5u);
    EXPECT_EQ((*b1)->ID(), 2u);
    auto acc = co_await (*s)->AcceptStream();
    CO_ASSERT_OK(acc);
    EXPECT_EQ((*acc)->ID(), 3u);
    auto acc2 = co_await (*c)->AcceptStream();
    CO_ASSERT_OK(acc2);
    EXPECT_EQ((*acc2)->ID(), 2u);
    (*c)->Close();
    (*s)->Close();
  }());
}

// Half-close: the FIN ends the peer's reads, the other direction goes on;
// a closed stream's buffered bytes go back to the session and later data
// for it is dropped; a read deadline ends a read with "i/o timeout".
TEST(SmuxSession, HalfCloseCloseAndDeadline) {
  for (int v : {1, 2}) {
    SCOPED_TRACE(v);
    Await([](int v) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto c = Session::Client(pair.a, Version(v));
      auto s = Session::Server(pair.b, Version(v));
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(s);
      auto a = co_await (*c)->OpenStream();
      CO_ASSERT_OK(a);
      std::vector<uint8_t> hello{'h', 'i'};
      CO_ASSERT_OK(co_await (*a)->Write(hello));
      CO_ASSERT_OK(co_await (*a)->CloseWrite());
      auto wr = co_await (*a)->Write(hello);
      CO_ASSERT_FALSE(wr);
      EXPECT_EQ(wr.error().Text(), "io: read/write on closed pipe");

      auto b = co_await (*s)->AcceptStream();
      CO_ASSERT_OK(b);
      auto got = co_await ReadAll(*b);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, hello);
      auto reply = RandomBytes(100000, 9);
      CO_ASSERT_OK(co_await (*b)->Write(reply));
      (*b)->Close();
      auto back = co_await ReadAll(*a);
      CO_ASSERT_OK(back);
      EXPECT_TRUE(*back == reply);
      (*a)->Close();
      EXPECT_EQ((*s)->NumStreams(), 0u);

      // Deadline in the future ends a read that gets nothing.
      auto d = co_await (*c)->OpenStream();
      CO_ASSERT_OK(d);
      (void)(*d)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      std::vector<uint8_t> buf(10);
      auto rd = co_await (*d)->Read(buf);
      CO_ASSERT_FALSE(rd);
      EXPECT_TRUE(Is(rd.error(), errs::DeadlineExceeded()));
      (*c)->Close();
      // Reads on a stream of a closed session fail, they do not hang.
      auto after = co_await (*d)->Read(buf);
      EXPECT_FALSE(after);
      auto open = co_await (*c)->OpenStream();
      EXPECT_FALSE(open);
      (*s)->Close();
    }(v));
  }
}

// Version 1: a reader that does not read holds the whole session once the
// receive buffer is full; reading frees it again.
TEST(SmuxSession, ReceiveBufferStopsReading) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    Config cfg = DefaultConfig();
    cfg.MaxReceiveBuffer = 65536;
    cfg.MaxStreamBuffer = 65536;
    auto c = Session::Client(pair.a, cfg);
    auto s = Session::Server(pair.b, cfg);
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    auto a = co_await (*c)->OpenStream();
    CO_ASSERT_OK(a);
    auto data = RandomBytes(4 << 20, 3);
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, [](std::shared_ptr<Stream> a, std::vector<uint8_t> data) -> Task<void> {
      (void)co_await a->Write(data);
      (void)co_await a->CloseWrite();
    }(*a, data));
    auto b = co_await (*s)->AcceptStream();
    CO_ASSERT_OK(b);
    auto got = co_await ReadAll(*b);
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
    (*c)->Close();
    (*s)->Close();
  }());
}

// Hostile or silent peers end the session with their cause.
TEST(SmuxSession, PeerFaults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // written raw by the peer; empty: silent
    const char* cause;
  };
  const Case cases[] = {
      {"other version", {2, cmdSYN, 0, 0, 3, 0, 0, 0}, "invalid protocol"},
      {"unknown command", {1, 7, 0, 0, 3, 0, 0, 0}, "invalid protocol"},
      {"silent peer", {}, "io: read/write on closed pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([](std::vector<uint8_t> bytes, std::string cause) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      Config cfg = DefaultConfig();
      cfg.KeepAliveInterval = std::chrono::milliseconds(20);
      cfg.KeepAliveTimeout = std::chrono::milliseconds(60);
      auto s = Session::Server(pair.b, cfg);
      CO_ASSERT_OK(s);
      if (!bytes.empty()) {
        CO_ASSERT_OK(co_await pair.a->Write(bytes));
      }
      auto acc = co_await (*s)->AcceptStream();
      CO_ASSERT_FALSE(acc);
      EXPECT_EQ(acc.error().Text(), cause);
      EXPECT_TRUE((*s)->IsEnded());
      pair.a->Close();
    }(c.bytes, c.cause));
  }
}

// The session lives on one loop while its streams are opened, written and
// read from another.
TEST(SmuxSession, StreamsFromAnotherLoop) {
  auto& rt = zarvo::testing::TestRuntime();
  auto pair = zarvo::testing::RunOn(rt.ExecutorAt(0), MakeTcpPair());
  auto c = Session::Client(pair.a, Version(2));
  auto s = Session::Server(pair.b, Version(2));
  ASSERT_TRUE(c && s);
  async::Spawn(rt.ExecutorAt(0), EchoServer(*s));
  zarvo::testing::RunOn(rt.ExecutorAt(1), [](std::shared_ptr<Session> c) -> Task<void> {
    for (uint32_t i = 0; i < 4; ++i) {
      auto data = RandomBytes(200000, 40 + i);
      auto got = co_await RoundTrip(c, data);
      CO_ASSERT_OK(got);
      CO_ASSERT_TRUE(*got == data);
    }
  }(*c));
  (*c)->Close();
  (*s)->Close();
}

// An open that its caller gives up on (the multiplexing client's time
// limit) while the carrier holds the session's writes: the SYN is withdrawn
// while queued, or followed by a FIN once it went, so the server frees the
// stream; a new stream on the session still carries its bytes. Everything
// runs on one loop, so the frames are queued before the writer moves.
TEST(SmuxSession, AbandonedOpenLeavesNoStreamOnTheServer) {
  struct Case {
    const char* name;
    bool syn_taken;  // the writer is stuck in the SYN's own write
    // How each accepted stream ended, by id.
    std::map<uint32_t, std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"SYN queued behind another stream's write", false, {{3, {"hold", "EOF"}}, {7, {"after", "EOF"}}}},
      {"SYN in the carrier's write", true, {{3, {"", "EOF"}}, {5, {"after", "EOF"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([](Case c) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto held = std::make_shared<HeldConn>(pair.a);
      auto cl = Session::Client(held);
      auto sv = Session::Server(pair.b);
      CO_ASSERT_OK(cl);
      CO_ASSERT_OK(sv);
      auto ex = co_await boost::asio::this_coro::executor;
      auto accepted = std::make_shared<Accepted>();
      async::Spawn(ex, accepted->Serve(*sv));
      const std::vector<uint8_t> hold{'h', 'o', 'l', 'd'};
      std::shared_ptr<Stream> other;
      if (c.syn_taken) {
        held->Hold();
        auto [ctx, cancel] = async::WithCancel(async::Context::Background());
        auto open = async::Bind(ctx, (*cl)->OpenStream());
        auto opening = boost::asio::co_spawn(ex, std::move(open), boost::asio::use_awaitable);
        auto give_up = [](std::shared_ptr<HeldConn> held, async::CancelFunc cancel) -> Task<void> {
          co_await held->Stopped(1);
          cancel();
        }(held, cancel);
        async::Spawn(ex, std::move(give_up));
        auto opened = co_await std::move(opening);
        CO_ASSERT_FALSE(opened);
      } else {
        auto o = co_await (*cl)->OpenStream();
        CO_ASSERT_OK(o);
        other = *o;
        held->Hold();
        async::Spawn(ex, [](std::shared_ptr<Stream> o, std::vector<uint8_t> b) -> Task<void> {
          (void)co_await o->Write(b);
        }(other, hold));
        co_await held->Stopped(1);
        auto open = async::Timeout(std::chrono::milliseconds(1), (*cl)->OpenStream());
        auto opened = co_await std::move(open);
        CO_ASSERT_FALSE(opened);
        EXPECT_TRUE(Is(opened.error(), errs::DeadlineExceeded()));
      }
      EXPECT_EQ((*cl)->NumStreams(), other ? 1u : 0u);
      held->Release();
      if (other) other->Close();

      auto after = co_await (*cl)->OpenStream();
      CO_ASSERT_OK(after);
      const std::vector<uint8_t> bytes{'a', 'f', 't', 'e', 'r'};
      CO_ASSERT_OK(co_await (*after)->Write(bytes));
      (*after)->Close();
      co_await accepted->Ended((*after)->ID());
      // The abandoned stream has ended by now if it ever will (its FIN came
      // first); closing the session ends whatever is still open.
      (*cl)->Close();
      co_await accepted->Ended(std::nullopt);
      std::map<uint32_t, std::pair<std::string, std::string>> got;
      for (auto& [id, s] : accepted->streams)
        got[id] = {std::string(s.first.begin(), s.first.end()), s.second};
      EXPECT_EQ(got, c.want);
      (*sv)->Close();
    }(c));
  }
}

// A write whose deadline passes while the carrier holds the session's
// writes: frames the writer has not taken are withdrawn and the write fails
// saying how much of it went; frames taken go out, and a write all of
// whose frames went succeeds. The peer reads exactly what the writer was
// told it wrote, then what it writes once the deadline is cleared.
TEST(SmuxSession, WriteDeadlineReportsWhatGoesOut) {
  struct Case {
    const char* name;
    int version;
    bool behind_other;  // the writer is stuck in another stream's write
    size_t size;
    size_t told;  // what the write says went
  };
  const Case cases[] = {
      {"frames queued behind another write", 1, true, 100000, 0},
      {"first batch in the carrier's write", 1, false, 600000, 262144},
      {"every frame in the carrier's write", 1, false, 100000, 100000},
      {"version 2, waiting for the window", 2, false, 600000, 262144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([](Case c) -> Task<void> {
      auto pair = co_await MakeTcpPair();
      auto held = std::make_shared<HeldConn>(pair.a);
      auto cl = Session::Client(held, Version(c.version));
      auto sv = Session::Server(pair.b, Version(c.version));
      CO_ASSERT_OK(cl);
      CO_ASSERT_OK(sv);
      auto ex = co_await boost::asio::this_coro::executor;
      auto accepted = std::make_shared<Accepted>();
      async::Spawn(ex, accepted->Serve(*sv));
      auto st = co_await (*cl)->OpenStream();
      auto other = co_await (*cl)->OpenStream();
      CO_ASSERT_OK(st);
      CO_ASSERT_OK(other);
      held->Hold();
      if (c.behind_other) {
        async::Spawn(ex, [](std::shared_ptr<Stream> o) -> Task<void> {
          const std::vector<uint8_t> b{'x'};
          (void)co_await o->Write(b);
        }(*other));
        co_await held->Stopped(1);
      }
      const auto data = RandomBytes(c.size, 7);
      // The write runs first, up to its wait (one loop): its frames are
      // queued before the deadline is set.
      auto result = std::make_shared<std::optional<Result<size_t>>>();
      async::Notifier wrote;
      async::Spawn(
          ex,
          [](std::shared_ptr<Stream> st, std::vector<uint8_t> data,
             std::shared_ptr<std::optional<Result<size_t>>> out, async::Notifier wrote) -> Task<void> {
            out->emplace(co_await st->Write(data));
            wrote.Notify();
          }(*st, data, result, wrote));
      async::Spawn(ex, [](std::shared_ptr<HeldConn> held, std::shared_ptr<Stream> st) -> Task<void> {
        co_await held->Stopped(1);
        (void)st->SetWriteDeadline(std::chrono::steady_clock::now());
      }(held, *st));
      while (!*result) {
        uint64_t gen = wrote.Generation();
        if (*result) break;
        co_await wrote.Wait(gen);
      }
      auto w = std::move(**result);
      const size_t told = w ? *w : BytesWritten(w.error());
      EXPECT_EQ(told, c.told);
      if (!w) {
        EXPECT_TRUE(Is(w.error(), errs::DeadlineExceeded()));
      }
      held->Release();
      (void)(*st)->SetWriteDeadline(std::nullopt);
      const std::vector<uint8_t> tail{'e', 'n', 'd'};
      CO_ASSERT_OK(co_await (*st)->Write(tail));
      (*st)->Close();
      (*other)->Close();
      co_await accepted->Ended((*st)->ID());
      auto want = std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(told));
      want.insert(want.end(), tail.begin(), tail.end());
      auto& got = accepted->streams[(*st)->ID()];
      EXPECT_EQ(got.second, "EOF");
      EXPECT_EQ(got.first.size(), want.size());
      EXPECT_TRUE(got.first == want);
      (*cl)->Close();
      (*sv)->Close();
    }(c));
  }
}

}  // namespace
}  // namespace zarvo::smux
