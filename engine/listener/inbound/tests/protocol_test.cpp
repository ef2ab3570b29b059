// Protocol inbounds: the shadowsocks entry through the listener parser
// (defaults, refusals, the server record, Equal), the shared sub-records'
// conversions, and the common Listen / Address / Close.
#include "engine/listener/inbound/protocol.h"

#include <gtest/gtest.h>

#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/hysteria2.h"
#include "engine/listener/inbound/hysteria2_realm.h"
#include "engine/listener/inbound/shadowquic.h"
#include "engine/listener/inbound/trusttunnel.h"
#include "tests/support/log_capture.h"

namespace zarvo::linbound {
namespace {

value::Mapping Yaml(const std::string& text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v) << text;
  return v->AsMapping();
}

Result<std::shared_ptr<ShadowSocks>> ParseSS(const std::string& extra) {
  auto l = ParseListener(Yaml("name: ss\ntype: shadowsocks\n" + extra));
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<ShadowSocks>(*l);
}

TEST(ShadowSocksEntry, ParsesIntoTheServerRecord) {
  struct Case {
    std::string yaml;
    std::string error;  // a prefix; empty: parses
    std::function<void(const sing::ShadowsocksServer&)> check;
  };
  const std::vector<Case> cases = {
      {"cipher: aes-128-gcm\npassword: p", "",
       [](const sing::ShadowsocksServer& s) {
         EXPECT_TRUE(s.Enable);
         EXPECT_EQ(s.Listen, "0.0.0.0:0");
         EXPECT_TRUE(s.Udp);  // preset
         EXPECT_FALSE(s.Users);
         EXPECT_FALSE(s.ShadowTLS.Enable);
         EXPECT_FALSE(s.KcpTun.Enable);
       }},
      {"cipher: aes-128-gcm\nusers: {a: x}", "",
       [](const sing::ShadowsocksServer& s) {
         ASSERT_TRUE(s.Users);
         EXPECT_EQ(*s.Users, (std::map<std::string, std::string>{{"a", "x"}}));
       }},
      {"cipher: aes-128-gcm\npassword: p\nudp: false", "",
       [](const sing::ShadowsocksServer& s) { EXPECT_FALSE(s.Udp); }},
      {"cipher: none\npassword: p\nlisten: \"::1\"\nport: 7000-7001,8000", "",
       [](const sing::ShadowsocksServer& s) { EXPECT_EQ(s.Listen, "[::1]:7000,[::1]:7001,[::1]:8000"); }},
      {"cipher: aes-128-gcm", "shadowsocks: missing password", nullptr},
      {"cipher: aes-128-gcm\nusers: {}", "shadowsocks: missing password", nullptr},
      {"password: p", "'' has unset fields: cipher", nullptr},
      {"cipher: none\npassword: p\nshadow-tls: {version: 3}", "'shadow-tls' has unset fields: enable", nullptr},
      {"cipher: none\npassword: p\njls-config: {enable: true, dest: a}", "'jls-config' has unset fields: users",
       nullptr},
      {"cipher: none\npassword: p\nlisten: nowhere", "ParseAddr(\"nowhere\")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto ss = ParseSS(c.yaml);
    if (!c.error.empty()) {
      ASSERT_FALSE(ss);
      EXPECT_TRUE(ss.error().Text().starts_with(c.error)) << ss.error().Text();
      continue;
    }
    ASSERT_TRUE(ss) << ss.error().Text();
    ASSERT_TRUE(*ss);
    c.check((*ss)->Server());
  }
}

TEST(ShadowSocksEntry, SubRecordsReachTheServerRecord) {
  auto ss = ParseSS(R"(cipher: 2022-blake3-aes-128-gcm
password: k
users: {b: "2", a: "1"}
mux-option: {padding: true, brutal: {enabled: true, up: 10 Mbps, down: 20 Mbps}}
shadow-tls: {enable: true, version: 3, users: [{name: u, password: p}], handshake: {dest: "h:443"}, strict-mode: true}
res-tls: {enable: true, dest: "r:443", password: rp, restls-script: "50?100", min-record-len: 9, rate-limit: 7}
jls-config: {enable: true, users: [{username: j, password: jp}], sni: s, dest: "d:443", alpn: [h2, http/1.1]}
kcp-tun: {enable: true, key: kk, crypt: aes, mode: fast, mtu: 1350, nocomp: true, nc: 1, keepalive: 10}
simple-obfs: {enable: true, mode: tls}
)");
  ASSERT_TRUE(ss) << ss.error().Text();
  EXPECT_EQ(
      (*ss)->Server().String(),
      R"({"Enable":true,"Listen":"0.0.0.0:0","Password":"k","Users":{"a":"1","b":"2"},"Cipher":"2022-blake3-aes-128-gcm",)"
      R"("Udp":true,"MuxOption":{"Padding":true,"Brutal":{"Enabled":true,"Up":"10 Mbps","Down":"20 Mbps"}},)"
      R"("ShadowTLS":{"Enable":true,"Version":3,"Password":"","Users":[{"Name":"u","Password":"p"}],)"
      R"("Handshake":{"Dest":"h:443","Proxy":""},"HandshakeForServerName":{},"StrictMode":true,"WildcardSNI":""},)"
      R"("ResTLS":{"Enable":true,"Dest":"r:443","Password":"rp","RestlsScript":"50?100","MinRecordLen":9,)"
      R"("RateLimit":7,"Proxy":""},"JLSConfig":{"Enable":true,"Users":[{"Username":"j","Password":"jp"}],)"
      R"("SNI":"s","Dest":"d:443","ALPN":["h2","http/1.1"],"Proxy":"","RateLimit":0},)"
      R"("KcpTun":{"Enable":true,"Key":"kk","Crypt":"aes","Mode":"fast","Conn":0,"AutoExpire":0,"ScavengeTTL":0,)"
      R"("MTU":1350,"RateLimit":0,"SndWnd":0,"RcvWnd":0,"DataShard":0,"ParityShard":0,"DSCP":0,"NoComp":true,)"
      R"("AckNodelay":false,"NoDelay":0,"Interval":0,"Resend":0,"NoCongestion":1,"SockBuf":0,"SmuxVer":0,)"
      R"("SmuxBuf":0,"FrameSize":0,"StreamBuf":0,"KeepAlive":10},"SimpleObfs":{"Enable":true,"Mode":"tls"}})");
}

TEST(SubRecords, ShadowTLSKeepsAbsenceOfUsersAndAlwaysHasTheNameMap) {
  ShadowTLS none;
  auto s = none.Build();
  EXPECT_FALSE(s.Users);
  EXPECT_TRUE(s.HandshakeForServerName.empty());
  // The option side says null for an absent map, the server side {}.
  auto ov = none.ToValue().AsMapping();
  auto sv = sing::ToValue(s).AsMapping();
  EXPECT_TRUE(ov.Find(std::string_view("HandshakeForServerName"))->IsNull());
  EXPECT_FALSE(sv.Find(std::string_view("HandshakeForServerName"))->IsNull());

  ShadowTLS some;
  some.Users.emplace();  // present but empty stays present
  some.HandshakeForServerName = std::map<std::string, ShadowTLSHandshakeOptions>{{"a.test", {"a:443", "p"}}};
  s = some.Build();
  ASSERT_TRUE(s.Users);
  EXPECT_TRUE(s.Users->empty());
  ASSERT_EQ(s.HandshakeForServerName.count("a.test"), 1u);
  EXPECT_EQ(s.HandshakeForServerName["a.test"].Dest, "a:443");
  EXPECT_EQ(s.HandshakeForServerName["a.test"].Proxy, "p");
}

TEST(ShadowSocksEntry, EqualComparesNormalisedRecords) {
  auto cfg = [](const std::string& extra) {
    auto ss = ParseSS("cipher: none\n" + extra);
    EXPECT_TRUE(ss) << extra;
    return (*ss)->Config();
  };
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"users: {x: \"1\", y: \"2\"}", "users: {y: \"2\", x: \"1\"}", true},
      {"password: p", "password: p\nlisten: 0.0.0.0", true},
      {"password: p", "password: p\nudp: true", true},
      {"password: p", "password: p\nudp: false", false},
      {"password: p\njls-config: {enable: true, dest: d, users: [], alpn: [a, b]}",
       "password: p\njls-config: {enable: true, dest: d, users: [], alpn: [b, a]}", false},
      {"password: p", "password: p\nshadow-tls: {enable: false}", true},
      {"password: p", "password: p\nshadow-tls: {enable: false, handshake-for-server-name: {}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg(c.a)->Equal(*cfg(c.b)), c.equal) << c.a << " | " << c.b;
  auto held = cfg("password: p");
  auto* text = dynamic_cast<const Config*>(held.get());
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->JSONText().starts_with(
      R"({"NameStr":"ss","Listen":"0.0.0.0","Port":"","SpecialRules":"","SpecialProxy":"","RoutingMark":0,)"
      R"("Password":"p","Users":null,"Cipher":"none","UDP":true,"MuxOption":)"))
      << text->JSONText();
}

// ---- the common inbound ----

class FakeServer final : public constant::MultiAddrListener {
 public:
  std::vector<netip::AddrPort> AddrList() const override {
    return {*netip::ParseAddrPort("127.0.0.1:1"), *netip::ParseAddrPort("[::1]:2")};
  }
  Result<void> Close() override {
    ++closes;
    return Fail(Error("close failed"));
  }
  std::string Config() const override { return "{}"; }
  int closes = 0;
};

class Fake final : public ProtocolInbound {
 public:
  static std::shared_ptr<Fake> Make(std::optional<Error> fail) {
    auto opt = std::make_shared<ShadowSocksOption>();
    opt->base.NameStr = "in";
    auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
    return std::shared_ptr<Fake>(new Fake(std::move(*b), opt, std::move(fail)));
  }
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  size_t additions = 0;

