// An https:// nameserver over HTTP/3 end to end: gtlsserver serves a packed
// answer at /dns-query, a profile whose only nameserver is that server goes
// through core.start, and dig at the core's DNS listener gets the answer.
// "#h3=true" asks for HTTP/3 only; "prefer-h3" races QUIC against TLS (no
// TLS server listens, so QUIC wins).
#include <gtest/gtest.h>

#include "core-adapter/engine.h"
#include "engine/common/value/json.h"
#include "engine/dns/tests/gtls_doh.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

value::Value Doh3DataOf(const std::string& reply) {
  auto v = value::ParseJSON(reply);
  EXPECT_TRUE(v && (*v)["ok"].IsBool() && (*v)["ok"].AsBool()) << reply;
  return v ? (*v)["data"] : value::Value();
}

TEST(DoH3Nameserver, DigThroughTheCore) {
  ZARVO_REQUIRE_PROGRAM("gtlsserver");
  ZARVO_REQUIRE_PROGRAM("openssl");
  ZARVO_REQUIRE_PROGRAM("stdbuf");
  ZARVO_REQUIRE_PROGRAM("dig");
  zarvo::testing::TempDir peer;
  dnsmsg::Msg answer;
  dnsmsg::SetQuestion(answer, "doh3.test.", dnsmsg::TypeA);
  answer.answer.push_back(dnsmsg::RR::Make("doh3.test.", 60, dnsmsg::A{*netip::ParseAddr("192.0.2.98")}));
  ASSERT_TRUE(dns::testutil::PrepareGtlsDoh(peer, answer));
  const uint16_t port = zarvo::testing::FreeTcpUdpPort();
  auto gtls = dns::testutil::StartGtlsDoh(peer, port);
  ASSERT_TRUE(gtls);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";

  struct Case {
    std::string name, dnsExtra, fragment;
  };
  for (const auto& tc : {Case{"h3 only", "", "#h3=true&skip-cert-verify=true"},
                         Case{"prefer-h3", "  prefer-h3: true\n", "#skip-cert-verify=true"}}) {
    SCOPED_TRACE(tc.name);
    zarvo::testing::TempDir dir;
    Engine engine;
    ASSERT_TRUE(engine.Initialize(dir.path()));
    const uint16_t listen = zarvo::testing::FreeTcpUdpPort();
    Doh3DataOf(engine.Invoke(
        "settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(listen) + R"("}}})"));
    const std::string profile = "dns:\n  enable: true\n" + tc.dnsExtra + "  nameserver: [\"" + url +
                                tc.fragment + "\"]\nrules:\n  - MATCH,DIRECT\n";
    value::Value started =
        Doh3DataOf(engine.Invoke("core.start", "{\"config\":" + value::QuoteJSON(profile) + ",\"port\":" +
                                                   std::to_string(zarvo::testing::FreeTcpUdpPort()) + "}"));
    ASSERT_EQ(started["state"].AsString(), "running");
    const std::string out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(listen) +
                                                        " +time=5 +tries=2 +short doh3.test A");
    EXPECT_EQ(out, "192.0.2.98\n");
    Doh3DataOf(engine.Invoke("core.stop", "{}"));
  }
}

}  // namespace
}  // namespace zarvo::coreadapter
