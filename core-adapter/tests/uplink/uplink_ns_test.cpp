// The subscription download over the machine's own uplink and through a
// proxy given in the request, shown in two network namespaces. The client
// namespace's routing table sends the server's network to a gateway that
// never answers, and its resolver configuration names a nameserver on that
// network: only a socket bound to the default route's interface reaches
// either. The server's addresses are not loopback ones, so a proxy list
// given in the request applies to them.
//
//   ns C: zua0 10.210.1.1/24, default via 10.210.1.2  <-->  ns S: zub0 10.210.1.2/24 (tinyproxy :8888)
//         zuc0 10.210.2.1/24                          <-->        zud0 10.210.2.2/24
//         10.210.9.0/24 via 10.210.2.99 (no such host)             lo 10.210.9.1 (nginx :8080, dnsmasq :53)
//
// C reads /etc/netns/<C>/resolv.conf ("nameserver 10.210.9.1"), which
// `ip netns exec` puts in place of /etc/resolv.conf. The cases run inside C
// (this binary again, under `ip netns exec`); the core program they start
// inherits the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core-adapter/subscription/dial.h"
#include "core-adapter/tests/stdio_core.h"
#include "engine/common/net/tcp.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "platform/socket.h"
#include "tests/support/coro.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::Await;

constexpr const char* kServer = "10.210.9.1";
constexpr const char* kProxy = "10.210.1.2:8888";
constexpr const char* kUplink = "zua0";

bool Inner() { return std::getenv("ZARVO_UPLINK_INNER") != nullptr; }
std::string SharedDir() {
  const char* d = std::getenv("ZARVO_UPLINK_DIR");
  return d ? d : "";
}

TEST(SubscriptionUplink, InNetworkNamespaces) {
  if (Inner()) GTEST_SKIP() << "inner run";
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("tinyproxy");
  zarvo::testing::NetnsLab lab;
  const std::string c = lab.Add("zuC"), s = lab.Add("zuS");
  lab.Run({
      "ip -n " + c + " link add zua0 type veth peer name zub0 netns " + s,
      "ip -n " + c + " link add zuc0 type veth peer name zud0 netns " + s,
      "ip -n " + c + " addr add 10.210.1.1/24 dev zua0",
      "ip -n " + c + " addr add 10.210.2.1/24 dev zuc0",
      "ip -n " + s + " addr add 10.210.1.2/24 dev zub0",
      "ip -n " + s + " addr add 10.210.2.2/24 dev zud0",
      "ip -n " + s + " addr add 10.210.9.1/32 dev lo",
      "ip -n " + c + " link set zua0 up",
      "ip -n " + c + " link set zuc0 up",
      "ip -n " + s + " link set zub0 up",
      "ip -n " + s + " link set zud0 up",
      "ip -n " + c + " route add default via 10.210.1.2 dev zua0",
      "ip -n " + c + " route add 10.210.9.0/24 via 10.210.2.99 dev zuc0",
  });
  lab.ResolvConf(c, std::string("nameserver ") + kServer + "\n");
  ZARVO_REQUIRE_NETNS(lab);

  zarvo::testing::TempDir dir;
  const std::string d = dir.path();
  std::ofstream(d + "/nginx.conf") << zarvo::testing::NginxConfig(
      d, std::string("  server {\n    listen ") + kServer +
             ":8080;\n    location = /doc { add_header Profile-Title \"uplink profile\"; "
             "return 200 \"proxies: []\\n\"; }\n  }\n");
  auto nginx = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", s, "nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
      d + "/nginx.out");
  ASSERT_TRUE(nginx);
  // .test names are answered here only: sub.test has the server's address,
  // any other is not found.
  auto dns = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", s, "dnsmasq", "--no-daemon", "--port=53",
       std::string("--listen-address=") + kServer, "--bind-interfaces", "--no-resolv", "--no-hosts",
       "--conf-file=/dev/null", "--pid-file=", "--local=/test/",
       std::string("--address=/sub.test/") + kServer, "--log-queries"},
      d + "/dnsmasq.out");
  ASSERT_TRUE(dns);
  std::ofstream(d + "/tinyproxy.conf")
      << "Port 8888\nListen 10.210.1.2\nTimeout 30\nLogLevel Info\nLogFile \"" << d
      << "/tinyproxy.log\"\nAllow 10.210.0.0/16\n";
  auto tiny = zarvo::testing::Peer::Start(
      {"ip", "netns", "exec", s, "tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tinyproxy.out");
  ASSERT_TRUE(tiny);

  auto inner = zarvo::testing::NetnsLab::RunThisBinary(c, "UplinkInner.*",
                                                       {"ZARVO_UPLINK_INNER=1", "ZARVO_UPLINK_DIR=" + d});
  EXPECT_EQ(inner.status, 0) << inner.output;
  EXPECT_NE(inner.output.find("[  PASSED  ] 3 tests"), std::string::npos) << inner.output;
}

