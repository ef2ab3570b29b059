// Our "ss" outbound against our own shadowsocks listener over loopback, for
// the methods shadowsocks-libev cannot check: every 2022 method (one key,
// and identity headers "iPSK:uPSK" for the AES ones), the AEADs libev
// lacks, "none", a multi-user AEAD table, UDP over TCP v1 and v2, and
// stream ciphers through the classic server. Each case applies one profile:
// a TCP tunnel listener to nginx and a UDP one to dnsmasq, both taking the
// node, and our server sending what it decodes DIRECT.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

const std::string kKey16 = "AAECAwQFBgcICQoLDA0ODw==";                       // 00..0f
const std::string kKey16b = "EBESExQVFhcYGRobHB0eHw==";                      // 10..1f
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";   // 00..1f
const std::string kKey32b = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // 20..3f

struct Case {
  std::string name, method;
  std::string password;  // the server's; the client's too unless client is set
  std::map<std::string, std::string> users;
  std::string client;
  int uot = 0;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](Case c) {
    for (char& ch : c.name)
      if (ch == '-' || ch == '.') ch = '_';
    cases.push_back(std::move(c));
  };
  for (const char* m : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-128-ccm"}) {
    add({m, m, kKey16});
    add({std::string(m) + "_users", m, kKey16, {{"alice", kKey16b}}, kKey16 + ":" + kKey16b});
  }
  for (const char* m : {"2022-blake3-aes-256-gcm", "2022-blake3-aes-256-ccm"}) {
    add({m, m, kKey32});
    add({std::string(m) + "_users", m, kKey32, {{"alice", kKey32b}}, kKey32 + ":" + kKey32b});
  }
  for (const char* m : {"2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305"}) add({m, m, kKey32});
  for (const char* m :
       {"chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
        "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
        "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a"})
    add({m, m, "path3-pw"});
  add({"none", "none", "unused"});
  add({"aes_128_gcm_users", "aes-128-gcm", "", {{"alice", "alice-pw"}, {"bob", "bob-pw"}}, "bob-pw"});
  // UDP over TCP: the datagrams ride the node's TCP flow to our server.
  add({"uot_v1_aes_256_gcm", "aes-256-gcm", "path3-pw", {}, "", 1});
  add({"uot_v2_2022_chacha20", "2022-blake3-chacha20-poly1305", kKey32, {}, "", 2});
  add({"uot_v2_aes_128_gcm_users",
       "2022-blake3-aes-128-gcm",
       kKey16,
       {{"alice", kKey16b}},
       kKey16 + ":" + kKey16b,
       2});
  // Stream ciphers reach the classic server (libev has no stream xchacha20).
  for (const char* m : {"xchacha20", "aes-192-cfb"}) add({m, m, "path3-pw"});
  return cases;
}

class SsOurs : public PeersSuite<Case> {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
  }
};

TEST_P(SsOurs, TcpToNginxAndUdpToDnsmasq) {
  const Case& c = GetParam();
  const uint16_t server = zarvo::testing::FreeTcpUdpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  Node node{c.method, c.client.empty() ? c.password : c.client, server, c.uot};
  ASSERT_TRUE(
      Apply(Profile(node, {ServerLine(c.method, c.password, server, c.users),
                           TunnelLine("tt", "tcp", tcp, nginx_->port), TunnelLine("tu", "udp", udp, dns_)})));
  this->ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
}

INSTANTIATE_TEST_SUITE_P(Methods, SsOurs, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarvo::coreadapter
