// Overlay-node outbounds through core.start: an "easytier" entry over our
// scripted node (tests/support/overlay_node.h), its overlay addresses
// loopback aliases, with the overlay's DNS behind the core's DNS listener
// by nameserver policy; and the product build, whose entries load but whose
// flows fail at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core-adapter/engine.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/easytier.h"
#include "engine/adapter/outbound/tailscale.h"
#include "engine/common/value/json.h"
#include "tests/support/nginx.h"
#include "tests/support/overlay_node.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

// Drives an Engine through its JSON calls and checks overlay outbounds from outside, with dig and
// curl. A test scripts a node library, puts it behind the proxy kinds with TestKinds, then starts
// the core on a profile, so the order is script, register, start. DNS questions go to the core's
// DNS port and web requests to its mixed port, both chosen by the fixture. Replies to setup calls
// pass through a helper that records a failure unless ok is true, and gives an empty value when
// the text does not parse.
value::Value DataOf(const std::string& reply) {
  auto v = value::ParseJSON(reply);
  EXPECT_TRUE(v && (*v)["ok"].IsBool() && (*v)["ok"].AsBool()) << reply;
  return v ? (*v)["data"] : value::Value();
}

// The supervising task's waits end at once: nothing here fails to start.
class NoWait final : public outbound::EasyTierSleeper {
 public:
  // Reports a completed wait without spending time on it, and false once a stop has been
  // requested.
  bool Sleep(std::chrono::seconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

// Builds "easytier" and "tailscale" entries over the test's node libraries
// while it lives, and over the product's again afterwards.
class TestKinds {
 public:
  // Either library may be null: that kind is then registered just as the destructor registers
  // both.
  TestKinds(std::shared_ptr<testing::TestEasyTierLibrary> et, std::shared_ptr<testing::TestTailnetLibrary> ts) {
    Register(std::move(et), std::move(ts));
  }
  // Runs on an early return from a failed ASSERT too. As a local of the test body it ends before
  // TearDown, so the registry is restored while the core may still be running.
  ~TestKinds() { Register(nullptr, nullptr); }

 private:
  // The builders capture the library by value, so a registration shares ownership of it until the
  // next one replaces it.
  static void Register(std::shared_ptr<platform::easytier::Library> et, std::shared_ptr<platform::tailnet::Library> ts) {
    using R = Result<outbound::ProxyAdapterPtr>;
    // The no-wait sleeper goes only with a scripted library. With a null library the sleeper stays
    // null too, so NewEasyTier gets two null pointers.
    std::shared_ptr<outbound::EasyTierSleeper> sleeper;
    if (et) sleeper = std::make_shared<NoWait>();
    adapter::RegisterProxyType("easytier", adapter::Kind<outbound::EasyTierOption>(
                                               [et, sleeper](const outbound::EasyTierOption& o) -> R {
                                                 auto r = outbound::NewEasyTier(o, {et, sleeper});
                                                 // The result is unpacked and packed again so that
                                                 // the builder returns R; the error text passes
                                                 // through unchanged.
                                                 if (!r) return Fail(r.error());
                                                 return *r;
                                               }));
    adapter::RegisterProxyType("tailscale", adapter::Kind<outbound::TailscaleOption>(
                                                [ts](const outbound::TailscaleOption& o) -> R {
                                                  auto r = outbound::NewTailscale(o, {ts});
                                                  if (!r) return Fail(r.error());
                                                  return *r;
                                                }));
  }
};

class OverlayCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, though TearDown still runs.
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    DataOf(engine_.Invoke("settings.set",
                          R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(dns_) + R"("}}})"));
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }
  bool Start(const std::string& profile) {
    // The YAML profile travels inside JSON, so QuoteJSON has to escape its line breaks and quotes.
    // A reply without a string state gives false here, besides the failure DataOf may have
    // recorded.
    value::Value s = DataOf(engine_.Invoke(
        "core.start", "{\"config\":" + value::QuoteJSON(profile) + ",\"port\":" + std::to_string(mixed_) + "}"));
    return s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running";
  }
  std::string Dig(const std::string& args) {
    // One try only, so a dropped query shows up as a failed expectation instead of being hidden by
    // a retry.
    return testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(dns_) + " +time=5 +tries=1 " + args);
  }
  pipeline::Run Curl(const std::string& url) {
    // With socks5h curl hands the host name to the proxy unresolved. Plain socks5 would make curl
    // look up web.lab.example itself, outside the core.
    return pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(mixed_), url});
  }

  // Declared before engine_, so the directory outlives the engine that was initialized with it.
  testing::TempDir dir_;
  Engine engine_;
  uint16_t dns_ = testing::FreeTcpUdpPort();
  uint16_t mixed_ = testing::FreeTcpUdpPort();
};