// --- Inner cases, run inside namespace C -------------------------------------

subscription::DialFunc BoundDial() {
  return [](async::Context ctx, std::string network, std::string address) {
    return dialer::DialContext(std::move(ctx), std::move(network), std::move(address),
                               {dialer::WithInterface(kUplink)});
  };
}

bool Connects(async::Clock::duration limit, const std::string& address, bool bound) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limit);
  std::vector<dialer::Option> options;
  if (bound) options.push_back(dialer::WithInterface(kUplink));
  auto c = Await(dialer::DialContext(ctx, "tcp", address, options));
  cancel();
  if (!c) return false;
  (*c)->Close();
  return true;
}

class UplinkInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Inner()) GTEST_SKIP() << "runs inside the namespace only";
    // The peers in the other namespace: nginx and dnsmasq (which takes TCP
    // too) behind the uplink, tinyproxy on the shared network.
    const std::string server(kServer);
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
      return Connects(1s, server + ":8080", true) && Connects(1s, server + ":53", true) &&
             Connects(1s, kProxy, false);
    }));
  }
  static std::string Payload(const std::string& url, const std::string& more = "") {
    return "{\"url\":" + value::QuoteJSON(url) + ",\"timeout\":10000" + more + "}";
  }
};

TEST_F(UplinkInner, DialsBoundToTheDefaultRouteInterface) {
  const std::string server(kServer);
  // The routing table alone leads to the gateway that is not there.
  EXPECT_FALSE(Connects(1s, server + ":8080", false));

  subscription::UplinkNetworks nets = subscription::systemUplinkNetworks();
  EXPECT_EQ(nets.interfaces(), std::vector<std::string>{kUplink});
  EXPECT_EQ(nets.dnsServers(kUplink), std::vector<std::string>{server});

  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 10s);
  // The engine's own DNS client over the bound socket; entries that are not
  // addresses are skipped.
  auto ips = Await(
      subscription::subscriptionUplinkDNS(ctx, "ip4", "sub.test", {"dns.example", server}, BoundDial()));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ((*ips)[0].ToString(), server);
  auto missing = Await(subscription::subscriptionUplinkDNS(ctx, "ip", "missing.test", {server}, BoundDial()));
  ASSERT_FALSE(missing);
  const resolver::DNSError* dnsErr = As<resolver::DNSError>(missing.error());
  ASSERT_NE(dnsErr, nullptr) << missing.error().Text();
  EXPECT_TRUE(dnsErr->notFound);

  // The uplink dial, and the direct dial while the virtual adapter is up:
  // the socket is bound to the uplink and leaves with its address.
  subscription::DirectDialOptions tun{[] { return true; }, nets};
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct dial, adapter up" : "uplink dial");
    auto conn = Await(direct ? subscription::subscriptionDirectDial(ctx, "tcp", "sub.test:8080", tun)
                             : subscription::subscriptionUplinkDial(ctx, "tcp", "sub.test:8080", nets));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto* tcp = dynamic_cast<net::TcpConn*>(conn->get());
    ASSERT_NE(tcp, nullptr);
    auto opts =
        platform::ReadSocketOptions(static_cast<platform::SocketHandle>(tcp->Socket().native_handle()));
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->bound_device, kUplink);
    EXPECT_EQ((*conn)->LocalAddr().addr().ToString(), "10.210.1.1");
    (*conn)->Close();
  }
  // A name the uplink's DNS does not know ends the dial with that answer.
  auto unknown = Await(subscription::subscriptionUplinkDial(ctx, "tcp", "missing.test:8080", nets));
  ASSERT_FALSE(unknown);
  ASSERT_NE(As<resolver::DNSError>(unknown.error()), nullptr) << unknown.error().Text();
  EXPECT_TRUE(As<resolver::DNSError>(unknown.error())->notFound);
  cancel();
}

