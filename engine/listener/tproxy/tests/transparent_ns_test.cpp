// Redirect and transparent proxy for real: this test binary runs in a
// network namespace of its own (entered before any thread starts), joined
// by a veth pair to a client namespace. iptables REDIRECT and TPROXY send
// the client's curl and dig traffic (and a datagram far above 16 KiB) to
// the engine's listeners; nginx listens on the addresses the client asks
// for.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <future>

#include "engine/listener/redir/redir.h"
#include "engine/listener/shell/tests/fixture.h"
#include "engine/listener/tproxy/tproxy.h"
#include "tests/support/netns.h"

namespace zarvo::tproxy {
namespace {

using namespace zarvo::listenertest;

// Entered as the program loads, so every thread it starts lives there.
const bool kOwnNamespace = ::unshare(CLONE_NEWNET) == 0;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string Out(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

class TransparentNs : public ::testing::Test {
 protected:
  static inline std::string skip_;
  static inline std::string ns_;
  static inline zarvo::testing::NetnsLab* lab_ = nullptr;
  static inline Nginx* nginx_ = nullptr;

  static void SetUpTestSuite() {
    if (!kOwnNamespace) {
      skip_ = "network namespaces are refused here (unshare: CAP_SYS_ADMIN missing)";
      return;
    }
    for (auto p : {"ip", "iptables", "curl", "dig", "nginx"})
      if (!zarvo::testing::FindProgram(p)) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    lab_ = new zarvo::testing::NetnsLab();
    ns_ = lab_->Add("zt-client");
    lab_->Run({
        "ip link set lo up",
        "ip addr add 198.18.0.10/32 dev lo",
        "ip addr add 198.18.0.20/32 dev lo",
        "ip link add zt-eng type veth peer name zt-cli netns " + ns_,
        "ip addr add 10.231.0.1/24 dev zt-eng",
        "ip link set zt-eng up",
        "ip netns exec " + ns_ + " ip addr add 10.231.0.2/24 dev zt-cli",
        "ip netns exec " + ns_ + " ip link set zt-cli up",
        "ip netns exec " + ns_ + " ip route add default via 10.231.0.1",
    });
    if (!lab_->Ok()) {
      skip_ = lab_->Error();
      return;
    }
    if (Sh("iptables -t nat -L") != 0 || Sh("iptables -t mangle -L") != 0) {
      skip_ = "netfilter is not available";
      return;
    }
    nginx_ = new Nginx();
    if (!nginx_->Start("  server {\n    listen 198.18.0.10:80;\n    listen 198.18.0.20:80;\n"
                       "    location / { return 200 \"zarvo inbound\\n\"; }\n  }\n")) {
      skip_ = "nginx did not start";
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) ZARVO_SKIP_OR_FAIL_IN_CI(skip_);
  }
  std::string Client(const std::string& cmd) const { return Out("ip netns exec " + ns_ + " " + cmd); }

  Pipeline p_;
};

TEST_F(TransparentNs, RedirectTcp) {
  auto l = redir::New("0.0.0.0:0", p_.rec, {});
  ASSERT_TRUE(l) << l.error().Text();
  const auto port = std::to_string((*l)->Addr().port());
  ASSERT_EQ(Sh("iptables -t nat -A PREROUTING -i zt-eng -p tcp -d 198.18.0.20 --dport 80 -j REDIRECT --to-ports " +
               port),
            0);
  EXPECT_EQ(Client("curl -s -m 10 http://198.18.0.20/"), kBody);
  ASSERT_EQ(p_.rec->TcpCount(), 1u);
  auto m = p_.rec->Tcp()[0];
  EXPECT_EQ(m.Type, constant::Type::REDIR);
  EXPECT_EQ(m.RemoteAddress(), "198.18.0.20:80");
  EXPECT_EQ(m.SrcIP.ToString(), "10.231.0.2");
  EXPECT_EQ(m.InName, "DEFAULT-REDIR");
  Sh("iptables -t nat -F PREROUTING");
  (void)(*l)->Close();
}

TEST_F(TransparentNs, TransparentTcpAndUdp) {
  auto l = New("0.0.0.0:0", p_.rec, {});
  ASSERT_TRUE(l) << l.error().Text();
  const auto port = (*l)->Addr().port();
  auto u = UDPListener::New("0.0.0.0:" + std::to_string(port), p_.rec, {});
  ASSERT_TRUE(u) << u.error().Text();
  const std::vector<std::string> rules = {
      "ip rule add fwmark 1 lookup 100",
      "ip route add local 0.0.0.0/0 dev lo table 100",
      "iptables -t mangle -A PREROUTING -i zt-eng -p tcp -d 198.18.0.10 -j TPROXY --on-port " + std::to_string(port) +
          " --tproxy-mark 1",
      "iptables -t mangle -A PREROUTING -i zt-eng -p udp -d 198.18.0.30 -j TPROXY --on-port " + std::to_string(port) +
          " --tproxy-mark 1",
  };
  for (const auto& r : rules) ASSERT_EQ(Sh(r), 0) << r;

  EXPECT_EQ(Client("curl -s -m 10 http://198.18.0.10/"), kBody);
  ASSERT_EQ(p_.rec->TcpCount(), 1u);
  auto m = p_.rec->Tcp()[0];
  EXPECT_EQ(m.Type, constant::Type::TPROXY);
  EXPECT_EQ(m.RemoteAddress(), "198.18.0.10:80");
  EXPECT_EQ(m.SrcIP.ToString(), "10.231.0.2");

  // dig asks 198.18.0.30, which does not exist: the answer the engine
  // writes back must leave from that address.
  auto dig = std::async(std::launch::async, [this] {
    return Client("dig +tries=1 +time=10 @198.18.0.30 zarvo.test A");
  });
  ASSERT_TRUE(WaitUntil([&] { return p_.rec->UdpCount() == 1; }));
  auto d = p_.rec->Udp()[0];
  EXPECT_EQ(d.m.Type, constant::Type::TPROXY);
  EXPECT_EQ(d.m.RemoteAddress(), "198.18.0.30:53");
  EXPECT_EQ(d.m.SrcIP.ToString(), "10.231.0.2");
  EXPECT_EQ(d.m.InName, "DEFAULT-TPROXY");
  // A reply: the query with the answer flag and no records.
  Bytes q(d.packet->Data().begin(), d.packet->Data().end());
  ASSERT_GE(q.size(), 12u);
  q[2] |= 0x80;
  auto n = zarvo::testing::Await(d.packet->WriteBack(q, {*netip::ParseAddr("198.18.0.30"), 53}));
  EXPECT_TRUE(n) << (n ? "" : n.error().Text());
  auto out = dig.get();
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("SERVER: 198.18.0.30#53"), std::string::npos) << out;

  // A datagram far above 16 KiB arrives whole, and so does its answer.
  auto big = std::async(std::launch::async, [this] {
    return Client(
        "python3 -c \"import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
        "s.settimeout(10); s.sendto(b'x' * 40000, ('198.18.0.30', 54)); print(len(s.recv(65535)))\"");
  });
  ASSERT_TRUE(WaitUntil([&] { return p_.rec->UdpCount() == 2; }));
  auto large = p_.rec->Udp()[1];
  EXPECT_EQ(large.packet->Data().size(), 40000u);
  const Bytes answer(40000, 'y');
  auto sent = zarvo::testing::Await(large.packet->WriteBack(answer, {*netip::ParseAddr("198.18.0.30"), 54}));
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
  EXPECT_EQ(big.get(), "40000\n");
  Sh("iptables -t mangle -F PREROUTING");
  (void)(*l)->Close();
  (void)(*u)->Close();
}

}  // namespace
}  // namespace zarvo::tproxy
