// Our client against our server on loopback: cleartext HTTP/2, HTTP/2 and
// HTTP/1.1 over our TLS (the latter through the ALPN parking), the server's
// answers to curl (bad session ids, cut bundles), the session limits and
// the idle expiry on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/component/http/server.h"
#include "engine/transport/mekya/internal.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::mekya {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using zarvo::testing::Await;
using zarvo::testing::ShellOutput;

Bytes Pattern(int seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 131 + i * 7);
  return b;
}

// Hands out the accepted connections after our TLS server handshake.
class TlsListener final : public net::Listener {
 public:
  TlsListener(std::shared_ptr<net::Listener> inner, ssl::ConfigPtr cfg)
      : inner_(std::move(inner)), cfg_(cfg) {}
  Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      auto c = co_await inner_->Accept();
      if (!c) co_return Fail(c.error());
      auto t = ssl::Server(*c, cfg_);
      if (!t) continue;
      // The handshake runs where the accepted connection lives.
      auto op = boost::asio::co_spawn((*c)->GetExecutor(), (*t)->Handshake(), boost::asio::use_awaitable);
      auto h = co_await std::move(op);
      if (!h) continue;
      co_return net::ConnPtr(*t);
    }
  }
  void Close() override { inner_->Close(); }
  netip::AddrPort Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  ssl::ConfigPtr cfg_;
};

Task<void> Echo(net::ConnPtr c) {
  Bytes b(32 << 10);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    auto w = co_await c->Write(net::ConstBytes(b.data(), *n));
    if (!w) break;
  }
  c->Close();
}

Task<void> AcceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<std::atomic<int>> accepted) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    ++*accepted;
    async::Spawn((*c)->GetExecutor(), Echo(*c));
  }
}

Config ServerConfig() {
  Config c;
  c.MaxWriteDurationMs = 2000;
  c.PacketWritingBuffer = 256;
  c.KCP.TTI = 10;
  return c;
}

// Our server on a loopback port, in the clear or behind our TLS with the
// given ALPN list.
class Served {
 public:
  explicit Served(std::optional<std::vector<std::string>> alpn = std::nullopt, ServerOptions opts = {},
                  Config cfg = ServerConfig()) {
    ex_ = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    std::shared_ptr<net::Listener> outer(std::move(*l));
    port_ = outer->Addr().port();
    if (alpn) {
      EXPECT_TRUE(ca_.ok());
      auto leaf = ca_.Issue("mekya", "IP:127.0.0.1");
      auto tc = std::make_shared<ssl::Config>();
      tc->Certificates.push_back(*ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem));
      tc->NextProtos = *alpn;
      outer = std::make_shared<TlsListener>(std::move(outer), tc);
    }
    auto m = Listen(async::Context::Background(), outer, cfg, std::move(opts));
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    listener_ = *m;
    async::Spawn(ex_, AcceptLoop(listener_, accepted_));
  }
  ~Served() { listener_->Close(); }
  uint16_t Port() const { return port_; }
  Listener& L() { return *listener_; }
  int Accepted() const { return accepted_->load(); }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/m"; }

 private:
  net::Executor ex_;
  ssl::testcerts::TestCA ca_;
  uint16_t port_ = 0;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// The client's dial: TCP, then our TLS offering alpn (none: cleartext).
struct Dialer {
  uint16_t port;
  std::optional<std::vector<std::string>> alpn;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);

  DialFunc Func() const {
    return [d = *this](async::Context) -> Task<Result<net::ConnPtr>> { return Run(d); };
  }
  static Task<Result<net::ConnPtr>> Run(Dialer d) {
    ++*d.dials;
    auto c = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), d.port));
    if (!c) co_return Fail(c.error());
    net::ConnPtr raw(*c);
    if (!d.alpn) co_return raw;
    auto tc = std::make_shared<ssl::Config>();
    tc->InsecureSkipVerify = true;
    tc->ServerName = "127.0.0.1";
    tc->NextProtos = *d.alpn;
    auto t = ssl::Client(raw, tc);
    if (!t) co_return Fail(t.error());
    auto h = co_await (*t)->Handshake();
    if (!h) co_return Fail(h.error());
    co_return net::ConnPtr(*t);
  }
};

