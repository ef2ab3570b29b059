// The tunnel server over in-memory connections: classification and
// pass-through, the short answers for bad input, authorize, upload
// sequencing, the pull endings and the WebSocket endpoint's token checks.
#include "engine/transport/sudoku/tunnel/server.h"

#include <gtest/gtest.h>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/encoding.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudokutunnel {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;
using namespace std::chrono_literals;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Everything a pass-through connection gives back, up to the end.
net::Task<std::string> ReadAll(net::ConnPtr c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  co_return out;
}

net::Task<Result<size_t>> ReadOne(net::ConnPtr c) {
  uint8_t b[4];
  co_return co_await c->Read(b);
}

struct Served {
  Result<HandleOutcome> out = Fail(Error("not run"));
  std::shared_ptr<MemConn> conn;
  std::string Answer() const { return S(conn->out); }
};

Served Serve(const TunnelServerPtr& ts, std::string request) {
  Served s;
  s.conn = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), B(request));
  s.out = Await(ts->HandleConn(s.conn));
  return s;
}

TunnelServerPtr Server(std::string mode, bool passThrough = false, std::string root = "") {
  TunnelServerOptions o;
  o.Mode = std::move(mode);
  o.PathRoot = std::move(root);
  o.PassThroughOnReject = passThrough;
  o.PullReadTimeout = 1s;
  return TunnelServer::New(std::move(o));
}

std::string Req(std::string_view line, std::string_view kind, std::string_view extra = "",
                std::string_view body = "") {
  std::string r(line);
  r += "\r\nHost: example.com\r\n";
  if (!kind.empty()) r += "X-Sudoku-Tunnel: " + std::string(kind) + "\r\n";
  r += extra;
  r += "\r\n";
  r += body;
  return r;
}

// Connections that are no tunnel request go on with every byte replayed.
TEST(TunnelServer, PassesThroughWithEveryByteReplayed) {
  auto ts = Server("auto");
  const std::string legacyPost = "POST /api/report HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nGRIDBYTES";
  // The GET form of the legacy header: the first Connection field wins, so
  // it is no upgrade.
  const std::string legacyGet =
      "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n\r\nX";
  const std::string raw = "\x01\x02\x03\x04sudoku";
  const std::string huge = "GET / HTTP/1.1\r\nX-Pad: " + std::string(32769, 'a') + "\r\n\r\n";
  for (const std::string& in :
       {legacyPost, legacyGet, raw, std::string("GE"), std::string("GET x\r\n\r\n"), huge}) {
    auto s = Serve(ts, in);
    ASSERT_TRUE(s.out.has_value()) << s.out.error().Text();
    EXPECT_EQ(s.out->result, HandleResult::PassThrough) << in.substr(0, 40);
    auto* pre = dynamic_cast<PreBufferedConn*>(s.out->conn.get());
    ASSERT_TRUE(pre);
    EXPECT_FALSE(pre->IsHTTPMaskRejected());
    EXPECT_EQ(Await(ReadAll(s.out->conn)), in) << in.substr(0, 40);
    EXPECT_TRUE(s.conn->out.empty());
  }
  // Raw Sudoku bytes: only the first four are read before the decision.
  auto s = Serve(ts, raw);
  EXPECT_EQ(S(dynamic_cast<PreBufferedConn*>(s.out->conn.get())->GetBufferedAndRecorded()),
            "\x01\x02\x03\x04");
}

