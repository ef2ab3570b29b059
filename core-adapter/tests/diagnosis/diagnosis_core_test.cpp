// diagnostics.get through the real core: the self-check goes through the
// core's own mixed port to a scripted loopback fixture named in the data
// folder's service-endpoints.json.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <regex>

#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/system/system_core_support.h"
#include "tests/support/dirs.h"
#include "tests/support/peers.h"
#include "tests/support/service_fixture.h"
#include "tests/support/trojan_peer.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::diagnosistest {
namespace {

using systemtest::Code;
using systemtest::Dump;
using systemtest::Text;
using testing::StdioCore;

std::string Root() { return std::string(zarvo::testing::TestDataDir()) + "/../.."; }

std::string Services(const value::Value& report) {
  std::string out;
  for (const value::Value& s : report["services"].AsSequence()) {
    auto copy = s;
    // The delay's value is the clock's; its presence is the contract.
    if (s.Find("delay")) copy = value::ParseJSON(std::regex_replace(Dump(s), std::regex(R"("delay":\d+)"), R"("delay":"n")")).value();
    out += Dump(copy) + "\n";
  }
  return out;
}

TEST(DiagnosticsCore, BuildStateAndSelfCheckThroughTheMixedPort) {
  systemtest::Desktop desk(/*gnome=*/false);
  auto fixture = zarvo::testing::StartServiceFixture(
      Root(), desk.root.path,
      R"({"routes":[{"path":"/generate_204","status":204},)"
      R"({"path":"/","status":301,"headers":[["Location","http://127.0.0.1:1/elsewhere"]]}]})");
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string origin = "http://127.0.0.1:" + std::to_string(fixture->port);
  // YouTube points at a port where nothing listens: the proxy cannot reach it.
  const uint16_t closed = systemtest::FreePort();
  {
    std::ofstream(desk.data + "/service-endpoints.json")
        << R"({"googleWeb":")" << origin << R"(","githubWeb":")" << origin << R"(","youtubeWeb":"http://127.0.0.1:)"
        << closed << R"("})";
  }
  StdioCore core(desk.data);

  auto stopped = core.Call("diagnostics.get");
  ASSERT_EQ(Code(stopped), "") << Dump(stopped);
  const value::Value& s = stopped["data"];
  EXPECT_EQ(Text(s, "platform"), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(Text(s, "arch"), "amd64");
#endif
  EXPECT_TRUE(Text(s, "compiler").starts_with("gcc ") || Text(s, "compiler").starts_with("clang ")) << Dump(s);
  EXPECT_TRUE(std::regex_match(Text(s, "coreCommit"), std::regex("[0-9a-f]{40}"))) << Dump(s);
  EXPECT_EQ(Text(s, "coreVersion"), "Harlun v1.19.34");
  EXPECT_EQ(Text(s, "state"), "stopped");
  EXPECT_EQ(Text(s, "lastError"), "");
  EXPECT_EQ(Text(s, "logFileError"), "");
  EXPECT_EQ(Services(s),
            "{\"name\":\"Google\",\"status\":\"not_connected\",\"message\":\"内核未连接\"}\n"
            "{\"name\":\"GitHub\",\"status\":\"not_connected\",\"message\":\"内核未连接\"}\n"
            "{\"name\":\"YouTube\",\"status\":\"not_connected\",\"message\":\"内核未连接\"}\n");
  std::ifstream none(fixture->log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(none), {}), "");

