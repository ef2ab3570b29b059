#include "engine/common/net/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/read_ready.h"
#include "engine/common/net/tests/framing.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/wrappers.h"
#include "platform/splice.h"
#include "tests/support/wait.h"

namespace zarvo::net {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using async::Runtime;

// client <-> (left | relay | right) <-> server, every socket on one executor.
struct RelayRig {
  ConnPtr client, left, right, server;
};

Task<RelayRig> MakeRig() {
  auto p1 = co_await MakeTcpPair();
  auto p2 = co_await MakeTcpPair();
  co_return RelayRig{p1.a, p1.b, p2.a, p2.b};
}

// One side sends its payload and half-closes, then reads the other's until
// the end: both directions must arrive whole, with the end of stream.
Task<Result<std::vector<uint8_t>>> SendThenReadAll(ConnPtr c, std::vector<uint8_t> out) {
  if (auto w = co_await c->Write(out); !w) co_return Fail(w.error());
  if (auto r = co_await c->CloseWrite(); !r) co_return Fail(r.error());
  co_return co_await ReadAll(c);
}

Task<void> Spawned(Task<void> t, std::shared_ptr<std::atomic<bool>> done) {
  co_await std::move(t);
  done->store(true);
}

TEST(Relay, HalfCloseLetsTheOtherDirectionFinish) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto rig = RunOn(ex, MakeRig());
  // Left is wrapped: a transparent wrapper and held bytes that must go first.
  auto cached = NewCachedConn(rig.left, {'h', 'e', 'l', 'd', ':'});
  auto left = NewRefConn(cached, std::make_shared<int>(1));
  auto up = RandomBytes(3 << 20, 1);
  auto down = RandomBytes(1 << 20, 2);
  auto splices = detail::SpliceCopyCount();
  auto relay_done = std::make_shared<std::atomic<bool>>(false);
  async::Spawn(ex, Spawned(Relay(left, rig.right), relay_done));

  // The server reads the whole upload before it answers: the client's
  // half-close must not end the download direction.
  auto server = asio::co_spawn(
      ex,
      [&]() -> Task<Result<std::vector<uint8_t>>> {
        auto got = co_await ReadAll(rig.server);
        if (!got) co_return got;
        if (auto w = co_await rig.server->Write(down); !w) co_return Fail(w.error());
        if (auto r = co_await rig.server->CloseWrite(); !r) co_return Fail(r.error());
        co_return got;
      },
      asio::use_future);
  auto client = asio::co_spawn(ex, SendThenReadAll(rig.client, up), asio::use_future);
  auto got_down = client.get();
  auto got_up = server.get();
  ASSERT_TRUE(got_up) << got_up.error().Text();
  ASSERT_TRUE(got_down) << got_down.error().Text();
  std::vector<uint8_t> want_up{'h', 'e', 'l', 'd', ':'};
  want_up.insert(want_up.end(), up.begin(), up.end());
  EXPECT_TRUE(*got_up == want_up);
  EXPECT_TRUE(*got_down == down);
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return relay_done->load(); }));
  // Both directions ran socket to socket, past the wrappers.
  EXPECT_EQ(detail::SpliceCopyCount() - splices, 2u);
  // Both relayed connections are closed at the end.
  auto r = RunOn(ex, [](ConnPtr c) -> Task<Result<size_t>> {
    std::array<uint8_t, 1> b{};
    co_return co_await c->Read(b);
  }(rig.left));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::Closed()));
}

TEST(Relay, BufferedPathAcrossExecutors) {
  Runtime rt(2);
  auto p1 = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  auto p2 = RunOn(rt.ExecutorAt(1), MakeTcpPair());
  auto up = RandomBytes(1 << 20, 3);
  auto splices = detail::SpliceCopyCount();
  auto relay_done = std::make_shared<std::atomic<bool>>(false);
  // A BufferedConn that already holds bytes the relay must pass on first.
  auto buffered = BufferedConn::WithUnread(p1.b, {'x', 'y'});
  async::Spawn(rt.ExecutorAt(0), Spawned(Relay(buffered, p2.a), relay_done));
  auto server = asio::co_spawn(rt.ExecutorAt(1), ReadAll(p2.b), asio::use_future);
  auto client = asio::co_spawn(rt.ExecutorAt(0), SendThenReadAll(p1.a, up), asio::use_future);
  // The server half-closes without sending: the client sees the end.
  auto got = server.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), up.size() + 2);
  EXPECT_EQ((*got)[0], 'x');
  EXPECT_TRUE(std::equal(up.begin(), up.end(), got->begin() + 2));
  RunOn(rt.ExecutorAt(1), [](ConnPtr c) -> Task<void> { (void)co_await c->CloseWrite(); }(p2.b));
  auto down = client.get();
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->empty());
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return relay_done->load(); }));
  EXPECT_EQ(detail::SpliceCopyCount(), splices);
}

