// UDP ASSOCIATE on the real SOCKS listener with a real client: socksify
// around socat sends a DNS query through the listener's UDP relay and the
// tunnel's UDP road (DIRECT) to dnsmasq in a network namespace; the answer
// comes back in a SOCKS UDP header.
#include <gtest/gtest.h>

#include "engine/listener/shell/tests/fixture.h"
#include "engine/listener/socks/socks.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/pipeline/logtap.h"
#include "tests/support/pipeline/netns.h"

namespace zarvo::socks {
namespace {

using namespace std::chrono_literals;
using namespace zarvo::listenertest;
using pipeline::LogTap;

TEST(SocksUdpEndToEnd, SocksifiedQueryIsAnsweredThroughTheRelayAndTheRoad) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("socksify");
  ZARVO_REQUIRE_PROGRAM("socat");
  ZARVO_REQUIRE_PROGRAM("dig");
  ZARVO_REQUIRE_PROGRAM("ip");
  zarvo::testing::TempDir dir;
  pipeline::NamespacedDnsmasq ns(dir.path(), {"/a.test/192.0.2.7"}, "a.test", "192.0.2.7");
  if (ns.Refused()) GTEST_SKIP() << ns.Error();
  ASSERT_EQ(ns.Error(), "");

  const auto saved = tunnel::SetUDPIdleTimeoutForTest(300ms);
  {
    Pipeline p;
    auto tcp = NewWithConfig(nullptr, p.t, {}, shell::DefaultServer("127.0.0.1:0"));
    ASSERT_TRUE(tcp) << tcp.error().Text();
    const uint16_t port = (*tcp)->Addr().port();
    auto udp = NewUDP("127.0.0.1:" + std::to_string(port), p.t, {});
    ASSERT_TRUE(udp) << udp.error().Text();

    const size_t from = LogTap::Get().Mark();
    auto reply = pipeline::SocksifiedDnsQuery(dir.path(), port, ns.Server(), "a.test.", 0x4242);
    auto answer = dnsmsg::Unpack(reply);
    ASSERT_TRUE(answer) << "no DNS reply (" << reply.size() << " bytes); see " << dir.File("socat.log");
    EXPECT_EQ(answer->id, 0x4242);
    ASSERT_EQ(answer->answer.size(), 1u);
    auto* a = answer->answer[0].As<dnsmsg::A>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addr.ToString(), "192.0.2.7");
    // One UDP flow from the client through DIRECT to the server.
    auto line = LogTap::Get().WaitFor(from, [](const log::Event& e) { return e.Payload.starts_with("[UDP] "); });
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->Payload.starts_with("[UDP] 127.0.0.1:")) << line->Payload;
    EXPECT_TRUE(line->Payload.ends_with(" --> " + ns.Server() + ":53 match Match using DIRECT")) << line->Payload;

    (void)(*udp)->Close();
    (void)(*tcp)->Close();
  }  // the pipeline waits for the flow's idle end
  tunnel::SetUDPIdleTimeoutForTest(saved);
}

}  // namespace
}  // namespace zarvo::socks
