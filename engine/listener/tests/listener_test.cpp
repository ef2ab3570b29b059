// The listener manager: keep, restart and stop of every built kind as
// configurations are re-applied, with the exact lines; named inbounds
// parsed from `listeners` entries; port forwards.
#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/listener.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/logtap.h"

namespace zarvo::listener {
namespace {

using namespace zarvo::listenertest;
using pipeline::LogTap;

std::vector<std::string> Lines(size_t from) {
  std::vector<std::string> out;
  for (const auto& l : LogTap::Get().Lines(from, "")) {
    if (l.find("[TCP]") != std::string::npos || l.find("[UDP]") != std::string::npos) continue;
    out.push_back(l);
  }
  return out;
}

value::Mapping Yaml(const std::string& text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v) << text;
  return v->AsMapping();
}

constant::InboundListenerPtr Parse(const std::string& text) {
  auto l = linbound::ParseListener(Yaml(text));
  EXPECT_TRUE(l) << text << ": " << (l ? "" : l.error().Text());
  return l ? *l : nullptr;
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    LogTap::Get();
    ResetForTesting();
  }
  void TearDown() override {
    ReCreateHTTP(0, nullptr);
    ReCreateSocks(0, nullptr);
    ReCreateMixed(0, nullptr);
    ReCreateRedir(0, nullptr);
    ReCreateTProxy(0, nullptr);
    ResetForTesting();
  }
  Pipeline p_;
};

// An HTTP CONNECT tunnel through port to nginx, kept open.
struct OpenFlow {
  RawClient c;
  explicit OpenFlow(uint16_t port, uint16_t nginx) : c(port) {
    c.Send("CONNECT 127.0.0.1:" + std::to_string(nginx) + " HTTP/1.1\r\n\r\n");
    head = c.ReadHead();
  }
  // One request over the open tunnel.
  bool Works() {
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto h = c.ReadHead();
    return h.find("200 OK") != std::string::npos && c.Read(std::string(kBody).size()) == B(kBody);
  }
  std::string head;
};

TEST_F(Manager, GlobalPortsKeepRestartStop) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  Nginx nginx;
  ASSERT_TRUE(nginx.Start());
  const int port = zarvo::testing::FreeTcpPort();
  const std::string bound = "127.0.0.1:" + std::to_string(port);

  auto from = LogTap::Get().Mark();
  ReCreateHTTP(port, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{"HTTP proxy listening at: " + bound});
  EXPECT_EQ(GetPorts().Port, port);
  OpenFlow flow(port, nginx.port);
  ASSERT_EQ(flow.head, "HTTP/1.1 200 Connection established\r\n\r\n");

  // The same settings again: nothing happens, the open flow lives on.
  from = LogTap::Get().Mark();
  ReCreateHTTP(port, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{});
  EXPECT_TRUE(flow.Works());

  // LAN access moves the listener to every interface (a restart).
  from = LogTap::Get().Mark();
  SetAllowLan(true);
  ReCreateHTTP(port, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{"HTTP proxy listening at: [::]:" + std::to_string(port)});
  // A restart leaves accepted connections running.
  EXPECT_TRUE(flow.Works());
  SetBindAddress("127.0.0.1");
  from = LogTap::Get().Mark();
  ReCreateHTTP(port, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{"HTTP proxy listening at: " + bound});
  SetAllowLan(false);
  SetBindAddress("*");
  from = LogTap::Get().Mark();
  ReCreateHTTP(port, p_.rec);  // 127.0.0.1 either way: kept
  EXPECT_EQ(Lines(from), std::vector<std::string>{});

  // Port 0 turns it off.
  ReCreateHTTP(0, p_.rec);
  EXPECT_EQ(GetPorts().Port, 0);
  EXPECT_EQ(BoundAddresses("http").first, "");
}

