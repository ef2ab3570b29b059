// Both halves over loopback: round trips, what the servers refuse, and the
// reads that carry nothing.
#include <gtest/gtest.h>

#include "engine/common/net/wrappers.h"
#include "engine/transport/simple-obfs/tests/obfs_support.h"
#include "tests/support/coro.h"
#include "tests/support/wait.h"

namespace zarvo::simpleobfs {
namespace {

using net::ConnPtr;
using net::Task;
using testutil::Bytes;
using testutil::ReadN;
using testutil::Text;
using zarvo::testing::Await;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

struct Wrapped {
  ConnPtr client, server;
};

Task<Wrapped> Pair(bool tls) {
  auto p = co_await testutil::MakeTcpPair();
  if (tls) co_return Wrapped{NewTLSObfs(p.a, "example.com"), NewTLSObfsServer(p.b)};
  co_return Wrapped{NewHTTPObfs(p.a, "example.com", "8388"), NewHTTPObfsServer(p.b)};
}

Task<void> RoundTrip(bool tls, std::vector<size_t> writes, size_t readChunk) {
  auto w = co_await Pair(tls);
  size_t total = 0;
  std::string up, down;
  for (size_t i = 0; i < writes.size(); ++i) {
    std::string a = Pattern(writes[i], static_cast<uint32_t>(i + 1));
    std::string b = Pattern(writes[i], static_cast<uint32_t>(i + 100));
    up += a;
    down += b;
    total += writes[i];
    auto wa = co_await w.client->Write(Bytes(a));
    CO_ASSERT_TRUE(wa.has_value());
    CO_ASSERT_EQ(*wa, a.size());
    std::string got = co_await ReadN(w.server, a.size(), readChunk);
    CO_ASSERT_EQ(got.size(), a.size());
    CO_ASSERT_TRUE(got == a);
    auto wb = co_await w.server->Write(Bytes(b));
    CO_ASSERT_TRUE(wb.has_value());
    std::string back = co_await ReadN(w.client, b.size(), readChunk);
    CO_ASSERT_EQ(back.size(), b.size());
    CO_ASSERT_TRUE(back == b);
  }
  w.client->Close();
  w.server->Close();
}

TEST(SimpleObfsConn, RoundTrips) {
  struct Case {
    std::vector<size_t> writes;
    size_t readChunk;
  } cases[] = {
      {{1, 1, 1}, 4096},         {{100, 200}, 7},  // records and bodies read in pieces
      {{16384, 16385}, 65536},                     // exactly one chunk, then one byte over
      {{40000, 70000, 3}, 1000},                   // hello, then several records per write
      {{65536 + 17}, 65536 * 2},                   // one read takes several records
  };
  for (bool tls : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(tls ? "tls" : "http");
      Await(RoundTrip(tls, c.writes, c.readChunk));
    }
}

// A peer's raw bytes in, what the wrapper reads out (first read only).
Task<Result<std::string>> FirstRead(ConnPtr wrapped, ConnPtr peer, std::string raw) {
  if (auto w = co_await peer->Write(Bytes(raw)); !w) co_return Fail(w.error());
  std::vector<uint8_t> buf(65536);
  auto n = co_await wrapped->Read(buf);
  if (!n) co_return Fail(n.error());
  co_return Text(net::ConstBytes(buf).first(*n));
}

TEST(SimpleObfsConn, HTTPServerKeepsBytesBehindTheRequest) {
  Await([]() -> Task<void> {
    auto p = co_await testutil::MakeTcpPair();
    auto s = NewHTTPObfsServer(p.b);
    // No body; the data comes along with the head.
    std::string req = "GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\nafter";
    auto r = co_await FirstRead(s, p.a, req);
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_EQ(*r, "after");
    // Body and what follows it, in one segment.
    auto q = co_await testutil::MakeTcpPair();
    auto s2 = NewHTTPObfsServer(q.b);
    std::string req2 = "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 3\r\n\r\nabcdef";
    auto r2 = co_await FirstRead(s2, q.a, req2);
    CO_ASSERT_TRUE(r2.has_value());
    CO_ASSERT_EQ(*r2, "abcdef");
  }());
}

TEST(SimpleObfsConn, HTTPServerRefusesWithoutAnswer) {
  const std::string big(kMaxRequestHead, 'a');
  struct Case {
    std::string name, request;
  } cases[] = {
      {"post", "POST / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1\r\n\r\nx"},
      {"connection case", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\nx"},
      {"no connection", "GET / HTTP/1.1\r\nHost: a\r\n\r\nx"},
      {"head too long", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nX: " + big + "\r\n\r\nx"},
      {"body too long", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: " +
                            std::to_string(kMaxRequestBody + 1) + "\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([](std::string request) -> Task<void> {
      auto p = co_await testutil::MakeTcpPair();
      auto s = NewHTTPObfsServer(p.b);
      auto r = co_await FirstRead(s, p.a, request);
      CO_ASSERT_FALSE(r.has_value());
      CO_ASSERT_TRUE(Is(r.error(), errs::EOF_())) << r.error().Text();
      // Later reads see the raw stream (a drain discards it); nothing was
      // answered.
      CO_ASSERT_TRUE((co_await p.a->Write(Bytes("more"))).has_value());
      std::vector<uint8_t> buf(64);
      auto n = co_await s->Read(buf);
      CO_ASSERT_TRUE(n.has_value());
      p.b->Close();
      std::vector<uint8_t> answer(64);
      auto a = co_await p.a->Read(answer);
      CO_ASSERT_FALSE(a.has_value());
    }(c.request));
  }
}

TEST(SimpleObfsConn, HTTPServerBodyAtTheBound) {
  Await([]() -> Task<void> {
    auto p = co_await testutil::MakeTcpPair();
    auto s = NewHTTPObfsServer(p.b);
    std::string body = Pattern(kMaxRequestBody, 7);
    std::string req =
        "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    CO_ASSERT_TRUE((co_await p.a->Write(Bytes(req))).has_value());
    auto got = co_await ReadN(s, body.size(), 65536);
    CO_ASSERT_EQ(got.size(), body.size());
    CO_ASSERT_TRUE(got == body);
  }());
}

TEST(SimpleObfsConn, HTTPClientResponseCut) {
  Await([]() -> Task<void> {
    // No CR LF CR LF in the first read: the end of the stream.
    auto p = co_await testutil::MakeTcpPair();
    auto c = NewHTTPObfs(p.a, "h", "80");
    std::string partial = "HTTP/1.1 101 Switching Protocols\r\n";
    auto r = co_await FirstRead(c, p.b, partial);
    CO_ASSERT_FALSE(r.has_value());
    CO_ASSERT_TRUE(Is(r.error(), errs::EOF_()));

    // A head alone: the read waits for data rather than returning nothing.
    auto q = co_await testutil::MakeTcpPair();
    auto c2 = NewHTTPObfs(q.a, "h", "80");
    CO_ASSERT_TRUE((co_await q.b->Write(Bytes("HTTP/1.1 101 X\r\n\r\n"))).has_value());
    std::vector<uint8_t> buf(64);
    auto readTask = c2->Read(buf);
    CO_ASSERT_TRUE((co_await q.b->Write(Bytes("data"))).has_value());
    auto n = co_await std::move(readTask);
    CO_ASSERT_TRUE(n.has_value());
    CO_ASSERT_EQ(Text(net::ConstBytes(buf).first(*n)), "data");
  }());
}

// A ClientHello with a server name of n bytes, as the client would write
// it, and then one record of data.
std::string HelloWithName(size_t n) {
  std::string name(n, 'n');
  auto hello = detail::MakeClientHello(Bytes("tk"), name, 1, Env::Default());
  std::string raw(hello.begin(), hello.end());
  raw += std::string("\x17\x03\x03\x00\x02", 5) + "ok";
  return raw;
}

TEST(SimpleObfsConn, TLSServerNameBound) {
  Await([]() -> Task<void> {
    auto p = co_await testutil::MakeTcpPair();
    auto s = NewTLSObfsServer(p.b);
    const std::string fits = HelloWithName(kMaxServerName);
    CO_ASSERT_TRUE((co_await p.a->Write(Bytes(fits))).has_value());
    CO_ASSERT_EQ(co_await ReadN(s, 4, 64), "tkok");

    auto q = co_await testutil::MakeTcpPair();
    auto s2 = NewTLSObfsServer(q.b);
    const std::string over = HelloWithName(kMaxServerName + 1);
    CO_ASSERT_TRUE((co_await q.a->Write(Bytes(over))).has_value());
    std::vector<uint8_t> buf(64);
    auto first = co_await s2->Read(buf);  // the ticket
    CO_ASSERT_TRUE(first.has_value());
    auto second = co_await s2->Read(buf);
    CO_ASSERT_FALSE(second.has_value());
    CO_ASSERT_TRUE(Is(second.error(), errs::EOF_()));
  }());
}

TEST(SimpleObfsConn, TLSEmptyRecordsAreReadPast) {
  Await([]() -> Task<void> {
    auto p = co_await testutil::MakeTcpPair();
    auto c = NewTLSObfs(p.a, "h");
    // A server hello with no data, an empty record, then data.
    auto hello = detail::MakeServerHello({}, 1, Env::Default());
    std::string raw(hello.begin(), hello.end());
    raw += std::string("\x17\x03\x03\x00\x00", 5) + std::string("\x17\x03\x03\x00\x03", 5) + "xyz";
    auto r = co_await FirstRead(c, p.b, raw);
    CO_ASSERT_TRUE(r.has_value());
    CO_ASSERT_EQ(*r, "xyz");
  }());
}

// A read deadline may end a read anywhere inside a record header or the
// rest of the ClientHello (the tunnel ends its first-byte wait that way):
// the next read must carry on in step. Both halves, the stream cut at
// points inside every header; each cut is read up to the deadline, then
// the rest arrives and the data must come out whole.
TEST(SimpleObfsConn, TLSReadsResumeAfterADeadline) {
  Await([]() -> Task<void> {
    std::string toServer = HelloWithName(20) + std::string("\x17\x03\x03\x00\x03", 5) + "xyz";
    auto sh = detail::MakeServerHello(Bytes("tk"), 1, Env::Default());
    std::string toClient = std::string(sh.begin(), sh.end()) + std::string("\x17\x03\x03\x00\x02", 5) + "ok" +
                           std::string("\x17\x03\x03\x00\x03", 5) + "xyz";
    const size_t serverEnd = toServer.size(), clientEnd = toClient.size();
    const struct {
      bool server;
      size_t cut;
    } cases[] = {
        {true, 1},
        {true, 141},
        {true, 143},
        {true, 147},
        {true, 152},
        {true, 160},
        {true, 200},
        {true, 230},
        {true, serverEnd - 12},
        {true, serverEnd - 9},
        {true, serverEnd - 4},
        {true, serverEnd - 1},
        {false, 1},
        {false, 104},
        {false, 106},
        {false, 108},
        {false, clientEnd - 12},
        {false, clientEnd - 9},
        {false, clientEnd - 4},
        {false, clientEnd - 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (c.server ? "server" : "client") << " cut " << c.cut);
      const std::string& raw = c.server ? toServer : toClient;
      auto p = co_await testutil::MakeTcpPair();
      ConnPtr under = p.b;
      ConnPtr conn = c.server ? NewTLSObfsServer(under) : NewTLSObfs(under, "h");
      CO_ASSERT_TRUE((co_await p.a->Write(Bytes(raw.substr(0, c.cut)))).has_value());
      std::string got;
      std::vector<uint8_t> buf(64);
      for (;;) {
        (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
        auto r = co_await conn->Read(buf);
        if (!r) {
          CO_ASSERT_TRUE(Is(r.error(), errs::DeadlineExceeded())) << r.error().Text();
          break;
        }
        got += Text(net::ConstBytes(buf).first(*r));
      }
      (void)conn->SetReadDeadline(std::nullopt);
      CO_ASSERT_TRUE((co_await p.a->Write(Bytes(raw.substr(c.cut)))).has_value());
      const std::string want = "tkokxyz";
      std::string rest = co_await ReadN(conn, want.size() - got.size(), 64);
      CO_ASSERT_EQ(got + rest, want);
      p.a->Close();
      conn->Close();
    }
  }());
}

Task<void> PumpUntilError(ConnPtr c, bool write, std::shared_ptr<std::atomic<int>> done) {
  std::vector<uint8_t> buf(20000, 'p');
  for (;;) {
    // Two statements: a conditional over two co_awaits trips GCC 12.
    if (write) {
      auto w = co_await c->Write(buf);
      if (!w) break;
    } else {
      auto r = co_await c->Read(buf);
      if (!r) break;
    }
  }
  ++*done;
}

// Both halves with a reader and a writer each on their loop while the test
// thread closes the clients: every pump ends.
TEST(SimpleObfsConn, CloseFromAnotherThreadEndsThePumps) {
  for (bool tls : {false, true}) {
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    auto w = zarvo::testing::RunOn(ex, Pair(tls));
    auto done = std::make_shared<std::atomic<int>>(0);
    for (const auto& c : {w.client, w.server})
      for (bool write : {false, true}) async::Spawn(ex, PumpUntilError(c, write, done));
    w.client->Close();
    w.server->Close();
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return done->load() == 4; }));
  }
}

}  // namespace
}  // namespace zarvo::simpleobfs