  systemtest::MoveDNSListener(core);
  const uint16_t port = systemtest::FreePort();
  auto started = core.Call("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","profileId":"p1","port":)" +
                                             std::to_string(port) + "}");
  ASSERT_EQ(Code(started), "") << Dump(started);
  auto running = core.Call("diagnostics.get");
  ASSERT_EQ(Code(running), "") << Dump(running);
  const value::Value& r = running["data"];
  EXPECT_EQ(Text(r, "state"), "running");
  EXPECT_EQ(Dump(r["port"]), std::to_string(port));
  EXPECT_EQ(Dump(r["tun"]), "false");
  EXPECT_EQ(Services(r),
            "{\"name\":\"Google\",\"status\":\"ok\",\"delay\":\"n\",\"statusCode\":204}\n"
            "{\"name\":\"GitHub\",\"status\":\"ok\",\"delay\":\"n\",\"statusCode\":301}\n"
            "{\"name\":\"YouTube\",\"status\":\"error\",\"message\":\"本核心代理无法访问该站点\"}\n")
      << Dump(r);
  // Both requests were HEADs with the check's agent, through the proxy.
  std::ifstream log(fixture->log);
  int heads = 0;
  for (std::string line; std::getline(log, line);) {
    auto v = value::ParseJSON(line);
    ASSERT_TRUE(v);
    EXPECT_EQ(Text(*v, "method"), "HEAD");
    EXPECT_NE(line.find(R"(["User-Agent", "zarvo-connectivity/1"])"), std::string::npos) << line;
    ++heads;
  }
  EXPECT_EQ(heads, 2);
  ASSERT_EQ(Code(core.Call("core.stop")), "");

  // Without a mixed port the configuration's HTTP port carries the check;
  // with neither there is nothing to check through.
  const uint16_t http = systemtest::FreePort();
  struct Case {
    int64_t http;
    std::string google;
  } cases[] = {
      {http, "{\"name\":\"Google\",\"status\":\"ok\",\"delay\":\"n\",\"statusCode\":204}"},
      {0, "{\"name\":\"Google\",\"status\":\"error\",\"message\":\"Mixed 与 HTTP 监听均已禁用，未进行本地 HTTP 代理检测\"}"},
  };
  for (const auto& tc : cases) {
    auto set = core.Call("settings.set", R"({"patch":{"ports":{"http":)" + std::to_string(tc.http) + "}}}");
    ASSERT_EQ(Code(set), "") << Dump(set);
    auto start = core.Call("core.start", R"({"profileId":"p1","port":0,"config":"rules:\n  - MATCH,DIRECT\n"})");
    ASSERT_EQ(Code(start), "") << Dump(start);
    auto d = core.Call("diagnostics.get");
    EXPECT_EQ(Dump(d["data"]["port"]), std::to_string(tc.http)) << Dump(d);
    const std::string services = Services(d["data"]);
    EXPECT_EQ(services.substr(0, services.find('\n')), tc.google) << Dump(d);
    ASSERT_EQ(Code(core.Call("core.stop")), "");
  }
}

// The steps of a report as "id status" lines, in report order.
std::string Steps(const value::Value& report) {
  std::string out;
  for (const value::Value& st : report["steps"].AsSequence()) out += Text(st, "id") + " " + Text(st, "status") + "\n";
  return out;
}

const value::Value* StepOf(const value::Value& report, std::string_view id) {
  for (const value::Value& st : report["steps"].AsSequence())
    if (Text(st, "id") == id) return &st;
  return nullptr;
}

