// SOCKS5 UDP ASSOCIATE with a real client: socksify (Dante's client
// library) around socat sends a DNS query packed by the engine's codec
// through the SOCKS stand-in, whose UDP relay hands each datagram to the
// tunnel; DIRECT reaches dnsmasq and the answer comes back in a SOCKS UDP
// header. Dante sends to directly attached networks (loopback included)
// without the proxy, so dnsmasq runs in a network namespace made here, on an
// address reached through a route over a veth pair:
//
//   host  zuh<pid> 10.X.Y.1/30  <-->  zun<pid> 10.X.Y.2/30  namespace
//         route 10.X.Z.53 via 10.X.Y.2                      lo 10.X.Z.53, dnsmasq
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/tunnel/tests/helpers.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using tunnel::TunnelMode;
using tunnel::TunnelStatus;
using tunnel::testing::Eventually;
using tunnel::testing::LogTap;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class SocksUDP : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("socksify");
    ZARVO_REQUIRE_PROGRAM("socat");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("ip");
    const int pid = static_cast<int>(getpid());
    ns_ = "zudp" + std::to_string(pid);
    host_ = "zuh" + std::to_string(pid);
    const std::string net = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 125 * 2);
    const std::string far = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 125 * 2 + 1);
    server_ = far + ".53";
    if (Sh("ip netns add " + ns_) != 0) GTEST_SKIP() << "network namespaces are refused here (ip netns add failed)";
    made_ = true;
    const std::vector<std::string> steps = {
        "ip -n " + ns_ + " link set lo up",
        "ip link add " + host_ + " type veth peer name zun" + std::to_string(pid) + " netns " + ns_,
        "ip addr add " + net + ".1/30 dev " + host_,
        "ip link set " + host_ + " up",
        "ip -n " + ns_ + " addr add " + net + ".2/30 dev zun" + std::to_string(pid),
        "ip -n " + ns_ + " link set zun" + std::to_string(pid) + " up",
        "ip -n " + ns_ + " addr add " + server_ + "/32 dev lo",
        "ip route add " + server_ + "/32 via " + net + ".2",
    };
    for (const auto& s : steps) ASSERT_EQ(Sh(s), 0) << s;
    auto p = Peer::Start({"ip", "netns", "exec", ns_, "dnsmasq", "--no-daemon", "--port=53",
                          "--listen-address=" + server_, "--bind-interfaces", "--no-resolv", "--no-hosts",
                          "--conf-file=/dev/null", "--pid-file=", "--address=/a.test/192.0.2.7"},
                         dir_.File("dnsmasq.log"));
    ASSERT_TRUE(p) << "dnsmasq did not start";
    dnsmasq_ = std::make_unique<Peer>(std::move(*p));
    // Reached over the route (no proxy yet) once it answers.
    ASSERT_TRUE(Eventually([&] {
      return pipeline::Shell("dig +short +tries=1 +time=1 @" + server_ + " a.test A").out == "192.0.2.7\n";
    })) << "dnsmasq does not answer on " << server_;
    LogTap::Get();
    saved_ = tunnel::SetUDPIdleTimeoutForTest(300ms);
    t_->SetStatus(TunnelStatus::Running);
    t_->SetMode(TunnelMode::Direct);
    t_->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect()}));
  }
  void TearDown() override {
    // Flows end once idle, before the tunnel's manager goes.
    EXPECT_TRUE(Eventually([&] { return manager_.Size() == 0; }));
    if (saved_.count()) tunnel::SetUDPIdleTimeoutForTest(saved_);
    dnsmasq_.reset();
    if (made_) {
      Sh("ip link del " + host_);
      Sh("ip netns del " + ns_);
    }
  }

  std::chrono::nanoseconds saved_{};
  std::string ns_, host_, server_;
  bool made_ = false;
  TempDir dir_;
  std::unique_ptr<Peer> dnsmasq_;
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
};

TEST_F(SocksUDP, SocksifiedSocatIsAnsweredThroughTheTunnel) {
  pipeline::TestInbound in(rt_, t_, constant::Type::SOCKS5);
  ASSERT_NE(in.UDPPort(), 0) << "the UDP relay could not share the SOCKS port";
  std::ofstream(dir_.File("socks.conf")) << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = "
                                         << in.Port()
                                         << "\n  protocol: udp tcp\n  proxyprotocol: socks_v5\n  method: none\n}\n";
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, "a.test.", dnsmsg::TypeA);
  q.id = 0x5a5a;
  auto wire = dnsmsg::Pack(q);
  ASSERT_TRUE(wire);
  std::ofstream(dir_.File("query.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(wire->data()), static_cast<std::streamsize>(wire->size()));

  const size_t from = LogTap::Get().Mark();
  auto run = pipeline::Shell("SOCKS_CONF=" + dir_.File("socks.conf") + " socksify socat -t 2 STDIO UDP4:" + server_ +
                             ":53 < " + dir_.File("query.bin") + " > " + dir_.File("reply.bin") + " 2>" +
                             dir_.File("socat.log"));
  EXPECT_EQ(run.exit, 0);
  std::ifstream f(dir_.File("reply.bin"), std::ios::binary);
  std::vector<uint8_t> reply((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto answer = dnsmsg::Unpack(reply);
  ASSERT_TRUE(answer) << "no DNS reply (" << reply.size() << " bytes); see " << dir_.File("socat.log");
  EXPECT_EQ(answer->id, 0x5a5a);
  ASSERT_EQ(answer->answer.size(), 1u);
  auto* a = answer->answer[0].As<dnsmsg::A>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->addr.ToString(), "192.0.2.7");
  // The query went through the tunnel: one UDP flow to the server.
  auto lines = LogTap::Get().Lines(from, "[UDP] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[UDP] 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" --> " + server_ + ":53 using DIRECT")) << lines[0];
}

}  // namespace
}  // namespace zarvo::tunneltest