TEST_F(OverlayCore, EasyTierNamesThroughTheCore) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  ZARVO_REQUIRE_PROGRAM("curl");
  testing::TempDir www, conf, dm;
  std::ofstream(www.File("index.html")) << "inside-the-mesh";
  uint16_t web = 0;
  auto nginx = testing::StartNginxServers(
      conf.path(),
      [&](uint16_t p) { return testing::NginxServerOn(p, www.path(), {"127.0.0.1", "127.77.0.2"}); },
      &web);
  ASSERT_TRUE(nginx);
  uint16_t outside = 0;
  // It has no upstream of its own and answers out.test itself. Its query log is the evidence for
  // the leak check at the end.
  auto dnsmasq = testing::StartDnsmasq(
      {"--no-resolv", "--no-hosts", "--log-queries", "--log-facility=" + dm.File("q.log"), "--address=/out.test/192.0.2.1"},
      &outside);
  ASSERT_TRUE(dnsmasq);
  auto lib = std::make_shared<testing::TestEasyTierLibrary>();
  lib->script().routes = {{"web", 0x7f4d0002}};
  TestKinds kinds(lib, nullptr);
  const std::string profile =
      "mode: rule\n"
      "proxies:\n"
      "  - {name: et, type: easytier, network-name: lab, network-secret: s, hostname: me,"
      " peers: ['tcp://192.0.2.1:11010'], tld-dns-zone: lab.example}\n"
      "dns:\n"
      "  enable: true\n"
      "  nameserver: [\"udp://127.0.0.1:" +
      std::to_string(outside) +
      "\"]\n"
      "  nameserver-policy: {\"+.lab.example\": \"easytier://et\", \"+.77.127.in-addr.arpa\": \"easytier://et\"}\n"
      "rules:\n"
      "  - MATCH,et\n";
  ASSERT_TRUE(Start(profile));

  EXPECT_EQ(Dig("+short web.lab.example A"), "127.77.0.2\n");
  EXPECT_EQ(Dig("+short me.lab.example A"), "127.77.0.1\n");
  // A known name without an IPv6 address must give NOERROR and no records. NXDOMAIN would deny the
  // name altogether, its A record included; that answer is for nope.lab.example below.
  EXPECT_NE(Dig("+noall +comments web.lab.example AAAA").find("status: NOERROR"), std::string::npos);
  EXPECT_EQ(Dig("+short web.lab.example AAAA"), "");
  EXPECT_EQ(Dig("+short -x 127.77.0.2"), "web.lab.example.\n");
  EXPECT_NE(Dig("+noall +comments nope.lab.example A").find("status: NXDOMAIN"), std::string::npos);

  auto page = Curl("http://web.lab.example:" + std::to_string(web) + "/");
  EXPECT_EQ(page.exit, 0);
  EXPECT_NE(page.out.find("inside-the-mesh"), std::string::npos);
  const auto t0 = std::chrono::steady_clock::now();
  // No route carries the name ghost, so the request has to fail, and quickly.
  auto unknown = Curl("http://ghost.lab.example:" + std::to_string(web) + "/");
  EXPECT_NE(unknown.exit, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));  // refused, not retried
  EXPECT_EQ(Dig("+short out.test A"), "192.0.2.1\n");  // the outside server answers, and logs
  const std::string queries = testing::ShellOutput("cat " + dm.File("q.log"));
  EXPECT_NE(queries.find("out.test"), std::string::npos);
  // The out.test query found just above shows that the log works, so the absence of lab.example
  // means that no overlay name reached the outside server.
  EXPECT_EQ(queries.find("lab.example"), std::string::npos) << queries;
}

