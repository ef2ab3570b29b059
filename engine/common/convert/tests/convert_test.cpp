#include "engine/common/convert/convert.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/common/text/encoding.h"
#include "engine/common/value/json.h"
#include "engine/log/log.h"
#include "tests/support/log_capture.h"

namespace zarvo::convert {
namespace {

// Sorted-key JSON of a map; a User-Agent from the table reads "UA".
std::string J(const Proxy& p) {
  value::JSONWriteOptions o;
  o.escape_html = false;
  o.sort_keys = true;
  std::string s = *value::ToJSON(value::Value(p), o);
  for (auto ua : UserAgents()) {
    std::string quoted = "\"" + std::string(ua) + "\"";
    for (size_t at; (at = s.find(quoted)) != std::string::npos;) s.replace(at, quoted.size(), "\"UA\"");
  }
  return s;
}

std::vector<std::string> Convert(std::string_view body) {
  std::vector<std::string> out;
  auto r = ConvertsV2Ray(body);
  if (!r) return {"error: " + r.error().Text()};
  for (const auto& p : *r) out.push_back(J(p));
  return out;
}

std::string One(std::string_view link) {
  auto all = Convert(link);
  return all.size() == 1 ? all[0] : "got " + std::to_string(all.size());
}

std::vector<std::string> Names(std::string_view body) {
  std::vector<std::string> out;
  // Refused links go to the engine log, as the proxy provider has them.
  auto r = ConvertsV2Ray(body, log::LineSink(log::LogLevel::Warning));
  if (!r) return out;
  for (const auto& p : *r) out.push_back(p.Find(std::string_view("name"))->AsString());
  return out;
}

const std::string kInvalid = "error: convert v2ray subscribe error: format invalid";

TEST(Body, DecodingLinesAndSchemes) {
  std::string links = "trojan://pw@a.example:443#A\r\n\nunknown://x\nnot a link\nTROJAN://pw@b.example:443#B  \n";
  auto plain = Convert(links);
  ASSERT_EQ(plain.size(), 2u);
  std::string b64 = text::StdEncoding.EncodeToString(links);
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 20) wrapped += b64.substr(i, 20) + "\r\n";
  EXPECT_EQ(Convert(wrapped), plain);
  std::string raw = text::RawStdEncoding.EncodeToString(links);
  EXPECT_EQ(Convert(raw), plain);
  // Four letters are valid base64 of meaningless bytes.
  EXPECT_EQ(Convert("abcd"), std::vector<std::string>{kInvalid});
  EXPECT_EQ(Convert(""), std::vector<std::string>{kInvalid});
  EXPECT_EQ(Names("Hy2://pw@h.example:443#H\nVMESS://u@v.example:1?type=tcp#V"), (std::vector<std::string>{"H", "V"}));
}

TEST(Body, UniqueNames) {
  std::string body;
  for (int i = 0; i < 3; i++) body += "trojan://p@h.example:1#HK\n";
  body += "trojan://p@h.example:1#HK-01\ntrojan://p@h.example:1\ntrojan://p@h.example:1\n";
  EXPECT_EQ(Names(body), (std::vector<std::string>{"HK", "HK-01", "HK-02", "HK-01", "", "-01"}));
  NameRegistry names;
  for (int i = 0; i < 100; i++) uniqueName(names, "N");
  EXPECT_EQ(uniqueName(names, "N"), "N-100");
}

TEST(Shadowsocks, Forms) {
  std::string userinfo = text::RawURLEncoding.EncodeToString(std::string_view("aes-256-gcm:secret"));
  std::string legacy = text::RawStdEncoding.EncodeToString(std::string_view("aes-128-gcm:pw@1.2.3.4:8388"));
  struct Case {
    std::string link, want;
  };
  std::vector<Case> cases = {
      {"ss://chacha20-ietf-poly1305:p%40ss@s.example:8388#Plain",
       R"({"cipher":"chacha20-ietf-poly1305","name":"Plain","password":"p@ss","port":"8388","server":"s.example","type":"ss","udp":true})"},
      {"ss://" + userinfo + "@s.example:443?uot=1#B64",
       R"({"cipher":"aes-256-gcm","name":"B64","password":"secret","port":"443","server":"s.example","type":"ss","udp":true,"udp-over-tcp":true})"},
      {"ss://" + legacy + "#Legacy",
       R"({"cipher":"aes-128-gcm","name":"Legacy","password":"pw","port":"8388","server":"1.2.3.4","type":"ss","udp":true})"},
      {"ss://aes-128-gcm:pw@s.example:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh#O",
       R"({"cipher":"aes-128-gcm","name":"O","password":"pw","plugin":"obfs","plugin-opts":{"host":"h","mode":"http"},"port":"1","server":"s.example","type":"ss","udp":true})"},
      {"ss://aes-128-gcm:pw@s.example:1?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bhost%3Dw%3Bpath%3D%2Fp%3Btls#V",
       R"({"cipher":"aes-128-gcm","name":"V","password":"pw","plugin":"v2ray-plugin","plugin-opts":{"host":"w","mode":"websocket","path":"/p","tls":true},"port":"1","server":"s.example","type":"ss","udp":true})"},
      {"ss://aes-128-gcm:pw@s.example:1?plugin=obfs-local#NoSemicolon",
       R"({"cipher":"aes-128-gcm","name":"NoSemicolon","password":"pw","port":"1","server":"s.example","type":"ss","udp":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.link), c.want) << c.link;
  // A user name without ":" after decoding skips the line, its name counted.
  std::string nocolon = text::RawURLEncoding.EncodeToString(std::string_view("justmethod"));
  EXPECT_EQ(Names("ss://" + nocolon + "@s.example:1#X\nss://a:b@s.example:1#X"), std::vector<std::string>{"X-01"});
}

TEST(ShadowsocksR, Fields) {
  auto link = [](std::string_view s) { return "ssr://" + text::RawURLEncoding.EncodeToString(s); };
  std::string pw = text::RawURLEncoding.EncodeToString(std::string_view("pass"));
  std::string remarks = text::RawURLEncoding.EncodeToString(std::string_view("R1"));
  std::string op = text::RawURLEncoding.EncodeToString(std::string_view("obfs.example"));
  EXPECT_EQ(One(link("1.2.3.4:443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + pw + "/?remarks=" + remarks +
                     "&obfsparam=" + op)),
            R"({"cipher":"aes-256-cfb","name":"R1","obfs":"tls1.2_ticket_auth","obfs-param":"obfs.example","password":"pass","port":"443","protocol":"auth_aes128_md5","server":"1.2.3.4","type":"ssr","udp":true})");
  // An IPv6 server gives more than six fields.
  EXPECT_EQ(Convert(link("::1:443:origin:aes-256-cfb:plain:" + pw + "/?remarks=" + remarks)),
            std::vector<std::string>{kInvalid});
}

std::string Vmess(std::string_view json) { return "vmess://" + text::StdEncoding.EncodeToString(json); }

TEST(VmessJSON, Members) {
  struct Case {
    std::string json, want;
  };
  std::vector<Case> cases = {
      {R"({"ps":"J","add":"v.example","port":443,"id":"uuid-1","aid":"0","tls":"TLS","sni":"s","alpn":"h2,http/1.1","net":"ws","host":"h","path":"/p?ed=2048&x=1"})",
       R"({"alpn":["h2","http/1.1"],"alterId":"0","cipher":"auto","name":"J","network":"ws","port":443,"server":"v.example","servername":"s","skip-cert-verify":false,"tls":true,"type":"vmess","udp":true,"uuid":"uuid-1","ws-opts":{"early-data-header-name":"Sec-WebSocket-Protocol","headers":{"Host":"h"},"max-early-data":2048,"path":"/p?x=1"},"xudp":true})"},
      {R"({"ps":"M","port":"80","net":"ws","type":"http","scy":"none"})",
       R"({"alterId":0,"cipher":"none","http-opts":{"headers":{},"path":["/"]},"name":"M","network":"http","port":"80","server":null,"skip-cert-verify":false,"tls":false,"type":"vmess","udp":true,"uuid":null,"xudp":true})"},
      {R"({"ps":"U","add":"a","net":"httpupgrade","path":"/u?ed=0"})",
       R"({"alterId":0,"cipher":"auto","name":"U","network":"ws","port":null,"server":"a","skip-cert-verify":false,"tls":false,"type":"vmess","udp":true,"uuid":null,"ws-opts":{"headers":{},"path":"/u","v2ray-http-upgrade":true,"v2ray-http-upgrade-fast-open":true},"xudp":true})"},
      {R"({"ps":"G","net":"grpc","path":"svc"})",
       R"({"alterId":0,"cipher":"auto","grpc-opts":{"grpc-service-name":"svc"},"name":"G","network":"grpc","port":null,"server":null,"skip-cert-verify":false,"tls":false,"type":"vmess","udp":true,"uuid":null,"xudp":true})"},
      {R"({"ps":"H","net":"HTTP","host":"h"})",
       R"({"alterId":0,"cipher":"auto","h2-opts":{"host":["h"],"path":"/"},"name":"H","network":"h2","port":null,"server":null,"skip-cert-verify":false,"tls":false,"type":"vmess","udp":true,"uuid":null,"xudp":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(Vmess(c.json)), c.want) << c.json;
  // Numbers come as decoded: doubles.
  auto r = ConvertsV2Ray(Vmess(R"({"ps":"n","port":443})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->at(0).Find(std::string_view("port"))->IsFloat());
  EXPECT_EQ(Convert(Vmess(R"({"ps":5,"add":"a"})")), std::vector<std::string>{kInvalid});
  EXPECT_EQ(Convert(Vmess(R"(not json)")), std::vector<std::string>{kInvalid});
}

TEST(VShareLink, Options) {
  struct Case {
    std::string link, want;
  };
  std::vector<Case> cases = {
      {"vless://id@v.example:443?security=reality&pbk=K&sid=S&sni=s&fp=&flow=XTLS-RPRX-VISION&type=grpc&serviceName=g&support-x25519mlkem768=true#R",
       R"({"client-fingerprint":"chrome","flow":"xtls-rprx-vision","grpc-opts":{"grpc-service-name":"g"},"name":"R","network":"grpc","port":"443","reality-opts":{"public-key":"K","short-id":"S","support-x25519mlkem768":true},"server":"v.example","servername":"s","tls":true,"type":"vless","udp":true,"uuid":"id","xudp":true})"},
      {"vless://id@v.example:1?security=xtls&alpn=h2&pcs=pin&packetEncoding=packet&encryption=none#X",
       R"({"alpn":["h2"],"client-fingerprint":"chrome","encryption":"none","fingerprint":"pin","name":"X","network":"tcp","packet-addr":true,"port":"1","server":"v.example","tls":true,"type":"vless","udp":true,"uuid":"id"})"},
      {"vless://id@v.example:1?pbk=K&packetEncoding=none&headerType=http&host=h#P",
       R"({"http-opts":{"headers":{"Host":["h"]},"path":["/"]},"name":"P","network":"http","port":"1","reality-opts":{"public-key":"K","short-id":""},"server":"v.example","type":"vless","udp":true,"uuid":"id"})"},
      {"vmess://id@v.example:1?type=http&path=/x&encryption=aes-128-gcm#H",
       R"({"alterId":0,"cipher":"aes-128-gcm","h2-opts":{"path":"/x"},"name":"H","network":"h2","port":"1","server":"v.example","type":"vmess","udp":true,"uuid":"id","xudp":true})"},
      {"vless://id@v.example:1?type=ws&ed=2048&host=h&path=/w#W",
       R"({"name":"W","network":"ws","port":"1","server":"v.example","type":"vless","udp":true,"uuid":"id","ws-opts":{"early-data-header-name":"Sec-WebSocket-Protocol","headers":{"Host":"h","User-Agent":"UA"},"max-early-data":2048,"path":"/w"},"xudp":true})"},
      {"vless://id@v.example:1?type=httpupgrade&ed=0&eh=X-Ed#U",
       R"({"name":"U","network":"ws","port":"1","server":"v.example","type":"vless","udp":true,"uuid":"id","ws-opts":{"early-data-header-name":"X-Ed","headers":{"Host":"","User-Agent":"UA"},"path":"","v2ray-http-upgrade":true,"v2ray-http-upgrade-fast-open":true},"xudp":true})"},
      {"vless://id@v.example:1?type=xhttp&path=/x&mode=auto&extra=notjson#XH",
       R"({"name":"XH","network":"xhttp","port":"1","server":"v.example","type":"vless","udp":true,"uuid":"id","xhttp-opts":{"mode":"auto","path":"/x"},"xudp":true})"},
      {"vless://id@v.example:1?type=xhttp&extra=%7B%22xmux%22%3A%7B%22maxConnections%22%3A16.7%2C%22maxConcurrency%22%3A%228-16%22%2C%22hKeepAlivePeriod%22%3A30%7D%2C%22noGRPCHeader%22%3Atrue%2C%22sessionIDLength%22%3A12.9%2C%22scMaxEachPostBytes%22%3A1000000%7D#XM",
       R"({"name":"XM","network":"xhttp","port":"1","server":"v.example","type":"vless","udp":true,"uuid":"id","xhttp-opts":{"no-grpc-header":true,"reuse-settings":{"h-keep-alive-period":30,"max-concurrency":"8-16","max-connections":"16"},"sc-max-each-post-bytes":1000000,"session-length":"12"},"xudp":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.link), c.want) << c.link;
}

TEST(VShareLink, RefusedLinksAreLoggedAndStillNamed) {
  testing::LogCapture log;
  auto names = Names("vless://id@v.example?type=tcp#N\nvless://id@v.example:1?type=ws&ed=x#N\nvless://id@v.example:1#N");
  EXPECT_EQ(names, std::vector<std::string>{"N-02"});
  EXPECT_TRUE(log.Has("error:url.Port() is empty line:vless://id@v.example?type=tcp#N")) << log.All();
  EXPECT_TRUE(log.Has("error:bad WebSocket max early data size: strconv.Atoi: parsing"))
      << log.All();
}

// A refused link of a mebibyte is quoted in part, in its line and in its
// error (which quotes the bad value).
TEST(VShareLink, RefusedLinesAreQuotedInPart) {
  std::vector<std::string> lines;
  const std::string value(1 << 20, '9');
  auto r = ConvertsV2Ray("vless://id@v.example:1?type=ws&ed=" + value + "x#N\nvless://id@v.example:1#N",
                         [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_TRUE(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error:bad WebSocket max early data size: strconv.Atoi: parsing")) << lines[0];
  EXPECT_LT(lines[0].size(), 1024u);
}

TEST(FurtherSchemes, Maps) {
  std::string socks_b64 = text::StdEncoding.EncodeToString(std::string_view("user:pass"));
  std::string two_colons = text::StdEncoding.EncodeToString(std::string_view("a:b:c"));
  struct Case {
    std::string link, want;
  };
  std::vector<Case> cases = {
      {"trojan://pw@t.example:443?type=ws&path=/w&sni=s&allowInsecure=1",
       R"({"client-fingerprint":"chrome","name":"","network":"ws","password":"pw","port":"443","server":"t.example","skip-cert-verify":true,"sni":"s","type":"trojan","udp":true,"ws-opts":{"headers":{"User-Agent":"UA"},"path":"/w"}})"},
      {"trojan://pw@t.example:443?type=httpupgrade&fp=firefox#T",
       R"({"client-fingerprint":"firefox","name":"T","network":"ws","password":"pw","port":"443","server":"t.example","skip-cert-verify":false,"type":"trojan","udp":true,"ws-opts":{"headers":{"User-Agent":"UA"},"path":"","v2ray-http-upgrade":true}})"},
      {"tuic://uuid:pw@q.example:443?congestion_control=bbr&alpn=h3&disable_sni=1&udp_relay_mode=native#Q",
       R"({"alpn":["h3"],"congestion-controller":"bbr","disable-sni":true,"name":"Q","password":"pw","port":"443","server":"q.example","type":"tuic","udp":true,"udp-relay-mode":"native","uuid":"uuid"})"},
      {"tuic://tok@q.example:443#Q", R"({"name":"Q","port":"443","server":"q.example","token":"tok","type":"tuic","udp":true})"},
      {"hysteria://h.example:443?upmbps=10&downmbps=50&auth=a&peer=p&insecure=true#H",
       R"({"auth_str":"a","down":"50","name":"H","obfs":"","port":"443","protocol":"","server":"h.example","skip-cert-verify":true,"sni":"p","type":"hysteria","up":"10"})"},
      {"hysteria2://pw@h.example:443,8000-9000/?sni=s&obfs=salamander&obfs-password=o#H2",
       R"({"down":"","fingerprint":"","name":"H2","obfs":"salamander","obfs-password":"o","password":"pw","port":"443","ports":"443,8000-9000","server":"h.example","skip-cert-verify":false,"sni":"s","type":"hysteria2","up":""})"},
      {"hy2://h.example#N",
       R"({"down":"","fingerprint":"","name":"N","obfs":"","obfs-password":"","port":"443","server":"h.example","skip-cert-verify":false,"sni":"","type":"hysteria2","up":""})"},
      {"hy2+realm://tok%21@r.example:8443/realm%2F1?auth=pw&stun=s1&stun=s2#RM",
       R"({"down":"","fingerprint":"","name":"RM","obfs":"","obfs-password":"","password":"pw","port":"8443","realm-opts":{"enable":true,"realm-id":"realm/1","server-url":"https://r.example:8443","stun-servers":["s1","s2"],"token":"tok!"},"server":"r.example","skip-cert-verify":false,"sni":"","type":"hysteria2","up":""})"},
      {"socks5://" + socks_b64 + "@s.example:1080",
       R"({"name":"s.example:1080","password":"pass","port":"1080","server":"s.example","skip-cert-verify":false,"tls":false,"type":"socks5","username":"user"})"},
      {"socks://" + two_colons + "@s.example:1080#S",
       R"({"name":"S","password":"","port":"1080","server":"s.example","skip-cert-verify":false,"tls":false,"type":"socks5","username":"a"})"},
      {"https://u:p%25x@p.example:443#P",
       R"({"name":"P","password":"p%25x","port":"443","server":"p.example","skip-cert-verify":false,"tls":true,"type":"http","username":"u"})"},
      {"socks5h://s.example:1080#S",
       R"({"name":"S","password":"","port":"1080","server":"s.example","skip-cert-verify":false,"tls":false,"type":"socks5","username":""})"},
      {"anytls://user@a.example:443?sni=s&insecure=1",
       R"({"fingerprint":"","name":"a.example:443","password":"user","port":"443","server":"a.example","skip-cert-verify":true,"sni":"s","type":"anytls","udp":true,"username":"user"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(One(c.link), c.want) << c.link;
  for (std::string skipped : {"http://p.example#NoPort", "socks5://:1080#NoHost", "anytls://u@a.example#NoPort"}) {
    EXPECT_EQ(Convert(skipped), std::vector<std::string>{kInvalid}) << skipped;
  }
  // A port list that starts with a separator leaves the link as it is.
  EXPECT_EQ(Convert("hy2://pw@h.example:,443#B"), std::vector<std::string>{kInvalid});
}

TEST(FurtherSchemes, Mieru) {
  auto two = Convert("mierus://u:p@m.example?port=2000&port=3000-3100&protocol=TCP&protocol=UDP&multiplexing=MULTIPLEXING_LOW#M");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0],
            R"({"multiplexing":"MULTIPLEXING_LOW","name":"M:2000/TCP","password":"p","port":2000,"server":"m.example","transport":"TCP","type":"mieru","udp":true,"username":"u"})");
  EXPECT_EQ(two[1],
            R"({"multiplexing":"MULTIPLEXING_LOW","name":"M:3000-3100/UDP","password":"p","port-range":"3000-3100","server":"m.example","transport":"UDP","type":"mieru","udp":true,"username":"u"})");
  EXPECT_EQ(Convert("mierus://u:p@m.example?port=1&port=2&port=3&protocol=TCP&protocol=UDP"),
            std::vector<std::string>{kInvalid});
  // A bad port drops its pair after the name was taken; the profile names it.
  EXPECT_EQ(Names("mierus://u@m.example?profile=P&port=x&protocol=TCP\nmierus://u@m.example?profile=P&port=x&protocol=TCP&port=1&protocol=TCP"),
            (std::vector<std::string>{"P:1/TCP"}));
}

TEST(SplitHysteria2Ports, Table) {
  struct Case {
    std::string link, want_link, want_ports;
  };
  for (const auto& c : std::vector<Case>{
           {"hy2://a@h:443,5000-6000/?x=1#n", "hy2://a@h:443/?x=1#n", "443,5000-6000"},
           {"hy2://h:1000-2000", "hy2://h:1000", "1000-2000"},
           {"hy2://u@x@h:1,2#f", "hy2://u@x@h:1#f", "1,2"},
           {"hy2://[::1]:1,2", "hy2://[::1]:1,2", ""},
           {"hy2://h:443", "hy2://h:443", ""},
           {"hy2://h:-443", "hy2://h:-443", ""},
           {"no scheme", "no scheme", ""},
       }) {
    auto [link, ports] = splitHysteria2Ports(c.link);
    EXPECT_EQ(link, c.want_link) << c.link;
    EXPECT_EQ(ports, c.want_ports) << c.link;
  }
}

TEST(Camouflage, TablesAndShapes) {
  ASSERT_EQ(UserAgents().size(), 250u);
  EXPECT_EQ(UserAgents()[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_EQ(std::count_if(UserAgents().begin(), UserAgents().end(),
                          [](std::string_view u) { return u.find("Mobile Safari") != std::string_view::npos; }),
            45);
  auto lower_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  };
  for (int i = 0; i < 50; i++) {
    std::string h = RandHost();
    ASSERT_GT(h.size(), 17u) << h;
    EXPECT_TRUE(lower_digits(h.substr(0, 3)) && h.substr(3, 3) == "---" && lower_digits(h.substr(6, 2)) &&
                h[8] == '-' && lower_digits(h.substr(9, 8)))
        << h;
    std::string_view suffix = std::string_view(h).substr(17);
    EXPECT_TRUE(suffix[0] == '.' || suffix[0] == '-') << h;
    EXPECT_TRUE(suffix.ends_with(".com") || suffix.ends_with(".net") || suffix.ends_with(".cn")) << h;
    EXPECT_EQ(h.find('_'), std::string::npos);
  }
  std::map<std::string, std::vector<std::string>> keep{{"User-Agent", {"mine"}}};
  SetUserAgent(keep);
  EXPECT_EQ(keep["User-Agent"], std::vector<std::string>{"mine"});
  std::map<std::string, std::vector<std::string>> empty{{"User-Agent", {""}}};
  SetUserAgent(empty);
  ASSERT_EQ(empty["User-Agent"].size(), 1u);
  EXPECT_NE(std::find(UserAgents().begin(), UserAgents().end(), empty["User-Agent"][0]), UserAgents().end());
}

}  // namespace
}  // namespace zarvo::convert