TEST(TunnelServer, RefusesWithShortAnswersOrPassesOnMarked) {
  struct Case {
    std::string mode, request, answer;
  };
  const std::vector<Case> cases = {
      {"stream", Req("GET /session HTTP/1.1", "poll"), "404 Not Found"},
      {"ws", Req("GET /session HTTP/1.1", "stream"), "404 Not Found"},
      {"auto", Req("GET /session HTTP/1.1", "carrier"), "404 Not Found"},
      {"auto", Req("GET /nothing HTTP/1.1", "stream"), "404 Not Found"},
      {"auto", Req("GET http://[::1 HTTP/1.1", "stream"), "400 Bad Request"},
      {"auto", Req("GET /session?ed=!!! HTTP/1.1", "stream"), "400 Bad Request"},
      {"poll", Req("POST /api/v1/upload HTTP/1.1", "poll"), "400 Bad Request"},
      {"poll", Req("PUT /stream HTTP/1.1", "poll"), "400 Bad Request"},
      {"auto", Req("POST /api/v1/upload?token=t&seq=0 HTTP/1.1", "stream", "Content-Length: 0\r\n"),
       "400 Bad Request"},
      {"auto", Req("POST /api/v1/upload?token=t&seq=x1 HTTP/1.1", "stream", "Content-Length: 0\r\n"),
       "400 Bad Request"},
      {"auto",
       Req("POST /api/v1/upload?token=t&seq=18446744073709551616 HTTP/1.1", "stream",
           "Content-Length: 0\r\n"),
       "400 Bad Request"},
      {"auto", Req("POST /api/v1/upload?token=t HTTP/1.1", "stream", "Content-Length: 0\r\n"),
       "400 Bad Request"},
      {"poll", Req("POST /api/v1/upload?token=t&seq=1 HTTP/1.1", "poll", "Content-Length: -1\r\n"),
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto s = Serve(Server(c.mode), c.request);
    ASSERT_TRUE(s.out.has_value());
    EXPECT_EQ(s.out->result, HandleResult::Done) << c.request;
    EXPECT_TRUE(s.Answer().starts_with("HTTP/1.1 " + c.answer + "\r\n")) << c.request << "\n" << s.Answer();
    EXPECT_TRUE(s.conn->closed());
    // With a fallback the same request goes back marked, nothing answered.
    auto p = Serve(Server(c.mode, true), c.request);
    ASSERT_TRUE(p.out.has_value());
    ASSERT_EQ(p.out->result, HandleResult::PassThrough) << c.request;
    auto* pre = dynamic_cast<PreBufferedConn*>(p.out->conn.get());
    ASSERT_TRUE(pre);
    EXPECT_TRUE(pre->IsHTTPMaskRejected());
    EXPECT_EQ(S(pre->GetBufferedAndRecorded()), c.request);
    EXPECT_TRUE(p.conn->out.empty());
  }
  EXPECT_EQ(ShortAnswer(404, "not found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
            "close\r\n\r\nnot found");
  EXPECT_TRUE(ShortAnswer(200, "").ends_with("Content-Length: 2\r\nConnection: close\r\n\r\nOK"));
}

TEST(TunnelServer, AnswersForUnknownSessions) {
  auto ts = Server("auto");
  struct Case {
    std::string request, answer;
  };
  const std::vector<Case> cases = {
      {Req("GET /stream?token=nope HTTP/1.1", "stream"), "403 Forbidden"},
      {Req("GET /stream HTTP/1.1", "poll"), "403 Forbidden"},
      {Req("POST /api/v1/upload?token=nope&seq=1 HTTP/1.1", "stream", "Content-Length: 1\r\n", "x"),
       "403 Forbidden"},
      {Req("POST /api/v1/upload?token=nope&close=1 HTTP/1.1", "stream"), "200 OK"},
      {Req("POST /api/v1/upload?token=nope&fin=1 HTTP/1.1", "poll"), "200 OK"},
      {Req("POST /api/v1/upload?token=t&seq=1 HTTP/1.1", "stream", "Content-Length: -5\r\n"),
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto s = Serve(ts, c.request);
    ASSERT_TRUE(s.out.has_value());
    EXPECT_TRUE(s.Answer().starts_with("HTTP/1.1 " + c.answer + "\r\n")) << c.request << "\n" << s.Answer();
  }
}

// An authorized session: its token and the Sudoku side's end.
struct Session {
  std::string token;
  net::ConnPtr end;
};

Session Authorize(const TunnelServerPtr& ts, std::string_view kind) {
  auto s = Serve(ts, Req("GET /session HTTP/1.1", kind));
  EXPECT_TRUE(s.out.has_value());
  if (!s.out || s.out->result != HandleResult::Tunnel) return {};
  const std::string a = s.Answer();
  const size_t body = a.find("\r\n\r\n");
  EXPECT_NE(body, std::string::npos);
  const std::string text = a.substr(body + 4);
  // "token=" + 22 characters, then the capability line, no final line feed.
  EXPECT_EQ(text.size(), 6 + 22 + 15) << text;
  EXPECT_TRUE(text.starts_with("token="));
  EXPECT_TRUE(text.ends_with("\ncap=upload-seq"));
  EXPECT_TRUE(
      a.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store"));
  return {text.substr(6, 22), s.out->conn};
}

std::string Upload(const TunnelServerPtr& ts, const std::string& kind, const std::string& token, uint64_t seq,
                   std::string_view body, bool chunked = false) {
  std::string framing =
      chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  std::string payload(body);
  if (chunked) payload = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  auto s = Serve(ts, Req("POST /api/v1/upload?seq=" + std::to_string(seq) + "&token=" + token + " HTTP/1.1",
                         kind, framing, payload));
  const std::string a = s.Answer();
  return a.substr(9, 3);
}

net::Task<std::string> ReadN(net::ConnPtr c, size_t n) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    auto r = co_await c->Read(net::Bytes(buf, std::min(sizeof buf, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  co_return out;
}

// Batches reach the Sudoku side once each and in number order.
TEST(TunnelServer, UploadSequencing) {
  auto ts = Server("stream");
  auto sess = Authorize(ts, "stream");
  ASSERT_TRUE(sess.end);
  auto got = std::make_shared<std::string>();
  auto done = std::make_shared<async::Notifier>();
  const uint64_t gen = done->Generation();
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0),
               [](net::ConnPtr c, std::shared_ptr<std::string> out,
                  std::shared_ptr<async::Notifier> n) -> net::Task<void> {
                 *out = co_await ReadN(c, 9);
                 n->Notify();
               }(sess.end, got, done));
  EXPECT_EQ(Upload(ts, "stream", sess.token, 1, "one"), "200");
  EXPECT_EQ(Upload(ts, "stream", sess.token, 3, "333"), "409");
  EXPECT_EQ(Upload(ts, "stream", sess.token, 2, "two", true), "200");
  EXPECT_EQ(Upload(ts, "stream", sess.token, 3, "333"), "200");
  EXPECT_EQ(Upload(ts, "stream", sess.token, 2, "two"), "200");  // a retransmission, dropped
  Await([](std::shared_ptr<async::Notifier> n, uint64_t g) -> net::Task<void> { (void)co_await n->Wait(g); }(
                                                               done, gen));
  EXPECT_EQ(*got, "onetwo333");
  // A chunked body with a bad size line is refused, the session kept.
  auto bad = Serve(ts, Req("POST /api/v1/upload?seq=4&token=" + sess.token + " HTTP/1.1", "stream",
                           "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"));
  EXPECT_TRUE(bad.Answer().starts_with("HTTP/1.1 400 Bad Request")) << bad.Answer();
  EXPECT_EQ(ts->Sessions(), 1u);
  sess.end->Close();
}

TEST(TunnelServer, PollUploadLinesAndBounds) {
  auto ts = Server("auto");
  auto sess = Authorize(ts, "poll");
  ASSERT_TRUE(sess.end);
  auto got = std::make_shared<std::string>();
  auto done = std::make_shared<async::Notifier>();
  const uint64_t gen = done->Generation();
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0),
               [](net::ConnPtr c, std::shared_ptr<std::string> out,
                  std::shared_ptr<async::Notifier> n) -> net::Task<void> {
                 *out = co_await ReadN(c, 6);
                 n->Notify();
               }(sess.end, got, done));
  EXPECT_EQ(Upload(ts, "poll", sess.token, 1, "YWJj\r\n\n ZGVm \n"), "200");
  EXPECT_EQ(Upload(ts, "poll", sess.token, 2, "YWJ\n"), "400");
  // Past 1 MiB of text the batch is refused whole, never cut and taken.
  EXPECT_EQ(Upload(ts, "poll", sess.token, 2, std::string(1048577, 'A')), "413");
  // The stream codec: 1 MiB is taken, one byte more is too large.
  auto ss = Server("stream");
  auto st = Authorize(ss, "stream");
  ASSERT_TRUE(st.end);
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0),
               [](net::ConnPtr c) -> net::Task<void> { (void)co_await ReadN(c, 1048576); }(st.end));
  EXPECT_EQ(Upload(ss, "stream", st.token, 1, std::string(1048577, 'x')), "413");
  EXPECT_EQ(Upload(ss, "stream", st.token, 1, std::string(1048576, 'x')), "200");
  Await([](std::shared_ptr<async::Notifier> n, uint64_t g) -> net::Task<void> { (void)co_await n->Wait(g); }(
                                                               done, gen));
  EXPECT_EQ(*got, "abcdef");
  sess.end->Close();
  st.end->Close();
}

