// The Shadowsocks outbound: construction and its texts, the request it
// writes, UDP over TCP framing on the wire, and answers it must refuse.
// The runs against shadowsocks-libev are in the core's end-to-end tests.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/buf/buf.h"
#include "engine/common/convert/convert.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/yaml.h"
#include "lib/crypto/aead.h"
#include "lib/uot/uot.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

Result<std::shared_ptr<ShadowSocks>> Build(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  ShadowSocksOption o;
  // The parser's decoder settings: tag "proxy", weak typing.
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  auto ss = NewShadowSocks(o);
  if (!ss) return Fail(ss.error());
  return *ss;
}

std::string BuildError(std::string_view yaml) {
  auto r = Build(yaml);
  return r ? std::string("built") : r.error().Text();
}

TEST(ShadowSocks, ConstructionTexts) {
  const std::string base = "{name: n, server: 1.2.3.4, port: 443, password: pw, ";
  const struct {
    std::string entry, want;
  } cases[] = {
      {"cipher: aes-128-gcm}", "built"},
      {"cipher: rc4-md5}", "built"},
      {"cipher: none}", "built"},
      {"cipher: bogus}", "ss 1.2.3.4:443 cipher: bogus initialize error: unknown method: bogus"},
      // Names are case-sensitive.
      {"cipher: AES-128-GCM}",
       "ss 1.2.3.4:443 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"cipher: 2022-blake3-aes-128-gcm}",
       "ss 1.2.3.4:443 cipher: 2022-blake3-aes-128-gcm initialize error: shadowsocks: bad key length 1, want "
       "16"},
      // The method comes before the plugin, the plugin before the version.
      {"cipher: bogus, plugin: kcptun, udp-over-tcp-version: 7}",
       "ss 1.2.3.4:443 cipher: bogus initialize error: unknown method: bogus"},
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {mode: tls}}", "built"},
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {mode: http, host: h.example}}", "built"},
      {"cipher: aes-128-gcm, plugin: obfs}", "ss 1.2.3.4:443 obfs mode error: "},
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {mode: TLS}}", "ss 1.2.3.4:443 obfs mode error: TLS"},
      {"cipher: aes-128-gcm, plugin: obfs, plugin-opts: {mode: websocket}}",
       "ss 1.2.3.4:443 obfs mode error: websocket"},
      {"cipher: aes-128-gcm, plugin: v2ray-plugin}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: '' has unset fields: mode"},
      {"cipher: aes-128-gcm, plugin: v2ray-plugin, plugin-opts: {mode: websocket}}", "built"},
      {"cipher: aes-128-gcm, plugin: v2ray-plugin, plugin-opts: {mode: quic}}",
       "ss 1.2.3.4:443 obfs mode error: quic"},
      // The TLS keys, a broken ech-opts included, count only with tls on.
      {"cipher: aes-128-gcm, plugin: v2ray-plugin, plugin-opts: {mode: websocket, ech-opts: {enable: true, "
       "config: "
       "'!!'}}}",
       "built"},
      {"cipher: aes-128-gcm, plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: "
       "{enable: "
       "true, config: '!!'}}}",
       "ss 1.2.3.4:443 initialize v2ray-plugin error: base64 decode ech config string failed: illegal base64 "
       "data "
       "at input byte 0"},
      {"cipher: aes-128-gcm, plugin: gost-plugin}",
       "ss 1.2.3.4:443 initialize gost-plugin error: '' has unset fields: mode"},
      {"cipher: aes-128-gcm, plugin: gost-plugin, plugin-opts: {mode: websocket, mux: false}}", "built"},
      {"cipher: aes-128-gcm, plugin: gost-plugin, plugin-opts: {mode: h2}}",
       "ss 1.2.3.4:443 obfs mode error: h2"},
      {"cipher: aes-128-gcm, plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: "
       "{enable: true, config: '!!'}}}",
       "ss 1.2.3.4:443 initialize gost-plugin error: base64 decode ech config string failed: illegal base64 "
       "data at input byte 0"},
      {"cipher: aes-128-gcm, plugin: shadow-tls}",
       "ss 1.2.3.4:443 initialize shadow-tls-plugin error: '' has unset fields: host"},
      {"cipher: aes-128-gcm, plugin: shadow-tls, plugin-opts: {host: cover.test, password: p}}", "built"},
      {"cipher: aes-128-gcm, plugin: restls}",
       "ss 1.2.3.4:443 initialize restls-plugin error: '' has unset fields: host, password, version-hint"},
      {"cipher: aes-128-gcm, plugin: restls, plugin-opts: {host: h, password: p, version-hint: tls14}}",
       "ss 1.2.3.4:443 initialize restls-plugin error: restls: unknown version hint \"tls14\""},
      {"cipher: aes-128-gcm, plugin: restls, plugin-opts: {host: h, password: p, version-hint: tls13, "
       "fingerprint: chrome}}",
       "ss 1.2.3.4:443 initialize restls-plugin error: `fingerprint` is used for TLS certificate pinning. If "
       "you "
       "need to specify the browser fingerprint, use `client-fingerprint`"},
      {"cipher: aes-128-gcm, plugin: restls, plugin-opts: {host: h, password: p, version-hint: tls13, "
       "restls-script: '1,2,3<', name-cert-verify: n.test}}",
       "ss 1.2.3.4:443 initialize restls-plugin error: restls: bad script line 3 \"3<\": \"<\" needs a "
       "count"},
      {"cipher: aes-128-gcm, plugin: restls, plugin-opts: {host: h, password: p, version-hint: tls13, "
       "name-cert-verify: n.test, force-tls12: true}}",
       "built"},
      {"cipher: aes-128-gcm, plugin: jls}",
       "ss 1.2.3.4:443 initialize jls-plugin error: '' has unset fields: host, password, username"},
      {"cipher: aes-128-gcm, plugin: jls, plugin-opts: {host: '', username: u, password: p}}",
       "ss 1.2.3.4:443 initialize jls-plugin error: jls: server name is required"},
      {"cipher: aes-128-gcm, plugin: jls, plugin-opts: {host: h, username: u, password: ''}}",
       "ss 1.2.3.4:443 initialize jls-plugin error: jls: password is required"},
      {"cipher: aes-128-gcm, plugin: jls, plugin-opts: {host: h, username: u, password: p, alpn: [h2]}}",
       "built"},
      {"cipher: aes-128-gcm, plugin: kcptun, udp-over-tcp-version: 7}",
       "ss 1.2.3.4:443 unknown udp over tcp protocol version: 7"},
      {"cipher: aes-128-gcm, plugin: kcptun}", "built"},
      {"cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {crypt: salsa20, conn: 65535, smuxver: 2}}",
       "built"},
      // conn: zero takes the default; what the 16-bit pool cannot hold fails.
      {"cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {conn: 65536}}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: conn must be between 1 and 65535: 65536"},
      {"cipher: aes-128-gcm, plugin: kcptun, plugin-opts: {conn: -1}}",
       "ss 1.2.3.4:443 initialize kcptun-plugin error: conn must be between 1 and 65535: -1"},
      // Outside the table (case included): no plugin, no error.
      {"cipher: aes-128-gcm, plugin: OBFS}", "built"},
      {"cipher: aes-128-gcm, plugin: something-else}", "built"},
      // The version is checked with UDP over TCP off as well.
      {"cipher: aes-128-gcm, udp-over-tcp-version: 3}",
       "ss 1.2.3.4:443 unknown udp over tcp protocol version: 3"},
      {"cipher: aes-128-gcm, udp-over-tcp: true, udp-over-tcp-version: 2}", "built"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildError(base + c.entry), c.want) << c.entry;
  EXPECT_NE(
      BuildError("{name: n, server: 1.2.3.4, port: 443, password: pw}").find("has unset fields: cipher"),
      std::string::npos);
}

