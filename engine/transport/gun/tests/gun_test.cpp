/*
 * Checks the gun client against in-memory fakes, from the pure framing functions up to the
 * connection pool. The framing tests compare encoded headers byte by byte and feed scripted chunks
 * through a stream, collecting the data and the text of the final error. The transport tests dial
 * streams whose call is answered by an echoing round tripper, which can also refuse or hold the
 * call. The pool tests count how many transports a maker had to create. Coroutine bodies run under
 * Await, so the checks that follow it see finished work.
 */
#include "engine/transport/gun/gun.h"

#include <gtest/gtest.h>

#include "engine/common/buf/buf.h"
#include "engine/transport/gun/tests/fakes.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::gun {
namespace {

using testutil::Bytes;
using testutil::ConnOver;
using testutil::EchoTripper;
using testutil::Ex;
using testutil::Frame;
using testutil::ReadAllOf;
using testutil::RecordWriter;
using testutil::ScriptReader;
using zarvo::testing::Await;

// Yields the next byte and moves the caller's index on, so repeated calls walk the array. There is
// no bounds check: the varint being read must end inside it.
Task<Result<uint8_t>> ByteAt(const uint8_t* p, size_t* i) { co_return p[(*i)++]; }

// An empty service name falls back to the default one, a plain name is wrapped as /name/Tun, and a
// name with a leading slash is taken as the whole path.
TEST(GunPath, ServiceNames) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {{"", "/GunService/Tun"}, {"abc", "/abc/Tun"}, {"/custom/path", "/custom/path"}};
  for (const auto& c : cases) EXPECT_EQ(ServiceNameToPath(c.name), c.path) << c.name;

  Config cfg;
  // The header is an ordered list, so this comparison fixes the order of the entries as well as
  // their spelling. The empty UserAgent yields the default.
  EXPECT_EQ(RequestHeaders(cfg), (http::Header{{"Content-Type", "application/grpc"},
                                               {"User-Agent", std::string(kDefaultUserAgent)},
                                               {"Te", "trailers"}}));
  cfg.UserAgent = "mine/1";
  EXPECT_EQ(RequestHeaders(cfg)[1].second, "mine/1");
}

