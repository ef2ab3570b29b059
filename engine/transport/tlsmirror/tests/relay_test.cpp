#include <gtest/gtest.h>

#include <variant>

#include "engine/common/net/tests/test_util.h"
#include "engine/transport/tlsmirror/tests/testutil.h"
#include "tests/support/wait.h"

namespace zarvo::tlsmirror {
namespace {

using namespace testutil;
using zarvo::testing::Await;

TEST(Relay, PeekFirstHandshakeRecord) {
  Buf big{22, 3, 3, 0x40, 0x01};
  struct Case {
    Buf held;
    std::string want;  // "need N", "ok N" or the error text
  } cases[] = {
      {{22, 3, 1}, "need 5"},
      {{23, 3, 3, 0, 1}, "tlsmirror: unexpected first tls record type"},
      {{22, 3, 4, 0, 1}, "tlsmirror: unexpected first tls record version"},
      {{22, 0, 3, 0, 1}, "tlsmirror: unexpected first tls record version"},
      {{22, 4, 0, 0, 1}, "tlsmirror: unexpected first tls record version"},
      {{22, 2, 0, 0, 1, 9}, "ok 6"},
      {{22, 1, 9, 0, 2, 9}, "need 7"},
      {big, "tlsmirror: tls record is too large"},
  };
  for (const auto& c : cases) {
    auto r = PeekFirstHandshakeRecord(c.held);
    std::string got;
    if (auto* n = std::get_if<size_t>(&r)) got = "need " + std::to_string(*n);
    if (auto* p = std::get_if<Peeked>(&r)) got = "ok " + std::to_string(p->total);
    if (auto* e = std::get_if<Error>(&r)) got = e->Text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Relay, ParseHellos) {
  auto sh = [](size_t sid, size_t cut) {
    Record r;
    Buf b = testutil::ServerHello(Fill(7), 0xC02B, sid);
    r.fragment.assign(b.begin() + 5, b.end() - 1 - cut);  // drop compression and cut more
    return ParseServerHello(r);
  };
  EXPECT_EQ(sh(0, 0)->cipherSuite, 0xC02B);
  EXPECT_EQ(sh(32, 0)->cipherSuite, 0xC02B);  // 73 bytes
  EXPECT_FALSE(sh(32, 1));
  EXPECT_EQ(sh(0, 0)->random, Fill(7));
  Record ch;
  Buf b = ClientHello(Fill(3));
  ch.fragment.assign(b.begin() + 5, b.end());
  EXPECT_EQ(*ParseClientRandom(ch), Fill(3));
  ch.fragment.pop_back();
  EXPECT_FALSE(ParseClientRandom(ch));
}

TEST(Relay, ReadRecordFailures) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    struct Case {
      Buf in;
      std::string err;
      size_t raw;
    } cases[] = {
        {{23, 3, 3, 0x40, 0x01}, "tlsmirror: tls record is too large", 5},
        {{23, 3}, "unexpected EOF", 2},
        {{23, 3, 3, 0, 4, 1, 2}, "unexpected EOF", 7},
        {{}, "EOF", 0},
    };
    for (auto& c : cases) {
      auto [a, b] = net::deadline::Pipe(ex);
      async::Spawn(ex, [](net::ConnPtr w, Buf in) -> async::Task<void> {
        co_await WriteAll(w, in);
        w->Close();
      }(a, c.in));
      auto reader = std::make_shared<ByteReader>(Buf{}, b);
      auto rr = co_await ReadRecord(reader);
      CO_ASSERT_TRUE(rr.error.has_value());
      EXPECT_EQ(rr.error->Text(), c.err);
      EXPECT_EQ(rr.raw.size(), c.raw);
    }
  }());
}

// A bare relay between two pipes, no hooks; with overTcp its server side is
// a loopback TCP connection instead (which can half-close), server the
// other end of it.
struct Bare {
  net::ConnPtr client, server;
  std::shared_ptr<MirrorConn> relay;
};
async::Task<Bare> StartBare(Config cfg, bool overTcp = false) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [c, cr] = net::deadline::Pipe(ex);
  net::ConnPtr relayEnd, server;
  if (overTcp) {
    auto tcp = co_await net::testutil::MakeTcpPair();
    relayEnd = tcp.a;
    server = tcp.b;
  } else {
    auto [sr, s] = net::deadline::Pipe(ex);
    relayEnd = sr;
    server = s;
  }
  Bare b{c, server, MirrorConn::New(async::Context::Background(), cr, relayEnd, cfg)};
  b.relay->Start();
  co_return b;
}

async::Task<void> WriteBytes(net::ConnPtr c, Buf b) {
  for (uint8_t byte : b) {
    Buf one{byte};
    auto r = co_await WriteAll(c, one);
    if (!r) co_return;
  }
}

async::Task<void> Send(net::ConnPtr c, Buf b) { co_await WriteAll(c, b); }

// Hellos through a bare relay; the ServerHello picks suite.
async::Task<void> Hellos(Bare b, uint16_t suite) {
  auto ex = co_await boost::asio::this_coro::executor;
  Buf ch = ClientHello(Fill(0x5A));
  async::Spawn(ex, WriteBytes(b.client, ch));
  EXPECT_EQ(co_await ReadN(b.server, ch.size()), ch);
  Buf sh = testutil::ServerHello(Fill(0x66), suite);
  async::Spawn(ex, Send(b.server, sh));
  EXPECT_EQ(co_await ReadN(b.client, sh.size()), sh);
}