TEST(ShadowSocks, RecordAndBase) {
  auto ss = Build(
      "{name: n, server: '2001:db8::1', port: 8388, password: pw, cipher: chacha20-ietf-poly1305, udp: true,"
      " udp-over-tcp: true, dialer-proxy: other, client-fingerprint: chrome}");
  ASSERT_TRUE(ss) << ss.error().Text();
  EXPECT_EQ((*ss)->Addr(), "[2001:db8::1]:8388");
  EXPECT_EQ((*ss)->Type(), constant::AdapterType::Shadowsocks);
  EXPECT_TRUE((*ss)->SupportUDP());
  EXPECT_TRUE((*ss)->SupportUOT());
  EXPECT_EQ((*ss)->Option().UDPOverTCPVersion, 1);  // 0 reads as 1
  EXPECT_EQ((*ss)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*ss)->ProxyInfo().SMUX);
  auto plain = Build("{name: n, server: h.example, port: 1, password: '', cipher: none}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->SupportUDP());
  EXPECT_FALSE((*plain)->SupportUOT());
  // kcptun carries streams only: UDP over TCP is forced on.
  auto kcp =
      Build("{name: n, server: h.example, port: 1, password: pw, cipher: aes-128-gcm, plugin: kcptun}");
  ASSERT_TRUE(kcp);
  EXPECT_TRUE((*kcp)->SupportUOT());
  EXPECT_TRUE((*kcp)->Option().UDPOverTCP);
  EXPECT_TRUE((*kcp)->Close());
}

