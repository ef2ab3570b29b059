// What the "ss" end-to-end tests share: profile lines for an "ss" node and
// for our own shadowsocks listener, applying a profile through the
// executor, and dig through a UDP tunnel listener.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core-adapter/engine.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/hub/executor/executor.h"
#include "engine/listener/listener.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"
#include "engine/hub/executor/tests/support.h"
#include "engine/listener/shell/tests/fixture.h"
#include "tests/support/peers.h"
#include <fstream>
#include <optional>

namespace zarvo::coreadapter::sstest {

inline std::string Quote(std::string_view s) { return value::QuoteJSON(s); }

struct Node {
  std::string method, password;
  uint16_t port = 0;
  int uot = 0;  // 0: native UDP; 1 or 2: UDP over TCP of that version
};

// The proxy entry "S".
inline std::string NodeLine(const Node& n) {
  std::string s = "{name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(n.port) +
                  ", password: " + Quote(n.password) + ", cipher: " + Quote(n.method) + ", udp: true";
  if (n.uot) s += ", udp-over-tcp: true, udp-over-tcp-version: " + std::to_string(n.uot);
  return s + "}";
}

// Our server as the `listeners:` entry "ss-in" (UDP on); users, when given,
// select the multi-user service.
inline std::string ServerLine(const std::string& method, const std::string& password, uint16_t port,
                              const std::map<std::string, std::string>& users = {}) {
  std::string s = "{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(port) +
                  ", cipher: " + Quote(method) + ", password: " + Quote(password) + ", udp: true";
  if (!users.empty()) {
    s += ", users: {";
    for (const auto& [name, pw] : users) s += (s.back() == '{' ? "" : ", ") + Quote(name) + ": " + Quote(pw);
    s += "}";
  }
  return s + "}";
}

// A tunnel listener on port whose flows take the node "S" to target.
inline std::string TunnelLine(const std::string& name, const std::string& network, int port, int target) {
  return "{name: " + name + ", type: tunnel, listen: 127.0.0.1, port: " + std::to_string(port) +
         ", network: [" + network + "], target: 127.0.0.1:" + std::to_string(target) + ", proxy: S}";
}

// A profile of the node, the listeners and MATCH,DIRECT: the tunnel
// listeners name their proxy, everything else (our server's decoded flows)
// goes direct.
inline std::string Profile(const Node& n, const std::vector<std::string>& listeners) {
  std::string doc = "mode: rule\nproxies:\n  - " + NodeLine(n) + "\nlisteners:\n";
  for (const auto& l : listeners) doc += "  - " + l + "\n";
  return doc + "rules:\n  - MATCH,DIRECT\n";
}

inline ::testing::AssertionResult Apply(const std::string& doc) {
  auto cfg = config::Parse(doc);
  if (!cfg) return ::testing::AssertionFailure() << cfg.error().Text() << "\n" << doc;
  if (auto r = executor::ZarvoApplyConfig(*cfg, true, nullptr); !r)
    return ::testing::AssertionFailure() << "apply: " << r.error().Text() << "\n" << doc;
  return ::testing::AssertionSuccess();
}

// Drops every listener the tests applied.
inline void Reset() {
  auto reset = config::Parse("mode: rule\n");
  if (reset) (void)executor::ZarvoApplyConfig(*reset, true, nullptr);
  listener::ResetForTesting();
}

// dig for name's A record against a UDP listener on port.
// The answer lines only: dig's own notes (";; communications error ...
// timed out" before a retry) are left out. A query lost on a busy machine is
// retried; the answer is what the row checks.
inline std::string Dig(int port, const std::string& name) {
  const std::string out = zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(port) +
                                                      " +time=5 +tries=3 +short " + name + " A");
  std::string answers;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, 2, ";;") != 0) answers.append(out, at, end - at).push_back('\n');
    at = end + 1;
  }
  return answers;
}

// dnsmasq's arguments for a TXT answer of about 1,200 bytes: more than one
// QUIC datagram of the UDP relays carries, less than dig's EDNS buffer.
inline std::vector<std::string> BigTxtRecord() {
  std::string line = "--txt-record=big.zarvo.test";
  for (int i = 0; i < 5; ++i) line += "," + std::string(226, static_cast<char>('a' + i));
  return {"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts", line};
}

// dig for that TXT answer against a UDP listener on port.
inline std::string DigBigTxt(int port) {
  return zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(port) +
                                     " +time=5 +tries=3 +bufsize=1232 +short big.zarvo.test TXT");
}

