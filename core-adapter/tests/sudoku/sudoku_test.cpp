// "sudoku" nodes end to end: our outbound in a core started by core.start
// reaches our Sudoku server, the `listeners:` entry of a second core
// process, which sends what it decodes DIRECT. curl fetches a 10 MiB file
// from nginx through the first core's mixed port (sha256 compared) and dig
// asks dnsmasq through a `tunnels:` UDP forward naming the node, over a
// table of settings; nginx also stands as the fallback site; a server whose
// listen text names two addresses serves on both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core-adapter/tests/ss/ss_support.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;
using namespace std::chrono_literals;

constexpr const char* kKey = "zarvo sudoku key";

struct Row {
  std::string name;
  std::string node;    // extra keys of the proxy entry
  std::string server;  // extra keys of the listener entry
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::vector<Row> Rows() {
  return {
      {"legacy_entropy_pure_chacha", "", ""},
      {"mask_off_ascii_packed_aes",
       ", http-mask: false, table-type: prefer_ascii, enable-pure-downlink: false, aead-method: aes-128-gcm",
       ", disable-http-mask: true, table-type: prefer_ascii, enable-pure-downlink: false, aead-method: "
       "aes-128-gcm"},
      {"legacy_up_ascii_packed_none",
       ", table-type: up_ascii_down_entropy, enable-pure-downlink: false, aead-method: none",
       ", table-type: up_ascii_down_entropy, enable-pure-downlink: false, aead-method: none"},
      {"record_mask_off_down_ascii", ", httpmask: {disable: true}, table-type: up_entropy_down_ascii",
       ", httpmask: {disable: true}, table-type: up_entropy_down_ascii"},
      {"custom_table_packed_padding_0",
       ", custom-table: xpxvvpvv, enable-pure-downlink: false, padding-min: 0, padding-max: 0",
       ", custom-table: xpxvvpvv, enable-pure-downlink: false, padding-min: 0, padding-max: 0"},
      {"two_custom_tables_pure", ", custom-tables: [xpxvvpvv, vvppxxvv], aead-method: aes-128-gcm",
       ", custom-tables: [xpxvvpvv, vvppxxvv], aead-method: aes-128-gcm"},
      {"multiplex_on_packed", ", multiplex: \"on\", enable-pure-downlink: false",
       ", enable-pure-downlink: false"},
      {"multiplex_auto_is_per_flow_here", ", http-mask-multiplex: auto", ""},
      // The HTTP tunnel: the handshake rides in the tunnel opening on fresh
      // tunnels; a kept tunnel client (multiplex "auto") handshakes in band.
      {"tunnel_stream_early", ", http-mask-mode: stream", ", http-mask-mode: stream"},
      {"tunnel_poll_root_packed_aes",
       ", http-mask-mode: poll, path-root: api, enable-pure-downlink: false, aead-method: aes-128-gcm",
       ", http-mask-mode: poll, path-root: api, enable-pure-downlink: false, aead-method: aes-128-gcm"},
      {"tunnel_auto_kept_client_inband", ", httpmask: {mode: auto, multiplex: auto, path-root: r}",
       ", http-mask-mode: auto, path-root: r"},
      {"tunnel_stream_kept_client_inband", ", http-mask-mode: stream, multiplex: auto",
       ", http-mask-mode: auto"},
      {"tunnel_ws_root_early", ", http-mask-mode: ws, path-root: r, custom-table: xpxvvpvv",
       ", http-mask-mode: ws, path-root: r, custom-table: xpxvvpvv"},
      {"tunnel_ws_multiplex_auto", ", http-mask-mode: ws, multiplex: auto", ", http-mask-mode: auto"},
      {"tunnel_poll_multiplex_on", ", http-mask-mode: poll, multiplex: \"on\"", ", http-mask-mode: poll"},
      {"tunnel_stream_multiplex_on_root", ", http-mask-mode: stream, path-root: up, multiplex: \"on\"",
       ", http-mask-mode: stream, path-root: up"},
  };
}

std::string NodeLine(uint16_t port, const std::string& key, const std::string& extra) {
  return "{name: S, type: sudoku, server: 127.0.0.1, port: " + std::to_string(port) + ", key: " + Quote(key) +
         extra + "}";
}

std::string ServerLine(uint16_t port, const std::string& extra) {
  return "{name: sudoku-in, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", key: " + Quote(kKey) + extra + "}";
}

