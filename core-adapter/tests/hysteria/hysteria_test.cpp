// The "hysteria" outbound: its options as the proxy parser reads them, and
// end to end against the test server running beside the core: curl through
// the core's mixed port over every carrier, fast open, a refused hello and
// a node from a share link; dig through a UDP tunnel listener to dnsmasq
// with an answer that fragments.
#include <gtest/gtest.h>

#include "core-adapter/tests/ss/ss_support.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/hysteria.h"
#include "engine/common/convert/convert.h"
#include "engine/common/value/yaml.h"
#include "tests/support/coro.h"
#include "tests/support/hysteria/server.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

// The outbound as the proxy parser builds it (its decoder, the dash
// rewriter included), before the parser's own wrapping.
Result<std::shared_ptr<outbound::Hysteria>> Build(const value::Mapping& m) {
  outbound::HysteriaOption o;
  structure::Decoder d(adapter::ProxyDecoderOption());
  if (auto r = d.Decode(m, &o); !r) return Fail(r.error());
  return outbound::NewHysteria(o);
}

Result<std::shared_ptr<outbound::Hysteria>> Parse(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  // The parser's own path accepts the same entries.
  if (auto p = adapter::ParseProxy(v->AsMapping()); !p) return Fail(p.error());
  return Build(v->AsMapping());
}

const std::string kBase = "{name: H, type: hysteria, server: 127.0.0.1, port: 4433, ";

TEST(HysteriaOptions, Settings) {
  struct Row {
    const char* name;
    std::string rest;  // after kBase, closing brace included
    uint64_t send, recv;
    std::string protocol, auth;
  };
  const Row rows[] = {
      {"bare_numbers_are_mbps", "up: 100, down: 50 Mbps}", 12'500'000, 6'250'000, "udp", ""},
      {"speed_keys_win", "up: 100, down: 50, up-speed: 10}", 1'250'000, 6'250'000, "udp", ""},
      {"obfs_protocol_wins", "up: 1, down: 1, protocol: wechat-video, obfs-protocol: udp}", 125'000, 125'000,
       "udp", ""},
      {"protocol_kept", "up: 1, down: 1, protocol: wechat-video}", 125'000, 125'000, "wechat-video", ""},
      {"auth_before_auth_str", "up: 1, down: 1, auth: c2VjcmV0, auth-str: other}", 125'000, 125'000, "udp",
       "secret"},
      {"auth_str", "up: 1, down: 1, auth-str: other}", 125'000, 125'000, "udp", "other"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Parse(kBase + r.rest);
    ASSERT_TRUE(h) << h.error().Text();
    const auto& c = (*h)->ClientSettings();
    EXPECT_EQ(c.SendBPS, r.send);
    EXPECT_EQ(c.RecvBPS, r.recv);
    EXPECT_EQ(c.Protocol, r.protocol);
    EXPECT_EQ(std::string(c.Auth.begin(), c.Auth.end()), r.auth);
    EXPECT_EQ(c.ServerAddr, "127.0.0.1:4433");
    EXPECT_EQ(c.HopInterval, std::chrono::seconds(10));
    EXPECT_EQ(c.TLS.alpn, std::vector<std::string>{"hysteria"});
    EXPECT_TRUE(c.Quic.enable_datagrams);
    EXPECT_TRUE((*h)->SupportUDP());
  }
}

TEST(HysteriaOptions, Windows) {
  auto conn = Parse(kBase + "up: 1, down: 1, recv-window-conn: 100000}");
  ASSERT_TRUE(conn);
  const auto& a = (*conn)->ClientSettings().Quic;
  EXPECT_EQ(a.initial_stream_window, 100000u);
  EXPECT_EQ(a.max_stream_window, 100000u);
  EXPECT_EQ(a.initial_connection_window, 6'710'886u);
  EXPECT_EQ(a.max_connection_window, 67'108'864u);
  auto whole = Parse(kBase + "up: 1, down: 1, recv-window: 200000, hop-interval: 3, alpn: [h3]}");
  ASSERT_TRUE(whole);
  const auto& b = (*whole)->ClientSettings();
  EXPECT_EQ(b.Quic.initial_stream_window, 1'572'864u);
  EXPECT_EQ(b.Quic.max_stream_window, 15'728'640u);
  EXPECT_EQ(b.Quic.max_connection_window, 200000u);
  EXPECT_EQ(b.HopInterval, std::chrono::seconds(3));
  EXPECT_EQ(b.TLS.alpn, std::vector<std::string>{"h3"});
}

TEST(HysteriaOptions, Refused) {
  struct Row {
    const char* name;
    std::string rest;
    std::string err;  // empty: any error
  };
  const Row rows[] = {
      {"up_unparsed_even_with_up_speed", "up: fast, down: 1, up-speed: 10}", "invaild upload speed: fast"},
      {"down_zero", "up: 1, down: 0}", "invaild download speed: 0"},
      {"auth_not_base64", "up: 1, down: 1, auth: \"%%%\"}", ""},
      {"up_missing", "down: 1}", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Parse(kBase + r.rest);
    ASSERT_FALSE(h);
    if (!r.err.empty()) {
      EXPECT_EQ(h.error().Text(), r.err);
    }
  }
}

struct Row {
  std::string name;
  std::string protocol;  // of the node and the server
  std::string obfs;
  size_t sockets = 1;
  bool fastOpen = false;
  bool wrongAuth = false;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::string NodeLine(const Row& r, const hysteriatest::Server& s) {
  std::string n = "{name: S, type: hysteria, server: 127.0.0.1, port: " + std::to_string(s.Ports()[0]) +
                  ", up: 100, down: 100, skip-cert-verify: true, auth-str: " + (r.wrongAuth ? "wrong" : "secret");
  if (!r.protocol.empty()) n += ", protocol: " + r.protocol;
  if (!r.obfs.empty()) n += ", obfs: " + r.obfs;
  if (r.fastOpen) n += ", fast-open: true";
  if (r.sockets > 1) {
    std::string ports;
    for (uint16_t p : s.Ports()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    n += ", ports: \"" + ports + "\"";
  }
  return n + "}";
}

std::shared_ptr<hysteriatest::Server> StartServer(const Row& r) {
  hysteriatest::ServerOptions o;
  o.protocol = r.protocol.empty() ? "udp" : r.protocol;
  o.obfs = r.obfs;
  o.sockets = r.sockets;
  auto s = hysteriatest::Server::Start(zarvo::testing::TestRuntime().ExecutorAt(1), o);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

class HysteriaCore : public NginxPeers, public ::testing::WithParamInterface<Row> {};

TEST_P(HysteriaCore, CurlThroughMixedPort) {
  RequirePeers({});
  const Row& r = GetParam();
  auto srv = StartServer(r);
  ASSERT_TRUE(srv);
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, NodeLine(r, *srv)));
  if (r.wrongAuth) {
    const std::string proxy = "-x socks5h://127.0.0.1:" + std::to_string(mixed) + " ";
    auto out = pipeline::Shell("curl -sS -m 10 " + proxy + nginx_->Url() + " 2>&1");
    EXPECT_NE(out.out, listenertest::kBody);
    EXPECT_GE(srv->Hellos(), 1);
    EXPECT_EQ(srv->TcpRequests(), 0);
  } else {
    ExpectPages(static_cast<int>(mixed));
    EXPECT_EQ(srv->Hellos(), 1);
  }
  CoreOk(engine, "core.stop", "{}");
  srv->Close();
}

INSTANTIATE_TEST_SUITE_P(Carriers, HysteriaCore,
                         ::testing::Values(Row{"udp", "udp", ""}, Row{"xplus", "", "obfs-key"},
                                           Row{"wechat_video", "wechat-video", ""},
                                           Row{"port_hopping", "udp", "", 3}, Row{"fast_open", "", "", 1, true},
                                           Row{"refused_auth", "", "", 1, false, true}),
                         [](const auto& info) { return info.param.name; });

class HysteriaLink : public NginxPeers {};

// A subscription's link: the converter's `auth_str` reaches `auth-str`
// through the decoder's dash rewriter, and the node serves curl.
TEST_F(HysteriaLink, NodeFromAShareLink) {
  RequirePeers({});
  auto srv = StartServer(Row{"link", "udp", ""});
  ASSERT_TRUE(srv);
  auto proxies = convert::ConvertsV2Ray("hysteria://127.0.0.1:" + std::to_string(srv->Ports()[0]) +
                                        "?auth=secret&insecure=1&upmbps=100&downmbps=100#Link");
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 1u);
  value::Mapping node = (*proxies)[0];
  node.Set("name", std::string("S"));
  auto hy = Build(node);
  ASSERT_TRUE(hy) << hy.error().Text();
  EXPECT_EQ(std::string((*hy)->ClientSettings().Auth.begin(), (*hy)->ClientSettings().Auth.end()), "secret");
  auto json = value::ToJSON(value::Value(std::move(node)));
  ASSERT_TRUE(json);
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, *json));
  ExpectPages(static_cast<int>(mixed));
  CoreOk(engine, "core.stop", "{}");
}