Config ClientConfig(const std::string& url) {
  Config c;
  c.URL = url;
  c.MaxWriteDelay = 5;
  c.PollingIntervalInitial = 50;
  c.KCP.TTI = 10;
  return c;
}

Task<void> EchoRounds(std::shared_ptr<Client> client) {
  const auto bg = async::Context::Background();
  auto c = co_await client->Dial(bg);
  CO_ASSERT_OK(c);
  const size_t sizes[] = {1, 1400, 16384, 200000};
  int seed = 0;
  for (size_t n : sizes) {
    const Bytes out = Pattern(++seed, n);
    auto w = co_await (*c)->Write(out);
    CO_ASSERT_OK(w);
    Bytes in(n);
    auto r = co_await net::ReadFull(*c, in);
    CO_ASSERT_OK(r);
    CO_ASSERT_TRUE(in == out);
  }
  // The addresses are those of the HTTP connection last used.
  CO_ASSERT_TRUE((*c)->RemoteAddr().IsValid());
  (*c)->Close();
}

TEST(MekyaLoop, EchoOverEachHTTPVersion) {
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> server, client;
    bool h1;
  } cases[] = {
      {"cleartext h2", std::nullopt, std::nullopt, false},
      {"h2 over TLS", std::vector<std::string>{"h2", "http/1.1"}, std::vector<std::string>{"h2", "http/1.1"},
       false},
      // The HTTP/2 transport's first connection negotiates HTTP/1.1: it is
      // parked, claimed by the HTTP/1.1 transport, and the address goes
      // straight to HTTP/1.1 afterwards.
      {"http/1.1 over TLS", std::vector<std::string>{"http/1.1"}, std::vector<std::string>{"h2", "http/1.1"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served srv(c.server);
    Dialer d{srv.Port(), c.client};
    auto client = NewClient(async::Context::Background(), d.Func(), ClientConfig(srv.URL()));
    ASSERT_TRUE(client) << client.error().Text();
    Await(EchoRounds(*client));
    const std::string key = "127.0.0.1:" + std::to_string(srv.Port());
    EXPECT_EQ((*client)->RoundTripper()->NeedsH1(key), c.h1 ? std::optional<bool>(true) : std::nullopt);
    EXPECT_EQ((*client)->RoundTripper()->Parked(), 0u);
    EXPECT_EQ(srv.Accepted(), 1);
    (*client)->Close();
  }
}

TEST(MekyaLoop, H2PoolAndSeveralConnections) {
  Served srv(std::vector<std::string>{"h2"});
  Dialer d{srv.Port(), std::vector<std::string>{"h2"}};
  Config cfg = ClientConfig(srv.URL());
  cfg.H2PoolSize = 3;
  auto client = NewClient(async::Context::Background(), d.Func(), cfg);
  ASSERT_TRUE(client);
  Await([](std::shared_ptr<Client> cl) -> Task<void> {
    for (int i = 0; i < 3; ++i) co_await EchoRounds(cl);
  }(*client));
  // A session each, over the pool's transports in turn.
  EXPECT_EQ(srv.Accepted(), 3);
  EXPECT_EQ(srv.L().Sessions(), 3u);
  EXPECT_GE(d.dials->load(), 3);
  (*client)->Close();
  // A closed client dials nothing more.
  auto after = Await([](std::shared_ptr<Client> cl) -> Task<Result<net::ConnPtr>> {
    const auto bg = async::Context::Background();
    co_return co_await cl->Dial(bg);
  }(*client));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "context canceled");
}