std::string Sh(const std::string& cmd) { return zarvo::testing::ShellOutput(cmd); }

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// The second process: this test binary again, running only
// SudokuServerProcess.DISABLED_Serve, which applies a profile whose only
// listener is our Sudoku server and whose flows go DIRECT.
class ServerProcess : public ListenerProcess {
 public:
  ServerProcess(const std::string& listener, uint16_t port)
      : ListenerProcess(listener, port, "SudokuServerProcess.DISABLED_Serve", kProfileEnv) {}
  static constexpr const char* kProfileEnv = "ZARVO_SUDOKU_SERVER_PROFILE";
};

TEST(SudokuServerProcess, DISABLED_Serve) { ServeProfileFromEnv(ServerProcess::kProfileEnv); }

class SudokuCores : public PeersSuite<Row> {
 protected:
  static void SetUpTestSuite() {
    PeersSuite<Row>::SetUpTestSuite();
    if (!nginx_) return;
    // A 10 MiB page in place of the suite's big one.
    std::string big(10 << 20, 0);
    uint32_t x = 12345;
    for (auto& c : big) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(nginx_->dir.File("big"), std::ios::binary) << big;
    *big_ = std::move(big);
    bigSha_ = Sh("sha256sum < " + nginx_->dir.File("big") + " | cut -d' ' -f1");
  }
  void SetUp() override {
    for (const char* p : {"nginx", "dnsmasq", "dig", "curl", "sha256sum"}) ZARVO_REQUIRE_PROGRAM(p);
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
  }

  // Starts the first core with node S as its only route.
  bool StartClient(const std::string& node, int64_t mixed) {
    const std::string profile = "proxies:\n  - " + node + "\nrules:\n  - MATCH,S\n";
    value::Value s = CoreOk(engine_, "core.start",
                            "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed) + "}");
    return s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running";
  }

  // dnsmasq's answer through a `tunnels:` UDP forward naming node S (a
  // core.start profile keeps no `tunnels:`, so the engine applies it).
  std::string DigThrough(const std::string& node) {
    const int udp = zarvo::testing::FreeTcpUdpPort();
    const std::string doc = "mode: rule\nproxies:\n  - " + node +
                            "\ntunnels:\n  - {network: [udp], address: 127.0.0.1:" + std::to_string(udp) +
                            ", target: 127.0.0.1:" + std::to_string(dns_) +
                            ", proxy: S}\nrules:\n  - MATCH,DIRECT\n";
    if (!Apply(doc)) return "apply failed";
    std::string out = Dig(udp, "zarvo.test");
    Reset();
    return out;
  }

  // The big page's sha256 through the mixed port.
  std::string FetchSha(int64_t mixed) {
    return Sh("curl -sS -m 60 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " +
              nginx_->Url("127.0.0.1", "/big") + " | sha256sum | cut -d' ' -f1");
  }

  zarvo::testing::TempDir dir_;
  Engine engine_;
  static inline std::string bigSha_;
};

class SudokuRows : public SudokuCores {};

TEST_P(SudokuRows, CurlToNginxAndDigToDnsmasq) {
  const Row& r = GetParam();
  const uint16_t port = zarvo::testing::FreeTcpPort();
  ServerProcess server(ServerLine(port, r.server), port);
  ASSERT_TRUE(server.started()) << server.log();
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  const std::string node = NodeLine(port, kKey, r.node);
  ASSERT_TRUE(StartClient(node, mixed));
  // With multiplex on too: the whole 10 MiB, more than a stream holds
  // unread, arrives intact.
  EXPECT_EQ(FetchSha(mixed), bigSha_);
  CoreOk(engine_, "core.stop", "{}");
  EXPECT_EQ(DigThrough(node), "192.0.2.44\n") << server.log();
}

