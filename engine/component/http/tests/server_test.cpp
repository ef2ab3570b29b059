// The HTTP server against curl and raw clients on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "engine/common/async/notifier.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/format.h"
#include "engine/component/http/h2client.h"
#include "engine/component/http/server.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::http {
namespace {

using testing::Await;
using testing::ShellOutput;

net::ConstBytes Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The body of the first chunked response in a byte stream; "<bad>" when
// its framing is broken or it has no last chunk.
std::string DechunkFirstBody(std::string_view s) {
  auto at = s.find("\r\n\r\n");
  if (at == std::string_view::npos) return "<bad>";
  s.remove_prefix(at + 4);
  std::string body;
  for (;;) {
    auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return "<bad>";
    size_t n = 0;
    try {
      n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    } catch (...) {
      return "<bad>";
    }
    s.remove_prefix(eol + 2);
    if (n == 0) return body;
    if (s.size() < n + 2) return "<bad>";
    body.append(s.substr(0, n));
    s.remove_prefix(n + 2);
  }
}

// Handlers by path, shared by the tests below.
// What /wait reports: that it runs, and that its context ended.
struct WaitSignals {
  std::promise<void> started, ended;
  std::promise<std::string> bodyEnd;
};

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> TestHandler(ServerRequest& req, ResponseWriter& w, WaitSignals* sig) {
  if (req.Method == "CONNECT") {
    // A proxy: "deny:1" is refused, anything else is a tunnel echoing what
    // comes through it.
    if (req.Host == "deny:1") {
      w.WriteHeader(407);
      co_return;
    }
    w.WriteHeader(200);
    if (!co_await w.Flush()) co_return;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await req.ReadBody(buf);
      if (!n) break;
      if (!co_await w.Write(net::ConstBytes(buf.data(), *n))) break;
    }
    co_return;
  }
  if (req.Path == "/echo") {
    // Full duplex: every piece of the body goes back at once.
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto n = co_await req.ReadBody(buf);
      if (!n) break;
      auto wr = co_await w.Write(net::ConstBytes(buf.data(), *n));
      if (!wr) co_return;
      auto f = co_await w.Flush();
      if (!f) co_return;
    }
    co_return;
  }
  if (req.Path == "/info") {
    std::string s = req.Method + " " + req.Path + " q=" + req.RawQuery + " host=" + req.Host +
                    " proto=" + req.Proto + " x=" + req.Get("x-test") +
                    " len=" + std::to_string(req.ContentLength);
    w.Headers().emplace_back("X-Reply", "a\r\nInjected: yes");
    (void)co_await w.Write(Bytes(s));
    co_return;
  }
  if (req.Path == "/drain") {
    // Reads the body; its end or its failure goes back as the answer.
    std::vector<uint8_t> buf(4096);
    size_t got = 0;
    for (;;) {
      auto n = co_await req.ReadBody(buf);
      if (!n) {
        sig->bodyEnd.set_value(Is(n.error(), errs::EOF_()) ? "eof" : "failed after " + std::to_string(got));
        break;
      }
      got += *n;
    }
    (void)co_await w.Write(Bytes("read " + std::to_string(got)));
    co_return;
  }
  if (req.Path == "/endless") {
    // Writes until a write fails.
    std::vector<uint8_t> chunk(16384, 'e');
    for (;;) {
      auto wr = co_await w.Write(chunk);
      if (!wr) break;
      auto f = co_await w.Flush();
      if (!f) break;
    }
    sig->ended.set_value();
    co_return;
  }
  if (req.Path == "/trailers") {
    // Flushed: the body goes out chunked (HTTP/1.1); else short, with a
    // Content-Length.
    w.Trailers().emplace_back("X-Check", "1\r\nInjected: yes");
    w.Trailers().emplace_back("Bad Name", "x");
    (void)co_await w.Write(Bytes("body"));
    if (req.RawQuery == "flush") (void)co_await w.Flush();
    co_return;
  }
  if (req.Path == "/peer") {
    (void)co_await w.Write(Bytes(req.RemoteAddr));
    co_return;
  }
  if (req.Path == "/wait") {
    sig->started.set_value();
    co_await req.Context().Wait();
    sig->ended.set_value();
    co_return;
  }
  if (req.Path == "/up") {
    auto h = co_await w.Hijack();
    if (!h) co_return;
    auto c = h->conn;
    (void)co_await c->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    // Echo: first what the server had read past the request, then the rest.
    std::vector<uint8_t> early = h->buffered;
    (void)co_await c->Write(early);
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      (void)co_await c->Write(net::ConstBytes(buf.data(), *n));
    }
    c->Close();
    co_return;
  }
  w.WriteHeader(404);
}

