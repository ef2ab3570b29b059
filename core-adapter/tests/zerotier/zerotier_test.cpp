// The "zerotier" entry through the core. In this build, which ships no
// ZeroTier node, the profile loads with its options checked, and a flow
// through the mixed port fails at once with the build's text, without a
// socket of the node's own. With the type given our scripted node instead
// (RegisterProxyType), curl goes through the mixed port, the outbound, our
// stack and IP link to nginx behind a TAP device in a namespace "zt".
#include <gtest/gtest.h>

#include <chrono>

#include "core-adapter/tests/ss/ss_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/zerotier_node.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/zerotier.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

// A core in a folder of its own, its DNS listener on a free port.
struct CoreInFolder {
  CoreInFolder() {
    ok = engine.Initialize(dir.path()).has_value();
    const int dns = zarvo::testing::FreeTcpUdpPort();
    CoreOk(engine, "settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  }
  zarvo::testing::TempDir dir;
  Engine engine;
  bool ok = false;
  int64_t mixed = zarvo::testing::FreeTcpUdpPort();
};

TEST(ZeroTierCore, ProductBuildLoadsAndFailsAtOnce) {
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::LogCapture log;
  CoreInFolder core;
  ASSERT_TRUE(core.ok);
  Engine& engine = core.engine;
  const int64_t mixed = core.mixed;
  // A wrong entry is refused with its check's text.
  auto refused = value::ParseJSON(engine.Invoke(
      "core.start", "{\"config\":" + Quote(NodeProfile("{name: S, type: zerotier, network: \"0000000000abcdef\"}")) +
                        ",\"port\":" + std::to_string(mixed) + "}"));
  ASSERT_TRUE(refused);
  EXPECT_NE(value::ToJSON(*refused).value_or("").find("invalid ZeroTier network ID"), std::string::npos)
      << value::ToJSON(*refused).value_or("");

  ASSERT_TRUE(StartWithNode(engine, mixed,
                            "{name: S, type: zerotier, network: \"8056c2e21c000001\", udp: true, "
                            "remote-dns-resolve: true, dns: [\"10.147.17.1\"], orbit: [{world: "
                            "\"000000cafebabe01\", seed: \"89e92ceee5\"}]}"));
  const std::string before = zarvo::testing::ShellOutput("ss -uanH");
  for (const char* proxy : {"socks5h://127.0.0.1:", "http://127.0.0.1:"}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = pipeline::Curl({"-sS", "--fail", "--max-time", "5", "-x", std::string(proxy) + std::to_string(mixed), "http://10.147.17.1/"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << proxy;
    EXPECT_NE(r.exit, 0) << proxy << r.out;
  }
  EXPECT_TRUE(log.WaitFor("ZeroTier client node is not available in this build"));
  // The node opened no UDP socket of its own.
  EXPECT_EQ(zarvo::testing::ShellOutput("ss -uanH"), before);
  CoreOk(engine, "core.stop", "{}");
}

// The type table's "zerotier" built over a platform for as long as this
// lives, the product's again after.
class ZeroTierTypeOver {
 public:
  explicit ZeroTierTypeOver(platform::zerotier::PlatformPtr p) { Register(std::move(p)); }
  ~ZeroTierTypeOver() { Register(platform::zerotier::NewProductPlatform()); }

 private:
  static void Register(platform::zerotier::PlatformPtr p) {
    adapter::RegisterProxyType(
        "zerotier", adapter::Kind<outbound::ZeroTierOption>(
                        [p](const outbound::ZeroTierOption& o) -> Result<outbound::ProxyAdapterPtr> {
                          auto r = outbound::NewZeroTier(o, p);
                          if (!r) return Fail(r.error());
                          return outbound::ProxyAdapterPtr(*r);
                        }));
  }
};

TEST(ZeroTierCore, ThroughTheMixedPortToTheKernel) {
  ZARVO_REQUIRE_PROGRAM("curl");
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  constexpr uint64_t kNwid = 0x8056c2e21c000001ULL;
  zarvo::testing::ZeroTierLab lab;
  if (!lab.Error().empty()) ZARVO_SKIP_OR_FAIL_IN_CI(lab.Error());
  auto platform = std::make_shared<zarvo::testing::ZeroTierTestPlatform>();
  lab.Attach(*platform, kNwid);
  ZeroTierTypeOver type(platform);
  zarvo::testing::LogCapture log;
  CoreInFolder core;
  ASSERT_TRUE(core.ok);
  Engine& engine = core.engine;
  const int64_t mixed = core.mixed;
  ASSERT_TRUE(StartWithNode(engine, mixed,
                            "{name: S, type: zerotier, network: \"8056c2e21c000001\", udp: true, "
                            "remote-dns-resolve: true}"));
  const auto fetch = [&](const std::string& url) {
    auto r = pipeline::Curl({"-sS", "--fail", "-x", "socks5h://127.0.0.1:" + std::to_string(mixed), url});
    return r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit);
  };
  // The first flow starts the node and waits for the controller.
  std::string first;
  std::thread waiting([&] { first = fetch("http://10.147.17.1/"); });
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return platform->node() && platform->node()->Joins() > 0; }));
  auto config = zarvo::testing::ZeroTierTestConfig(kNwid);
  config.dnsServers = {{"10.147.17.1", 53}};
  platform->node()->Deliver(config);
  waiting.join();
  EXPECT_NE(first.find(zarvo::testing::kZeroTierLabPage), std::string::npos) << first;

  struct Row {
    std::string name;
    std::function<void()> before;  // what the controller does first
    std::string url;
    std::string want;  // the page, or a text the log shows
  };
  auto node = [&] { return platform->node(); };
  const Row rows[] = {
      {"remote-dns-resolve with the controller's DNS", [] {}, "http://nas.lab/", zarvo::testing::kZeroTierLabPage},
      {"outside the managed routes", [] {}, "http://8.8.8.8/", "destination 8.8.8.8 is outside ZeroTier managed routes"},
      {"an address change", [&] {
         auto c = config;
         c.assigned = {"10.147.17.3/24", "fd80::3/64"};
         c.revision = 2;
         node()->Deliver(c, true);
       }, "http://10.147.17.1/", zarvo::testing::kZeroTierLabPage},
      // The flow after a denial asks for a refresh and waits for its end.
      {"access denied", [&] { node()->Deny(); }, "http://10.147.17.1/",
       "[ZeroTier](S) network 8056c2e21c000001 access denied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.before();
    const std::string got = fetch(r.url);
    if (r.want == zarvo::testing::kZeroTierLabPage)
      EXPECT_NE(got.find(r.want), std::string::npos) << got;
    else
      EXPECT_TRUE(log.WaitFor(r.want));
  }
  EXPECT_NE(lab.DnsLog().find("query[A] nas.lab from 10.147.17.2"), std::string::npos) << lab.DnsLog();
  // Accepted again: the flow that waits on the refresh gets through.
  const int refreshes = node()->Refreshes();
  std::string again;
  std::thread retry([&] { again = fetch("http://10.147.17.1/"); });
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return node()->Refreshes() > refreshes; }));
  config.revision = 3;
  node()->Deliver(config);
  retry.join();
  EXPECT_NE(again.find(zarvo::testing::kZeroTierLabPage), std::string::npos) << again;
  CoreOk(engine, "core.stop", "{}");
}

}  // namespace
}  // namespace zarvo::coreadapter