INSTANTIATE_TEST_SUITE_P(Settings, SudokuRows, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

// A listen text naming two addresses applies: one server on each, a page
// through either, and one listening line naming both.
TEST_F(SudokuRows, ListenTextNamingTwoAddresses) {
  const uint16_t p1 = zarvo::testing::FreeTcpPort(), p2 = zarvo::testing::FreeTcpPort();
  const std::string both = "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2);
  ServerProcess server(
      "{name: sudoku-in, type: sudoku, listen: " + Quote(both) + ", key: " + Quote(kKey) + "}", p1);
  ASSERT_TRUE(server.started()) << server.log();
  for (const uint16_t port : {p1, p2}) {
    SCOPED_TRACE(port);
    const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
    ASSERT_TRUE(StartClient(NodeLine(port, kKey, ""), mixed));
    EXPECT_EQ(Sh("curl -sS -m 30 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " + nginx_->Url()),
              listenertest::kBody);
    CoreOk(engine_, "core.stop", "{}");
  }
  EXPECT_EQ(Count(server.log(), "Sudoku[sudoku-in] inbound listening at: " + both), 1u) << server.log();
}

// Connections from this host to port that are established now.
int Established(uint16_t port) {
  const std::string out = Sh("ss -tnH state established '( dport = :" + std::to_string(port) + " )' | wc -l");
  return std::atoi(out.c_str());
}

// Four flows at once over multiplex "on" travel in one session, which
// stays for the next flows: one connection on the direct road, and through
// the HTTP tunnel too, whose session at rest holds only its pull (each
// upload is a request of its own, over once answered).
TEST_F(SudokuRows, MultiplexCarriesParallelFlowsOnOneConnection) {
  ZARVO_REQUIRE_PROGRAM("ss");
  const struct {
    const char* name;
    std::string mode;
  } roads[] = {{"direct", ""}, {"tunnel stream", ", http-mask-mode: stream"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const uint16_t port = zarvo::testing::FreeTcpPort();
    ServerProcess server(ServerLine(port, road.mode), port);
    ASSERT_TRUE(server.started()) << server.log();
    const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
    ASSERT_TRUE(StartClient(NodeLine(port, kKey, ", multiplex: \"on\"" + road.mode), mixed));
    const std::string fetch =
        "curl -sS -m 30 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " + nginx_->Url();
    const std::string four = Sh("(" + fetch + " & " + fetch + " & " + fetch + " & " + fetch + " & wait)");
    EXPECT_EQ(four, std::string(listenertest::kBody) + listenertest::kBody + listenertest::kBody +
                        listenertest::kBody);
    // A tunnel's upload may still be answering the last flow's close.
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return Established(port) == 1; })) << Established(port);
    EXPECT_EQ(FetchSha(mixed), bigSha_);
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return Established(port) == 1; })) << Established(port);
    CoreOk(engine_, "core.stop", "{}");
  }
}

// nginx as the fallback site of the server: its own server block, which
// logs every request (also the ones it refuses).
class SudokuFallback : public SudokuCores {
 protected:
  void SetUp() override {
    SudokuCores::SetUp();
    if (HasFatalFailure()) return;
    fallbackPort_ = zarvo::testing::FreeTcpPort();
    ASSERT_TRUE(site_.Start("  server {\n    listen 127.0.0.1:" + std::to_string(fallbackPort_) +
                            ";\n    access_log " + site_.dir.File("fallback.log") +
                            ";\n    location / { return 200 \"fallback site\\n\"; }\n  }\n"));
    ASSERT_TRUE(zarvo::testing::WaitForTcpPort(fallbackPort_, std::chrono::seconds(5)));
  }
  std::string FallbackLog() { return Sh("cat " + site_.dir.File("fallback.log")); }

  listenertest::Nginx site_;
  uint16_t fallbackPort_ = 0;
};