// A layer that changes every byte and says nothing about transparency: it
// overrides Read and Write only, as a hurried protocol author would.
class XorConn final : public ConnWrapper {
 public:
  XorConn(ConnPtr c, uint8_t key) : ConnWrapper(std::move(c)), key_(key) {}
  Task<Result<size_t>> Read(Bytes p) override {
    auto n = co_await conn_->Read(p);
    if (n)
      for (size_t i = 0; i < *n; ++i) p[i] ^= key_;
    co_return n;
  }
  Task<Result<size_t>> Write(ConstBytes p) override {
    std::vector<uint8_t> x(p.begin(), p.end());
    for (auto& b : x) b ^= key_;
    co_return co_await conn_->Write(x);
  }

 private:
  uint8_t key_;
};

std::vector<uint8_t> Xored(std::vector<uint8_t> v, uint8_t key) {
  for (auto& b : v) b ^= key;
  return v;
}

// Client and server exchange data through the relay at once: the server
// answers while it still reads.
struct Exchange {
  Result<std::vector<uint8_t>> at_server, at_client;
};

Exchange RunExchange(const Executor& ex, ConnPtr client, ConnPtr server, std::vector<uint8_t> up,
                     std::vector<uint8_t> down) {
  auto s = asio::co_spawn(ex, SendThenReadAll(server, std::move(down)), asio::use_future);
  auto c = asio::co_spawn(ex, SendThenReadAll(client, std::move(up)), asio::use_future);
  Exchange e{c.get(), s.get()};
  std::swap(e.at_server, e.at_client);
  return e;
}

