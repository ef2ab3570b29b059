// gun against real peers on loopback: our client against a python3-grpcio
// server that echoes each message (in the clear and over TLS); our handler
// in the engine's HTTP server against curl (HTTP/1.1), a grpcio client and
// our own client (HTTP/2 prior knowledge).
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/common/net/tcp.h"
#include "engine/transport/gun/h2.h"
#include "engine/transport/gun/tests/fakes.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::gun {
namespace {

using testutil::Done;

using testutil::DialPort;

using Bytes = std::vector<uint8_t>;
using testutil::Frame;
using zarvo::testing::Await;

constexpr const char* kPython = "/usr/bin/python3";

bool HaveGrpcio() { return std::system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") == 0; }

#define REQUIRE_GRPCIO()                                                                          \
  do {                                                                                            \
    if (!HaveGrpcio())                                                                            \
      ZARVO_SKIP_OR_FAIL_IN_CI("python3-grpcio is not installed (scripts/setup.sh installs it)"); \
  } while (0)

Bytes Pattern(int seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 131 + i * 7);
  return b;
}

// Two streams on the pool's one connection, taking turns: each message
// written must come back whole before the next. Sizes cross the HTTP/2
// frame and window sizes.
Task<void> EchoTurns(std::shared_ptr<Client> pool, uint16_t port) {
  auto a = co_await pool->Dial();
  CO_ASSERT_OK(a);
  auto b = co_await pool->Dial();
  CO_ASSERT_OK(b);
  const size_t sizes[] = {1, 300, 16384, 70000, 200000};
  int seed = 0;
  for (size_t n : sizes) {
    for (auto* c : {&*a, &*b}) {
      const Bytes out = Pattern(++seed, n);
      auto w = co_await (*c)->Write(out);
      CO_ASSERT_OK(w);
      Bytes in(n);
      auto r = co_await net::ReadFull(*c, in);
      CO_ASSERT_OK(r);
      CO_ASSERT_TRUE(in == out);
    }
  }
  CO_ASSERT_EQ((*a)->RemoteAddr().port(), port);
  CO_ASSERT_EQ(pool->Transports(), 1u);
  (*a)->Close();
  (*b)->Close();
}

TEST(GunInterop, OurClientToGrpcioServer) {
  REQUIRE_GRPCIO();
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("srv", "IP:127.0.0.1");
  const struct {
    const char* name;
    bool tls;
    std::string service;
  } cases[] = {
      {"prior knowledge, default service", false, ""},
      {"TLS, named service", true, "tunnel.v1"},
      {"prior knowledge, whole path", false, "/custom/path"},
  };
  for (const auto& c : cases) {
    const uint16_t port = zarvo::testing::FreeTcpPort();
    std::vector<std::string> argv = {kPython, "grpc_peer.py", "server", "--port", std::to_string(port)};
    if (!c.service.empty()) argv.insert(argv.end(), {"--service", c.service});
    if (c.tls) argv.insert(argv.end(), {"--cert", leaf.cert_path, "--key", leaf.key_path});
    auto peer = zarvo::testing::Peer::Start(argv);
    ASSERT_TRUE(peer) << c.name;
    ASSERT_TRUE(zarvo::testing::WaitForTcpPort(port)) << c.name;

    std::optional<vmess::TLSConfig> tls;
    if (c.tls) {
      tls.emplace();
      tls->Host = "127.0.0.1";
      tls->SkipCertVerify = true;
      tls->NextProtos = std::vector<std::string>{"h2"};
    }
    Config cfg{.ServiceName = c.service, .UserAgent = "", .Host = "127.0.0.1", .PingInterval = 0};
    DialFn dial = [port](async::Context) { return DialPort(port); };
    auto pool = NewClient([=] { return NewTransport(dial, tls, cfg); }, 0, 0, 0);
    Await(EchoTurns(pool, port));
    EXPECT_FALSE(pool->Close()) << c.name;
  }
}

// Echoes every chunk it reads until the stream ends.
Task<void> Echo(net::ConnPtr c) {
  Bytes b(32 * 1024);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) co_return;
    auto w = co_await c->Write(net::ConstBytes(b.data(), *n));
    if (!w) co_return;
  }
}

