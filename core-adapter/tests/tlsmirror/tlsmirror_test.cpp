// The TLS mirror through the core: a VMess node with `tlsmirror-opts`
// against our VMess listener with `tlsmirror-config` in front of nginx (the
// mirrored site, "cover.test"). curl through a tunnel listener taking the
// node reaches the page behind, dig through a UDP tunnel listener reaches
// dnsmasq, and curl probing our listener itself sees only the site.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/transport/tlsmirror/tests/site.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Both ends get this one value: the node in tlsmirror-opts, the listener in tlsmirror-config.
constexpr const char* kKey = "AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM09o=";

struct Case {
  const char* name;
  // The test body uses it to pick the listener's dest: the tls13 rows take ports[0], the tls12 row
  // ports[2].
  int site;                // tlsmirror::testutil::Site port index
  // Pasted right after the quoted primary-key, so a non-empty value must begin with a comma; an
  // empty one adds nothing.
  std::string clientOpts;  // beside primary-key in tlsmirror-opts
  std::string serverOpts;  // beside primary-key and dest in tlsmirror-config
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Only the client side gets these steps. The second one's base wait is 500000000 ns, half a
// second.
const std::string kTwoSteps =
    ", embedded-traffic-generator: {steps: [{host: cover.test, path: /, connection-ready: true, headers: "
    "[{name: user-agent, value: mirror-test}]}, {host: cover.test, path: /, wait-time: {base-nanoseconds: "
    "500000000}, next-step: [{weight: 1, goto-location: 1}]}]}";

class TLSMirrorCore : public PeersSuite<Case> {
 protected:
  // Hides the base's static method of the same name, so the base must be called here for its
  // shared peers to start.
  static void SetUpTestSuite() {
    PeersSuite<Case>::SetUpTestSuite();
    // Without openssl site_ stays null and SetUp's assertion reports it. release() passes
    // ownership to the raw pointer, which TearDownTestSuite deletes.
    if (zarvo::testing::FindProgram("openssl")) site_ = tlsmirror::testutil::Site::Start().release();
  }
  static void TearDownTestSuite() {
    PeersSuite<Case>::TearDownTestSuite();
    delete site_;
    site_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, which is why the body uses nginx_ and
  // site_ unchecked.
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("dig");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_NE(site_, nullptr) << "the mirrored site did not start";
  }
  static inline tlsmirror::testutil::Site* site_ = nullptr;
};

TEST_P(TLSMirrorCore, CurlDigAndProbe) {
  const Case& c = GetParam();
  // The node dials this port and the vm-in listener binds it, so both lines are built from the one
  // value.
  const uint16_t server = zarvo::testing::FreeTcpPort();
  const int tcp = zarvo::testing::FreeTcpPort(), udp = zarvo::testing::FreeTcpUdpPort();
  const std::string node = "{name: S, type: vmess, server: 127.0.0.1, port: " + std::to_string(server) +
                           ", uuid: " + kUser +
                           ", alterId: 0, cipher: aes-128-gcm, udp: true, tls: true, servername: cover.test, "
                           "skip-cert-verify: true, tlsmirror-opts: {primary-key: '" +
                           kKey + "'" + c.clientOpts + "}}";
  const std::string in =
      "{name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(server) +
      ", users: [{username: a, uuid: " + kUser + ", alterId: 0}], tlsmirror-config: {primary-key: '" + kKey +
      "', dest: '127.0.0.1:" + std::to_string(site_->ports[c.site]) + "'" + c.serverOpts + "}}";
  // One core plays both ends: the tunnel listeners send their flows into node S, and what vm-in
  // decodes falls to MATCH,DIRECT and goes on to nginx or dnsmasq.
  const std::string doc = "mode: rule\nproxies:\n  - " + node + "\nlisteners:\n  - " + in + "\n  - " +
                          TunnelLine("tt", "tcp", tcp, nginx_->port) + "\n  - " +
                          TunnelLine("tu", "udp", udp, dns_) + "\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(Apply(doc));
  this->ExpectTunnelPages(tcp);
  EXPECT_EQ(Dig(udp, "zarvo.test"), "192.0.2.44\n");
  const std::string port = std::to_string(server);
  // --resolve sends cover.test to our listener on loopback while curl keeps that name for SNI and
  // Host. 2>&1 puts curl's error text into the compared output, so a failure explains itself.
  auto probe = pipeline::Shell("curl -sS -k -m 20 --resolve cover.test:" + port +
                               ":127.0.0.1 https://cover.test:" + port + "/ 2>&1");
  EXPECT_EQ(probe.out, "the mirrored site\n") << "curl exit " << probe.exit;
}

// Watermarking, padding and enrolment are set on both sides of a row. Row names become test names,
// so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Carriers, TLSMirrorCore,
    ::testing::Values(
        Case{"tls13_h2_watermark_padding", 0,
             ", sequence-watermarking-enabled: true, transport-layer-padding: {enabled: true}" + kTwoSteps,
             ", sequence-watermarking-enabled: true, transport-layer-padding: {enabled: true}"},
        Case{"tls12_chacha20", 2, kTwoSteps, ""},
        Case{"tls13_enrolment", 0, ", connection-enrolment: {}" + kTwoSteps, ", connection-enrolment: {}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarvo::coreadapter
