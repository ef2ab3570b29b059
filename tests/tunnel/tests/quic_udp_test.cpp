// QUIC through the UDP road with sniffing: gtlsclient (ngtcp2) asks
// gtlsserver through the port-forward stand-in, which hands the tunnel only
// an address. The QUIC sniffer reads the server name from the client's
// real Initials, a DOMAIN rule sends the flow DIRECT (everything else goes
// to REJECT), and the handshake and one request complete.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/component/sniffer/sniffer.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/pipeline/packet_inbound.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using tunnel::TunnelStatus;
using zarvo::testing::WaitUntil;
using tunnel::testing::LogTap;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

class QuicThroughTunnel : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("gtlsclient");
    ZARVO_REQUIRE_PROGRAM("gtlsserver");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("unshare");
    if (pipeline::Shell("unshare --mount true 2>/dev/null").exit != 0)
      GTEST_SKIP() << "mount namespaces are refused here (the client gets its server name from its own /etc/hosts)";
    const auto& d = dir_.path();
    ASSERT_EQ(pipeline::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                              "-subj /CN=quic.test -addext subjectAltName=DNS:quic.test -keyout " +
                              d + "/key.pem -out " + d + "/cert.pem 2>/dev/null")
                  .exit,
              0);
    pipeline::Shell("mkdir -p " + d + "/htdocs && echo quic-ok > " + d + "/htdocs/index.html");
    // The server is up once a client gets through to it directly.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = zarvo::testing::FreeUdpPort();
      auto p = Peer::Start({"gtlsserver", "-q", "-d", d + "/htdocs", "127.0.0.1", std::to_string(port_),
                            d + "/key.pem", d + "/cert.pem"},
                           dir_.File("server.log"));
      if (!p) continue;
      if (Client(port_).exit == 0) server_ = std::make_unique<Peer>(std::move(*p));
    }
    ASSERT_TRUE(server_) << "gtlsserver did not answer; see " << dir_.File("server.log");

    LogTap::Get();
    saved_ = tunnel::SetUDPIdleTimeoutForTest(300ms);
    t_->SetStatus(TunnelStatus::Running);
    tunnel::RuleList rules;
    for (const char* line : {"DOMAIN,quic.test,DIRECT", "MATCH,REJECT"}) {
      auto r = rules::ParseRuleLine(line);
      ASSERT_TRUE(r) << line;
      rules.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    t_->UpdateRulesBlocking(std::move(rules), {});
    t_->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect(), pipeline::NewReject()}));
    sniff::Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[sniff::Kind::QUIC] = {GetParam(), {{port_, port_}}};
    auto [dispatcher, err] = sniff::NewDispatcher(c);
    ASSERT_FALSE(err);
    t_->UpdateSnifferBlocking(dispatcher);
    if (GetParam()) {
      // Override: the flow dials the sniffed name.
      names_->answers["quic.test"] = {tunnel::testing::IP("127.0.0.1")};
      savedResolver_ = resolver::DirectDialResolver().Load();
      resolver::DirectDialResolver().Store(names_);
    }
  }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
    if (saved_.count()) tunnel::SetUDPIdleTimeoutForTest(saved_);
    if (GetParam()) resolver::DirectDialResolver().Store(savedResolver_);
  }

  // The client names the server quic.test: its --sni is not honoured, so it
  // runs in a mount namespace of its own whose /etc/hosts gives the name
  // 127.0.0.1, and the name goes into its ClientHello.
  pipeline::Run Client(uint16_t port) {
    std::ofstream(dir_.File("hosts")) << "127.0.0.1 quic.test\n";
    return pipeline::Shell("timeout 20 unshare --mount sh -c 'mount --bind " + dir_.File("hosts") +
                           " /etc/hosts && exec gtlsclient -q --exit-on-all-streams-close --timeout=5s quic.test " +
                           std::to_string(port) + " https://quic.test/index.html' 2>" + dir_.File("client.log"));
  }

  TempDir dir_;
  std::unique_ptr<Peer> server_;
  uint16_t port_ = 0;
  std::chrono::nanoseconds saved_{};
  std::shared_ptr<tunnel::testing::CountingResolver> names_ = std::make_shared<tunnel::testing::CountingResolver>();
  resolver::ResolverPtr savedResolver_;
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
};

TEST_P(QuicThroughTunnel, TheSniffedNameDecidesTheRule) {
  pipeline::TestPacketInbound in(rt_, t_, constant::Type::TUNNEL, "127.0.0.1:" + std::to_string(port_));
  const size_t from = LogTap::Get().Mark();
  auto run = Client(in.Port());
  EXPECT_EQ(run.exit, 0) << "see " << dir_.File("client.log");
  auto lines = LogTap::Get().Lines(from, "[UDP] ");
  ASSERT_FALSE(lines.empty());
  const std::string dst = GetParam() ? "quic.test:" : "127.0.0.1:";
  EXPECT_TRUE(lines[0].ends_with(" --> " + dst + std::to_string(port_) + " match Domain(quic.test) using DIRECT"))
      << lines[0];
  if (GetParam()) {
    EXPECT_GE(names_->lookups.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Override, QuicThroughTunnel, ::testing::Bool());

}  // namespace
}  // namespace zarvo::tunneltest