TEST(Relay, ClientHelloByteByByte) {
  Await([]() -> async::Task<void> {
    const Config none;
    auto b = co_await StartBare(none);
    co_await Hellos(b, 0x1301);
    auto r = b.relay->HandshakeRandom();
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->first, Fill(0x5A));
    EXPECT_EQ(r->second, Fill(0x66));
    EXPECT_EQ(co_await b.relay->ExplicitNonceOverhead(), 0u);
    b.relay->Close();
  }());
}

// A direction that does not start with a handshake record is copied as is
// and the relay ends with it.
TEST(Relay, NonTLSDirectionIsCopied) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const Config none;
    auto b = co_await StartBare(none);
    Buf in = AppData(10);
    const std::string tail = "not tls";
    in.insert(in.end(), tail.begin(), tail.end());
    async::Spawn(ex, [](net::ConnPtr c, Buf x) -> async::Task<void> {
      co_await WriteAll(c, x);
      c->Close();
    }(b.client, in));
    EXPECT_EQ(co_await ReadN(b.server, in.size() + 1), in);
    EXPECT_TRUE(b.relay->ctx().Done());
  }());
}

// A direction ended after its queue closes its connection for writing
// only: the peer reads the end, and what it still sends travels the other
// way until it closes too, which ends the relay.
TEST(Relay, EndedDirectionLetsThePeerFinish) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const Config none;
    auto b = co_await StartBare(none, true);
    co_await Hellos(b, 0x1301);
    Buf queued = AppData(30, 0x01);
    async::Spawn(ex, Send(b.client, queued));
    EXPECT_EQ(co_await ReadN(b.server, queued.size()), queued);
    b.relay->CloseAfterQueued(true);
    Buf one(1);
    auto end = co_await b.server->Read(one);
    EXPECT_FALSE(end);
    Buf late = AppData(20, 0x02);
    CO_ASSERT_OK(co_await WriteAll(b.server, late));
    EXPECT_EQ(co_await ReadN(b.client, late.size()), late);
    EXPECT_FALSE(b.relay->ctx().Done());
    b.server->Close();
    co_await b.relay->ctx().Wait();
    EXPECT_TRUE(b.relay->ctx().Done());
  }());
}

// Inserted records of an explicit-nonce carrier count 1, 2, ...; carrier
// records keep theirs; an alert written ends the relay.
TEST(Relay, ExplicitNoncesAndAlert) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Config cfg;
    cfg.ExplicitNonceCipherSuites = {0xC02B};
    auto b = co_await StartBare(cfg);
    co_await Hellos(b, 0xC02B);
    EXPECT_EQ(co_await b.relay->ExplicitNonceOverhead(), 8u);
    for (int i = 0; i < 2; ++i) {
      Record r;
      r.recordType = kTypeApplicationData;
      r.version = {3, 3};
      r.inserted = true;
      r.fragment.assign(24, 0);
      Stops none;
      CO_ASSERT_OK(co_await b.relay->Insert(true, r, none));
    }
    Buf carrier = RecordBytes(23, Buf(24, 0xEE));
    async::Spawn(ex, Send(b.client, carrier));
    Buf got = co_await ReadN(b.server, 3 * 29);
    CO_ASSERT_EQ(got.size(), 3u * 29);
    EXPECT_EQ(Buf(got.begin() + 5, got.begin() + 13), (Buf{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Buf(got.begin() + 34, got.begin() + 42), (Buf{0, 0, 0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(Buf(got.begin() + 58, got.end()), carrier);
    EXPECT_TRUE(b.relay->C2SReady().Fired());

    Record alert;
    alert.recordType = kTypeAlert;
    alert.version = {3, 3};
    alert.fragment = {2, 40};
    Stops none;
    CO_ASSERT_OK(co_await b.relay->Insert(true, alert, none));
    const Buf want = RecordBytes(21, alert.fragment);
    Buf written = co_await ReadN(b.server, 100);
    EXPECT_EQ(written, want);
    EXPECT_TRUE(b.relay->ctx().Done());
  }());
}

// After a server ChangeCipherSpec on an explicit-nonce carrier, a first
// handshake record with a zero nonce makes the direction ready; a non-zero
// one makes it fall back to plain copying.
TEST(Relay, ZeroExplicitNonceAfterChangeCipherSpec) {
  for (bool zero : {true, false}) {
    Await([](bool zero) -> async::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Config cfg;
      cfg.ExplicitNonceCipherSuites = {0xC02B};
      auto b = co_await StartBare(cfg);
      co_await Hellos(b, 0xC02B);
      Buf fin(40, 0);
      if (!zero) fin[3] = 1;
      Buf flight = RecordBytes(20, {1});
      auto f = RecordBytes(22, fin);
      flight.insert(flight.end(), f.begin(), f.end());
      const Buf raw{'r', 'a', 'w'};  // no record: copied only after a fall-back
      flight.insert(flight.end(), raw.begin(), raw.end());
      async::Spawn(ex, Send(b.server, flight));
      const size_t want = zero ? flight.size() - 3 : flight.size();
      EXPECT_EQ(co_await ReadN(b.client, want), Buf(flight.begin(), flight.begin() + want));
      EXPECT_EQ(b.relay->S2CReady().Fired(), zero);
      b.relay->Close();
    }(zero));
  }
}

}  // namespace
}  // namespace zarvo::tlsmirror