TEST_F(Manager, SocksAndMixedPairs) {
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed" : "socks");
    auto recreate = mixed ? &ReCreateMixed : &ReCreateSocks;
    const std::string started = mixed ? "Mixed(http+socks) proxy listening at: " : "SOCKS proxy listening at: ";
    const std::string failed = mixed ? "Start Mixed(http+socks) server error: " : "Start SOCKS server error: ";
    const int port = zarvo::testing::FreeTcpUdpPort();
    auto from = LogTap::Get().Mark();
    recreate(port, p_.rec);
    EXPECT_EQ(Lines(from), std::vector<std::string>{started + "127.0.0.1:" + std::to_string(port)});
    auto halves = BoundAddresses(mixed ? "mixed" : "socks");
    EXPECT_EQ(halves.first, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(halves.second, "127.0.0.1:" + std::to_string(port));
    from = LogTap::Get().Mark();
    recreate(port, p_.rec);
    EXPECT_EQ(Lines(from), std::vector<std::string>{});
    recreate(0, p_.rec);

    // A relay that cannot bind undoes the TCP half: one error line.
    const int busy = zarvo::testing::FreeTcpUdpPort();
    RawUdp squatter("127.0.0.1");
    const int taken = squatter.Port();
    from = LogTap::Get().Mark();
    recreate(taken, p_.rec);
    auto lines = Lines(from);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(failed)) << lines[0];
    EXPECT_EQ(BoundAddresses(mixed ? "mixed" : "socks"), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(mixed ? GetPorts().MixedPort : GetPorts().SocksPort, 0);
    // The TCP half is free again.
    RawClient probe(static_cast<uint16_t>(taken));
    EXPECT_FALSE(probe.ok());
    (void)busy;
  }
}

TEST_F(Manager, RedirectAndTransparent) {
  const int port = zarvo::testing::FreeTcpUdpPort();
  auto from = LogTap::Get().Mark();
  ReCreateRedir(port, p_.rec);
  auto lines = Lines(from);
  const std::string bound = "127.0.0.1:" + std::to_string(port);
  if (lines.size() == 3) {
    // No CAP_NET_ADMIN: the transparent UDP half fails; TCP stays.
    EXPECT_TRUE(lines[0].starts_with("Failed to start Redir UDP Listener: ")) << lines[0];
    EXPECT_EQ(lines[1], "Redirect proxy listening at: " + bound);
    EXPECT_TRUE(lines[2].starts_with("Start Redir server error: ")) << lines[2];
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{"Redirect proxy listening at: " + bound});
  }
  EXPECT_EQ(GetPorts().RedirPort, port);
  from = LogTap::Get().Mark();
  ReCreateRedir(port, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{});
  // A connection that was not redirected names the listener itself: refused.
  RawClient direct(static_cast<uint16_t>(port));
  EXPECT_TRUE(direct.ClosedByPeer());
  EXPECT_EQ(p_.rec->TcpCount(), 0u);

  const int tport = zarvo::testing::FreeTcpUdpPort();
  from = LogTap::Get().Mark();
  ReCreateTProxy(tport, p_.rec);
  lines = Lines(from);
  ASSERT_FALSE(lines.empty());
  if (lines[0].starts_with("Start TProxy server error: ")) {
    EXPECT_NE(lines[0].find("operation not permitted"), std::string::npos) << lines[0];
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{"TProxy server listening at: 127.0.0.1:" + std::to_string(tport)});
    EXPECT_EQ(GetPorts().TProxyPort, tport);
  }
}