// A page of several chunks of every framing (0x3FFF and 0xFFFF bytes) and
// of several disguise records.
inline std::string BigPage() {
  std::string big(300000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i * 7 % 26);
  return big;
}

// The data of the core's reply to method, or a test failure (and nothing).
inline value::Value CoreOk(Engine& engine, std::string_view method, std::string_view payload) {
  auto v = value::ParseJSON(engine.Invoke(method, payload));
  if (!v || !v->IsMapping() || !(*v)["ok"].IsBool() || !(*v)["ok"].AsBool()) {
    ADD_FAILURE() << method << ": " << (v ? value::ToJSON(*v).value_or("?") : "no JSON");
    return {};
  }
  const value::Value* d = v->Find("data");
  return d ? *d : value::Value();
}

// The profile whose only route is the node (an entry named "S").
inline std::string NodeProfile(const std::string& node) {
  return "proxies:\n  - " + node +
         "\nproxy-groups:\n  - {name: G, type: select, proxies: [S]}\nrules:\n  - MATCH,G\n";
}

// Starts the core with its mixed port on profile.
inline bool StartWithProfile(Engine& engine, int64_t mixed, const std::string& profile) {
  value::Value s = CoreOk(engine, "core.start",
                          "{\"config\":" + Quote(profile) + ",\"port\":" + std::to_string(mixed) + "}");
  return s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running";
}

// Starts the core with its mixed port on a profile whose only route is the
// node (an entry named "S").
inline bool StartWithNode(Engine& engine, int64_t mixed, const std::string& node) {
  return StartWithProfile(engine, mixed, NodeProfile(node));
}

// A core in a folder of its own (its DNS listener on a free port) started
// with a profile, and curl through its mixed port to nginx, which serves
// the suite. A suite's SetUp requires its own peers, then calls this one's.
class CoreWithNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx")) return;
    nginx_ = new listenertest::Nginx();
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
    const int dns = zarvo::testing::FreeTcpUdpPort();
    Ok("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dns) + "\"}}}");
  }
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  value::Value Ok(std::string_view method, std::string_view payload) {
    return CoreOk(engine_, method, payload);
  }
  // The core on a profile whose only route is the node.
  bool Start(const std::string& node) { return StartWithNode(engine_, mixed_, node); }
  bool StartProfile(const std::string& profile) { return StartWithProfile(engine_, mixed_, profile); }
  // curl through the mixed port: nginx's page at path, or curl's exit code.
  std::string Fetch(const std::string& path = "/") {
    auto r = pipeline::Curl(
        {"-x", "socks5h://127.0.0.1:" + std::to_string(mixed_), nginx_->Url("127.0.0.1", path)});
    return r.exit == 0 ? r.out : "curl exit " + std::to_string(r.exit);
  }

  static inline listenertest::Nginx* nginx_ = nullptr;
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

// A second core process serving a listener: this test binary again,
// running only the disabled test `serveTest` (which calls
// ServeProfileFromEnv), on a profile whose only listener is `listener` and
// whose flows go DIRECT (a core.start profile cannot carry `listeners:`).
class ListenerProcess {
 public:
  ListenerProcess(const std::string& listener, uint16_t port, const std::string& serveTest, const char* env) {
    const std::string profile = "mode: rule\nlisteners:\n  - " + listener + "\nrules:\n  - MATCH,DIRECT\n";
    std::ofstream(dir_.File("profile.yaml")) << profile;
    ::setenv(env, dir_.File("profile.yaml").c_str(), 1);
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      auto peer = zarvo::testing::Peer::Start({std::string(self, static_cast<size_t>(n)),
                                               "--gtest_filter=" + serveTest, "--gtest_also_run_disabled_tests"},
                                              dir_.File("server.log"));
      if (peer) peer_.emplace(std::move(*peer));
    }
    ::unsetenv(env);
    started_ = peer_ && zarvo::testing::WaitForTcpPort(port, std::chrono::seconds(20)) && peer_->Running();
  }
  bool started() const { return started_; }
  std::string log() const { return zarvo::testing::ShellOutput("tail -c 3000 " + dir_.File("server.log")); }

 private:
  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> peer_;
  bool started_ = false;
};