std::string Pull(const TunnelServerPtr& ts, const std::string& kind, const std::string& token) {
  auto s = Serve(ts, Req("GET /stream?token=" + token + " HTTP/1.1", kind));
  return s.Answer();
}

constexpr std::string_view kPullHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nTrailer: "
    "X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n\r\n";

TEST(TunnelServer, PullFramesAndEndings) {
  ASSERT_EQ(kPullHead.size(), 207u);
  for (std::string kind : {"stream", "poll"}) {
    auto ts = Server("auto");
    auto sess = Authorize(ts, kind);
    ASSERT_TRUE(sess.end);
    // Nothing to send: the pull ends at its read time-out.
    EXPECT_EQ(Pull(ts, kind, sess.token),
              std::string(kPullHead) + (kind == "poll" ? "1\r\n\n\r\n0\r\n\r\n" : "0\r\n\r\n"));
    // Data, then the Sudoku side ends its writing.
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0), [](net::ConnPtr c) -> net::Task<void> {
      const std::string hi = "hello";
      (void)co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
      (void)co_await c->CloseWrite();
    }(sess.end));
    const std::string frame = kind == "poll" ? "8\r\naGVsbG8=\r\n1\r\n\n\r\n" : "5\r\nhello\r\n";
    EXPECT_EQ(Pull(ts, kind, sess.token),
              std::string(kPullHead) + frame + "0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n");
    EXPECT_EQ(ts->Sessions(), 1u);
    // The client's end of writing closes the other direction: gone.
    EXPECT_TRUE(Serve(ts, Req("POST /api/v1/upload?token=" + sess.token + "&fin=1 HTTP/1.1", kind))
                    .Answer()
                    .starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(ts->Sessions(), 0u);
    // The Sudoku side reads the end of the stream.
    auto r = Await(ReadOne(sess.end));
    EXPECT_FALSE(r.has_value());
  }
}

