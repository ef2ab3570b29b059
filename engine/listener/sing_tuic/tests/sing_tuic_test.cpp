// The TUIC record's conversion into the server core's settings: the
// datagram budget, the defaults, lenient users and hashed tokens, the ECH
// keys beside the certificate made at start.
#include <gtest/gtest.h>

#include "engine/common/net/udp.h"
#include "engine/component/ech/ech.h"
#include "engine/listener/sing_tuic/sing_tuic.h"
#include "lib/quic/connection.h"
#include "lib/quic/io/io.h"
#include "tests/support/coro.h"

namespace zarvo::sing_tuic {
namespace {

TEST(TuicServerOption, DefaultsAndBudget) {
  struct Case {
    int relay;
    int want;
    uint64_t frame;  // announced to the clients
  };
  for (const Case c : {Case{0, 1373, 1400}, Case{1500, 1373, 1400}, Case{1000, 1000, 1027}, Case{1373, 1373, 1400}}) {
    sing::TuicServer cfg;
    cfg.MaxUdpRelayPacketSize = c.relay;
    auto o = ServerOptionOf(cfg);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->MaxUdpRelayPacketSize, c.want) << c.relay;
    EXPECT_EQ(o->QuicConfig.max_datagram_frame_size, c.frame) << c.relay;
  }
  sing::TuicServer cfg;
  cfg.Users = {{"not-a-uuid", "pw"}, {"5a1e6b74-3a83-4c4b-9a4e-8cd6fdb2fb5a", "secret"}};
  cfg.Token = {"tok"};
  auto o = ServerOptionOf(cfg);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->CWND, 32);
  EXPECT_EQ(o->TlsConfig.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(o->AuthenticationTimeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(o->QuicConfig.idle_timeout, 15'000 * quic::kMillisecond);
  // 1,024 streams each way.
  EXPECT_EQ(o->QuicConfig.max_incoming_streams, 1024u);
  EXPECT_EQ(o->QuicConfig.max_incoming_uni_streams, 1024u);
  EXPECT_TRUE(o->QuicConfig.enable_0rtt);
  EXPECT_EQ(o->Users.at(std::array<uint8_t, 16>{}), "pw");  // the all-zero UUID
  EXPECT_EQ(o->Users.size(), 2u);
  ASSERT_EQ(o->Tokens.size(), 1u);
  EXPECT_EQ(o->Tokens[0], tuic::v4::GenTKN("tok"));
  // Without a key pair the handshake gets a certificate made at start.
  EXPECT_TRUE(o->TlsConfig.get_certificate);
}

// The QUIC handshake with an ECH offer: whether the server accepted it, or
// the dial's error.
async::Task<Result<bool>> DialWithECH(uint16_t port, std::vector<uint8_t> echList) {
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = "inner.test";
  tls.alpn = std::vector<std::string>{"h3"};
  tls.insecure_skip_verify = true;  // the certificate is the one made at start
  tls.ech_config_list = std::move(echList);
  tls.ech_rejection_verify = [](const tlsengine::ConnectionState&) -> Result<void> { return {}; };
  quic::ConnectionConfig qc;
  qc.enable_datagrams = true;
  auto d = quicio::Dial(*pc, {netip::Addr::V4Loopback(), port}, tls, qc);
  auto c = co_await std::move(d);
  if (!c) co_return Fail(c.error());
  const bool accepted = (*c)->TlsState().ech_accepted;
  (*c)->CloseWithError(0, "");
  co_return accepted;
}

// ECH keys without a key pair serve beside the certificate made at start;
// an offer under other keys is rejected.
TEST(TuicServerOption, EncryptedClientHelloWithoutKeyPair) {
  auto key = ech::GenerateECHKey(7, "outer.test");
  auto other = ech::GenerateECHKey(7, "outer.test");
  sing::TuicServer cfg;
  cfg.EchKey = key.KeysPEM;
  auto o = ServerOptionOf(cfg);
  ASSERT_TRUE(o) << o.error().Text();
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(pc);
  auto s = tuic::Server::NewServer(*o, *pc);
  ASSERT_TRUE(s) << s.error().Text();
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(1), [](std::shared_ptr<tuic::Server> s) -> async::Task<void> {
    co_await s->Serve();
  }(*s));
  const uint16_t port = (*s)->Addr().port();
  auto accepted = zarvo::testing::Await(DialWithECH(port, key.ConfigList));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_TRUE(*accepted);
  auto rejected = zarvo::testing::Await(DialWithECH(port, other.ConfigList));
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().Text().find("server rejected ECH"), std::string::npos) << rejected.error().Text();
  (*s)->Close();
}

}  // namespace
}  // namespace zarvo::sing_tuic