TEST(MekyaLoop, ClientRefusesBadURLs) {
  for (const char* u : {"", "http://127.0.0.1/", "example.com/x"}) {
    auto c = NewClient(async::Context::Background(), Dialer{1, std::nullopt}.Func(), ClientConfig(u));
    EXPECT_FALSE(c) << u;
  }
}

// Hostile answers: wrong statuses, a body cut in the middle of a bundle,
// an answer that never comes. The session goes on polling, reads meet
// their deadline, nothing breaks.
TEST(MekyaLoop, HostileResponses) {
  auto requests = std::make_shared<std::atomic<int>>(0);
  auto ids = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::set<std::string>>();
  http::Handler h = [requests, ids, seen](http::ServerRequest& req, http::ResponseWriter& w) -> Task<void> {
    // coroutine-ok: the server keeps the request and writer until the handler's task ends
    return [](http::ServerRequest& req, http::ResponseWriter& w, std::shared_ptr<std::atomic<int>> requests,
              std::shared_ptr<std::mutex> ids, std::shared_ptr<std::set<std::string>> seen) -> Task<void> {
      {
        std::lock_guard lk(*ids);
        seen->insert(req.Get("X-Session-ID"));
      }
      const int n = ++*requests;
      Bytes body(1024);
      while (true) {
        auto r = co_await req.ReadBody(body);
        if (!r) break;
      }
      if (n % 3 == 0) {
        // Never answers until the client goes.
        const auto ctx = req.Context();
        co_await ctx.Wait();
        co_return;
      }
      w.WriteHeader(n % 3 == 1 ? 500 : 200);
      // A length of 9 and three bytes: cut in the middle.
      const std::string cut(
          "\x00\x09"
          "abc",
          5);
      auto wr = co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()));
      (void)wr;
    }(req, w, requests, ids, seen);
  };
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener(std::move(*l));
  auto server = std::make_shared<http::Server>(h);
  async::Spawn(ex, server->Serve(listener));
  Dialer d{listener->Addr().port(), std::nullopt};
  auto client =
      NewClient(async::Context::Background(), d.Func(),
                ClientConfig("https://127.0.0.1:" + std::to_string(listener->Addr().port()) + "/m"));
  ASSERT_TRUE(client);
  auto c = Await([](std::shared_ptr<Client> cl) -> Task<Result<net::ConnPtr>> {
    const auto bg = async::Context::Background();
    co_return co_await cl->Dial(bg);
  }(*client));
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return requests->load() >= 6; }));
  Await([](net::ConnPtr c) -> Task<void> {
    (void)c->SetReadDeadline(Clock::now());
    Bytes b(64);
    auto n = co_await c->Read(b);
    CO_ASSERT_FALSE(n);
    CO_ASSERT_EQ(n.error().Text(), "i/o timeout");
  }(*c));
  {
    std::lock_guard lk(*ids);
    // One session, one id on every request: 16 bytes in unpadded base64url.
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->begin()->size(), 22u);
  }
  (*c)->Close();
  (*client)->Close();
  server->Close();
  listener->Close();
}

// ---- the server's answers ----

std::string Curl(const std::string& args) {
  return ShellOutput("curl -sS --max-time 20 --http2-prior-knowledge " + args + " 2>&1");
}

