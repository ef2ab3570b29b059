// A flow through a node that takes the request and returns nothing (our own
// Shadowsocks and Trojan servers, a client with the wrong key) leaves one
// warning naming the chain, the node and what ended it; a node that fails
// every flow is one line per interval, and a node that answers none.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "engine/common/net/tcp.h"
#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/listener/sing_trojan/sing_trojan.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/trojan_peer.h"
#include "tests/tunnel/tests/nodes.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using tunnel::testing::LogTap;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: site.test\r\n\r\n";

class NodeFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir_.path(), "localhost"));
    LogTap::Get();

    ss_ = StartShadowsocks(servers_);
    ASSERT_TRUE(ss_);
    trojan_ = StartTrojan(dir_.path(), servers_);
    ASSERT_TRUE(trojan_);

    const std::string ssPort = std::to_string(ss_->AddrList().at(0).port());
    const std::string tjPort = std::to_string(trojan_->AddrList().at(0).port());
    const std::string ssNode = "type: ss, server: 127.0.0.1, port: " + ssPort + ", cipher: aes-128-gcm";
    const std::string tjNode =
        "type: trojan, server: 127.0.0.1, port: " + tjPort + ", sni: localhost, skip-cert-verify: true";
    std::vector<constant::ProxyPtr> proxies = {
        Node("{name: ss-bad, " + ssNode + ", password: nope}"),
        Node("{name: ss-good, " + ssNode + ", password: pw}"),
        Node("{name: trojan-bad, " + tjNode + ", password: nope}"),
        pipeline::NewDirect(),
    };
    for (const auto& p : proxies) ASSERT_TRUE(p);
    proxies.push_back(std::make_shared<tunnel::testing::Group>("G", proxies[0]));
    t_->SetStatus(tunnel::TunnelStatus::Running);
    t_->UpdateProxiesBlocking(tunnel::testing::Table(std::move(proxies)));
  }

  void TearDown() override {
    (void)zarvo::testing::WaitUntil([&] { return manager_.Size() == 0; });
    if (ss_) (void)ss_->Close();
    if (trojan_) (void)trojan_->Close();
  }

  void Route(const std::string& to) { t_->UpdateRulesBlocking({tunnel::testing::MatchAll(to)}, {}); }

  // One client through the tunnel: the request (and its end of writing:
  // our Shadowsocks server takes a wrong client's bytes until then), then
  // whatever comes back until the end.
  std::string Flow(bool halfClose = true) {
    return Await([](uint16_t port, bool halfClose) -> Task<std::string> {
      const netip::AddrPort to = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port));
      auto c = co_await net::DialTcp(to);
      if (!c) co_return "dial: " + c.error().Text();
      net::ConnPtr conn = *c;
      (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size()});
      if (halfClose) (void)co_await conn->CloseWrite();
      // A safety net only: a flow that is never ended fails the test.
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
      auto got = co_await net::testutil::ReadAll(conn);
      conn->Close();
      if (!got) co_return "read: " + got.error().Text();
      co_return std::string(got->begin(), got->end());
    }(in_.Port(), halfClose));
  }

  // The node lines of the flows run by `flows`, once the tunnel has
  // finished with each of them.
  std::vector<std::string> NodeLines(const std::function<void()>& flows) {
    const size_t from = LogTap::Get().Mark();
    flows();
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return in_.Ended() == in_.Sources().size(); }));
    return LogTap::Get().Lines(from, "nothing received");
  }

  // The one line of the last flow through node. Our Trojan server closes a
  // wrong client at once, after the key: the end it leaves is the end of the
  // stream, or a reset when more of the client's bytes were still unread
  // (resetOk); our Shadowsocks server always ends with the end of stream.
  void ExpectLine(const std::vector<std::string>& got, const std::string& chain, const std::string& node,
                  const std::string& tail = "", bool resetOk = false) {
    const std::string head = "[TCP] " + in_.LastSource() + " --> 127.0.0.1:9 using " + chain + ": node " + node + ": ";
    const std::string end = " after " + std::to_string(kRequest.size()) + " bytes sent, nothing received" + tail;
    ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(got);
    const std::string& line = got[0];
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(end) && line.size() > head.size() + end.size()) << line;
    const std::string why = line.substr(head.size(), line.size() - head.size() - end.size());
    if (!(resetOk && why.ends_with("connection reset by peer"))) {
      EXPECT_EQ(why, "EOF") << line;
    }
  }

  zarvo::testing::TempDir dir_;
  std::shared_ptr<zarvo::testing::FlowRecorder> servers_ = std::make_shared<zarvo::testing::FlowRecorder>();
  sing::MultiAddrListenerPtr ss_, trojan_;
  std::shared_ptr<std::atomic<int>> seconds_ = std::make_shared<std::atomic<int>>(0);
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_, [s = seconds_] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load()));
  });
  // Every flow is for 127.0.0.1:9; no node ever dials it.
  pipeline::TestInbound in_{rt_, t_, constant::Type::SOCKS5, *netip::ParseAddrPort("127.0.0.1:9")};
};

TEST_F(NodeFailure, WrongKeyLeavesOneLinePerFlow) {
  struct Case {
    const char* route;
    const char* chain;
    const char* node;
    bool trojan;
  } cases[] = {{"G", "G[ss-bad]", "ss-bad", false}, {"trojan-bad", "trojan-bad", "trojan-bad", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Route(c.route);
    std::string got = "unset";
    auto lines = NodeLines([&] { got = Flow(!c.trojan); });
    EXPECT_EQ(got, "");
    ExpectLine(lines, c.chain, c.node, "", c.trojan);
  }
  EXPECT_TRUE(servers_->TCP().empty()) << "a client with the wrong key reached the server's tunnel";

  // A node that answers leaves no line.
  Route("ss-good");
  std::string got;
  EXPECT_EQ(NodeLines([&] { got = Flow(); }), std::vector<std::string>{});
  EXPECT_EQ(got, "ok");
}

TEST_F(NodeFailure, DeadNodeIsOneLinePerInterval) {
  Route("G");
  ExpectLine(NodeLines([&] { (void)Flow(); }), "G[ss-bad]", "ss-bad");
  EXPECT_EQ(NodeLines([&] {
              (void)Flow();
              (void)Flow();
            }),
            std::vector<std::string>{});
  seconds_->store(tunnel::Tunnel::kNodeLineInterval.count());
  ExpectLine(NodeLines([&] { (void)Flow(); }), "G[ss-bad]", "ss-bad", " (2 more like it since the last line)");
  // Another node has a budget of its own.
  Route("trojan-bad");
  ExpectLine(NodeLines([&] { (void)Flow(false); }), "trojan-bad", "trojan-bad", "", true);
}

// A flow that this side closes (a stop, a mode switch, the connection list)
// while the node is still silent says nothing about the node.
TEST_F(NodeFailure, FlowClosedHereLeavesNoLine) {
  Route("G");
  EXPECT_EQ(NodeLines([&] {
              // Our Shadowsocks server takes a wrong client's bytes for as
              // long as it sends: the flow waits until it is closed here.
              auto flow = std::async(std::launch::async, [&] { return Flow(false); });
              EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return manager_.Size() == 1; }));
              manager_.Range([](const statistic::TrackerPtr& t) {
                t->Close();
                return true;
              });
              EXPECT_EQ(flow.get(), "");
            }),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace zarvo::tunneltest
