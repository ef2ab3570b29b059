// The "zerotier" entry through the core in this build, which ships no
// ZeroTier node: the profile loads with its options checked, and a flow
// through the mixed port fails at once with the build's text, without a
// socket of the node's own. (The node's side, with a scripted node and a
// kernel behind a TAP device, is tried in engine/adapter/outbound.)
#include <gtest/gtest.h>

#include <chrono>

#include "core-adapter/tests/ss/ss_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

TEST(ZeroTierCore, ProductBuildLoadsAndFailsAtOnce) {
  ZARVO_REQUIRE_PROGRAM("curl");
  zarvo::testing::LogCapture log;
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int dns = zarvo::testing::FreeTcpUdpPort();
  CoreOk(engine, "settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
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

}  // namespace
}  // namespace zarvo::coreadapter
