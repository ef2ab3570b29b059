// The "hysteria2" record as the outbound turns it into client settings:
// the Part's construction order and texts, port hopping's lists and
// intervals, the defaults; flows are tested end to end
// (core-adapter/tests/hysteria2).
#include <gtest/gtest.h>

#include "engine/adapter/outbound/hysteria2.h"
#include "engine/common/convert/convert.h"
#include "engine/common/structure/structure.h"

namespace zarvo::outbound {
namespace {

Hysteria2Option Node() {
  Hysteria2Option o;
  o.Name = "h";
  o.Server = "example.com";
  o.Port = 443;
  o.Password = "pw";
  return o;
}

TEST(Hysteria2Outbound, SettingsAndRefusals) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void(Hysteria2Option&)> edit;
    const char* error;  // nullptr: built
    std::function<void(const Hysteria2Settings&)> check;
  };
  const Case cases[] = {
      {"defaults", [](Hysteria2Option&) {}, nullptr,
       [](const Hysteria2Settings& s) {
         EXPECT_EQ(s.ServerAddr, "example.com:443");
         EXPECT_EQ(s.UdpMTU, 1197);
         EXPECT_TRUE(s.ServerPorts.empty());
         EXPECT_EQ(s.TLS->NextProtos, std::vector<std::string>{"h3"});
         EXPECT_EQ(s.TLS->ServerName, "example.com");
         EXPECT_EQ(s.TLS->MinVersion, ssl::VersionTLS13);
         EXPECT_TRUE(s.Quic.enable_datagrams);
         EXPECT_EQ(s.SendBPS, 0u);
       }},
      {"rates and windows",
       [](Hysteria2Option& o) {
         o.Up = "100";
         o.Down = "20 Mbps";
         o.InitialStreamReceiveWindow = 1000;
         o.MaxConnectionReceiveWindow = 9000;
         o.UdpMTU = 1300;
         o.SNI = "sni.test";
         o.ALPN = {"x"};
       },
       nullptr,
       [](const Hysteria2Settings& s) {
         EXPECT_EQ(s.SendBPS, 12'500'000u);
         EXPECT_EQ(s.RecvBPS, 2'500'000u);
         EXPECT_EQ(s.Quic.initial_stream_window, 1000u);
         EXPECT_EQ(s.Quic.max_connection_window, 9000u);
         EXPECT_EQ(s.UdpMTU, 1300);
         EXPECT_EQ(s.TLS->ServerName, "sni.test");
         EXPECT_EQ(s.TLS->NextProtos, std::vector<std::string>{"x"});
       }},
      {"ports",
       [](Hysteria2Option& o) {
         o.Port = 0;
         o.Ports = "20000-20002,443";
       },
       nullptr,
       [](const Hysteria2Settings& s) {
         EXPECT_EQ(s.ServerPorts, (std::vector<uint16_t>{20000, 20001, 20002, 443}));
         EXPECT_EQ(s.HopInterval, seconds(30));
         EXPECT_EQ(s.HopIntervalMax, seconds(30));
       }},
      {"ports with slashes",
       [](Hysteria2Option& o) {
         o.Ports = "1000/1002-1001";
         o.HopInterval = "60-10";
       },
       nullptr,
       [](const Hysteria2Settings& s) {
         EXPECT_EQ(s.ServerPorts, (std::vector<uint16_t>{1000, 1001, 1002}));
         EXPECT_EQ(s.HopInterval, seconds(10));
         EXPECT_EQ(s.HopIntervalMax, seconds(60));
       }},
      {"short interval",
       [](Hysteria2Option& o) {
         o.Ports = "1000";
         o.HopInterval = "3";
       },
       nullptr,
       [](const Hysteria2Settings& s) {
         EXPECT_EQ(s.HopInterval, seconds(5));
         EXPECT_EQ(s.HopIntervalMax, seconds(5));
       }},
      {"salamander",
       [](Hysteria2Option& o) {
         o.Obfs = "salamander";
         o.ObfsPassword = "op";
       },
       nullptr, [](const Hysteria2Settings& s) { EXPECT_EQ(s.SalamanderPassword, "op"); }},
      {"unknown obfs without password", [](Hysteria2Option& o) { o.Obfs = "xyz"; }, "missing obfs password", {}},
      {"unknown obfs",
       [](Hysteria2Option& o) {
         o.Obfs = "xyz";
         o.ObfsPassword = "p";
       },
       "unknown obfs type: xyz", {}},
      {"gecko",
       [](Hysteria2Option& o) {
         o.Obfs = "gecko";
         o.ObfsPassword = "p";
       },
       "hysteria2: obfs gecko: not available in this build", {}},
      {"port 0 and no ports", [](Hysteria2Option& o) { o.Port = 0; }, "invalid port", {}},
      {"port 0 and ports *",
       [](Hysteria2Option& o) {
         o.Port = 0;
         o.Ports = "*";
       },
       "invalid port", {}},
      {"bad ports", [](Hysteria2Option& o) { o.Ports = "1-x"; }, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Node();
    c.edit(o);
    auto h = NewHysteria2(o);
    if (c.error) {
      ASSERT_FALSE(h);
      if (*c.error) {
        EXPECT_EQ(h.error().Text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    c.check((*h)->Settings());
    EXPECT_TRUE((*h)->SupportUDP());
    EXPECT_TRUE((*h)->Close());
  }
}

// The converter's records (a text port, the hopping ports split off, the
// realm form's options) decode into the record and build.
TEST(Hysteria2Outbound, ShareLinksDecode) {
  auto proxies = convert::ConvertsV2Ray(
      "hysteria2://pw@a.example:443?sni=s.example&insecure=1&obfs=salamander&obfs-password=op#A\n"
      "hy2://pw@b.example:20000-20002,443/?up=50#B\n"
      "hysteria2+realm://tok@realm.example/home?auth=pw&stun=stun.example:3478#C\n");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 3u);
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  std::vector<Result<std::shared_ptr<Hysteria2>>> built;
  std::vector<Hysteria2Option> records;
  for (const auto& m : *proxies) {
    Hysteria2Option o;
    auto r = structure::Decoder(opt).Decode(m, &o);
    ASSERT_TRUE(r) << r.error().Text();
    records.push_back(o);
    built.push_back(NewHysteria2(o));
  }
  ASSERT_TRUE(built[0]) << built[0].error().Text();
  EXPECT_EQ((*built[0])->Settings().SalamanderPassword, "op");
  EXPECT_EQ((*built[0])->Settings().TLS->ServerName, "s.example");
  EXPECT_EQ(records[0].Password, "pw");
  EXPECT_TRUE(records[0].SkipCertVerify);
  ASSERT_TRUE(built[1]) << built[1].error().Text();
  EXPECT_EQ((*built[1])->Settings().ServerPorts, (std::vector<uint16_t>{20000, 20001, 20002, 443}));
  EXPECT_EQ((*built[1])->Settings().SendBPS, 6'250'000u);
  EXPECT_TRUE(records[2].RealmOpts.Enable);
  EXPECT_EQ(records[2].RealmOpts.RealmID, "home");
  EXPECT_EQ(records[2].RealmOpts.Token, "tok");
  EXPECT_EQ(records[2].RealmOpts.STUNServers, std::vector<std::string>{"stun.example:3478"});
  // The realm form builds its rendezvous client.
  ASSERT_TRUE(built[2]) << built[2].error().Text();
  const auto& realm = (*built[2])->Settings().Realm;
  ASSERT_TRUE(realm);
  EXPECT_EQ(realm->ServerURL, "https://realm.example");
  EXPECT_EQ(realm->RealmID, "home");
  EXPECT_EQ(realm->Token, "tok");
  EXPECT_EQ(realm->STUNServers, std::vector<std::string>{"stun.example:3478"});
  EXPECT_TRUE(realm->HTTP);
  EXPECT_FALSE((*built[0])->Settings().Realm);
  // A rendezvous URL of another scheme, and realm TLS that cannot load, fail at construction.
  auto bad = records[2];
  bad.RealmOpts.ServerURL = "ftp://realm.example";
  auto refused = NewHysteria2(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unsupported realm server URL scheme: ftp");
  bad = records[2];
  bad.RealmOpts.Certificate = "/nonexistent/client.pem";
  bad.RealmOpts.PrivateKey = "/nonexistent/client.key";
  EXPECT_FALSE(NewHysteria2(bad));
  for (auto& b : built)
    if (b) (void)(*b)->Close();
}

}  // namespace
}  // namespace zarvo::outbound