TEST_F(Manager, LegacyServersAndTun) {
  auto from = LogTap::Get().Mark();
  // ss-config starts the real server: TCP and UDP on the one address.
  const std::string ssAddr = "127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpUdpPort());
  ReCreateShadowSocks("ss://aes-128-gcm:pass@" + ssAddr, p_.rec);
  ReCreateShadowSocks("::not a url", p_.rec);  // off, silently
  // vmess-config starts the real server: one user, alter id 1.
  const std::string vmAddr = "127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpPort());
  const std::string vmURL = "vmess://name:b831381d-6324-4d53-ad4f-8cda48b30811@" + vmAddr;
  ReCreateVmess(vmURL, p_.rec);
  const std::string vmText = GetPorts().VmessConfig;
  EXPECT_TRUE(
      vmText.starts_with(R"({"Enable":true,"Listen":")" + vmAddr +
                         R"(","Users":[{"Username":"name","UUID":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                         R"("AlterID":1}],)"))
      << vmText;
  ReCreateVmess(vmURL, p_.rec);  // kept: the same record
  ReCreateVmess("", p_.rec);     // off
  sing::TuicServer tuic;
  tuic.Enable = true;
  const std::string tuicAddr = "127.0.0.1:" + std::to_string(zarvo::testing::FreeUdpPort());
  tuic.Listen = tuicAddr;
  ReCreateTuic(tuic, p_.rec);
  EXPECT_TRUE(GetTuicConf().Enable);
  ReCreateTuic(sing::TuicServer{}, p_.rec);  // off
  lconfig::Tun tun;
  tun.Enable = true;
  tun.DNSMode = "bad";  // fails before any adapter is opened
  ReCreateTun(tun, p_.rec);
  EXPECT_EQ(Lines(from),
            (std::vector<std::string>{
                "ShadowSocks proxy listening at: " + ssAddr, "ShadowSocks proxy listening at: " + ssAddr,
                "Vmess proxy listening at: " + vmAddr,
                "Tuic proxy listening at: " + tuicAddr,
                "Start TUN listening error: invalid dns-mode: bad"}));
  EXPECT_FALSE(GetTunConf().Enable);
  EXPECT_EQ(GetPorts().JSON(),
            R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
  sing::ShadowsocksServer ss{.Enable = true, .Listen = "127.0.0.1:8388", .Password = "pass", .Cipher = "aes-128-gcm",
                             .Udp = true};
  EXPECT_TRUE(ss.String().starts_with(
      R"({"Enable":true,"Listen":"127.0.0.1:8388","Password":"pass","Users":null,"Cipher":"aes-128-gcm","Udp":true,)"));
}

TEST_F(Manager, NamedInbounds) {
  auto entry = [](const std::string& name, const std::string& type, int port, const std::string& extra = "") {
    return "name: " + name + "\ntype: " + type + "\nlisten: 127.0.0.1\nport: " + std::to_string(port) + "\n" + extra;
  };
  const int h = zarvo::testing::FreeTcpPort(), s = zarvo::testing::FreeTcpUdpPort(),
            m = zarvo::testing::FreeTcpUdpPort(), t = zarvo::testing::FreeTcpUdpPort();
  std::map<std::string, constant::InboundListenerPtr> want = {
      {"h", Parse(entry("h", "http", h, "users: [{username: a, password: b}]"))},
      {"s", Parse(entry("s", "socks", s))},
      {"m", Parse(entry("m", "mixed", m, "udp: false"))},
      {"t", Parse(entry("t", "tunnel", t, "network: [tcp, udp]\ntarget: 127.0.0.1:9"))},
  };
  auto from = LogTap::Get().Mark();
  PatchInboundListeners(want, p_.rec, true);
  auto lines = Lines(from);
  std::sort(lines.begin(), lines.end());
  const auto a = [](int p) { return "127.0.0.1:" + std::to_string(p); };
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTP[h] proxy listening at: " + a(h),
                                             "Mixed(http+socks)[m] proxy listening at: " + a(m),
                                             "SOCKS[s] proxy listening at: " + a(s),
                                             "Tunnel[t](127.0.0.1:9)proxy listening at: tcp://" + a(t) + ",udp://" + a(t)}));
  auto running = InboundListeners();
  ASSERT_EQ(running.size(), 4u);

  // Equal records keep the running objects; the new ones never listen.
  std::map<std::string, constant::InboundListenerPtr> again = {
      {"h", Parse(entry("h", "http", h, "users: [{username: a, password: b}]"))},
      {"s", Parse("type: socks\nport: " + std::to_string(s) + "\nname: s\nlisten: 127.0.0.1")},  // other key order
      {"m", Parse(entry("m", "mixed", m, "udp: true"))},                                       // changed
  };
  from = LogTap::Get().Mark();
  PatchInboundListeners(again, p_.rec, false);  // t stays although missing
  EXPECT_EQ(Lines(from), std::vector<std::string>{"Mixed(http+socks)[m] proxy listening at: " + a(m)});
  auto now = InboundListeners();
  EXPECT_EQ(now["h"], running["h"]);
  EXPECT_EQ(now["s"], running["s"]);
  EXPECT_NE(now["m"], running["m"]);
  EXPECT_EQ(now["t"], running["t"]);
  EXPECT_EQ(again["h"]->Address(), "");  // dropped unopened

  // dropOld closes what the map no longer names; a failing listen is
  // logged and leaves the name unregistered.
  RawClient busy(static_cast<uint16_t>(h));  // still open: h keeps running until closed below
  std::map<std::string, constant::InboundListenerPtr> last = {
      {"s", Parse(entry("s", "socks", s))},
      {"bad", Parse(entry("bad", "http", s))},  // the SOCKS port is taken
  };
  from = LogTap::Get().Mark();
  PatchInboundListeners(last, p_.rec, true);
  lines = Lines(from);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Listener bad listen err: listen tcp 127.0.0.1:" + std::to_string(s)))
      << lines[0];
  now = InboundListeners();
  EXPECT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("s"));
  RawClient gone(static_cast<uint16_t>(t));
  EXPECT_FALSE(gone.ok());
}