// The shadow-tls plugin's settings: version 2 and ALPN "h2", "http/1.1"
// when absent, the entry's client-fingerprint handed on.
TEST(ShadowSocks, ShadowTLSPluginDefaults) {
  const std::string base =
      "{name: n, server: 1.2.3.4, port: 443, password: pw, cipher: aes-128-gcm, client-fingerprint: chrome, "
      "plugin: shadow-tls, plugin-opts: {host: cover.test, password: st";
  struct Case {
    std::string extra;
    int version;
    std::vector<std::string> alpn;
  };
  for (const Case& c : std::vector<Case>{{"}}", 2, {"h2", "http/1.1"}},
                                         {", version: 3, alpn: [http/1.1]}}", 3, {"http/1.1"}},
                                         {", version: 1, alpn: []}}", 1, {}}}) {
    auto ss = Build(base + c.extra);
    ASSERT_TRUE(ss) << ss.error().Text();
    const auto& p = (*ss)->Plugin();
    EXPECT_EQ(p.Mode, "shadow-tls");
    ASSERT_TRUE(p.ShadowTLS);
    EXPECT_EQ(p.ShadowTLS->Version, c.version);
    EXPECT_EQ(p.ShadowTLS->ALPN, c.alpn) << c.extra;
    EXPECT_EQ(p.ShadowTLS->Host, "cover.test");
    EXPECT_EQ(p.ShadowTLS->Password, "st");
    EXPECT_EQ(p.ShadowTLS->ClientFingerprint, "chrome");
  }
}

// What the share-link converter makes of ss:// links decodes into the
// option record: the port as text, the plugin map, udp-over-tcp.
TEST(ShadowSocks, ConverterRecordsDecode) {
  auto proxies = convert::ConvertsV2Ray(
      "ss://chacha20-ietf-poly1305:p%40ss@s.example:8388?uot=1#Plain\n"
      "ss://aes-128-gcm:pw@s.example:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh#O\n");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 2u);
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  ShadowSocksOption plain, obfs;
  ASSERT_TRUE(d.Decode((*proxies)[0], &plain));
  ASSERT_TRUE(d.Decode((*proxies)[1], &obfs));
  EXPECT_EQ(plain.Port, 8388);
  EXPECT_EQ(plain.Password, "p@ss");
  EXPECT_TRUE(plain.UDP);
  EXPECT_TRUE(plain.UDPOverTCP);
  EXPECT_TRUE(NewShadowSocks(plain));
  EXPECT_EQ(obfs.Plugin, "obfs");
  ASSERT_EQ(obfs.PluginOpts.size(), 2u);
  EXPECT_EQ(obfs.PluginOpts["mode"].AsString(), "http");
  EXPECT_EQ(obfs.PluginOpts["host"].AsString(), "h");
}

// A server on loopback for one flow: the outbound's bytes are read raw.
struct RawServer {
  std::unique_ptr<net::TcpListener> ln;
  uint16_t port() const { return ln->Addr().port(); }
};

Task<Result<RawServer>> Listen() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ln = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!ln) co_return Fail(ln.error());
  co_return RawServer{std::move(*ln)};
}

std::string Entry(uint16_t port, std::string_view more) {
  return "{name: n, server: 127.0.0.1, port: " + std::to_string(port) + ", password: '', cipher: none" +
         std::string(more) + "}";
}

