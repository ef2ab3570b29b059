// gun against python3-grpcio on loopback: our client against a grpcio
// server that echoes each message, in the clear (prior knowledge) and over
// TLS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/common/net/tcp.h"
#include "engine/transport/gun/h2.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::gun {
namespace {

using Bytes = std::vector<uint8_t>;
using zarvo::testing::Await;

constexpr const char* kPython = "/usr/bin/python3";

bool HaveGrpcio() { return std::system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") == 0; }

#define REQUIRE_GRPCIO()                                                                          \
  do {                                                                                            \
    if (!HaveGrpcio())                                                                            \
      ZARVO_SKIP_OR_FAIL_IN_CI("python3-grpcio is not installed (scripts/setup.sh installs it)"); \
  } while (0)

Task<Result<net::ConnPtr>> DialPort(uint16_t port) {
  auto c = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), port));
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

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

}  // namespace
}  // namespace zarvo::gun