TEST_F(Manager, PortForwards) {
  const int a = zarvo::testing::FreeTcpUdpPort(), b = zarvo::testing::FreeTcpUdpPort();
  const auto addr = [](int p) { return "127.0.0.1:" + std::to_string(p); };
  std::vector<lconfig::Tunnel> want = {
      {{"tcp", "udp"}, addr(a), "127.0.0.1:9", "proxy/with/slash"},
      {{"tcp"}, addr(b), "127.0.0.1:9", ""},
  };
  auto from = LogTap::Get().Mark();
  PatchTunnel(want, p_.rec);
  EXPECT_EQ(Lines(from), (std::vector<std::string>{
                             "Tunnel(tcp/127.0.0.1:9) proxy proxy/with/slash listening at: " + addr(a),
                             "Tunnel(udp/127.0.0.1:9) proxy proxy/with/slash listening at: " + addr(a),
                             "Tunnel(tcp/127.0.0.1:9) proxy  listening at: " + addr(b)}));
  EXPECT_EQ(TunnelAddresses(), (std::vector<std::string>{
                                   "tcp:" + addr(a) + "/127.0.0.1:9/proxy/with/slash=" + addr(a),
                                   "tcp:" + addr(b) + "/127.0.0.1:9/=" + addr(b),
                                   "udp:" + addr(a) + "/127.0.0.1:9/proxy/with/slash=" + addr(a)}));
  // The same list again changes nothing; dropping the second closes only it.
  from = LogTap::Get().Mark();
  PatchTunnel(want, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{});
  want.pop_back();
  PatchTunnel(want, p_.rec);
  EXPECT_EQ(TunnelAddresses().size(), 2u);
  RawClient closed(static_cast<uint16_t>(b));
  EXPECT_FALSE(closed.ok());
  // A forward that cannot start is logged and skipped.
  from = LogTap::Get().Mark();
  want.push_back({{"tcp"}, addr(b), "bad target", ""});
  PatchTunnel(want, p_.rec);
  EXPECT_EQ(Lines(from), std::vector<std::string>{"Start tunnel bad target error: invalid target address bad target"});
  RawClient freed(static_cast<uint16_t>(b));  // the socket it opened is closed again
  EXPECT_FALSE(freed.ok());

  // Flows: TUNNEL to the target, the proxy pinned, the client as source.
  RawClient c(static_cast<uint16_t>(a));
  ASSERT_TRUE(WaitUntil([&] { return p_.rec->TcpCount() == 1; }));
  auto m = p_.rec->Tcp()[0];
  EXPECT_EQ(m.Type, constant::Type::TUNNEL);
  EXPECT_EQ(m.RemoteAddress(), "127.0.0.1:9");
  EXPECT_EQ(m.SpecialProxy, "proxy/with/slash");
  EXPECT_EQ(m.SrcIP.ToString(), "127.0.0.2");
  RawUdp u;
  u.SendTo(static_cast<uint16_t>(a), B("ping"));
  ASSERT_TRUE(WaitUntil([&] { return p_.rec->UdpCount() == 1; }));
  auto d = p_.rec->Udp()[0];
  EXPECT_EQ(d.m.Type, constant::Type::TUNNEL);
  EXPECT_EQ(d.m.SrcPort, u.Port());
  EXPECT_EQ(d.m.InPort, a);
  // The reply reaches the sender whatever source the engine names.
  auto n = zarvo::testing::Await(d.packet->WriteBack(B("pong"), {*netip::ParseAddr("192.0.2.1"), 1}));
  EXPECT_TRUE(n);
  EXPECT_EQ(u.Recv(), B("pong"));
}