TEST_F(SudokuFallback, ProbesAndWrongKeysReachTheSite) {
  const uint16_t port = zarvo::testing::FreeTcpPort();
  ServerProcess server(ServerLine(port, ", handshake-timeout: 2, fallback: \" 127.0.0.1:" +
                                            std::to_string(fallbackPort_) + " \""),
                       port);
  ASSERT_TRUE(server.started()) << server.log();
  // A browser at the Sudoku port gets the site's page.
  EXPECT_EQ(Sh("curl -sS -m 20 http://127.0.0.1:" + std::to_string(port) + "/probe"), "fallback site\n");
  EXPECT_NE(FallbackLog().find("GET /probe HTTP/1.1\" 200"), std::string::npos) << FallbackLog();

  // A client with another key fails, while the site receives its bytes (a
  // mask header first, so a request the site logs).
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartClient(NodeLine(port, "another key", ""), mixed));
  EXPECT_NE(FetchSha(mixed), bigSha_);
  CoreOk(engine_, "core.stop", "{}");
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return Count(FallbackLog(), "\n") >= 2; }, 10s))
      << FallbackLog();
}

// A tunnel request of a kind the server does not serve goes to the site
// as the client sent it, request first.
TEST_F(SudokuFallback, RefusedTunnelRequestsReachTheSite) {
  const uint16_t port = zarvo::testing::FreeTcpPort();
  ServerProcess server(
      ServerLine(port, ", http-mask-mode: stream, fallback: 127.0.0.1:" + std::to_string(fallbackPort_)),
      port);
  ASSERT_TRUE(server.started()) << server.log();
  EXPECT_EQ(Sh("curl -sS -m 20 -H 'X-Sudoku-Tunnel: poll' http://127.0.0.1:" + std::to_string(port) +
               "/session?probe=1"),
            "fallback site\n");
  EXPECT_NE(FallbackLog().find("GET /session?probe=1 HTTP/1.1\" 200"), std::string::npos) << FallbackLog();
  // A plain request asks for no tunnel: it fails the handshake as a probe
  // and is relayed with its bytes.
  EXPECT_EQ(Sh("curl -sS -m 20 http://127.0.0.1:" + std::to_string(port) + "/plain"), "fallback site\n");
}

// A wrong key inside a tunnel session (a kept tunnel client, so the
// handshake runs in band): the session is closed and the site receives
// nothing, since what the handshake read is tunnel payload.
TEST_F(SudokuFallback, WrongKeyInsideATunnelSessionReachesNothing) {
  const uint16_t port = zarvo::testing::FreeTcpPort();
  ServerProcess server(
      ServerLine(port, ", http-mask-mode: stream, fallback: 127.0.0.1:" + std::to_string(fallbackPort_)),
      port);
  ASSERT_TRUE(server.started()) << server.log();
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartClient(NodeLine(port, "another key", ", http-mask-mode: stream, multiplex: auto"), mixed));
  EXPECT_NE(FetchSha(mixed), bigSha_);
  CoreOk(engine_, "core.stop", "{}");
  EXPECT_TRUE(zarvo::testing::WaitUntil(
      [&] { return server.log().find("suspicious handshake from") != std::string::npos; }, 10s))
      << server.log();
  EXPECT_EQ(FallbackLog(), "");
}