// The handler in the engine's HTTP server, reached by curl over HTTP/1.1:
// a call's messages come back, anything else gets the fallback.
class GunHttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_ = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    auto fallback = [](http::ServerRequest&, http::ResponseWriter& w) {
      w.WriteHeader(404);
      return Done();
    };
    server_ = std::make_unique<http::Server>(NewServerHandler("svc", Echo, fallback));
    async::Spawn(ex_, server_->Serve(listener_));
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  std::string Url(std::string_view path) const {
    return "http://" + listener_->Addr().ToString() + std::string(path);
  }

  net::Executor ex_;
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(GunHttpServer, CurlOverHttp1) {
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::TempDir dir;
  const Bytes a(300, 'a'), b = {'b', 'c'};
  const Bytes body = [&] {
    Bytes x = Frame(a), y = Frame(b);
    x.insert(x.end(), y.begin(), y.end());
    return x;
  }();
  const std::string in = dir.path() + "/in", out = dir.path() + "/out";
  ssl::testcerts::WriteFile(in, std::string(body.begin(), body.end()));
  const std::string code = zarvo::testing::ShellOutput(
      "curl -sS --max-time 60 --http1.1 -o " + out +
      " -w '%{http_code} %{content_type}' -H 'Content-Type: application/grpc' --data-binary @" + in + " " +
      Url("/svc/Tun") + " 2>&1");
  EXPECT_EQ(code, "200 application/grpc");
  const std::string echoed = ssl::testcerts::ReadFile(out);
  auto got = testutil::ReadAllOf({Bytes(echoed.begin(), echoed.end())}, 4096);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(got.data, want);
  EXPECT_EQ(got.end, "EOF");

  const std::string other = zarvo::testing::ShellOutput(
      "curl -sS --max-time 60 -o /dev/null -w '%{http_code}' " + Url("/svc/Tun") + " 2>&1");
  EXPECT_EQ(other, "404");
}

TEST_F(GunHttpServer, GrpcioClient) {
  REQUIRE_GRPCIO();
  const uint16_t port = listener_->Addr().port();
  const struct { int count, size; } cases[] = {{8, 1000}, {3, 200000}, {1, 0}};
  for (const auto& c : cases) {
    const std::string out = zarvo::testing::ShellOutput(
        std::string(kPython) + " grpc_peer.py client --port " + std::to_string(port) +
        " --service svc --count " + std::to_string(c.count) + " --size " + std::to_string(c.size) + " 2>&1");
    // Every byte back in order, and the call ends OK on the handler's
    // grpc-status trailer.
    EXPECT_EQ(out, "ok " + std::to_string(c.count * c.size) + " (OK)\n");
  }
}

// Ours against ours: the pool's streams reach the handler over HTTP/2 in
// the clear.
TEST_F(GunHttpServer, OurClient) {
  const uint16_t port = listener_->Addr().port();
  Config cfg{.ServiceName = "svc", .UserAgent = "", .Host = "127.0.0.1", .PingInterval = 0};
  DialFn dial = [port](async::Context) { return DialPort(port); };
  auto pool = NewClient([=] { return NewTransport(dial, std::nullopt, cfg); }, 0, 0, 0);
  Await(EchoTurns(pool, port));
  EXPECT_FALSE(pool->Close());
}

// Three streams open at once with "max-streams" 2: the third goes to a
// second HTTP/2 connection, and each stream's bytes stay its own.
Task<void> ThreeAtOnce(std::shared_ptr<Client> pool) {
  std::vector<net::ConnPtr> open;
  for (int i = 0; i < 3; ++i) {
    auto c = co_await pool->Dial();
    CO_ASSERT_OK(c);
    open.push_back(*c);
  }
  CO_ASSERT_EQ(pool->Transports(), 2u);
  for (int i = 0; i < 3; ++i) {
    const Bytes out = Pattern(i, 5000 + i);
    auto w = co_await open[i]->Write(out);
    CO_ASSERT_OK(w);
  }
  for (int i = 0; i < 3; ++i) {
    Bytes in(5000 + i);
    auto r = co_await net::ReadFull(open[i], in);
    CO_ASSERT_OK(r);
    CO_ASSERT_TRUE(in == Pattern(i, 5000 + i));
    open[i]->Close();
  }
}

TEST_F(GunHttpServer, PoolGrowsOverRealConnections) {
  const uint16_t port = listener_->Addr().port();
  Config cfg{.ServiceName = "svc", .UserAgent = "", .Host = "127.0.0.1", .PingInterval = 0};
  DialFn dial = [port](async::Context) { return DialPort(port); };
  auto pool = NewClient([=] { return NewTransport(dial, std::nullopt, cfg); }, 0, 0, 2);
  Await(ThreeAtOnce(pool));
  EXPECT_FALSE(pool->Close());
}
}  // namespace
}  // namespace zarvo::gun