TEST(ParseListener, Texts) {
  struct Case {
    std::string yaml, error;  // a prefix of the error; empty: parses
  };
  const std::vector<Case> cases = {
      {"name: a", "missing type"},
      {"name: a\ntype: 1", "missing type"},
      {"name: a\ntype: HTTP", "unsupport proxy type: HTTP"},
      {"name: a\ntype: tun", ""},
      {"name: a\ntype: mieru", "'' has unset fields: transport"},
      {"name: a\ntype: snell", "'' has unset fields: psk"},
      {"name: a\ntype: snell\npsk: k\nversion: 7", "snell inbound version 7 is not supported"},
      {"name: a\ntype: snell\npsk: k\nversion: 6", ""},
      {"name: a\ntype: trojan", "'' has unset fields: users"},
      {"type: http", "'' has unset fields: name"},
      {"name: a\ntype: http\nlisten: localhost", "ParseAddr(\"localhost\")"},
      {"name: a\ntype: http\nport: 1-2-3", "invalid range"},
      {"name: a\ntype: tunnel\nnetwork: [tcp]", "'' has unset fields: target"},
      {"name: a\ntype: socks\nRouting_Mark: \"7\"", ""},
  };
  for (const auto& c : cases) {
    auto l = linbound::ParseListener(Yaml(c.yaml));
    if (c.error.empty()) {
      EXPECT_TRUE(l) << c.yaml << ": " << l.error().Text();
    } else {
      ASSERT_FALSE(l) << c.yaml;
      EXPECT_TRUE(l.error().Text().starts_with(c.error)) << c.yaml << ": " << l.error().Text();
    }
  }
  auto mark = Parse("name: a\ntype: socks\nrouting_mark: 7");
  auto mark2 = Parse("name: a\ntype: socks\nRouting-Mark: 7");
  EXPECT_TRUE(mark->Config()->Equal(*mark2->Config()));
  EXPECT_FALSE(mark->Config()->Equal(*Parse("name: a\ntype: socks")->Config()));
  // A snell entry without a version holds 4 once built, so it equals one
  // that names 4 (the running inbound is kept), and not one that names 3.
  auto snellDefault = Parse("name: a\ntype: snell\npsk: k");
  EXPECT_TRUE(snellDefault->Config()->Equal(*Parse("name: a\ntype: snell\npsk: k\nversion: 4")->Config()));
  EXPECT_FALSE(snellDefault->Config()->Equal(*Parse("name: a\ntype: snell\npsk: k\nversion: 3")->Config()));
  auto* cfg = dynamic_cast<const linbound::Config*>(mark->Config().get());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->JSONText(),
            R"({"NameStr":"a","Listen":"0.0.0.0","Port":"","SpecialRules":"","SpecialProxy":"","RoutingMark":7,)"
            R"("Users":null,"UDP":true,"Certificate":"","PrivateKey":"","ClientAuthType":"","ClientAuthCert":"",)"
            R"("EchKey":"","RealityConfig":{"Dest":"","PrivateKey":"","ShortID":null,"ServerNames":null,)"
            R"("MaxTimeDifference":0,"Proxy":"","LimitFallbackUpload":{"AfterBytes":0,"BytesPerSec":0,)"
            R"("BurstBytesPerSec":0},"LimitFallbackDownload":{"AfterBytes":0,"BytesPerSec":0,"BurstBytesPerSec":0}}})");
  // An omitted listen and an explicit 0.0.0.0 are the same configuration.
  EXPECT_TRUE(Parse("name: a\ntype: http")->Config()->Equal(*Parse("name: a\ntype: http\nlisten: 0.0.0.0")->Config()));
  // The order of users matters.
  EXPECT_FALSE(Parse("name: a\ntype: http\nusers: [{username: x, password: 1}, {username: y, password: 2}]")
                   ->Config()
                   ->Equal(*Parse("name: a\ntype: http\nusers: [{username: y, password: 2}, {username: x, password: 1}]")
                                ->Config()));
  EXPECT_EQ(Parse("name: a\ntype: http")->RawAddress(), "0.0.0.0:0");
  EXPECT_EQ(Parse("name: a\ntype: http\nlisten: \"::\"\nport: 7890,7892-7893")->RawAddress(),
            "[::]:7890,[::]:7892,[::]:7893");

  // users: absent is the engine-wide store, empty none, listed a new one.
  EXPECT_EQ(linbound::GetAuthStore(std::nullopt), lconfig::DefaultAuthStore());
  EXPECT_EQ(linbound::GetAuthStore(std::vector<linbound::AuthUser>{}), lconfig::NilAuthStore());
  auto s1 = linbound::GetAuthStore(std::vector<linbound::AuthUser>{{"u", "1"}, {"u", "2"}});
  auto s2 = linbound::GetAuthStore(std::vector<linbound::AuthUser>{{"u", "1"}});
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(s1->Authenticator()->Verify("u", "2"));  // the later password wins
  EXPECT_FALSE(s1->Authenticator()->Verify("u", "1"));

  // Short forms of the tunnels list.
  auto t = lconfig::ParseTunnelShort("tcp/udp, 127.0.0.1:6553 ,192.0.2.1:53,proxy-a");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (lconfig::Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "192.0.2.1:53", "proxy-a"}));
  EXPECT_EQ(lconfig::ParseTunnelShort("tcp,127.0.0.1:1,1.1.1.1:53")->Proxy, "");
  EXPECT_EQ(lconfig::ParseTunnelShort("tcp,127.0.0.1:1").error().Text(), "invalid tunnel config tcp,127.0.0.1:1");
  EXPECT_EQ(lconfig::ParseTunnelShort("sctp,127.0.0.1:1,1.1.1.1:53").error().Text(), "invalid tunnel network sctp");
  EXPECT_EQ(lconfig::ParseTunnelShort("tcp,127.0.0.1,1.1.1.1:53").error().Text(),
            "invalid tunnel target or address 127.0.0.1");
}

