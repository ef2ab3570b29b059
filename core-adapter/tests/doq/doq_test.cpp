// A quic:// nameserver end to end: a profile whose only nameserver is an
// in-test DNS-over-QUIC server (relaying to dnsmasq) goes through
// core.start, and dig at the core's DNS listener gets dnsmasq's answer.
#include <gtest/gtest.h>

#include "core-adapter/engine.h"
#include "engine/common/value/json.h"
#include "engine/dns/tests/doq_server.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

// Unwraps a reply and returns its "data" part. It uses EXPECT because ASSERT cannot stand in a
// function that returns a value: a refused call marks the test as failed but the test runs on, and
// a reply that is not JSON gives an empty Value.
value::Value DataOf(const std::string& reply) {
  auto v = value::ParseJSON(reply);
  EXPECT_TRUE(v && (*v)["ok"].IsBool() && (*v)["ok"].AsBool()) << reply;
  return v ? (*v)["data"] : value::Value();
}

TEST(DoQNameserver, DigThroughTheCore) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  uint16_t upstream = 0;
  // The port lands in upstream, so dnsmasq has to be up before the DoQ server is built on that
  // address.
  auto dnsmasq = zarvo::testing::StartDnsmasq({"--address=/quic.test/192.0.2.99"}, &upstream);
  ASSERT_TRUE(dnsmasq);
  auto server = dns::testutil::DoQServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0),
                                                "127.0.0.1:" + std::to_string(upstream));
  ASSERT_TRUE(server);

  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  // Picked up front because the settings and the dig command line must name the same port.
  const uint16_t listen = zarvo::testing::FreeTcpUdpPort();
  DataOf(engine.Invoke("settings.set",
                       R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(listen) + R"("}}})"));
  const std::string profile = "dns:\n  enable: true\n  nameserver: [\"quic://" + server->Addr().ToString() +
                              "#skip-cert-verify=true\"]\nrules:\n  - MATCH,DIRECT\n";
  value::Value started =
      DataOf(engine.Invoke("core.start", "{\"config\":" + value::QuoteJSON(profile) + ",\"port\":" +
                                             std::to_string(zarvo::testing::FreeTcpUdpPort()) + "}"));
  // Stops here if the core is not running, since dig would otherwise spend up to two tries of five
  // seconds on a dead port.
  ASSERT_EQ(started["state"].AsString(), "running");
  const std::string out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(listen) +
                                                      " +time=5 +tries=2 +short quic.test A");
  EXPECT_EQ(out, "192.0.2.99\n");
  // The count ties the answer to the DoQ server, and a second connection for this one query would
  // fail the test.
  EXPECT_EQ(server->connections.load(), 1);
  DataOf(engine.Invoke("core.stop", "{}"));
}

}  // namespace
}  // namespace zarvo::coreadapter