TEST(MekyaServer, AnswersToBadRequests) {
  ZARVO_REQUIRE_PROGRAM("curl");
  Served srv;
  const std::string url = " http://127.0.0.1:" + std::to_string(srv.Port()) + "/m";
  zarvo::testing::TempDir dir;
  std::ofstream(dir.File("cut")) << std::string(
      "\x00\x01z\x00\x09"
      "abc",
      8);
  std::ofstream(dir.File("half")) << std::string("\x00\x01z\x00", 4);
  const struct {
    const char* name;
    std::string args;
    std::string out;
  } cases[] = {
      // No body: the answer comes before any body is read, and curl 7.88
      // fails a stream that closed while its upload was still to be sent.
      {"undecodable id", "-H 'X-Session-ID: **' -X POST -w ' %{http_code}'", "invalid session id\n 400"},
      {"cut in the middle of a packet",
       "-H 'X-Session-ID: AAAA' --data-binary @" + dir.File("cut") + " -w ' %{http_code}'",
       "unexpected EOF\n 400"},
      {"cut in the middle of a length",
       "-H 'X-Session-ID: AAAB' --data-binary @" + dir.File("half") + " -w ' %{http_code}'",
       "unexpected EOF\n 400"},
      // No id is the empty id: a session like any other; an idle answer
      // ends after the write duration with nothing in it.
      {"no id", "-X POST -w '%{http_code}'", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(c.args + url), c.out);
  }
  // The complete bundle before the cut made its session; so did the empty id.
  EXPECT_EQ(srv.L().Sessions(), 3u);
}

// Sound limits: sessions beyond the bound are refused, and a session
// without requests for the idle time is closed and removed.
TEST(MekyaServer, SessionBoundAndIdleExpiry) {
  ZARVO_REQUIRE_PROGRAM("curl");
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  ServerOptions o;
  o.maxSessions = 2;
  o.now = [now] { return Clock::time_point() + 1000h + std::chrono::seconds(now->load()); };
  o.sweepEvery = 1000h;  // swept by hand below
  Config cfg = ServerConfig();
  cfg.MaxWriteDurationMs = 0;
  Served srv(std::nullopt, o, cfg);
  const std::string url = " http://127.0.0.1:" + std::to_string(srv.Port()) + "/m";
  auto post = [&](const std::string& id) {
    return Curl("-X POST -H 'X-Session-ID: " + id + "' -w '%{http_code}'" + url);
  };
  EXPECT_EQ(post("AAAA"), "200");
  EXPECT_EQ(post("BBBB"), "200");
  EXPECT_EQ(post("CCCC"), "mekya: too many sessions\n500");
  EXPECT_EQ(post("AAAA"), "200");  // a known id is no new session
  EXPECT_EQ(srv.L().Sessions(), 2u);
  now->store(100);
  EXPECT_EQ(post("BBBB"), "200");
  now->store(121);
  // AAAA was last seen at 0, BBBB at 100.
  EXPECT_EQ(srv.L().SweepIdle(), 1u);
  EXPECT_EQ(srv.L().Sessions(), 1u);
  EXPECT_EQ(post("CCCC"), "200");
  now->store(300);
  EXPECT_EQ(srv.L().SweepIdle(), 2u);
  EXPECT_EQ(srv.L().Sessions(), 0u);
}

// A second response of a session ends the first at once when only one may
// stream.
TEST(MekyaServer, NewerResponseDisplacesTheOlder) {
  ZARVO_REQUIRE_PROGRAM("curl");
  Config cfg = ServerConfig();
  cfg.MaxWriteDurationMs = 60000;
  cfg.MaxSimultaneousWriteConnection = 1;
  Served srv(std::nullopt, {}, cfg);
  const std::string post =
      "curl -sS --max-time 30 --http2-prior-knowledge -X POST -H 'X-Session-ID: AAAA' "
      "-o /dev/null -w '%{http_code}' http://127.0.0.1:" +
      std::to_string(srv.Port()) + "/m";
  zarvo::testing::TempDir dir;
  auto read = [&](const std::string& name) {
    std::ifstream in(dir.File(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  ShellOutput("(" + post + " > " + dir.File("first") + " 2>&1 &)");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return srv.L().Responses() == 1; }));
  ShellOutput("(" + post + " > " + dir.File("second") + " 2>&1 &)");
  // The first ends long before its write duration; the second streams on.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return !read("first").empty(); }));
  EXPECT_EQ(read("first"), "200");
  EXPECT_EQ(srv.L().Responses(), 1u);
  EXPECT_EQ(read("second"), "");
}

}  // namespace
}  // namespace zarvo::mekya