TEST(Relay, NeverBypassesATransformingWrapper) {
  constexpr uint8_t kKey = 0x5c;
  struct Case {
    const char* name;
    bool wrap_left;       // else the right side is wrapped
    bool transparent_on;  // a transparent wrapper above the transforming one
  };
  for (auto c : {Case{"right", false, false}, Case{"left", true, false}, Case{"ref over right", false, true},
                 Case{"ref over left", true, true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto ex = rt.ExecutorAt(0);
    auto rig = RunOn(ex, MakeRig());
    ConnPtr& side = c.wrap_left ? rig.left : rig.right;
    side = std::make_shared<XorConn>(side, kKey);
    if (c.transparent_on) side = NewRefConn(side, nullptr);
    auto up = RandomBytes(1 << 20, 11);
    auto down = RandomBytes(300 << 10, 12);
    auto splices = detail::SpliceCopyCount();
    auto relay = asio::co_spawn(ex, Relay(rig.left, rig.right), asio::use_future);
    auto got = RunExchange(ex, rig.client, rig.server, up, down);
    ASSERT_TRUE(got.at_server) << got.at_server.error().Text();
    ASSERT_TRUE(got.at_client) << got.at_client.error().Text();
    // Each direction crosses the transforming layer once, wherever it sits:
    // what reaches the far socket is transformed.
    EXPECT_TRUE(*got.at_server == Xored(up, kKey));
    EXPECT_TRUE(*got.at_client == Xored(down, kKey));
    relay.get();
    EXPECT_EQ(detail::SpliceCopyCount(), splices);
  }
}

// A transparent wrapper that counts what passes it, as traffic statistics do.
class CountingConn final : public TransparentWrapper {
 public:
  using TransparentWrapper::TransparentWrapper;
  bool WatchesRelay() const override { return true; }
  void OnRelayed(Moved way, uint64_t n) override { (way == Moved::kRead ? read : written).fetch_add(n); }
  std::atomic<uint64_t> read{0}, written{0};
};

TEST(Relay, CountingWrapperStaysOnTheSplicePathAndCountsEveryByte) {
  struct Case {
    const char* name;
    bool count_left;    // else the counter wraps the right side
    bool held;          // bytes held below the counter go first
    bool opaque_other;  // a transforming layer on the other side forces copying
  };
  const std::vector<uint8_t> kHeld{'h', 'e', 'l', 'd', ':'};
  for (auto c : {Case{"left, spliced", true, true, false}, Case{"right, spliced", false, false, false},
                 Case{"left, copied", true, false, true}, Case{"right, copied", false, true, true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto ex = rt.ExecutorAt(0);
    auto rig = RunOn(ex, MakeRig());
    ConnPtr& side = c.count_left ? rig.left : rig.right;
    ConnPtr& other = c.count_left ? rig.right : rig.left;
    if (c.held) side = NewCachedConn(side, kHeld);
    auto counter = std::make_shared<CountingConn>(side);
    side = counter;
    if (c.opaque_other) other = std::make_shared<XorConn>(other, 0x5c);
    auto up = RandomBytes(4 << 20, 21);
    auto down = RandomBytes(3 << 20, 22);
    auto splices = detail::SpliceCopyCount();
    auto relay = asio::co_spawn(ex, Relay(rig.left, rig.right), asio::use_future);
    auto got = RunExchange(ex, rig.client, rig.server, up, down);
    ASSERT_TRUE(got.at_server) << got.at_server.error().Text();
    ASSERT_TRUE(got.at_client) << got.at_client.error().Text();
    relay.get();
    uint64_t held = c.held ? kHeld.size() : 0;
    // Read from the counted side: what its peer sent (plus the held bytes);
    // written to it: what the far side sent.
    uint64_t sent_in = (c.count_left ? up.size() : down.size()) + held;
    uint64_t sent_out = c.count_left ? down.size() : up.size();
    EXPECT_EQ(counter->read.load(), sent_in);
    EXPECT_EQ(counter->written.load(), sent_out);
    EXPECT_EQ(detail::SpliceCopyCount() - splices, c.opaque_other ? 0u : 2u);
  }
}

// A layer that writes a header in front of its first payload and is
// transparent from then on, as a protocol that writes direct once its
// handshake is over; it counts what went through its own Write.
class HeaderThenDirectConn final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<size_t>> Write(ConstBytes p) override {
    written_through += p.size();
    if (sent_) co_return co_await conn_->Write(p);
    std::vector<uint8_t> framed{'H', 'D', 'R', ':'};
    framed.insert(framed.end(), p.begin(), p.end());
    auto n = co_await conn_->Write(framed);
    if (!n) co_return Fail(n.error());
    sent_ = true;
    co_return p.size();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_; }
  uint64_t written_through = 0;

 private:
  bool sent_ = false;
};

TEST(Relay, WriterTurningTransparentIsGonePastAndSpliced) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto rig = RunOn(ex, MakeRig());
  auto header = std::make_shared<HeaderThenDirectConn>(rig.right);
  rig.right = header;
  auto up = RandomBytes(4 << 20, 31);
  auto down = RandomBytes(1 << 20, 32);
  auto splices = detail::SpliceCopyCount();
  auto moved = detail::SpliceMoves().bytes;
  auto relay = asio::co_spawn(ex, Relay(rig.left, rig.right), asio::use_future);
  auto got = RunExchange(ex, rig.client, rig.server, up, down);
  ASSERT_TRUE(got.at_server) << got.at_server.error().Text();
  ASSERT_TRUE(got.at_client) << got.at_client.error().Text();
  relay.get();
  std::vector<uint8_t> want{'H', 'D', 'R', ':'};
  want.insert(want.end(), up.begin(), up.end());
  EXPECT_TRUE(*got.at_server == want);
  EXPECT_TRUE(*got.at_client == down);
  // The way up left the layer after its header's write: one block went
  // through it, the rest socket to socket, as the way down did throughout.
  EXPECT_EQ(detail::SpliceCopyCount() - splices, 2u);
  EXPECT_GT(header->written_through, 0u);
  EXPECT_LE(header->written_through, 256u << 10);
  EXPECT_EQ(detail::SpliceMoves().bytes - moved, up.size() + down.size() - header->written_through);
}

TEST(Relay, CountingWrapperCountsItsOwnReadsAndWrites) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto p = RunOn(ex, MakeTcpPair());
  auto a = std::make_shared<CountingConn>(p.a);
  auto b = std::make_shared<CountingConn>(p.b);
  auto r = RunOn(ex, [](std::shared_ptr<CountingConn> a, std::shared_ptr<CountingConn> b) -> Task<Result<void>> {
    std::vector<uint8_t> out(1000, 7);
    if (auto w = co_await a->Write(out); !w) co_return Fail(w.error());
    auto wb = buf::Buffer::NewWithHeadroom(0, 500, 0);
    wb.Extend(500);
    if (auto w = co_await a->WriteBuffer(std::move(wb)); !w) co_return Fail(w.error());
    if (auto w = co_await a->CloseWrite(); !w) co_return Fail(w.error());
    std::array<uint8_t, 300> small{};
    if (auto n = co_await b->Read(small); !n) co_return Fail(n.error());
    for (;;) {
      auto rb = buf::Buffer::NewWithHeadroom(0, 4096, 0);
      auto n = co_await b->ReadBuffer(&rb);
      if (!n) co_return Is(n.error(), errs::EOF_()) ? Result<void>{} : Fail(n.error());
    }
  }(a, b));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(a->written.load(), 1500u);
  EXPECT_EQ(a->read.load(), 0u);
  EXPECT_EQ(b->read.load(), 1500u);
}

TEST(Relay, FramingWriterSealsInPlace) {
  // client --plain--> relay --framed--> server, and back: the relay reads
  // frames and writes plain bytes on the way down.
  struct Case {
    const char* name;
    bool offer_headroom;
    size_t max_payload;
  };
  for (auto c : {Case{"with headroom", true, TestFraming::kMaxPayload}, Case{"16 KiB frames", true, 16 << 10},
                 Case{"without", false, TestFraming::kMaxPayload}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(1);
    auto ex = rt.ExecutorAt(0);
    auto rig = RunOn(ex, MakeRig());
    // The server's frames are 16 KiB, as the AEAD stream protocols send.
    auto framed = std::make_shared<TestFraming>(rig.right, 7, c.offer_headroom, c.max_payload);
    auto server = std::make_shared<TestFraming>(rig.server, 7, true, 16 << 10);
    auto up = RandomBytes(3 << 20, 21);
    auto down = RandomBytes(1 << 20, 22);
    auto relay = asio::co_spawn(ex, Relay(rig.left, framed), asio::use_future);
    auto got = RunExchange(ex, rig.client, server, up, down);
    ASSERT_TRUE(got.at_server) << got.at_server.error().Text();
    ASSERT_TRUE(got.at_client) << got.at_client.error().Text();
    EXPECT_TRUE(*got.at_server == up);
    EXPECT_TRUE(*got.at_client == down);
    relay.get();
    // A chunk per frame; with headroom none was copied, on the way up nor
    // while reading the server's frames on the way down.
    EXPECT_GE(framed->frames, up.size() / std::min<size_t>(c.max_payload, 64 << 10));
    EXPECT_EQ(framed->copies, c.offer_headroom ? 0u : framed->frames);
  }
}

// A layer that reads what comes next into a buffer of its own, as
// the AEAD streams read a chunk's length: it tells a reader when bytes come
// (ReadReady), and counts the reads it was handed a buffer for while it
// held nothing and had not been asked to wait first.
class HeaderFirstConn final : public ConnWrapper, public ReadReady {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<void>> WaitReadReady() override {
    asked_ = true;
    if (held_ < got_) co_return Result<void>{};
    auto n = co_await conn_->Read(head_);
    if (!n) co_return Fail(n.error());
    held_ = 0;
    got_ = *n;
    co_return Result<void>{};
  }
  Task<Result<size_t>> Read(Bytes b) override {
    if (!std::exchange(asked_, false) && held_ == got_) ++unasked;
    if (held_ < got_) {
      size_t n = std::min(b.size(), got_ - held_);
      std::memcpy(b.data(), head_.data() + held_, n);
      held_ += n;
      co_return n;
    }
    co_return co_await conn_->Read(b);
  }
  int unasked = 0;

 private:
  std::array<uint8_t, 4096> head_{};
  size_t held_ = 0, got_ = 0;
  bool asked_ = false;
};

// Such a source is waited on before the copy takes its block, so an idle
// direction holds none; its bytes and its end arrive as they should.
TEST(Relay, WaitsForAReadReadySourceWithoutItsBlock) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto rig = RunOn(ex, MakeRig());
  auto right = std::make_shared<HeaderFirstConn>(rig.right);
  auto up = RandomBytes(1 << 20, 31);
  auto down = RandomBytes(1 << 20, 32);
  auto relay = asio::co_spawn(ex, Relay(rig.left, right), asio::use_future);
  auto got = RunExchange(ex, rig.client, rig.server, up, down);
  ASSERT_TRUE(got.at_server) << got.at_server.error().Text();
  ASSERT_TRUE(got.at_client) << got.at_client.error().Text();
  EXPECT_TRUE(*got.at_server == up);
  EXPECT_TRUE(*got.at_client == down);
  relay.get();
  EXPECT_EQ(right->unasked, 0);
}

#ifdef __linux__
// Descriptors of this process that are pipe ends.
size_t OpenPipeEnds() {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++n;
  }
  return n;
}