 private:
  Fake(Base b, std::shared_ptr<const JSONRecord> rec, std::optional<Error> fail)
      : ProtocolInbound(std::move(b), std::move(rec), "Fake[%s] proxy listening at: %s"), fail_(std::move(fail)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr,
                                                 inbound::Additions a) const override {
    EXPECT_TRUE(lc);
    const_cast<Fake*>(this)->additions = a.size();
    if (fail_) return Fail(*fail_);
    return sing::MultiAddrListenerPtr(server);
  }
  std::optional<Error> fail_;
};

TEST(ProtocolInbound, ListenAddressAndCloseOnce) {
  testing::LogCapture log;
  auto f = Fake::Make(std::nullopt);
  EXPECT_EQ(f->Address(), "");
  EXPECT_TRUE(f->Close());  // never listened: nothing to stop
  ASSERT_TRUE(f->Listen(nullptr));
  EXPECT_EQ(f->additions, 3u);  // in-name, special rules, special proxy
  EXPECT_EQ(f->Address(), "127.0.0.1:1,[::1]:2");
  EXPECT_TRUE(log.Has("Fake[in] proxy listening at: 127.0.0.1:1,[::1]:2"));
  auto first = f->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "close failed");
  EXPECT_TRUE(f->Close());  // a closed inbound releases nothing new
  EXPECT_EQ(f->server->closes, 1);
}