MetadataPtr Flow(constant::NetWork net, std::string host, netip::Addr ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = net;
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

Vec VecOf(std::string_view s) { return Vec(s.begin(), s.end()); }
Vec Cat(Vec a, const Vec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Vec NameAddr(std::string_view name, uint16_t port) {
  Vec v = {3, static_cast<uint8_t>(name.size())};
  v = Cat(v, VecOf(name));
  v.push_back(static_cast<uint8_t>(port >> 8));
  v.push_back(static_cast<uint8_t>(port));
  return v;
}

Task<Result<Vec>> ReadN(net::ConnPtr c, size_t n) {
  Vec got(n);
  auto r = co_await net::ReadFull(c, got);
  if (!r) co_return Fail(r.error());
  co_return got;
}

// The request names the flow's host, else its IP, else "<nil>"; it goes
// out at once, before any payload.
TEST(ShadowSocks, RequestDestination) {
  Await([]() -> Task<void> {
    auto srv = co_await Listen();
    CO_ASSERT_OK(srv);
    auto ss = Build(Entry(srv->port(), ""));
    CO_ASSERT_OK(ss);
    const struct {
      MetadataPtr m;
      Vec want;
    } cases[] = {
        {Flow(constant::NetWork::TCP, "example.com", netip::Addr::V4({9, 9, 9, 9}), 80),
         NameAddr("example.com", 80)},
        {Flow(constant::NetWork::TCP, "", netip::Addr::V4({10, 0, 0, 1}), 443), {1, 10, 0, 0, 1, 1, 187}},
        {Flow(constant::NetWork::TCP, "", netip::Addr(), 8080), NameAddr("<nil>", 8080)},
    };
    auto bg = async::Context::Background();
    for (const auto& c : cases) {
      auto conn = co_await (*ss)->DialContext(bg, c.m);
      CO_ASSERT_OK(conn);
      auto accepted = co_await srv->ln->Accept();
      CO_ASSERT_OK(accepted);
      auto got = co_await ReadN(*accepted, c.want.size());
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
      (*conn)->Close();
      (*accepted)->Close();
    }
    srv->ln->Close();
  }());
}

// The simple-obfs layer lies under the Shadowsocks request: "http" sends
// it as the body of an upgrade request naming the obfs host and the
// server's port (the default host when none is set), "tls" as the session
// ticket of a ClientHello carrying the host as its server name.
TEST(ShadowSocks, ObfsLayerUnderTheRequest) {
  Await([]() -> Task<void> {
    auto srv = co_await Listen();
    CO_ASSERT_OK(srv);
    const std::string port = std::to_string(srv->port());
    const struct {
      std::string opts, want;
    } cases[] = {
        {"{mode: http, host: h.example}", "Host: h.example:" + port + "\r\n"},
        {"{mode: http}", "Host: bing.com:" + port + "\r\n"},
        {"{mode: tls, host: t.example}", "t.example"},
    };
    auto bg = async::Context::Background();
    const Vec req = NameAddr("example.com", 80);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.opts);
      auto ss = Build(Entry(srv->port(), ", plugin: obfs, plugin-opts: " + c.opts));
      CO_ASSERT_OK(ss);
      auto flow = Flow(constant::NetWork::TCP, "example.com", {}, 80);
      auto conn = co_await (*ss)->DialContext(bg, flow);
      CO_ASSERT_OK(conn);
      auto accepted = co_await srv->ln->Accept();
      CO_ASSERT_OK(accepted);
      std::string got;
      std::vector<uint8_t> buf(4096);
      while (got.find(std::string(req.begin(), req.end())) == std::string::npos) {
        auto n = co_await (*accepted)->Read(buf);
        CO_ASSERT_OK(n);
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
      (*conn)->Close();
      (*accepted)->Close();
    }
    srv->ln->Close();
  }());
}

// The upgrade request of a v2ray-plugin node, as a server that takes it
// and hangs up reads it.
Task<std::string> UpgradeHead(std::shared_ptr<RawServer> srv) {
  auto c = co_await srv->ln->Accept();
  if (!c) co_return "";
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  (*c)->Close();
  co_return got;
}

Task<Result<constant::ConnPtr>> DialNode(std::shared_ptr<ShadowSocks> ss) {
  auto flow = Flow(constant::NetWork::TCP, "example.com", {}, 80);
  auto bg = async::Context::Background();
  co_return co_await ss->DialContext(bg, flow);
}

// Without `host` the WebSocket names the default camouflage host; a failed
// upgrade is the dial's "connect error".
TEST(ShadowSocks, V2rayPluginUpgradeRequest) {
  Await([]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto listened = co_await Listen();
    CO_ASSERT_OK(listened);
    auto srv = std::make_shared<RawServer>(std::move(*listened));
    auto ss = Build(Entry(srv->port(), ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /p}"));
    CO_ASSERT_OK(ss);
    auto head = UpgradeHead(srv);
    auto dial = DialNode(*ss);
    auto [got, conn] = co_await (std::move(head) && std::move(dial));
    EXPECT_TRUE(got.starts_with("GET /p HTTP/1.1\r\nHost: bing.com\r\n")) << got;
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(
        conn.error().Text().starts_with("127.0.0.1:" + std::to_string(srv->port()) + " connect error: "))
        << conn.error().Text();
    srv->ln->Close();
  }());
}

// UDP over TCP on the wire: the sentinel request, then frames (version 2:
// its request in the same write as the first frame); answers framed the
// same way come back with their source; an answer longer than the reader's
// buffer fails with "UoT read".
TEST(ShadowSocks, UdpOverTcpFraming) {
  Await([]() -> Task<void> {
    auto srv = co_await Listen();
    CO_ASSERT_OK(srv);
    const Vec payload = VecOf("ping");
    const Vec frame = {0, 192, 0, 2, 7, 0, 53, 0, 4, 'p', 'i', 'n', 'g'};
    for (int version : {1, 2}) {
      SCOPED_TRACE(version);
      auto ss = Build(Entry(
          srv->port(), ", udp: true, udp-over-tcp: true, udp-over-tcp-version: " + std::to_string(version)));
      CO_ASSERT_OK(ss);
      auto bg = async::Context::Background();
      auto flow = Flow(constant::NetWork::UDP, "", netip::Addr::V4({192, 0, 2, 7}), 53);
      auto pc = co_await (*ss)->ListenPacketContext(bg, flow);
      CO_ASSERT_OK(pc);
      auto accepted = co_await srv->ln->Accept();
      CO_ASSERT_OK(accepted);
      const netip::Destination to(netip::AddrPort(netip::Addr::V4({192, 0, 2, 7}), 53));
      auto w = co_await (*pc)->WriteTo(payload, to);
      CO_ASSERT_OK(w);
      Vec want = NameAddr(version == 1 ? uot::kV1Sentinel : uot::kV2Sentinel, 0);
      if (version == 2) want = Cat(want, {0, 1, 192, 0, 2, 7, 0, 53});
      want = Cat(want, frame);
      auto got = co_await ReadN(*accepted, want.size());
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, want);

      const Vec answer = {0, 192, 0, 2, 7, 0, 53, 0, 3, 'p', 'o', 'n', 'g', 'x'};
      CO_ASSERT_OK(co_await (*accepted)->Write(std::span(answer).first(12)));
      Vec buf(16);
      auto d = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_OK(d);
      EXPECT_EQ(Vec(buf.begin(), buf.begin() + d->size), VecOf("pon"));
      EXPECT_EQ(d->from, to);

      // Six bytes into a four-byte buffer.
      const Vec big = {0, 192, 0, 2, 7, 0, 53, 0, 6, '1', '2', '3', '4', '5', '6'};
      CO_ASSERT_OK(co_await (*accepted)->Write(big));
      Vec small(4);
      auto over = co_await (*pc)->ReadFrom(small);
      CO_ASSERT_FALSE(over);
      EXPECT_TRUE(Is(over.error(), uot::ErrRead())) << over.error().Text();
      EXPECT_TRUE(Is(over.error(), buf::ErrShortBuffer())) << over.error().Text();
      (*pc)->Close();
      (*accepted)->Close();
    }
    srv->ln->Close();
  }());
}

// A server that answers garbage: the flow ends with the decode error, and
// stays ended.
TEST(ShadowSocks, GarbageAnswerEndsTheFlow) {
  Await([]() -> Task<void> {
    auto srv = co_await Listen();
    CO_ASSERT_OK(srv);
    auto ss = Build("{name: n, server: 127.0.0.1, port: " + std::to_string(srv->port()) +
                    ", password: pw, cipher: aes-128-gcm}");
    CO_ASSERT_OK(ss);
    auto bg = async::Context::Background();
    auto flow = Flow(constant::NetWork::TCP, "example.com", netip::Addr(), 80);
    auto conn = co_await (*ss)->DialContext(bg, flow);
    CO_ASSERT_OK(conn);
    auto accepted = co_await srv->ln->Accept();
    CO_ASSERT_OK(accepted);
    Vec garbage(64);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    CO_ASSERT_OK(co_await (*accepted)->Write(garbage));
    Vec buf(256);
    auto r = co_await (*conn)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(crypto::ErrOpen().Text()), std::string::npos) << r.error().Text();
    (*conn)->Close();
    (*accepted)->Close();
    srv->ln->Close();
  }());
}

}  // namespace
}  // namespace zarvo::outbound