TEST(Relay, IdleSplicedFlowsHoldNoPipes) {
  constexpr size_t kFlows = 24;
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  std::vector<RelayRig> rigs;
  std::vector<std::future<void>> relays;
  size_t before = OpenPipeEnds();
  auto splices = detail::SpliceCopyCount();
  for (size_t i = 0; i < kFlows; ++i) {
    rigs.push_back(RunOn(ex, MakeRig()));
    relays.push_back(asio::co_spawn(ex, Relay(rigs.back().left, rigs.back().right), asio::use_future));
  }
  // Every flow moves a little each way, then waits.
  for (auto& r : rigs) {
    auto ok = RunOn(ex, [](RelayRig r) -> Task<bool> {
      std::array<uint8_t, 5> ping{'p', 'i', 'n', 'g', '!'}, got{};
      if (!co_await r.client->Write(ping) || !co_await ReadFull(r.server, got) || got != ping) co_return false;
      if (!co_await r.server->Write(ping) || !co_await ReadFull(r.client, got) || got != ping) co_return false;
      co_return true;
    }(r));
    ASSERT_TRUE(ok);
  }
  EXPECT_EQ(detail::SpliceCopyCount() - splices, 2 * kFlows);
  // The only pipes left are the idle ones in the thread's small pool.
  size_t pooled = RunOn(ex, []() -> Task<size_t> { co_return platform::SplicePipe::PooledOnThisThread(); }());
  EXPECT_GE(pooled, 1u);
  EXPECT_EQ(OpenPipeEnds() - before, 2 * pooled);
  for (auto& r : rigs) {
    r.client->Close();
    r.server->Close();
  }
  for (auto& f : relays) f.get();
}
#endif

