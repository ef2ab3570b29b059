// The "tuic" record's defaults and sizes as the outbound derives them; the
// flows themselves are tested end to end (core-adapter/tests/tuic).
#include <gtest/gtest.h>

#include "engine/adapter/outbound/tuic.h"

namespace zarvo::outbound {
namespace {

TuicOption V5() {
  TuicOption o;
  o.Name = "t";
  o.Server = "example.com";
  o.Port = 443;
  o.UUID = "5a1e6b74-3a83-4c4b-9a4e-8cd6fdb2fb5a";
  o.Password = "pw";
  return o;
}

TEST(TuicOutbound, Defaults) {
  auto t = NewTuic(V5());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE((*t)->V4());
  EXPECT_EQ((*t)->TLSConfig()->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ((*t)->TLSConfig()->ServerName, "example.com");
  EXPECT_EQ((*t)->QuicConfig().keep_alive, 10'000 * quic::kMillisecond);
  EXPECT_EQ((*t)->Option().MaxDatagramFrameSize, 1281);
  EXPECT_EQ((*t)->QuicConfig().max_datagram_frame_size, 1281u);  // announced to the server
  EXPECT_EQ((*t)->Option().MaxUdpRelayPacketSize, 1252);
  EXPECT_EQ((*t)->ClientMaxUdpRelayPacketSize(), 1168);
  EXPECT_EQ((*t)->ClientMaxOpenStreams(), 90);
  EXPECT_EQ((*t)->QuicConfig().max_incoming_streams, 110u);
  EXPECT_EQ((*t)->QuicConfig().max_incoming_uni_streams, 110u);
  EXPECT_EQ((*t)->QuicConfig().initial_stream_window, 1572864u);
  EXPECT_EQ((*t)->QuicConfig().max_connection_window, 67108864u);
  EXPECT_EQ((*t)->RelayMode(), tuic::types::UdpRelayModeNative);
  EXPECT_EQ((*t)->Addr(), "example.com:443");
}

TEST(TuicOutbound, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(TuicOption&)> edit;
    std::function<void(const Tuic&)> check;
  };
  const Case cases[] = {
      {"v4 frame", [](TuicOption& o) { o.Token = "tok"; },
       [](const Tuic& t) {
         EXPECT_TRUE(t.V4());
         EXPECT_EQ(t.Option().MaxDatagramFrameSize, 1279);
         EXPECT_EQ(t.ClientMaxUdpRelayPacketSize(), 1252);
       }},
      {"101 streams", [](TuicOption& o) { o.MaxOpenStreams = 101; },
       [](const Tuic& t) {
         EXPECT_EQ(t.ClientMaxOpenStreams(), 101);
         EXPECT_EQ(t.QuicConfig().max_incoming_streams, 112u);
       }},
      {"100 streams", [](TuicOption& o) { o.MaxOpenStreams = 100; },
       [](const Tuic& t) { EXPECT_EQ(t.ClientMaxOpenStreams(), 90); }},
      {"negative streams", [](TuicOption& o) { o.MaxOpenStreams = -5; },
       [](const Tuic& t) { EXPECT_EQ(t.ClientMaxOpenStreams(), 1); }},
      {"relay 1400 v5", [](TuicOption& o) { o.MaxUdpRelayPacketSize = 1400; },
       [](const Tuic& t) {
         EXPECT_EQ(t.Option().MaxDatagramFrameSize, 1400);
         EXPECT_EQ(t.Option().MaxUdpRelayPacketSize, 1371);
         EXPECT_EQ(t.ClientMaxUdpRelayPacketSize(), 1168);
       }},
      {"relay 1400 v4",
       [](TuicOption& o) {
         o.Token = "tok";
         o.MaxUdpRelayPacketSize = 1400;
       },
       [](const Tuic& t) { EXPECT_EQ(t.ClientMaxUdpRelayPacketSize(), 1373); }},
      {"frame 2000 v4",
       [](TuicOption& o) {
         o.Token = "tok";
         o.MaxDatagramFrameSize = 2000;
       },
       [](const Tuic& t) {
         EXPECT_EQ(t.ClientMaxUdpRelayPacketSize(), 1373);
         EXPECT_EQ(t.QuicConfig().max_datagram_frame_size, 1400u);
       }},
      {"ip keeps the name",
       [](TuicOption& o) {
         o.Ip = "::1";
         o.SNI = "front.test";
       },
       [](const Tuic& t) {
         EXPECT_EQ(t.DialAddr(), "[::1]:443");
         EXPECT_EQ(t.TLSConfig()->ServerName, "front.test");
       }},
      {"disable-sni", [](TuicOption& o) { o.DisableSni = true; },
       [](const Tuic& t) {
         EXPECT_EQ(t.TLSConfig()->ServerName, "");
         EXPECT_FALSE(t.TLSConfig()->InsecureSkipVerify && !t.TLSConfig()->VerifyConnection);
       }},
      {"quic exactly", [](TuicOption& o) { o.UdpRelayMode = "quic"; },
       [](const Tuic& t) { EXPECT_EQ(t.RelayMode(), tuic::types::UdpRelayModeQuic); }},
      {"QUIC upper case", [](TuicOption& o) { o.UdpRelayMode = "QUIC"; },
       [](const Tuic& t) { EXPECT_EQ(t.RelayMode(), tuic::types::UdpRelayModeNative); }},
      {"uuid not a uuid", [](TuicOption& o) { o.UUID = "nope"; }, [](const Tuic&) {}},
      {"udp over stream 0 is 1",
       [](TuicOption& o) {
         o.UDPOverStream = true;
         o.UDPOverStreamVersion = 0;
       },
       [](const Tuic& t) { EXPECT_EQ(t.Option().UDPOverStreamVersion, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = V5();
    c.edit(o);
    auto t = NewTuic(o);
    ASSERT_TRUE(t) << t.error().Text();
    c.check(**t);
  }
  auto bad = V5();
  bad.UDPOverStreamVersion = 3;
  auto t = NewTuic(bad);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "tuic example.com:443 unknown udp over stream protocol version: 3");
}

}  // namespace
}  // namespace zarvo::outbound