// The core program: the direct route's system lookup cannot reach the
// nameserver and runs out of its budget, so the download goes over the
// uplink; a name not found is not retried there.
TEST_F(UplinkInner, CoreDownloadsOverTheUplink) {
  zarvo::testing::TempDir data;
  testing::StdioCore core(data.path());
  value::Value doc =
      core.Call("core.subscriptionDownload", Payload("http://sub.test:8080/doc", ",\"route\":\"direct\""));
  ASSERT_TRUE(doc["ok"].AsBool()) << value::ToJSON(doc).value_or("?");
  EXPECT_EQ(doc["data"]["status"].AsInt(), 200);
  EXPECT_EQ(doc["data"]["text"].AsString(), "proxies: []\n");
  EXPECT_EQ(doc["data"]["headers"]["profile-title"].AsString(), "uplink profile");

  value::Value missing = core.Call("core.subscriptionDownload",
                                   Payload("http://missing.test:8080/doc", ",\"route\":\"direct\""));
  EXPECT_EQ(missing["error"]["code"].AsString(), "SUBSCRIPTION_NETWORK")
      << value::ToJSON(missing).value_or("?");
}

// A proxy list given in the request applies to a server that is not on
// loopback: tinyproxy carries each of these, and logs it.
TEST_F(UplinkInner, CoreDownloadsThroughTheGivenProxy) {
  zarvo::testing::TempDir data;
  testing::StdioCore core(data.path(), testing::CoreBinary(),
                          {"http_proxy=", "https_proxy=", "all_proxy=", "no_proxy=", "HTTP_PROXY=",
                           "HTTPS_PROXY=", "ALL_PROXY=", "NO_PROXY="});
  const std::string url = std::string("http://") + kServer + ":8080/doc";
  const std::string proxy(kProxy);
  for (const std::string& list : {proxy, "http=" + proxy, "https=10.210.1.2:1 http://" + proxy}) {
    SCOPED_TRACE(list);
    value::Value doc =
        core.Call("core.subscriptionDownload",
                  Payload(url, ",\"route\":\"system-proxy\",\"systemProxy\":" + value::QuoteJSON(list)));
    ASSERT_TRUE(doc["ok"].AsBool()) << value::ToJSON(doc).value_or("?");
    EXPECT_EQ(doc["data"]["status"].AsInt(), 200);
    EXPECT_EQ(doc["data"]["text"].AsString(), "proxies: []\n");
  }
  // Without a list and without proxy variables nothing applies.
  value::Value none = core.Call("core.subscriptionDownload", Payload(url, ",\"route\":\"system-proxy\""));
  EXPECT_EQ(none["error"]["code"].AsString(), "SUBSCRIPTION_NO_SYSTEM_PROXY")
      << value::ToJSON(none).value_or("?");

  std::ifstream f(SharedDir() + "/tinyproxy.log");
  const std::string log((std::istreambuf_iterator<char>(f)), {});
  size_t seen = 0;
  for (size_t at = log.find(url); at != std::string::npos; at = log.find(url, at + 1)) ++seen;
  EXPECT_EQ(seen, 3u) << log;
}

}  // namespace
}  // namespace zarvo::coreadapter
