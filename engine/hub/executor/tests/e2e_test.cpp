// Documents parsed and applied end to end: the mixed port carrying curl to
// nginx by the document's rules, hosts and select group, a CONNECT tunnel to
// a socat echo surviving a re-apply with changed rules, force off leaving
// the ports alone, and the DNS section answering dig through dnsmasq.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine/config/config.h"
#include "engine/constant/path/path.h"
#include "engine/hub/executor/executor.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/listener.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::executor {
namespace {

using namespace std::chrono_literals;
using listenertest::RawClient;
using zarvo::testing::LogCapture;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

Result<void> ApplyDoc(const std::string& doc, bool force) {
  auto cfg = config::Parse(doc);
  if (!cfg) return Fail(cfg.error());
  return ZarvoApplyConfig(*cfg, force, nullptr);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Home();
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("socat");
    listener::ResetForTesting();
    auto w = StartWebServer(dir_);
    ASSERT_TRUE(w.peer);
    nginx_ = std::move(w.peer);
    web_ = w.port;
    echo_ = zarvo::testing::FreeTcpPort();
    auto e =
        Peer::Start({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", echo_), "PIPE"});
    ASSERT_TRUE(e);
    socat_ = std::make_unique<Peer>(std::move(*e));
    ASSERT_TRUE(zarvo::testing::WaitForTcpPort(echo_, 10s));
  }
  void TearDown() override {
    (void)ApplyDoc("mode: rule\n", true);
    listener::ResetForTesting();
  }

  // The document of the tests: a mixed port, a hosts entry, a select group
  // over DIRECT and REJECT, and the given rules before MATCH,sel.
  std::string Doc(int mixed, const std::string& rules, const std::string& extra = "") {
    return fmt::format(R"(mixed-port: {}
log-level: info
hosts:
  site.test: 127.0.0.1
proxy-groups:
  - name: sel
    type: select
    proxies: [DIRECT, REJECT]
rules:
{}  - MATCH,sel
{})",
                       mixed, rules, extra);
  }

  std::string Url(const std::string& host) const { return fmt::format("http://{}:{}/", host, web_); }

  TempDir dir_;
  int web_ = 0, echo_ = 0;
  std::unique_ptr<Peer> nginx_, socat_;
};

TEST_F(EndToEnd, RulesHostsAndGroupsThroughTheMixedPort) {
  LogCapture logs;
  const int mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(ApplyDoc(Doc(mixed, "  - DOMAIN-SUFFIX,blocked.test,REJECT\n"), true));
  EXPECT_EQ(logs.Count("Mixed(http+socks) proxy listening at"), 1u) << logs.All();

  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed, Url("site.test"))), "reached\n");
  EXPECT_EQ(Curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", mixed, Url("site.test"))), "reached\n");
  EXPECT_NE(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed, Url("blocked.test"))), "reached\n");

  // A CONNECT tunnel to the echo server, held across the re-apply.
  RawClient tunnel(static_cast<uint16_t>(mixed), "127.0.0.1");
  ASSERT_TRUE(tunnel.ok());
  tunnel.Send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", echo_, echo_));
  ASSERT_NE(tunnel.ReadHead().find(" 200 "), std::string::npos);
  tunnel.Send("one");
  EXPECT_EQ(tunnel.Read(3), listenertest::B("one"));
  const auto bound = listener::BoundAddresses("mixed");

  // Rules changed: site.test is refused now; the running tunnel and the
  // mixed listener stay as they are.
  ASSERT_TRUE(ApplyDoc(Doc(mixed, "  - DOMAIN-SUFFIX,site.test,REJECT\n"), true));
  EXPECT_NE(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed, Url("site.test"))), "reached\n");
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", mixed, Url("127.0.0.1"))), "reached\n");
  tunnel.Send("two");
  EXPECT_EQ(tunnel.Read(3), listenertest::B("two"));
  EXPECT_EQ(listener::BoundAddresses("mixed"), bound);
  EXPECT_EQ(logs.Count("Mixed(http+socks) proxy listening at"), 1u);

  // Force off: the changed port is left alone while a listeners entry comes
  // and goes.
  const int named = zarvo::testing::FreeTcpUdpPort();
  const std::string entry = fmt::format(R"(listeners:
  - name: extra
    type: mixed
    listen: 127.0.0.1
    port: {}
)",
                                        named);
  ASSERT_TRUE(ApplyDoc(Doc(mixed + 1, "", entry), false));
  EXPECT_EQ(listener::BoundAddresses("mixed"), bound);
  EXPECT_EQ(Curl(fmt::format("-x http://127.0.0.1:{} {}", named, Url("site.test"))), "reached\n");
  ASSERT_TRUE(ApplyDoc(Doc(mixed + 1, ""), false));
  EXPECT_TRUE(listener::InboundListeners().empty());
  EXPECT_EQ(listener::BoundAddresses("mixed"), bound);
  tunnel.Send("end");
  EXPECT_EQ(tunnel.Read(3), listenertest::B("end"));
}

TEST_F(EndToEnd, GeneralReadsBackWhatTheApplyWrote) {
  const int mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(
      ApplyDoc(Doc(mixed, "", "mode: global\ngeo-auto-update: true\ngeo-update-interval: 12\n"), true));
  auto g = config::GetGeneral();
  EXPECT_EQ(g->Inbound.MixedPort, mixed);
  EXPECT_EQ(g->Mode, tunnel::TunnelMode::Global);
  EXPECT_TRUE(g->GeoAutoUpdate);
  EXPECT_EQ(g->GeoUpdateInterval, 12);
  EXPECT_EQ(g->LogLevel, log::LogLevel::Info);
}

TEST_F(EndToEnd, DnsSectionAnswersThroughDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  uint16_t upstream = 0;
  auto d = zarvo::testing::StartDnsmasq({"--address=/real.test/192.0.2.9", "--no-resolv", "--no-hosts"},
                                        &upstream, dir_.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  const int listen = zarvo::testing::FreeTcpUdpPort();
  const std::string doc = fmt::format(R"(dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ['+.real.test']
  nameserver: ['udp://127.0.0.1:{}']
)",
                                      listen, upstream);
  ASSERT_TRUE(ApplyDoc(doc, true));
  auto dig = [&](const std::string& name) { return DigShort(listen, name); };
  EXPECT_EQ(dig("real.test"), "192.0.2.9");  // filtered: the real answer
  const std::string fake = dig("fake.test");
  EXPECT_TRUE(fake.starts_with("198.18.")) << fake;
  ASSERT_TRUE(ApplyDoc(doc, true));
  EXPECT_EQ(dig("fake.test"), fake);
}

}  // namespace
}  // namespace zarvo::executor