// The newest pull takes over: the first one's connection is cut with the
// plain ending, and the downlink goes to the second.
net::Task<void> Takeover(TunnelServerPtr ts, Session sess) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string req = Req("GET /stream?token=" + sess.token + " HTTP/1.1", "stream");
  auto first = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), B(req));
  auto firstDone = std::make_shared<async::Notifier>();
  const uint64_t gen = firstDone->Generation();
  async::Spawn(ex,
               [](TunnelServerPtr ts, std::shared_ptr<MemConn> c,
                  std::shared_ptr<async::Notifier> n) -> net::Task<void> {
                 (void)co_await ts->HandleConn(c);
                 n->Notify();
               }(ts, first, firstDone));
  // The first pull holds the lease once its head is out.
  const auto bg = async::Context::Background();
  while (first->out.empty()) (void)co_await async::Sleep(bg, 1ms);
  auto second = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), B(req));
  auto secondDone = std::make_shared<async::Notifier>();
  const uint64_t gen2 = secondDone->Generation();
  async::Spawn(ex,
               [](TunnelServerPtr ts, std::shared_ptr<MemConn> c,
                  std::shared_ptr<async::Notifier> n) -> net::Task<void> {
                 (void)co_await ts->HandleConn(c);
                 n->Notify();
               }(ts, second, secondDone));
  (void)co_await firstDone->Wait(gen);
  // Only now is there data: the first pull cannot have taken it.
  const std::string d = "late";
  CO_ASSERT_OK(
      co_await sess.end->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(d.data()), d.size())));
  CO_ASSERT_OK(co_await sess.end->CloseWrite());
  (void)co_await secondDone->Wait(gen2);
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(S(first->out), std::string(kPullHead) + "0\r\n\r\n");
  EXPECT_EQ(S(second->out), std::string(kPullHead) + "4\r\nlate\r\n0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n");
}