// core.nodeDiagnosis through the real core: an ss node against ss-server,
// the scripted fixture as the test site; at once and as a polled job.
TEST(NodeDiagnosisCore, SyncAndJobDiagnosesOfAnSsNode) {
  ZARVO_REQUIRE_PROGRAM("ss-server");
  systemtest::Desktop desk(/*gnome=*/false);
  auto fixture = zarvo::testing::StartServiceFixture(Root(), desk.root.path,
                                                     R"({"routes":[{"path":"/generate_204","status":204}]})");
  ASSERT_TRUE(fixture) << "the fixture did not start";
  uint16_t ss = 0;
  auto server = zarvo::testing::StartSsServer({"aes-128-gcm", "diag-pass", false, {}, desk.root.path + "/ss.log"}, &ss);
  ASSERT_TRUE(server);
  // A port bound without listening: its dials are refused while this holds it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket held(io);
  held.open(boost::asio::ip::tcp::v4());
  held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t refused = held.local_endpoint().port();
  // Proxies that refuse the node's credentials.
  uint16_t dante = 0, tiny = 0;
  auto danted = zarvo::testing::FindProgram("danted")
                    ? zarvo::testing::StartDante(desk.root.path, &dante, "username")
                    : std::optional<zarvo::testing::Peer>();
  auto tinyproxy = zarvo::testing::FindProgram("tinyproxy")
                       ? zarvo::testing::StartTinyproxy(desk.root.path, &tiny, "BasicAuth alice s3cret\n")
                       : std::optional<zarvo::testing::Peer>();
  // The SOCKS5 proxy behind a TLS front.
  zarvo::testing::TempDir certs, danteTls;
  uint16_t socksTls = 0;
  auto stunnel = danted && zarvo::testing::FindProgram("stunnel4") &&
                         zarvo::testing::MakeTestCertificate(certs.path(), "node.test")
                     ? zarvo::testing::StartStunnel(danteTls.path(), certs.File("node.test.crt"),
                                                    certs.File("node.test.key"), dante, &socksTls)
                     : std::optional<zarvo::testing::Peer>();
  // Handshakes no real server gives, from the scripted TCP peer.
  std::map<std::string, uint16_t> scripted;
  std::vector<std::string> argv = {"python3", Root() + "/tests/support/handshake_fixture.py"};
  for (const char* mode : {"silent", "stall", "alert", "socks09"})
    argv.insert(argv.end(), {"--listen", std::string(mode) + ":" + desk.root.path + "/" + mode + ".port"});
  auto handshakes = zarvo::testing::Peer::Start(argv, desk.root.path + "/handshake.out");
  ASSERT_TRUE(handshakes);
  for (const char* mode : {"silent", "stall", "alert", "socks09"})
    ASSERT_TRUE(zarvo::testing::AwaitPortFile(desk.root.path + "/" + mode + ".port", *handshakes, &scripted[mode]));
  StdioCore core(desk.data);
  const std::string url = "http://127.0.0.1:" + std::to_string(fixture->port) + "/generate_204";

  auto idle = core.Call("core.nodeDiagnosis", R"({"name":"S"})");
  EXPECT_EQ(Code(idle), "NOT_RUNNING") << Dump(idle);

  systemtest::MoveDNSListener(core);
  // node.test answers a closed entry and the live one.
  uint16_t dnsPort = 0;
  auto dnsmasq = zarvo::testing::FindProgram("dnsmasq")
                     ? zarvo::testing::StartDnsmasq({"--address=/node.test/127.0.0.3", "--address=/node.test/127.0.0.1", "--address=/dead.test/127.0.0.3",
                                                     "--no-resolv", "--no-hosts"},
                                                    &dnsPort, desk.root.path + "/dnsmasq.log")
                     : std::optional<zarvo::testing::Peer>();
  if (dnsmasq) {
    auto set = core.Call("settings.set", "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:0\",\"nameserver\":[\"127.0.0.1:" +
                                             std::to_string(dnsPort) + "\"]}}}");
    ASSERT_EQ(Code(set), "") << Dump(set);
  }
  const std::string profile =
      "proxies:\n  - {name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(ss) +
      ", cipher: aes-128-gcm, password: diag-pass}\n  - {name: Named, type: ss, server: node.test, port: " +
      std::to_string(ss) +
      ", cipher: aes-128-gcm, password: diag-pass}\n  - {name: Dead, type: ss, server: dead.test, port: " +
      std::to_string(ss) +
      ", cipher: aes-128-gcm, password: diag-pass}\n  - {name: Closed, type: ss, server: 127.0.0.1, port: " +
      std::to_string(refused) + ", cipher: aes-128-gcm, password: diag-pass}\n"
      "  - {name: Socks, type: socks5, server: 127.0.0.1, port: " + std::to_string(dante) +
      ", username: nobody, password: wrong}\n  - {name: Web, type: http, server: 127.0.0.1, port: " +
      std::to_string(tiny) + ", username: alice, password: wrong}\n"
      "  - {name: SocksTLS, type: socks5, server: 127.0.0.1, port: " + std::to_string(socksTls) +
      ", tls: true, skip-cert-verify: true, username: nobody, password: wrong}\n"
      "  - {name: BadCert, type: socks5, server: 127.0.0.1, port: " + std::to_string(socksTls) +
      ", tls: true, username: nobody, password: wrong}\n"
      "  - {name: Silent, type: trojan, server: 127.0.0.1, port: " + std::to_string(scripted["silent"]) +
      ", password: p, sni: silent.test, skip-cert-verify: true}\n"
      "  - {name: Stall, type: trojan, server: 127.0.0.1, port: " + std::to_string(scripted["stall"]) +
      ", password: p, sni: stall.test, skip-cert-verify: true}\n"
      "  - {name: Alert, type: trojan, server: 127.0.0.1, port: " + std::to_string(scripted["alert"]) +
      ", password: p, sni: alert.test, skip-cert-verify: true}\n"
      "  - {name: Rep09, type: socks5, server: 127.0.0.1, port: " + std::to_string(scripted["socks09"]) + "}\n"
      "proxy-groups:\n  - {name: G, type: select, proxies: [S]}\nrules:\n  - MATCH,DIRECT\n";
  auto started = core.Call("core.start", "{\"config\":" + value::QuoteJSON(profile) + ",\"profileId\":\"p1\",\"port\":0}");
  ASSERT_EQ(Code(started), "") << Dump(started);

  // Refusals before any work.
  struct Refusal {
    std::string payload, code;
  } refusals[] = {
      {R"({"name":""})", "INVALID_REQUEST 请选择需要诊断的节点"},
      {"{\"name\":\"" + std::string(1025, 'n') + "\"}", "INVALID_REQUEST 请选择需要诊断的节点"},
      {R"({"name":"G"})", "NODE_NOT_FOUND 请选择当前配置中的实际节点"},
      {R"({"name":"S","url":"http://u:p@127.0.0.1/"})",
       "INVALID_SETTINGS 测速地址必须为不含账号密码的 HTTP 或 HTTPS 地址"},
      {R"({"name":"S","expectedRevision":"other"})", "STALE_OPERATION 当前配置已改变"},
      {R"({"name":"S","requestId":")" + std::string(101, 'r') + "\"}", "INVALID_REQUEST 诊断请求标识无效"},
      {R"({"name":"S","requestId":"a/b"})", "INVALID_REQUEST 诊断请求标识无效"},
  };
  for (const auto& r : refusals) {
    auto got = core.Call("core.nodeDiagnosis", r.payload);
    EXPECT_EQ(Code(got) + " " + systemtest::Message(got), r.code) << r.payload;
  }
  auto unknown = core.Call("core.diagnosisProgress", R"({"requestId":"never"})");
  EXPECT_EQ(Code(unknown) + " " + systemtest::Message(unknown),
            "DIAGNOSIS_EXPIRED 内核中找不到本次诊断记录，可重新诊断");

  // At once: the five template places, filled.
  auto sync = core.Call("core.nodeDiagnosis", "{\"name\":\"S\",\"url\":\"" + url + "\",\"timeout\":60000}");
  ASSERT_EQ(Code(sync), "") << Dump(sync);
  const value::Value& r = sync["data"];
  EXPECT_EQ(Text(r, "status"), "success") << Dump(r);
  EXPECT_EQ(Text(r, "type"), "Shadowsocks");
  EXPECT_EQ(Steps(r),
            "entry_dns not_applicable\nentry_connect ok\nnode_tls not_applicable\nauthentication proven_by_request\n"
            "url_test ok\n")
      << Dump(r);
  EXPECT_EQ(Dump((*StepOf(r, "url_test"))["statusCode"]), "204");
  EXPECT_EQ(Text(*StepOf(r, "entry_connect"), "observedAddress"), "127.0.0.1:" + std::to_string(ss)) << Dump(r);
  EXPECT_GE(r["delay"].AsInt(), 1);

  // Credentials refused: the authentication stage says so.
  struct Refused {
    const char* node;
    bool peer;
    std::string auth;
  } refusedAuth[] = {
      {"Socks", danted.has_value(), "error 节点明确返回鉴权失败：rejected username/password"},
      // tinyproxy refuses wrong Basic credentials with 401, not 407: the
      // engine's text names the code, which no authentication phrase is.
      {"Web", tinyproxy.has_value(), "not_observable 协议实例未公开独立鉴权确认事件"},
  };
  for (const auto& c : refusedAuth) {
    if (!c.peer) continue;
    auto got = core.Call("core.nodeDiagnosis", "{\"name\":\"" + std::string(c.node) + "\",\"url\":\"" + url + "\"}");
    ASSERT_EQ(Code(got), "") << Dump(got);
    const value::Value* auth = StepOf(got["data"], "authentication");
    ASSERT_NE(auth, nullptr) << Dump(got);
    EXPECT_EQ(Text(got["data"], "status"), "error") << Dump(got);
    EXPECT_EQ(Text(*auth, "status") + " " + Text(*auth, "message"), c.auth) << Dump(got);
  }

  // As a job: the first answer is the empty running report; the steps
  // come live, then the end.
  auto job = core.Call("core.nodeDiagnosis", "{\"name\":\"S\",\"requestId\":\"job-1\",\"url\":\"" + url + "\"}");
  ASSERT_EQ(Code(job), "") << Dump(job);
  EXPECT_EQ(Text(job["data"], "status"), "running");
  EXPECT_EQ(Text(job["data"], "type"), "待识别");
  EXPECT_EQ(Dump(job["data"]["steps"]), "[]");
  auto again = core.Call("core.nodeDiagnosis", "{\"name\":\"S\",\"requestId\":\"job-1\"}");
  EXPECT_EQ(systemtest::Message(again), "诊断请求标识重复");
  value::Value last;
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    auto p = core.Call("core.diagnosisProgress", R"({"requestId":"job-1"})");
    last = p["data"];
    return Code(p) == "" && Text(last, "status") != "running";
  }));
  EXPECT_EQ(Text(last, "status"), "success") << Dump(last);
  EXPECT_EQ(Text(last, "type"), "Shadowsocks");
  const value::Value* connect = StepOf(last, "entry_connect");
  ASSERT_NE(connect, nullptr) << Dump(last);
  EXPECT_EQ(Text(*connect, "status"), "ok") << Dump(last);
  EXPECT_EQ(Text(*connect, "actualAddress"), "127.0.0.1:" + std::to_string(ss)) << Dump(last);
  const value::Value& rows = (*connect)["connectionAttempts"];
  ASSERT_TRUE(rows.IsSequence()) << Dump(last);
  EXPECT_EQ(Text(rows.AsSequence().front(), "status"), "selected") << Dump(last);
  ASSERT_NE(StepOf(last, "url_test"), nullptr);
  EXPECT_EQ(Text(*StepOf(last, "url_test"), "status"), "ok") << Dump(last);
  // The node stream's first write and read were watched.
  const value::Value* protocol = StepOf(last, "protocol");
  ASSERT_NE(protocol, nullptr) << Dump(last);
  EXPECT_EQ(Text(*protocol, "status"), "ok") << Dump(last);
  EXPECT_TRUE(Text(*protocol, "message").starts_with("Shadowsocks 节点流首次收到 ")) << Dump(last);
  EXPECT_NE(Dump(*protocol).find("Shadowsocks 节点流首次写入 "), std::string::npos) << Dump(last);

  // The node's own handshake, watched on the copy's stream: the SOCKS5
  // exchange, the HTTP CONNECT answer, the TLS hellos under SOCKS5.
  struct Watched {
    const char* node;
    bool peer;
    const char* step;
    std::vector<std::string> messages;
  } watched[] = {
      {"Socks", danted.has_value(), "authentication",
       {"SOCKS5 服务端选择用户名和密码认证", "已发送 SOCKS5 凭据，等待服务端认证应答",
        "SOCKS5 服务端拒绝凭据，状态码 0x01"}},
      {"Web", tinyproxy.has_value(), "protocol",
       {"已向 HTTP 代理发送 CONNECT，等待代理应答", "HTTP CONNECT 被拒绝，代理返回 401"}},
      {"SocksTLS", stunnel.has_value(), "node_tls",
       {"已向节点发送 TLS ClientHello，等待服务端握手响应 · SNI ", "已读取节点 ServerHello，服务端已开始 TLS 协商 · TLS 1.3 · "}},
      {"BadCert", stunnel.has_value(), "node_tls", {"节点 TLS 握手失败："}},
      {"Silent", true, "node_tls",
       {"已向节点发送 TLS ClientHello，等待服务端握手响应 · SNI silent.test", "已发送 ClientHello，未收到节点返回的 TLS 数据："}},
      {"Stall", true, "node_tls",
       {"已读取节点 ServerHello，服务端已开始 TLS 协商 · TLS 1.2 · TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 · ALPN 未协商",
        "已收到节点 ServerHello，未收到完成 TLS 握手所需的后续记录："}},
      {"Alert", true, "node_tls", {"节点返回 TLS Alert，级别 2，告警代码 40"}},
      {"Rep09", true, "protocol",
       {"已发送 SOCKS5 方法协商，提供 0x00，等待服务端选择", "SOCKS5 CONNECT 被拒绝，REP 0x09（未知错误）"}},
  };
  int jobs = 10;
  for (const auto& w : watched) {
    if (!w.peer) continue;
    SCOPED_TRACE(w.node);
    const std::string id = "job-" + std::to_string(++jobs);
    auto got = core.Call("core.nodeDiagnosis", "{\"name\":\"" + std::string(w.node) + "\",\"requestId\":\"" + id +
                                                   "\",\"timeout\":1500,\"url\":\"" + url + "\"}");
    ASSERT_EQ(Code(got), "") << Dump(got);
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
      auto p = core.Call("core.diagnosisProgress", "{\"requestId\":\"" + id + "\"}");
      last = p["data"];
      return Code(p) == "" && Text(last, "status") != "running";
    }));
    EXPECT_EQ(Text(last, "status"), "error") << Dump(last);
    const value::Value* step = StepOf(last, w.step);
    ASSERT_NE(step, nullptr) << Dump(last);
    const std::string events = Dump((*step)["events"]);
    for (const auto& m : w.messages) EXPECT_NE(events.find(m), std::string::npos) << m << "\n" << Dump(last);
  }

  // A domain entry: resolved first, both addresses raced, the live one
  // selected, the closed one failed.
  if (dnsmasq) {
    auto named = core.Call("core.nodeDiagnosis", "{\"name\":\"Named\",\"requestId\":\"job-4\",\"url\":\"" + url + "\"}");
    ASSERT_EQ(Code(named), "") << Dump(named);
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
      auto p = core.Call("core.diagnosisProgress", R"({"requestId":"job-4"})");
      last = p["data"];
      return Code(p) == "" && Text(last, "status") != "running";
    }));
    EXPECT_EQ(Text(last, "status"), "success") << Dump(last);
    const value::Value* dnsStep = StepOf(last, "entry_dns");
    ASSERT_NE(dnsStep, nullptr) << Dump(last);
    EXPECT_EQ(Text(*dnsStep, "status"), "ok") << Dump(last);
    EXPECT_EQ(Dump((*dnsStep)["addresses"]), R"(["127.0.0.1","127.0.0.3"])") << Dump(last);
    connect = StepOf(last, "entry_connect");
    ASSERT_NE(connect, nullptr) << Dump(last);
    EXPECT_EQ(Text(*connect, "actualAddress"), "127.0.0.1:" + std::to_string(ss)) << Dump(last);
    std::map<std::string, std::string> byAddress;
    for (const value::Value& a : (*connect)["connectionAttempts"].AsSequence())
      byAddress[Text(a, "address")] = Text(a, "status");
    EXPECT_EQ(byAddress["127.0.0.1:" + std::to_string(ss)], "selected") << Dump(last);
    EXPECT_EQ(byAddress["127.0.0.3:" + std::to_string(ss)], "failed") << Dump(last);

    // At once: the engine dials the name itself; the per-family queries
    // add the entry's resolution.
    auto direct = core.Call("core.nodeDiagnosis", "{\"name\":\"Named\",\"url\":\"" + url + "\"}");
    ASSERT_EQ(Code(direct), "") << Dump(direct);
    const value::Value* entry = StepOf(direct["data"], "entry_dns");
    ASSERT_NE(entry, nullptr) << Dump(direct);
    EXPECT_EQ(Text((*entry)["resolution"], "domain"), "node.test") << Dump(direct);
    EXPECT_EQ(Dump((*entry)["resolution"]["addresses"]), R"(["127.0.0.1","127.0.0.3"])") << Dump(direct);
  }

  // Every first-round entry refused: the entry is resolved once more, and
  // the entry_dns stage tells both rounds.
  if (dnsmasq) {
    auto dead = core.Call("core.nodeDiagnosis", "{\"name\":\"Dead\",\"requestId\":\"job-5\",\"url\":\"" + url + "\"}");
    ASSERT_EQ(Code(dead), "") << Dump(dead);
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
      auto p = core.Call("core.diagnosisProgress", R"({"requestId":"job-5"})");
      last = p["data"];
      return Code(p) == "" && Text(last, "status") != "running";
    }));
    EXPECT_EQ(Text(last, "status"), "error") << Dump(last);
    const std::string all = Dump(last);
    EXPECT_NE(all.find("第一轮可用入口已全部尝试，正在按同一节点 DNS 策略重新查询"), std::string::npos) << all;
    EXPECT_NE(all.find("第 2 轮 DNS"), std::string::npos) << all;
  }

  // A refused entry: the job ends in error with the stage that failed.
  auto closed = core.Call("core.nodeDiagnosis", "{\"name\":\"Closed\",\"requestId\":\"job-2\",\"url\":\"" + url + "\"}");
  ASSERT_EQ(Code(closed), "") << Dump(closed);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    auto p = core.Call("core.diagnosisProgress", R"({"requestId":"job-2"})");
    last = p["data"];
    return Code(p) == "" && Text(last, "status") != "running";
  }));
  EXPECT_EQ(Text(last, "status"), "error") << Dump(last);
  connect = StepOf(last, "entry_connect");
  ASSERT_NE(connect, nullptr) << Dump(last);
  EXPECT_EQ(Text(*connect, "status"), "error") << Dump(last);
  EXPECT_NE(Text(last, "error").find("connection refused"), std::string::npos) << Dump(last);

  // Nine diagnoses at a time: with nine jobs held up by a silent node, a
  // tenth is refused at once rather than queued.
  auto busyJob = [&](int i) { return "busy-" + std::to_string(i); };
  auto progressOf = [&](const std::string& id) {
    return core.Call("core.diagnosisProgress", "{\"requestId\":\"" + id + "\"}");
  };
  for (int i = 0; i < 9; ++i) {
    auto got = core.Call("core.nodeDiagnosis", "{\"name\":\"Silent\",\"requestId\":\"" + busyJob(i) +
                                                   "\",\"timeout\":6000,\"url\":\"" + url + "\"}");
    ASSERT_EQ(Code(got), "") << Dump(got);
  }
  // A job holds its slot once its steps come in.
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
      auto p = progressOf(busyJob(i));
      return Code(p) == "" && !p["data"]["steps"].AsSequence().empty();
    })) << busyJob(i);
  auto tenth = core.Call("core.nodeDiagnosis", "{\"name\":\"S\",\"url\":\"" + url + "\"}");
  EXPECT_EQ(Code(tenth) + " " + systemtest::Message(tenth), "DELAY_BUSY 诊断名额已满，请稍后重试") << Dump(tenth);
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
      auto p = progressOf(busyJob(i));
      return Code(p) != "" || Text(p["data"], "status") != "running";
    })) << busyJob(i);
  auto freed = core.Call("core.nodeDiagnosis", "{\"name\":\"S\",\"url\":\"" + url + "\"}");
  EXPECT_EQ(Code(freed), "") << Dump(freed);

  // The engine stopped while a job runs: its result is thrown away.
  auto stale = core.Call("core.nodeDiagnosis", "{\"name\":\"Silent\",\"requestId\":\"stale-1\",\"timeout\":6000,"
                                               "\"url\":\"" + url + "\"}");
  ASSERT_EQ(Code(stale), "") << Dump(stale);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    auto p = progressOf("stale-1");
    return Code(p) == "" && !p["data"]["steps"].AsSequence().empty();
  }));
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    auto p = progressOf("stale-1");
    return Code(p) != "" || Text(p["data"], "status") != "running";
  }));
  auto discarded = progressOf("stale-1");
  EXPECT_EQ(Code(discarded) + " " + systemtest::Message(discarded), "STALE_OPERATION 诊断期间配置发生变化，已丢弃旧结果")
      << Dump(discarded);

  // A job that fails before diagnosing answers progress with that error.
  auto stopped = core.Call("core.nodeDiagnosis", R"({"name":"S","requestId":"job-3"})");
  ASSERT_EQ(Code(stopped), "") << Dump(stopped);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    auto p = core.Call("core.diagnosisProgress", R"({"requestId":"job-3"})");
    return Code(p) == "NOT_RUNNING";
  }));
}

}  // namespace
}  // namespace zarvo::coreadapter::diagnosistest