// nginx as the HTTP front between client and server, plain and with TLS
// terminated by nginx (a test CA given to the engine's certificate
// settings; HTTP/2 offered, so the split modes speak it): the tunnel modes
// pass through it.
class SudokuFront : public SudokuCores {
 protected:
  // nginx in front of the Sudoku port; buffering off both ways, upgrades
  // passed on for /ws. Its log names each request's protocol. nginx drops
  // the end mark the Sudoku server puts behind a pull (a trailer), so the
  // flows here finish without it.
  bool StartFront(uint16_t sudokuPort, const ssl::testcerts::KeyPair* leaf) {
    frontPort_ = zarvo::testing::FreeTcpPort();
    const std::string up = "http://127.0.0.1:" + std::to_string(sudokuPort);
    std::string tls;
    if (leaf)
      tls = "    ssl_certificate " + leaf->cert_path + ";\n    ssl_certificate_key " + leaf->key_path + ";\n";
    const std::string common =
        "      proxy_http_version 1.1;\n      proxy_buffering off;\n"
        "      proxy_request_buffering off;\n      proxy_set_header Host $host;\n";
    front_.emplace();
    return front_->Start(
               "  log_format front '$request $status';\n"
               "  server {\n    listen 127.0.0.1:" +
               std::to_string(frontPort_) + (leaf ? " ssl http2" : "") + ";\n" + tls + "    access_log " +
               front_->dir.File("front.log") + " front;\n    location / {\n      proxy_pass " + up + ";\n" +
               common + "    }\n    location ~ /ws$ {\n      proxy_pass " + up + ";\n" + common +
               "      proxy_set_header Upgrade $http_upgrade;\n"
               "      proxy_set_header Connection \"upgrade\";\n    }\n  }\n") &&
           zarvo::testing::WaitForTcpPort(frontPort_, std::chrono::seconds(5));
  }
  std::string FrontLog() { return Sh("cat " + front_->dir.File("front.log")); }

  // The big page through a TCP forward of this process's engine naming
  // the node (no core here: the engine applies the document itself).
  std::string FetchThrough(const std::string& node, const std::string& caPem) {
    const int fwd = zarvo::testing::FreeTcpPort();
    std::string doc = "mode: rule\n";
    if (!caPem.empty()) doc += "tls:\n  custom-certifactes:\n    - " + Quote(caPem) + "\n";
    doc += "proxies:\n  - " + node +
           "\ntunnels:\n  - {network: [tcp], address: 127.0.0.1:" + std::to_string(fwd) +
           ", target: 127.0.0.1:" + std::to_string(nginx_->port) + ", proxy: S}\nrules:\n  - MATCH,DIRECT\n";
    if (!Apply(doc)) return "apply failed";
    std::string sha =
        Sh("curl -sS -m 60 http://127.0.0.1:" + std::to_string(fwd) + "/big | sha256sum | cut -d' ' -f1");
    Reset();
    return sha;
  }

  std::optional<listenertest::Nginx> front_;
  uint16_t frontPort_ = 0;
};

TEST_F(SudokuFront, StreamPollAndWsThroughNginx) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  const auto leaf = ca.Issue("front", "DNS:front.test,IP:127.0.0.1");
  for (bool tls : {false, true}) {
    for (std::string mode : {"stream", "poll", "ws"}) {
      SCOPED_TRACE(mode + (tls ? " behind TLS" : " plain"));
      const uint16_t port = zarvo::testing::FreeTcpPort();
      ServerProcess server(ServerLine(port, ", http-mask-mode: " + mode + ", path-root: edge"), port);
      ASSERT_TRUE(server.started()) << server.log();
      ASSERT_TRUE(StartFront(port, tls ? &leaf : nullptr));
      std::string node = "{name: S, type: sudoku, server: 127.0.0.1, port: " + std::to_string(frontPort_) +
                         ", key: " + Quote(kKey) + ", http-mask-mode: " + mode + ", path-root: edge";
      if (tls) node += ", http-mask-tls: true, http-mask-host: front.test";
      node += "}";
      EXPECT_EQ(FetchThrough(node, tls ? ca.ca().cert_pem : ""), bigSha_) << server.log() << FrontLog();
      // The requests went through the front, under the root; over TLS the
      // split modes spoke HTTP/2 (chosen by ALPN), the WebSocket HTTP/1.1.
      EXPECT_NE(FrontLog().find(mode == "ws" ? "GET /edge/ws?" : "GET /edge/session"), std::string::npos)
          << FrontLog();
      const bool h2 = tls && mode != "ws";
      EXPECT_NE(FrontLog().find(h2 ? " HTTP/2.0 200\n" : " HTTP/1.1 "), std::string::npos) << FrontLog();
      if (h2) {
        EXPECT_EQ(FrontLog().find(" HTTP/1.1 "), std::string::npos) << FrontLog();
      }
      front_.reset();
    }
  }
}

}  // namespace
}  // namespace zarvo::coreadapter