TEST(Relay, FailedDirectionClosesBothEnds) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto rig = RunOn(ex, MakeRig());
  auto relay_done = std::make_shared<std::atomic<bool>>(false);
  async::Spawn(ex, Spawned(Relay(rig.left, rig.right), relay_done));
  // The server goes away abruptly while the client keeps sending.
  rig.server->Close();
  auto client = RunOn(ex, [](ConnPtr c) -> Task<Result<void>> {
    std::vector<uint8_t> chunk(64 * 1024, 1);
    for (int i = 0; i < 1000; ++i) {
      auto w = co_await c->Write(chunk);
      if (!w) co_return Fail(w.error());
    }
    co_return Result<void>{};
  }(rig.client));
  EXPECT_FALSE(client);  // the relay closed its side, the writes fail
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return relay_done->load(); }));
}

TEST(Relay, ContextCutsRelayShort) {
  Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto rig = RunOn(ex, MakeRig());
  auto left = std::make_shared<CloseSpy>(rig.left, rt.ContextAt(0));
  auto right = std::make_shared<CloseSpy>(rig.right, rt.ContextAt(0));
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto res = asio::co_spawn(ex, RelayContext(ctx, left, right), asio::use_future);
  std::this_thread::sleep_for(30ms);
  cancel();  // from this thread, not the relay's executor
  auto r = res.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  auto eof = RunOn(ex, ReadAll(rig.client));  // the relay closed left
  EXPECT_TRUE(eof.has_value() || Is(eof.error(), std::errc::connection_reset));
  for (auto& spy : {left, right}) {
    EXPECT_GE(spy->closes.load(), 1);
    EXPECT_EQ(spy->off_executor.load(), 0);
  }

  // A context that never ends: the relay ends by itself, without an error.
  auto rig2 = RunOn(ex, MakeRig());
  auto res2 = asio::co_spawn(ex, RelayContext(async::Context::Background(), rig2.left, rig2.right),
                             asio::use_future);
  rig2.client->Close();
  rig2.server->Close();
  EXPECT_TRUE(res2.get());
}

}  // namespace
}  // namespace zarvo::net