TEST_F(OverlayCore, TailscaleNamesAndIPv6ThroughTheCore) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("dig");
  ZARVO_REQUIRE_PROGRAM("curl");
  testing::TempDir www, conf;
  std::ofstream(www.File("index.html")) << "tailnet-page";
  uint16_t web = 0;
  auto nginx = testing::StartNginxServers(
      conf.path(), [&](uint16_t p) { return testing::NginxServerOn(p, www.path(), {"127.0.0.1", "[::1]"}); }, &web);
  ASSERT_TRUE(nginx);
  auto lib = std::make_shared<testing::TestTailnetLibrary>();
  lib->script().dns = testing::TailnetAnswers({{"box.tail.example.", "100.64.0.2"}});
  // The running state is queued before the core starts.
  lib->PushState(platform::tailnet::State::Running);
  TestKinds kinds(nullptr, lib);
  // The node is the only nameserver and the only rule target, so both the DNS query and the web
  // request below depend on it.
  ASSERT_TRUE(Start("mode: rule\nipv6: true\nproxies:\n  - {name: ts, type: tailscale, hostname: box}\n"
                    "dns:\n  enable: true\n  ipv6: true\n  nameserver: [\"tailscale://ts\"]\n"
                    "rules:\n  - MATCH,ts\n"));
  EXPECT_EQ(Dig("+short box.tail.example A"), "100.64.0.2\n");
  auto page = Curl("http://[::1]:" + std::to_string(web) + "/");
  EXPECT_EQ(page.exit, 0);
  EXPECT_NE(page.out.find("tailnet-page"), std::string::npos);
  const auto dials = lib->record().dials;
  ASSERT_FALSE(dials.empty());
  // The newest dial must be the IPv6 one, with the address bracketed before its port: for port
  // 8080, "::1 -> [::1]:8080".
  EXPECT_EQ(dials.back(), "::1 -> [::1]:" + std::to_string(web));
  // DNS and web traffic share one node, started once.
  EXPECT_EQ(lib->record().starts, 1);
}

// This build has no node library: the entries load, and every flow through
// them fails at once with the reason.
TEST_F(OverlayCore, ProductBuildLoadsAndFailsFast) {
  ZARVO_REQUIRE_PROGRAM("curl");
  // No TestKinds here, so the kinds are the product's. The suffix rule sends web.et.test to et and
  // the rest falls to ts, so one start covers both entries.
  const std::string profile =
      "mode: rule\n"
      "proxies:\n"
      "  - {name: et, type: easytier, network-name: lab, peers: ['tcp://192.0.2.1:11010']}\n"
      "  - {name: ts, type: tailscale, auth-key: tskey-NOT-LOGGED}\n"
      "rules:\n"
      "  - DOMAIN-SUFFIX,et.test,et\n"
      "  - MATCH,ts\n";
  ASSERT_TRUE(Start(profile));
  for (const auto& [url, why] :
       {std::pair{"http://web.et.test:80/", "web.et.test:80 error: easytier: node library is not available in this build"},
        std::pair{"http://web.ts.test:80/", "web.ts.test:80 error: Tailscale node is not available in this build"}}) {
    const std::string reason = why;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Curl(url);
    EXPECT_NE(r.exit, 0) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << url;
    // The core's log file holds the reason, written by its log pump.
    EXPECT_TRUE(testing::WaitUntil([&] {
      return testing::ShellOutput("cat " + dir_.path() + "/logs/core.log").find(reason) != std::string::npos;
    })) << reason;
  }
  // Read after both reasons have appeared, so both failures are in the text that is counted.
  const std::string logs = testing::ShellOutput("cat " + dir_.path() + "/logs/core.log");
  for (const std::string dial : {" web.et.test:80 error: ", " web.ts.test:80 error: "}) {
    size_t n = 0;
    // Stepping one past a hit keeps the search from finding it again. One attempt gives n = 1, a
    // retry would give 2.
    for (size_t p = 0; (p = logs.find(dial, p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 1u) << dial;  // not retried
  }
  // Part of the profile's auth-key serves as a marker: the key must not reach the log.
  EXPECT_EQ(logs.find("NOT-LOGGED"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::coreadapter
