// The TUIC record's conversion into the server core's settings: the
// datagram budget, the defaults, lenient users and hashed tokens.
#include <gtest/gtest.h>

#include "engine/listener/sing_tuic/sing_tuic.h"
#include "lib/quic/connection.h"

namespace zarvo::sing_tuic {
namespace {

TEST(TuicServerOption, DefaultsAndBudget) {
  struct Case {
    int relay;
    int want;
  };
  for (const Case c : {Case{0, 1373}, Case{1500, 1373}, Case{1000, 1000}, Case{1373, 1373}}) {
    sing::TuicServer cfg;
    cfg.MaxUdpRelayPacketSize = c.relay;
    auto o = ServerOptionOf(cfg);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->MaxUdpRelayPacketSize, c.want) << c.relay;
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

}  // namespace
}  // namespace zarvo::sing_tuic