class ServerTest : public ::testing::Test {
 protected:
  // tls: the accepted connections are wrapped in our TLS server, which
  // offers "h2" and "http/1.1".
  void Start(ServerOptions o = {}, bool tls = false) {
    ex_ = testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    server_ = std::make_unique<Server>(
        [this](ServerRequest& r, ResponseWriter& w) { return TestHandler(r, w, &sig_); }, o);
    char tmpl[] = "/tmp/zarvo-httpserver-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (!tls) {
      async::Spawn(ex_, server_->Serve(listener_));
      return;
    }
    ASSERT_TRUE(ca_.ok());
    auto leaf = ca_.Issue("h2", "IP:127.0.0.1");
    auto cfg = std::make_shared<ssl::Config>();
    cfg->Certificates.push_back(*ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem));
    cfg->NextProtos = {"h2", "http/1.1"};
    std::ofstream(dir_ + "/ca.pem") << ca_.ca().cert_pem;
    auto accept = [](std::shared_ptr<net::Listener> l, Server* srv, ssl::ConfigPtr cfg) -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto t = ssl::Server(*c, cfg);
        if (!t) continue;
        async::Spawn((*c)->GetExecutor(), srv->ServeConn(*t));
      }
    };
    async::Spawn(ex_, accept(listener_, server_.get(), cfg));
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_) server_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Url(std::string_view path, bool tls = false) const {
    return (tls ? "https://" : "http://") + listener_->Addr().ToString() + std::string(path);
  }
  static std::string Curl(const std::string& args) {
    return ShellOutput("curl -sS --max-time 60 " + args + " 2>&1");
  }

  // A raw client: connects, sends what it is given, reads what comes.
  Task<Result<net::ConnPtr>> Dial() {
    auto c = co_await net::DialTcp(listener_->Addr());
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  static Task<std::string> ReadUntil(net::ConnPtr c, std::string_view needle, std::string* have) {
    std::vector<uint8_t> buf(4096);
    while (have->find(needle) == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      have->append(reinterpret_cast<char*>(buf.data()), *n);
    }
    co_return *have;
  }
  static Task<std::string> ReadToEnd(net::ConnPtr c) {
    std::string have;
    co_await ReadUntil(c, std::string_view("\x01\x02never", 7), &have);
    co_return have;
  }

  async::Executor ex_;
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<Server> server_;
  WaitSignals sig_;
  std::string dir_;
  ssl::testcerts::TestCA ca_;
};

TEST_F(ServerTest, RequestFieldsAndKeepAlive) {
  Start();
  std::string out = Curl("-H 'X-Test: 7' '" + Url("/info?a=1&b") + "'");
  EXPECT_EQ(out, "GET /info q=a=1&b host=" + listener_->Addr().ToString() + " proto=HTTP/1.1 x=7 len=0");
  // A header value the handler set cannot add a line of its own.
  std::string head = Curl("-D - -o /dev/null '" + Url("/info") + "'");
  EXPECT_EQ(head.find("\nInjected:"), std::string::npos) << head;
  // Two requests in one curl run share the connection.
  std::string peers = Curl("'" + Url("/peer") + "' -w '|' '" + Url("/peer") + "'");
  auto bar = peers.find('|');
  ASSERT_NE(bar, std::string::npos) << peers;
  EXPECT_EQ(peers.substr(0, bar), peers.substr(bar + 1, peers.size() - bar - 2)) << peers;
}