// The body of a ListenerProcess's serving test: applies the profile named
// by env and waits until the test that started this process ends it.
inline void ServeProfileFromEnv(const char* env) {
  const char* path = std::getenv(env);
  ASSERT_TRUE(path);
  std::stringstream doc;
  doc << std::ifstream(path).rdbuf();
  executor::Home();
  listener::ResetForTesting();
  ASSERT_TRUE(Apply(doc.str()));
  std::fprintf(stderr, "serving\n");
  for (;;) ::pause();
}

// Relays every stream straight to its destination (an IP in these tests): the
// tunnel under a server run beside the core.
class DirectTunnel final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    netip::AddrPort dst = m->AddrPort();
    if (auto ip = netip::ParseAddr(m->Host)) dst = netip::AddrPort(*ip, m->DstPort);
    auto out = co_await net::DialTcp(dst);
    if (!out) {
      c->Close();
      co_return;
    }
    co_await net::Relay(c, *out);
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// nginx with a small page and a big one (several records and chunks of
// every framing), for the whole suite; curl through a SOCKS5 port.
class NginxPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx")) return;
    nginx_ = new listenertest::Nginx();
    std::string big = sstest::BigPage();
    std::ofstream(nginx_->dir.File("big")) << big;
    big_ = new std::string(std::move(big));
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete big_;
    nginx_ = nullptr;
    big_ = nullptr;
  }
  void RequirePeers(std::initializer_list<const char*> programs) {
    for (const char* p : programs) ZARVO_REQUIRE_PROGRAM(p);
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }
  // curl through a SOCKS5 proxy on port: the small page and the big one.
  void ExpectPages(int port) {
    const std::string proxy = "-x socks5h://127.0.0.1:" + std::to_string(port) + " ";
    auto small = pipeline::Shell("curl -sS -m 20 " + proxy + nginx_->Url() + " 2>&1");
    EXPECT_EQ(small.out, listenertest::kBody) << "curl exit " << small.exit;
    auto big = pipeline::Shell("curl -sS -m 20 " + proxy + nginx_->Url("127.0.0.1", "/big") + " 2>&1");
    EXPECT_TRUE(big.out == *big_) << "curl exit " << big.exit << ", " << big.out.size()
                                  << " bytes: " << big.out.substr(0, 200);
  }

  static inline listenertest::Nginx* nginx_ = nullptr;
  static inline std::string* big_ = nullptr;
};

// A parameterised suite with the peers the end-to-end rows share: nginx
// serving BigPage as "big" and dnsmasq answering zarvo.test with 192.0.2.44.
template <class P>
class PeersSuite : public ::testing::TestWithParam<P> {
 protected:
  static void SetUpTestSuite() {
    executor::Home();
    listener::ResetForTesting();
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("dnsmasq")) return;
    nginx_ = new listenertest::Nginx();
    std::string big = BigPage();
    std::ofstream(nginx_->dir.File("big")) << big;
    big_ = new std::string(std::move(big));
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
    logs_ = new zarvo::testing::TempDir();
    dnsmasq_ = new std::optional<zarvo::testing::Peer>(
        zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"}, &dns_,
                                     logs_->File("dnsmasq.log")));
  }
  // The programs the rows need, and the suite's peers running.
  void RequireDnsPeers() {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    ASSERT_TRUE(dnsmasq_ && *dnsmasq_) << "dnsmasq did not start";
  }
  // curl through a tunnel listener on port to nginx: the small page and
  // the big one.
  void ExpectTunnelPages(int port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    auto small = pipeline::Shell("curl -sS -m 20 " + url + "/ 2>&1");
    EXPECT_EQ(small.out, listenertest::kBody) << "curl exit " << small.exit;
    auto big = pipeline::Shell("curl -sS -m 20 " + url + "/big 2>&1");
    EXPECT_TRUE(big.out == *big_) << "curl exit " << big.exit << ", " << big.out.size()
                                  << " bytes: " << big.out.substr(0, 200);
  }
  static void TearDownTestSuite() {
    Reset();
    delete dnsmasq_;
    delete nginx_;
    delete big_;
    delete logs_;
    dnsmasq_ = nullptr;
    nginx_ = nullptr;
    big_ = nullptr;
    logs_ = nullptr;
  }

  static inline listenertest::Nginx* nginx_ = nullptr;
  static inline std::string* big_ = nullptr;
  static inline zarvo::testing::TempDir* logs_ = nullptr;
  static inline std::optional<zarvo::testing::Peer>* dnsmasq_ = nullptr;
  static inline uint16_t dns_ = 0;
};

}  // namespace zarvo::coreadapter::sstest