TEST(ProtocolInbound, ServerErrorsComeBackUnchanged) {
  auto f = Fake::Make(Error("refused by the server"));
  auto r = f->Listen(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused by the server");
  EXPECT_EQ(f->Address(), "");

  auto ss = ParseSS("cipher: no-such-cipher\npassword: p\nlisten: 127.0.0.1");
  ASSERT_TRUE(ss);
  auto l = (*ss)->Listen(nullptr);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "cipher not supported");
  EXPECT_EQ((*ss)->Address(), "");
  EXPECT_TRUE((*ss)->Close());
}

TEST(QuicEntries, Hysteria2AndRealmRecords) {
  // Without certificate the entry does not decode; both keys empty build.
  EXPECT_FALSE(ParseListener(Yaml("name: h\ntype: hysteria2\nport: 0\nprivate-key: ''")));
  auto h = ParseListener(Yaml("name: h\ntype: hysteria2\nport: 0\ncertificate: ''\nprivate-key: ''\n"
                              "users: {a: p}\nobfs: salamander\nobfs-password: o\nmax-idle-time: 5000\n"
                              "realm-opts: {enable: false, proxy: DIRECT}"));
  ASSERT_TRUE(h) << h.error().Text();
  const auto& s = std::dynamic_pointer_cast<Hysteria2>(*h)->Server();
  EXPECT_EQ(s.Users, (std::map<std::string, std::string>{{"a", "p"}}));
  EXPECT_EQ(s.Obfs, "salamander");
  EXPECT_EQ(s.MaxIdleTime, 5000);
  EXPECT_EQ(s.RealmOpts.Proxy, "DIRECT");
  EXPECT_TRUE(s.ALPN.empty());  // the server's "h3"

  struct {
    std::string extra;
    int maxRealms, perIP;
    std::vector<std::string> alpn;
  } cases[] = {
      {"", 65536, 4, {"h2", "http/1.1"}},
      {"alpn: [h2]\nmax-realms: 0\n", 0, 4, {"h2"}},
      {"max-realms-per-ip: -1\n", 65536, -1, {"h2", "http/1.1"}},
  };
  for (const auto& c : cases) {
    auto r = ParseListener(Yaml("name: r\ntype: hysteria2-realm\nport: 0\ntoken: t\n" + c.extra));
    ASSERT_TRUE(r) << r.error().Text();
    const auto& rs = std::dynamic_pointer_cast<Hysteria2RealmServer>(*r)->Server();
    EXPECT_EQ(rs.MaxRealms, c.maxRealms) << c.extra;
    EXPECT_EQ(rs.MaxRealmsPerIP, c.perIP) << c.extra;
    EXPECT_EQ(rs.ALPN, c.alpn) << c.extra;
    EXPECT_EQ(rs.RealmNamePattern, "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  }
  EXPECT_FALSE(ParseListener(Yaml("name: r\ntype: hysteria2-realm\nport: 0\n")));  // token is required
}

TEST(QuicEntries, ShadowQuicRecord) {
  const std::string head = "name: s\ntype: shadowquic\nport: 0\njls-upstream: {addr: 'www.example.com:443'}\n"
                           "users: [{username: a, password: p}]\n";
  auto d = ParseListener(Yaml(head));
  ASSERT_TRUE(d) << d.error().Text();
  const auto& s = std::dynamic_pointer_cast<ShadowQuic>(*d)->Server();
  EXPECT_TRUE(s.ZeroRTT);
  EXPECT_EQ(s.CongestionController, "bbr");
  EXPECT_EQ(s.MaxIdleTime, 30000);
  EXPECT_EQ(s.MaxDatagramFrameSize, 1400);
  EXPECT_EQ(s.ALPN, std::vector<std::string>{"h3"});
  ASSERT_EQ(s.Users.size(), 1u);
  EXPECT_EQ(s.Users[0].Username, "a");
  EXPECT_EQ(s.JLSUpstream.Addr, "www.example.com:443");
  auto off = ParseListener(Yaml(head + "zero-rtt: false\n"));
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(std::dynamic_pointer_cast<ShadowQuic>(*off)->Server().ZeroRTT);
}

TEST(QuicEntries, TrustTunnelRecord) {
  auto t = ParseListener(Yaml("name: t\ntype: trusttunnel\nport: 0\ncertificate: c\nprivate-key: k\n"
                              "users: [{username: a, password: one}, {username: b, password: x}, "
                              "{username: a, password: two}]\nnetwork: [tcp, udp]\ncwnd: 16"));
  ASSERT_TRUE(t) << t.error().Text();
  const auto& s = std::dynamic_pointer_cast<TrustTunnel>(*t)->Server();
  // A later user of the same name replaces the earlier one.
  EXPECT_EQ(s.Users, (std::map<std::string, std::string>{{"a", "two"}, {"b", "x"}}));
  EXPECT_EQ(s.Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(s.CWND, 16);
  EXPECT_EQ(s.Certificate, "c");
  EXPECT_FALSE(ParseListener(Yaml("name: t\ntype: trusttunnel\nport: 0\nusers: [{username: a}]\n"
                                  "certificate: c\nprivate-key: k")));  // a user needs a password
}

}  // namespace
}  // namespace zarvo::linbound