TEST_F(ServerTest, UploadsComeBackWhole) {
  Start();
  std::vector<uint8_t> data(300 * 1024);
  std::mt19937 rng(35);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::string in = dir_ + "/in";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  struct Case {
    const char* name;
    std::string args;
  };
  for (const Case& c : {Case{"content-length", ""}, Case{"chunked", "-H 'Transfer-Encoding: chunked'"},
                        Case{"expect-continue", "-H 'Expect: 100-continue'"}, Case{"http/1.0", "-0"}}) {
    SCOPED_TRACE(c.name);
    std::string out = dir_ + "/out";
    std::string err = Curl(c.args + " --data-binary @" + in + " -o " + out + " '" + Url("/echo") + "'");
    EXPECT_EQ(err, "");
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == data) << got.size();
  }
}

TEST_F(ServerTest, FullDuplexEcho) {
  Start();
  Await([this]() -> Task<void> {
    auto c = co_await Dial();
    CO_ASSERT_OK(c);
    auto conn = *c;
    (void)co_await conn->Write(Bytes("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string have;
    // Each piece comes back while the request body is still open.
    for (std::string piece : {"ping", "pong-pong", "last"}) {
      std::string chunk = text::Sprintf("%x\r\n%s\r\n", piece.size(), piece);
      (void)co_await conn->Write(Bytes(chunk));
      co_await ReadUntil(conn, piece, &have);
      CO_ASSERT_NE(have.find(piece), std::string::npos);
    }
    (void)co_await conn->Write(Bytes("0\r\n\r\n"));
    co_await ReadUntil(conn, "\r\n0\r\n\r\n", &have);
    EXPECT_TRUE(have.starts_with("HTTP/1.1 200 OK\r\n")) << have;
    EXPECT_NE(have.find("Transfer-Encoding: chunked"), std::string::npos) << have;
    EXPECT_TRUE(have.ends_with("\r\n0\r\n\r\n")) << have;
    conn->Close();
  }());
}

TEST_F(ServerTest, HijackKeepsPipelinedBytes) {
  Start();
  Await([this]() -> Task<void> {
    auto c = co_await Dial();
    CO_ASSERT_OK(c);
    auto conn = *c;
    // The first bytes of the new protocol ride in the same write as the head.
    (void)co_await conn->Write(
        Bytes("GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: t\r\nConnection: Upgrade\r\n\r\nEARLY"));
    std::string have;
    co_await ReadUntil(conn, "EARLY", &have);
    EXPECT_EQ(have, "HTTP/1.1 101 Switching Protocols\r\n\r\nEARLY");
    (void)co_await conn->Write(Bytes("LATER"));
    have.clear();
    co_await ReadUntil(conn, "LATER", &have);
    EXPECT_EQ(have, "LATER");
    conn->Close();
  }());
}

TEST_F(ServerTest, ConnectOpensATunnel) {
  Start();
  Await([this]() -> Task<void> {
    auto c = co_await Dial();
    CO_ASSERT_OK(c);
    auto conn = *c;
    // A refusal is an ordinary answer: the connection carries the next one.
    (void)co_await conn->Write(Bytes("CONNECT deny:1 HTTP/1.1\r\nHost: deny:1\r\n\r\n"));
    std::string have;
    co_await ReadUntil(conn, "\r\n\r\n", &have);
    EXPECT_TRUE(have.starts_with("HTTP/1.1 407 ")) << have;
    EXPECT_NE(have.find("Content-Length: 0\r\n"), std::string::npos) << have;
    // The tunnel's head has no framing; bytes sent with the request and
    // after the answer pass unframed both ways.
    (void)co_await conn->Write(Bytes("CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\nEARLY"));
    have.clear();
    co_await ReadUntil(conn, "EARLY", &have);
    EXPECT_EQ(have, "HTTP/1.1 200 OK\r\n\r\nEARLY");
    (void)co_await conn->Write(Bytes("0\r\n\r\nLATER"));
    have.clear();
    co_await ReadUntil(conn, "LATER", &have);
    EXPECT_EQ(have, "0\r\n\r\nLATER");
    // The client's end ends the tunnel, and the connection with it.
    (void)co_await conn->CloseWrite();
    EXPECT_EQ(co_await ReadToEnd(conn), "");
    conn->Close();
  }());
}

TEST_F(ServerTest, BadRequestsAnswered) {
  ServerOptions o;
  o.maxHeaderBytes = 1024;
  Start(o);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Await([this, &c]() -> Task<std::string> {
      auto conn = co_await Dial();
      if (!conn) co_return std::string();
      (void)co_await (*conn)->Write(Bytes(c.request));
      // The server answers and closes: the read ends.
      co_return co_await ReadToEnd(*conn);
    }());
    EXPECT_TRUE(got.starts_with(c.status)) << got;
  }
}

// A client that stops part way (or never starts, or never finishes its TLS
// handshake) is dropped after the head's time limit.
TEST_F(ServerTest, SlowHeadIsDropped) {
  struct Case {
    const char* name;
    bool tls;
    std::string sent;
    bool answered;  // the server spoke before it dropped the client
  };
  const Case cases[] = {
      {"part of a head", false, "GET / HTTP/1.1\r\nHost:", false},
      {"nothing", false, "", false},
      {"no TLS handshake", true, "", false},
      // Preface and an empty SETTINGS frame, then silence: the server's
      // settings come back and the idle limit ends the connection.
      {"idle HTTP/2", false, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    ServerOptions o;
    o.readHeaderTimeout = std::chrono::milliseconds(100);
    o.idleTimeout = std::chrono::milliseconds(100);
    Start(o, c.tls);
    std::string got = Await([this, &c]() -> Task<std::string> {
      auto conn = co_await Dial();
      if (!conn) co_return std::string("dial failed");
      if (!c.sent.empty()) (void)co_await (*conn)->Write(Bytes(c.sent));
      co_return co_await ReadToEnd(*conn);
    }());
    EXPECT_EQ(got.empty(), !c.answered) << got.size();
  }
}

// With the whole-request limits, a body that stops coming fails the read
// once the limit from the head's start has passed (the head's own limit is
// far away), and an answer the client reads as fast as it comes is cut off
// once the limit from the end of the head has passed.
TEST_F(ServerTest, WholeRequestAndAnswerLimits) {
  ServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(60);
  o.readTimeout = std::chrono::milliseconds(300);
  Start(o);
  auto bodyEnd = sig_.bodyEnd.get_future();
  std::string got = Await([this]() -> Task<std::string> {
    auto conn = co_await Dial();
    if (!conn) co_return std::string("dial failed");
    (void)co_await (*conn)->Write(Bytes("POST /drain HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    co_return co_await ReadToEnd(*conn);
  }());
  ASSERT_EQ(bodyEnd.wait_for(testing::kCoroutineLimit), std::future_status::ready);
  EXPECT_EQ(bodyEnd.get(), "failed after 3");
  // The answer still goes out; then the connection ends.
  EXPECT_NE(got.find("read 3"), std::string::npos) << got;

  TearDown();
  sig_ = WaitSignals{};
  ServerOptions w;
  w.writeTimeout = std::chrono::milliseconds(300);
  Start(w);
  auto ended = sig_.ended.get_future();
  std::string answer = Await([this]() -> Task<std::string> {
    auto conn = co_await Dial();
    if (!conn) co_return std::string("dial failed");
    (void)co_await (*conn)->Write(Bytes("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    co_return co_await ReadToEnd(*conn);
  }());
  EXPECT_EQ(ended.wait_for(testing::kCoroutineLimit), std::future_status::ready);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 64);
  EXPECT_GT(answer.size(), 16384u);
}

// The handler's context ends when the client goes and when the server
// closes.
TEST_F(ServerTest, ContextEndsWhenClientOrServerGoes) {
  for (bool serverCloses : {false, true}) {
    SCOPED_TRACE(serverCloses ? "server closes" : "client goes");
    TearDown();
    sig_ = WaitSignals{};
    Start();
    auto started = sig_.started.get_future();
    auto ended = sig_.ended.get_future();
    net::ConnPtr client = Await([this]() -> Task<net::ConnPtr> {
      auto c = co_await Dial();
      if (!c) co_return nullptr;
      (void)co_await (*c)->Write(Bytes("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
      co_return *c;
    }());
    ASSERT_TRUE(client);
    ASSERT_EQ(started.wait_for(testing::kCoroutineLimit), std::future_status::ready);
    if (serverCloses)
      server_->Close();
    else
      client->Close();
    EXPECT_EQ(ended.wait_for(testing::kCoroutineLimit), std::future_status::ready);
    client->Close();
  }
}

// A chunked body with extensions and trailers, sent a byte at a time, is
// read whole and the connection carries the next request.
TEST_F(ServerTest, ChunkedBodyInSmallPieces) {
  Start();
  std::string got = Await([this]() -> Task<std::string> {
    auto c = co_await Dial();
    if (!c) co_return std::string();
    (void)co_await (*c)->Write(Bytes("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string body = "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n";
    for (char ch : body) (void)co_await (*c)->Write(Bytes(std::string_view(&ch, 1)));
    (void)co_await (*c)->Write(Bytes("GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    co_return co_await ReadToEnd(*c);
  }());
  // The echo sends each piece as it arrives, so its chunks follow the
  // reads: only the body they carry together is fixed.
  EXPECT_EQ(DechunkFirstBody(got), "abc0123456789") << got;
  EXPECT_NE(got.find("GET /info"), std::string::npos) << got;
}

// Requests sent back to back in one write are all answered, in order.
TEST_F(ServerTest, PipelinedRequests) {
  Start();
  std::string got = Await([this]() -> Task<std::string> {
    auto c = co_await Dial();
    if (!c) co_return std::string();
    (void)co_await (*c)->Write(Bytes(
        "GET /info?1 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"
        "abcGET /info?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    co_return co_await ReadToEnd(*c);
  }());
  size_t a = got.find("q=1"), b = got.find("\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), c = got.find("q=3");
  EXPECT_NE(a, std::string::npos) << got;
  EXPECT_NE(b, std::string::npos) << got;
  EXPECT_NE(c, std::string::npos) << got;
  EXPECT_TRUE(a < b && b < c) << got;
}

// HTTP/2 with curl: cleartext prior knowledge and ALPN over our TLS.
TEST_F(ServerTest, Http2WithCurl) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "prior knowledge");
    TearDown();
    Start({}, tls);
    const std::string mode = tls ? "--http2 --cacert " + dir_ + "/ca.pem " : "--http2-prior-knowledge ";
    std::string out = Curl(mode + "-H 'X-Test: 9' '" + Url("/info?z", tls) + "'");
    EXPECT_EQ(out, "GET /info q=z host=" + listener_->Addr().ToString() + " proto=HTTP/2.0 x=9 len=0");
    std::string head = Curl(mode + "-D - -o /dev/null '" + Url("/info", tls) + "'");
    EXPECT_TRUE(head.starts_with("HTTP/2 200")) << head;
    EXPECT_EQ(head.find("injected:"), std::string::npos) << head;

    std::vector<uint8_t> data(3 << 20);
    std::mt19937 rng(2);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::ofstream(dir_ + "/in", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), data.size());
    EXPECT_EQ(Curl(mode + "--data-binary @" + dir_ + "/in -o " + dir_ + "/out '" + Url("/echo", tls) + "'"),
              "");
    std::ifstream f(dir_ + "/out", std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == data) << got.size();
  }
}

// A handler's trailers: after the last chunk over HTTP/1.1 (none after a
// body of known length), as the closing HEADERS over HTTP/2; a value
// cannot add lines and a bad name is dropped.
TEST_F(ServerTest, ResponseTrailers) {
  Start();
  const struct {
    const char* query;
    const char* h1Tail;
  } cases[] = {
      {"flush", "\r\n\r\n4\r\nbody\r\n0\r\nX-Check: 1  Injected: yes\r\n\r\n"},
      {"", "Content-Length: 4\r\nConnection: close\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string h1 = Await([this, c]() -> Task<std::string> {
      auto conn = co_await Dial();
      if (!conn) co_return "dial: " + conn.error().Text();
      const std::string req =
          "GET /trailers?" + std::string(c.query) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      (void)co_await (*conn)->Write(Bytes(req));
      co_return co_await ReadToEnd(*conn);
    }());
    EXPECT_TRUE(h1.ends_with(c.h1Tail)) << h1;

    const Header h2 = Await([this, c]() -> Task<Header> {
      auto conn = co_await Dial();
      auto h2c = NewH2ClientConn(*conn);
      H2Request r;
      r.method = "GET";
      r.scheme = "http";
      r.authority = "x";
      r.path = "/trailers?" + std::string(c.query);
      auto ctx = async::Context::Background();
      auto s = co_await (*h2c)->OpenStream(ctx, r);
      if (!s) co_return Header{{"open", s.error().Text()}};
      H2ClientStreamPtr st = *s;
      std::vector<uint8_t> buf(64);
      std::string body;
      for (;;) {
        auto n = co_await st->Read(buf);
        if (!n) break;
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      Header t = st->Trailers();
      t.emplace_back("body", body);
      (*h2c)->Close();
      co_return t;
    }());
    EXPECT_EQ(h2, (Header{{"x-check", "1  Injected: yes"}, {"body", "body"}}));
  }
}

// Our HTTP/2 client against our server: pieces echoed while the request is
// open, and a reset stream ends the handler's context.
TEST_F(ServerTest, Http2FullDuplexAndReset) {
  Start();
  auto ended = sig_.ended.get_future();
  Await([this]() -> Task<void> {
    auto c = co_await Dial();
    CO_ASSERT_OK(c);
    auto h2 = NewH2ClientConn(*c);
    CO_ASSERT_OK(h2);
    H2Request r;
    r.method = "POST";
    r.scheme = "http";
    r.authority = "x";
    r.path = "/echo";
    auto ctx = async::Context::Background();
    auto s = co_await (*h2)->OpenStream(ctx, r);
    CO_ASSERT_OK(s);
    H2ClientStreamPtr st = *s;
    std::vector<uint8_t> buf(64);
    for (std::string piece : {"ping", "pong-pong"}) {
      auto w = co_await st->Write(Bytes(piece));
      CO_ASSERT_OK(w);
      if (piece == "ping") {
        auto head = co_await st->ReadHead();
        CO_ASSERT_OK(head);
        EXPECT_EQ(head->status, 200);
      }
      std::string got;
      while (got.size() < piece.size()) {
        auto n = co_await st->Read(buf);
        CO_ASSERT_OK(n);
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_EQ(got, piece);
    }
    CO_ASSERT_OK(co_await st->CloseWrite());
    auto n = co_await st->Read(buf);
    CO_ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), errs::EOF_())) << n.error().Text();

    r.method = "GET";
    r.path = "/wait";
    r.endStream = true;
    auto w = co_await (*h2)->OpenStream(ctx, r);
    CO_ASSERT_OK(w);
    (*w)->Reset();
    (*h2)->Close();
  }());
  EXPECT_EQ(ended.wait_for(testing::kCoroutineLimit), std::future_status::ready);
}

}  // namespace
}  // namespace zarvo::http