// A named inbound that fails half way closes what it started.
TEST_F(Manager, FailedListenReleasesEverything) {
  RawUdp squatter("127.0.0.1");
  const int taken = squatter.Port();
  auto free1 = zarvo::testing::FreeTcpUdpPort();
  auto l = Parse("name: x\ntype: socks\nlisten: 127.0.0.1\nport: " + std::to_string(free1) + "," + std::to_string(taken));
  auto r = l->Listen(p_.rec);
  ASSERT_FALSE(r);
  RawClient c(static_cast<uint16_t>(free1));
  EXPECT_FALSE(c.ok());

  // Port 0 with UDP: the relay takes the TCP side's port.
  auto zero = Parse("name: z\ntype: mixed\nlisten: 127.0.0.1");
  ASSERT_TRUE(zero->Listen(p_.rec));
  auto port = static_cast<uint16_t>(std::stoi(zero->Address().substr(zero->Address().rfind(':') + 1)));
  RawClient ctl(port);
  ctl.Send(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  auto reply = ctl.Read(12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply[10] << 8 | reply[11], port);
  RawUdp u;
  u.SendTo(port, Bytes{0, 0, 0, 1, 10, 0, 0, 9, 0, 53, 'q'});
  ASSERT_TRUE(WaitUntil([&] { return p_.rec->UdpCount() == 1; }));
  EXPECT_EQ(p_.rec->Udp()[0].m.InName, "z");
  (void)zero->Close();
}

}  // namespace
}  // namespace zarvo::listener