TEST(TunnelServer, NewestPullTakesOver) {
  TunnelServerOptions o;
  o.Mode = "stream";
  o.PullReadTimeout = 30s;
  auto ts = TunnelServer::New(std::move(o));
  auto sess = Authorize(ts, "stream");
  ASSERT_TRUE(sess.end);
  Await(Takeover(ts, sess));
  sess.end->Close();
}

TEST(TunnelServer, IdleSessionsAreReaped) {
  TunnelServerOptions o;
  o.Mode = "stream";
  o.SessionTTL = 100ms;
  auto ts = TunnelServer::New(std::move(o));
  auto sess = Authorize(ts, "stream");
  ASSERT_TRUE(sess.end);
  EXPECT_EQ(ts->Sessions(), 1u);
  // Reaped on its own timer; the Sudoku side then reads the end.
  auto r = Await(ReadOne(sess.end));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ts->Sessions(), 0u);
}

std::string Upgrade(const TunnelServerPtr& ts, std::string_view target, std::string_view extra,
                    std::string_view method = "GET") {
  auto s = Serve(ts, std::string(method) + " " + std::string(target) +
                         " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                         std::string(extra) + "\r\n");
  return s.Answer().substr(0, s.Answer().find("\r\n"));
}

TEST(TunnelServer, WebSocketTokens) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  TunnelServerOptions o;
  o.Mode = "ws";
  o.PathRoot = "r";
  o.AuthKey = "seed";
  o.Now = [now] { return now; };
  auto ts = TunnelServer::New(o);
  TunnelAuth auth("seed", std::chrono::seconds(0));
  auto tok = [&](std::chrono::seconds age, std::string_view path = "/ws") {
    return auth.Token("ws", "GET", path, now - age);
  };
  const std::string notFound = "HTTP/1.1 404 Not Found";
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: Bearer " + tok(59s) + "\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: bEaReR " + tok(0s) + "\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(Upgrade(ts, "/r/ws?auth=" + tok(0s), ""), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: Bearer " + tok(61s) + "\r\n"), notFound);
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: Bearer " + tok(-61s) + "\r\n"), notFound);
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: Bearer    \r\n"), notFound);
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: Bearer " + tok(0s, "/r/ws") + "\r\n"), notFound);
  // Only the header counts when both are there.
  EXPECT_EQ(Upgrade(ts, "/r/ws?auth=" + tok(0s), "Authorization: Bearer x\r\n"), notFound);
  EXPECT_EQ(Upgrade(ts, "/r/ws", ""), notFound);
  EXPECT_EQ(Upgrade(ts, "/ws", "Authorization: Bearer " + tok(0s) + "\r\n"), notFound);
  EXPECT_EQ(Upgrade(ts, "/r/ws", "Authorization: Bearer " + tok(0s) + "\r\n", "POST"),
            "HTTP/1.1 400 Bad Request");
  // A bad token is answered exactly like an unknown path.
  auto bad = Serve(
      ts, "GET /r/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n");
  auto unknown = Serve(
      ts,
      "GET /r/nope HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\n\r\n");
  EXPECT_EQ(bad.Answer(), unknown.Answer());
  // Without a key every upgrade is taken.
  auto open = Server("ws");
  EXPECT_EQ(Upgrade(open, "/ws", ""), "HTTP/1.1 101 Switching Protocols");
}

}  // namespace
}  // namespace zarvo::sudokutunnel
