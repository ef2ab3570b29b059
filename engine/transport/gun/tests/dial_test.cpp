// Dialling one HTTP/2 connection: the TLS layer over the outbound's dial,
// the ALPN check against openssl s_server, and the dial budget.
#include <gtest/gtest.h>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/gun/h2.h"
#include "engine/transport/gun/tests/fakes.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::gun {
namespace {

using testutil::DialPort;

using zarvo::testing::Await;

Task<Result<net::ConnPtr>> Given(net::ConnPtr c) { co_return c; }

DialFn Loopback(uint16_t port) {
  return [port](async::Context) { return DialPort(port); };
}

// The result of DialTLS: "" when it gave a stream, else the error's text.
std::string DialText(DialFn dial, std::optional<vmess::TLSConfig> tls) {
  std::shared_ptr<const vmess::TLSConfig> shared;
  if (tls) shared = std::make_shared<const vmess::TLSConfig>(*tls);
  return Await([](DialFn dial, std::shared_ptr<const vmess::TLSConfig> tls) -> Task<std::string> {
    auto op = DialTLS(async::Context::Background(), std::move(dial), std::move(tls), {});
    auto c = co_await std::move(op);
    if (!c) co_return c.error().Text();
    (*c)->Close();
    co_return std::string();
  }(std::move(dial), std::move(shared)));
}

TEST(GunDial, ALPNMustBeH2) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("srv", "IP:127.0.0.1");
  const struct {
    const char* name;
    std::vector<std::string> serverALPN;  // the server's -alpn list
    std::string want;
  } cases[] = {
      {"server picks h2", {"-alpn", "h2"}, ""},
      {"server picks http/1.1", {"-alpn", "http/1.1"}, "http2: unexpected ALPN protocol http/1.1, want h2"},
      {"server without ALPN", {}, "http2: unexpected ALPN protocol , want h2"},
  };
  for (const auto& c : cases) {
    const uint16_t port = zarvo::testing::FreeTcpPort();
    std::vector<std::string> argv = {"openssl", "s_server",     "-quiet", "-accept",    std::to_string(port),
                                     "-cert",   leaf.cert_path, "-key",   leaf.key_path};
    argv.insert(argv.end(), c.serverALPN.begin(), c.serverALPN.end());
    auto peer = zarvo::testing::Peer::Start(argv);
    ASSERT_TRUE(peer) << c.name;
    ASSERT_TRUE(zarvo::testing::WaitForTcpPort(port)) << c.name;
    vmess::TLSConfig tls;
    tls.Host = "127.0.0.1";
    tls.SkipCertVerify = true;
    tls.NextProtos = std::vector<std::string>{"h2", "http/1.1"};
    EXPECT_EQ(DialText(Loopback(port), tls), c.want) << c.name;
  }
}

// Without TLS settings the dialled stream is HTTP/2's as it is; a dial
// error comes back unchanged.
TEST(GunDial, PlainAndErrors) {
  static const Error refused("connect: connection refused");
  EXPECT_EQ(
      DialText([](async::Context) -> Task<Result<net::ConnPtr>> { co_return Fail(refused); }, std::nullopt),
      refused.Text());
  // A dial that never ends is cut at the 5 s budget.
  const std::string hung = DialText(
      [](async::Context ctx) -> Task<Result<net::ConnPtr>> {
        co_await ctx.Wait();
        co_return Fail(Error("dial ended by its context"));
      },
      std::nullopt);
  EXPECT_EQ(hung, "context deadline exceeded");
}

template <class Option>
Task<Result<net::ConnPtr>> PassThrough(async::Context, net::ConnPtr c, Option) {
  co_return c;
}

// The camouflage layers answer no ALPN that could be read: the check is
// skipped under ShadowTLS, Restls and the TLS mirror, but not under JLS.
// Their engines here hand the stream back as it is.
TEST(GunDial, ALPNCheckUnderCamouflage) {
  vmess::CamouflageEngines engines;
  engines.NewShadowTLS = PassThrough<vmess::shadowtls::ClientOption>;
  engines.NewRestls = PassThrough<vmess::restls::Config>;
  engines.NewJLSClient = PassThrough<vmess::jls::ClientConfig>;
  engines.DialTLSMirror = PassThrough<vmess::tlsmirror::ClientConfig>;
  const struct {
    const char* name;
    void (*set)(vmess::TLSConfig&);
    std::string want;
  } cases[] = {
      {"ShadowTLS", [](vmess::TLSConfig& c) { c.ShadowTLS = std::make_shared<vmess::shadowtls::Config>(); },
       ""},
      {"Restls", [](vmess::TLSConfig& c) { c.Restls = std::make_shared<vmess::restls::Config>(); }, ""},
      {"TLS mirror", [](vmess::TLSConfig& c) { c.TLSMirror = std::make_shared<vmess::tlsmirror::Config>(); },
       ""},
      {"JLS", [](vmess::TLSConfig& c) { c.JLS = std::make_shared<vmess::jls::Config>(); },
       "http2: unexpected ALPN protocol , want h2"},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::deadline::Pipe(zarvo::testing::TestRuntime().ExecutorAt(0));
    vmess::TLSConfig tls;
    tls.Host = "peer.test";
    tls.NextProtos = std::vector<std::string>{"h2"};
    c.set(tls);
    auto shared = std::make_shared<const vmess::TLSConfig>(tls);
    net::ConnPtr end = a;
    DialFn dial = [end](async::Context) { return Given(end); };
    const std::string got = Await([](DialFn dial, std::shared_ptr<const vmess::TLSConfig> tls,
                                     vmess::CamouflageEngines engines) -> Task<std::string> {
      auto op = DialTLS(async::Context::Background(), std::move(dial), std::move(tls), std::move(engines));
      auto r = co_await std::move(op);
      co_return r ? std::string() : r.error().Text();
    }(dial, shared, engines));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::gun