// dig through a UDP tunnel listener whose flows take the node: each
// answer larger than a QUIC datagram, so the server fragments it.
TEST(HysteriaUdp, DigThroughATunnelWithAFragmentedAnswer) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  std::vector<std::string> parts;
  std::string txt = "--txt-record=big.zarvo.test";
  for (char c : std::string("abcdef")) {
    parts.push_back(std::string(250, c));
    txt += "," + parts.back();
  }
  uint16_t dns = 0;
  zarvo::testing::TempDir logs;
  auto d = zarvo::testing::StartDnsmasq(
      {"--address=/zarvo.test/192.0.2.44", txt, "--edns-packet-max=4096", "--no-resolv", "--no-hosts"}, &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  for (const Row& r : {Row{"udp", "udp", ""}, Row{"wechat_xplus", "wechat-video", "obfs-key"}}) {
    SCOPED_TRACE(r.name);
    auto srv = StartServer(r);
    ASSERT_TRUE(srv);
    const int tunnel = zarvo::testing::FreeTcpUdpPort();
    ASSERT_TRUE(Apply("mode: rule\nproxies:\n  - " + NodeLine(r, *srv) + "\nlisteners:\n  - " +
                      TunnelLine("t", "udp", tunnel, dns) + "\nrules:\n  - MATCH,DIRECT\n"));
    EXPECT_EQ(Dig(tunnel, "zarvo.test"), "192.0.2.44\n");
    const std::string out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(tunnel) +
                                                        " +time=5 +tries=3 +bufsize=4096 +ignore +short big.zarvo.test TXT");
    for (const auto& p : parts) EXPECT_NE(out.find("\"" + p + "\""), std::string::npos) << out.substr(0, 300);
    EXPECT_GE(srv->UdpSessions(), 1);
    Reset();
    srv->Close();
  }
}

}  // namespace
}  // namespace zarvo::coreadapter