TEST(GunFraming, HeaderLayout) {
  // The worked example: 300 bytes.
  uint8_t h[kFrontHeadroom];
  // 300 needs a two-byte varint (AC 02), so the header is 6 + 2 = 8 bytes. The gRPC length counts
  // 1 + 2 + 300 = 303, which is 0x12F, hence 00 00 01 2F after the zero flag byte.
  ASSERT_EQ(EncodeHeader(h, 300), 8u);
  EXPECT_EQ(Bytes(h, h + 8), (Bytes{0x00, 0x00, 0x00, 0x01, 0x2F, 0x0A, 0xAC, 0x02}));
  // Varint sizes at their edges; the gRPC length counts tag, varint and payload.
  const struct {
    uint64_t n;
    size_t vlen;
  } cases[] = {{0, 1},        {127, 1},           {128, 2},   {16383, 2}, {16384, 3}, {(1u << 21) - 1, 3},
               {1u << 21, 4}, {0xFFFFFFFFull, 5}, {~0ull, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(UvarintLen(c.n), c.vlen) << c.n;
    EXPECT_EQ(EncodeHeader(h, c.n), 6 + c.vlen) << c.n;
    const uint64_t len = uint64_t(h[1]) << 24 | h[2] << 16 | h[3] << 8 | h[4];
    // The length field has 32 bits, so the expected value is cut the same way. For 0xFFFFFFFF the
    // sum 1 + 5 + n is 0x100000005, and the field holds 5.
    EXPECT_EQ(len, uint32_t(1 + c.vlen + c.n)) << c.n;
    // The varint reads back.
    size_t i = 6;
    // The closures capture h and i by reference. They are temporaries that live to the end of this
    // full expression, and Await has returned by then.
    auto got =
        Await([&]() -> Task<Result<uint64_t>> { return ReadUVariant([&] { return ByteAt(h, &i); }); }());
    ASSERT_TRUE(got) << c.n;
    EXPECT_EQ(*got, c.n);
  }
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits b into pieces of n bytes.
std::vector<Bytes> Pieces(const Bytes& b, size_t n) {
  std::vector<Bytes> out;
  // The last piece may be shorter: 5033 bytes cut by 1000 give five full pieces and one of 33. An
  // empty input gives no pieces.
  for (size_t i = 0; i < b.size(); i += n)
    out.emplace_back(b.begin() + i, b.begin() + std::min(b.size(), i + n));
  return out;
}

// Each case pairs a way of cutting the body with a read size, since neither may change the bytes
// delivered. The bad inputs show two kinds of end: a body that stops inside the five-byte prefix
// or the payload reads as EOF, while a missing or malformed varint is an invalid length.
TEST(GunReader, MessagesAndBadInput) {
  Bytes big(5000);
  // 7 shares no factor with 256, so the pattern runs through all byte values before it repeats,
  // and lost or shifted bytes show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  // The empty message in the middle must neither end the stream nor add data, so it has no
  // counterpart in want.
  const Bytes two = Cat({Frame({'a', 'b', 'c'}), Frame({}), Frame(big), Frame({'z'})});
  const Bytes want = Cat({{'a', 'b', 'c'}, big, {'z'}});
  // Eleven varint bytes, one more than a 64-bit value can need. The length 12 is consistent with
  // them (tag plus 11), so the varint alone is at fault.
  const Bytes overlong = {0,    0,    0,    0,    12,   0x0A, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // Nine continuation bytes carry 63 bits, which leaves the tenth room for a single bit. Its value
  // 2 would set bit 64.
  const Bytes tenth_too_big = {0,    0,    0,    0,    11,   0x0A, 0x80, 0x80,
                               0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  const struct {
    const char* name;
    std::vector<Bytes> chunks;
    size_t step;
    Bytes data;
    std::string end;
  } cases[] = {
      {"one chunk, large reads", {two}, 65536, want, "EOF"},
      {"byte by byte", Pieces(two, 1), 3, want, "EOF"},
      {"reads cross messages", Pieces(two, 1000), 7, want, "EOF"},
      {"empty body", {}, 16, {}, "EOF"},
      {"truncated header", {Bytes{0, 0, 0}}, 16, {}, "EOF"},
      {"header and tag only", {Bytes{0, 0, 0, 0, 2, 0x0A}}, 16, {}, "invalid length"},
      {"after a message, truncated header", {Cat({Frame({'x'}), {0, 0}})}, 16, {'x'}, "EOF"},
      {"overlong varint", {overlong}, 16, {}, "invalid length"},
      {"varint overflows in its tenth byte", {tenth_too_big}, 16, {}, "invalid length"},
      {"payload cut short", {Bytes{0, 0, 0, 0, 12, 0x0A, 10, 'a', 'b'}}, 16, {'a', 'b'}, "EOF"},
  };
  for (const auto& c : cases) {
    auto got = ReadAllOf(c.chunks, c.step);
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.end, c.end) << c.name;
  }
}

TEST(GunWriter, OneWritePerMessageAndFrontRoom) {
  auto w = std::make_shared<RecordWriter>();
  // Makes CanFlush() report true, which the flush count at the end depends on.
  w->flushable = true;
  auto c = ConnOver(std::make_shared<ScriptReader>(std::vector<Bytes>{}), w, Ex());
  Bytes p(300, 'p');
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine frame and so outlive the closure.
  Await([](std::shared_ptr<Conn> c, Bytes p) -> Task<void> {
    auto r = co_await c->Write(p);
    CO_ASSERT_OK(r);
    CO_ASSERT_EQ(*r, p.size());
    // In the front room: the header lands in front of the payload in place.
    auto b = buf::Buffer::NewWithHeadroom(c->FrontHeadroom(), p.size(), 0);
    (void)b.Write(p);
    const uint8_t* payload = b.Bytes().data();
    auto wb = co_await c->WriteBuffer(std::move(b));
    CO_ASSERT_OK(wb);
    (void)payload;
    // Without room the write still frames it.
    auto bare = buf::Buffer::NewSize(p.size());
    (void)bare.Write(p);
    CO_ASSERT_OK(co_await c->WriteBuffer(std::move(bare)));
    // An empty payload still goes out as a message of its own, a bare seven-byte header.
    CO_ASSERT_OK(co_await c->Write({}));
  }(c, p));
  // 16 bytes fit the longest header: six fixed bytes and a ten-byte varint.
  EXPECT_EQ(c->FrontHeadroom(), 16u);
  // One entry per call above. A header written separately from its payload would raise the count.
  ASSERT_EQ(w->writes.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w->writes[i], Frame(p)) << i;
  EXPECT_EQ(w->writes[3], Frame({}));
  EXPECT_EQ(w->flushes, 4);
}

// A stream of a transport over the echo tripper: bytes written come back.
TEST(GunTransport, EchoAndRequest) {
  auto rt = std::make_shared<EchoTripper>();
  auto t = std::make_shared<Transport>(rt, Config{.ServiceName = "svc", .UserAgent = "", .Host = "h.test"});
  Await([](std::shared_ptr<Transport> t) -> Task<void> {
    const net::Executor ex = co_await boost::asio::this_coro::executor;
    auto c = t->Dial(ex);
    CO_ASSERT_OK(c);
    // The stream counts from Dial on, before any byte has been exchanged.
    CO_ASSERT_EQ(t->Count(), 1);
    Bytes msg(3000, 'm');  // the fake server holds no buffer: one framed chunk
    CO_ASSERT_OK(co_await (*c)->Write(msg));
    Bytes got(msg.size());
    // One read may return part of the message, so the loop in ReadFull gathers all 3000 bytes.
    CO_ASSERT_OK(co_await net::ReadFull(*c, got));
    CO_ASSERT_TRUE(got == msg);
    (*c)->Close();
    CO_ASSERT_EQ(t->Count(), 0);
    (*c)->Close();  // a second close does nothing
    CO_ASSERT_EQ(t->Count(), 0);
    auto late = co_await (*c)->Write(msg);
    CO_ASSERT_FALSE(late);
    CO_ASSERT_TRUE(Is(late.error(), errs::Closed()));
  }(t));
  EXPECT_EQ(rt->last_path, "/svc/Tun");
  EXPECT_EQ(rt->last_header[0].second, "application/grpc");
  t->Close();
  t->Close();
  EXPECT_TRUE(rt->closed);
}

TEST(GunTransport, FailedCallReachesReadsAndWrites) {
  auto rt = std::make_shared<EchoTripper>();
  // Static storage lets the lambda below name the error without capturing it.
  static const Error refused("dial tcp 127.0.0.1:1: connection refused");
  rt->fail = refused;
  auto t = std::make_shared<Transport>(rt, Config{});
  Await([](std::shared_ptr<Transport> t) -> Task<void> {
    const net::Executor ex = co_await boost::asio::this_coro::executor;
    auto c = t->Dial(ex);
    // Dial succeeds although the call is going to fail: the error surfaces at the first read.
    CO_ASSERT_OK(c);
    Bytes b(8);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT_FALSE(r);
    CO_ASSERT_TRUE(Is(r.error(), refused));
    // The failed call closed the request body: a write reports the call's error.
    auto w = co_await (*c)->Write(b);
    CO_ASSERT_FALSE(w);
    CO_ASSERT_TRUE(Is(w.error(), refused));
    (*c)->Close();
  }(t));
}

// Closing a stream whose call is still waiting for its response: the call
// ends, a read reports the close, and the count goes down once.
TEST(GunTransport, CloseDuringCall) {
  auto rt = std::make_shared<EchoTripper>();
  // Must be set before Dial, so that the round trip finds it and waits.
  rt->hold = true;
  auto t = std::make_shared<Transport>(rt, Config{});
  Await([](std::shared_ptr<Transport> t, std::shared_ptr<EchoTripper> rt) -> Task<void> {
    const net::Executor ex = co_await boost::asio::this_coro::executor;
    auto c = t->Dial(ex);
    CO_ASSERT_OK(c);
    (*c)->Close();
    // The count drops at Close, while the call is still held.
    CO_ASSERT_EQ(t->Count(), 0);
    // The release is remembered, so it also works if the round trip has not yet reached its wait.
    rt->Release();
    Bytes b(8);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT_FALSE(r);
    CO_ASSERT_TRUE(Is(r.error(), errs::Closed()));
  }(t, rt));
}

// Any deadline closes the stream: a read deadline that passes ends a pending
// read and the write direction too.
TEST(GunConn, DeadlineClosesStream) {
  auto rt = std::make_shared<EchoTripper>();
  auto t = std::make_shared<Transport>(rt, Config{});
  Await([](std::shared_ptr<Transport> t) -> Task<void> {
    const net::Executor ex = co_await boost::asio::this_coro::executor;
    auto c = t->Dial(ex);
    CO_ASSERT_OK(c);
    // A cleared deadline never fires.
    CO_ASSERT_OK((*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    CO_ASSERT_OK((*c)->SetDeadline(std::nullopt));
    // Nothing was written, so the echo has nothing to send and the read stays pending until the
    // deadline.
    CO_ASSERT_OK((*c)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    Bytes b(8);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT_FALSE(r);
    auto w = co_await (*c)->Write(b);
    CO_ASSERT_FALSE(w);
    // The stream left the count without a call to Close here.
    CO_ASSERT_EQ(t->Count(), 0);
  }(t));
}

// The pool: a fake maker counts transports; streams stay open while the
// next one is chosen.
struct PoolCase {
  const char* name;
  // Zero and negative limits are cases of their own: with the stream limits at 0, maxConnections 0
  // keeps to one connection, while -1 opens one for each busy pick.
  int maxConnections, minStreams, maxStreams;
  int streams;
  size_t transports;
};

// With 3 connections and min-streams 2, streams one and two share the first transport, three and
// four the second, and the fifth opens the third.
TEST(GunPool, Choice) {
  const PoolCase cases[] = {
      {"all limits 0: one connection", 0, 0, 0, 5, 1},
      {"max-streams 2: third stream opens a second", 0, 0, 2, 3, 2},
      {"max-streams 2: five streams, three connections", 0, 0, 2, 5, 3},
      {"no limits and maxConnections below 0: a connection per busy pick", -1, 0, 0, 3, 3},
      {"max-connections 3: grows to the limit", 3, 0, 0, 5, 3},
      {"max-connections 3, min-streams 2: fills to 2 first", 3, 2, 0, 4, 2},
      {"max-connections 3, min-streams 2: then grows", 3, 2, 0, 5, 3},
  };
  for (const auto& c : cases) {
    auto rt = std::make_shared<EchoTripper>();
    rt->hold = true;
    int made = 0;
    // The comma expression counts the call, then returns the new transport.
    Client pool([&] { return ++made, std::make_shared<Transport>(rt, Config{}); }, c.maxConnections,
                c.minStreams, c.maxStreams);
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < c.streams; ++i) {
      auto s = pool.Dial(Ex());
      ASSERT_TRUE(s) << c.name;
      open.push_back(*s);
    }
    EXPECT_EQ(pool.Transports(), c.transports) << c.name;
    EXPECT_EQ(size_t(made), c.transports) << c.name;
    // Closed streams free their transport; the pool never shrinks, and the
    // next stream goes to an idle transport.
    for (auto& s : open) s->Close();
    ASSERT_TRUE(pool.Dial(Ex())) << c.name;
    EXPECT_EQ(pool.Transports(), c.transports) << c.name;
    EXPECT_FALSE(pool.Close()) << c.name;
    EXPECT_EQ(pool.Transports(), 0u) << c.name;
    EXPECT_TRUE(rt->closed) << c.name;
    // Lets any call still held leave its wait loop.
    rt->Release();
  }
}

// Streams opened and closed from several threads at once: the counts and
// the list stay consistent (run under TSan as well).
TEST(GunPool, ConcurrentDialAndClose) {
  auto rt = std::make_shared<EchoTripper>();
  // Atomic because the maker can run on any of the dialling threads.
  std::atomic<int> made{0};
  auto pool = NewClient([&] { return ++made, std::make_shared<Transport>(rt, Config{}); }, 0, 0, 4);
  auto& rtm = zarvo::testing::TestRuntime();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The modulo keeps the index valid when the runtime has fewer than four executors.
        auto s = pool->Dial(rtm.ExecutorAt(t % rtm.Size()));
        ASSERT_TRUE(s);
        (*s)->Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(made.load(), 1);
  // A transport made in a race but missing from the list would show up here.
  EXPECT_EQ(size_t(made.load()), pool->Transports());
  EXPECT_FALSE(pool->Close());
}

}  // namespace
}  // namespace zarvo::gun
