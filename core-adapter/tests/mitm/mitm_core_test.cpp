// HTTPS debugging end to end: the real core on its line channel, nginx over
// TLS as the debugged host (trusted through SSL_CERT_FILE), curl and
// openssl s_client as the browser behind the debugging proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core-adapter/tests/stdio_core.h"
#include "engine/common/text/encoding.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/trojan_peer.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using testing::StdioCore;
using zarvo::testing::ShellOutput;

std::string Str(const value::Value& v) { return v.IsString() ? v.AsString() : std::string(); }

// One request on a fresh connection to the proxy; the whole answer.
std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class MitmCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zarvo::testing::TempDir();
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir_->path(), "localhost"));
    std::filesystem::create_directories(dir_->File("www"));
    std::ofstream(dir_->File("www/hello.txt")) << "hello from nginx\n";
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = zarvo::testing::FreeTcpPort();
      h2Port_ = zarvo::testing::FreeTcpPort();
      const std::string tls = " ssl_certificate " + dir_->File("localhost.crt") + "; ssl_certificate_key " +
                              dir_->File("localhost.key") + ";";
      std::ofstream(dir_->File("nginx.conf")) << zarvo::testing::NginxConfig(
          dir_->path(),
          "server { listen 127.0.0.1:" + std::to_string(port_) + " ssl;" + tls + " root " +
              dir_->File("www") +
              "; location /headers { return 200 \"$http_host|$http_x_forwarded_for|$http_accept_encoding|"
              "$http_proxy_authorization\"; } }\n"
              // A host that offers HTTP/2.
              "server { listen 127.0.0.1:" +
              std::to_string(h2Port_) + " ssl http2;" + tls +
              " location /proto { return 200 \"$server_protocol $args\"; } }");
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", dir_->path() + "/", "-c", dir_->File("nginx.conf"), "-e", dir_->File("error.log")});
      if (p && zarvo::testing::WaitForTcpPort(port_) && zarvo::testing::WaitForTcpPort(h2Port_) &&
          p->Running())
        nginx_ = new zarvo::testing::Peer(std::move(*p));
    }
    ASSERT_TRUE(nginx_);
    // The core trusts nginx's certificate as a root; its protection key is
    // in the scratch folder.
    ::setenv("SSL_CERT_FILE", dir_->File("localhost.crt").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_->File("xdg").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
    nginx_ = nullptr;
    dir_ = nullptr;
  }

  // The host list, a CA, and debugging on; the proxy's port and password.
  void SwitchOn(StdioCore& core, const std::string& hosts) {
    auto conf = core.Call("mitm.configure", R"({"hosts":)" + hosts + "}");
    ASSERT_TRUE(conf["ok"].AsBool()) << value::ToJSON(conf).value_or("");
    auto cert = core.Call("mitm.certificate");
    ASSERT_TRUE(cert["ok"].AsBool());
    caFile_ = Str(cert["data"]["path"]);
    auto on = core.Call("mitm.set", R"({"enabled":true})");
    ASSERT_TRUE(on["ok"].AsBool()) << value::ToJSON(on).value_or("");
    std::string addr = Str(on["data"]["proxyAddress"]);
    proxyPort_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1)));
    password_ = Str(on["data"]["proxyPassword"]);
    EXPECT_EQ(password_.size(), 32u);
    EXPECT_EQ(Str(on["data"]["proxyUser"]), "zarvo");
  }
  std::string Curl(const std::string& args) {
    return ShellOutput(
        "curl -s -o /dev/stdout -w '|%{http_code}' --proxy http://127.0.0.1:" + std::to_string(proxyPort_) +
        " --proxy-user zarvo:" + password_ + " --cacert " + caFile_ + " " + args + " 2>&1");
  }
  std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(port_) + path; }

  static inline zarvo::testing::TempDir* dir_ = nullptr;
  static inline zarvo::testing::Peer* nginx_ = nullptr;
  static inline uint16_t port_ = 0, h2Port_ = 0;
  std::string caFile_, password_;
  uint16_t proxyPort_ = 0;
};

// nginx offering HTTP/2 gets the forwarded request over HTTP/2, with the
// query as sent when it parses and without the pairs that do not.
TEST_F(MitmCore, HttpTwoHostAndTheForwardedQuery) {
  zarvo::testing::TempDir data;
  StdioCore core(data.path());
  SwitchOn(core, R"(["localhost:)" + std::to_string(h2Port_) + "\"]");
  const std::string url = "'https://localhost:" + std::to_string(h2Port_) + "/proto?";
  EXPECT_EQ(Curl(url + "b=2&a=1'"), "HTTP/2.0 b=2&a=1|200");
  EXPECT_EQ(Curl(url + "a=1;b=2&d=4&c=%zz&d=3'"), "HTTP/2.0 d=4&d=3|200");
}

TEST_F(MitmCore, ForwardsRecordsAndRefuses) {
  zarvo::testing::TempDir data;
  StdioCore core(data.path());
  SwitchOn(core, R"(["localhost:)" + std::to_string(port_) + "\"]");

  EXPECT_EQ(Curl(Url("/hello.txt")), "hello from nginx\n|200");
  EXPECT_TRUE(Curl(Url("/missing")).ends_with("|404"));
  // Host keeps the port, the proxy credentials and forwarding headers stay
  // behind, and no compression is asked for.
  EXPECT_EQ(Curl("-H 'X-Forwarded-For: 1.2.3.4' " + Url("/headers")),
            "localhost:" + std::to_string(port_) + "|||" + "|200");
  EXPECT_EQ(Curl("-H 'Accept-Encoding: gzip' " + Url("/headers")),
            "localhost:" + std::to_string(port_) + "||gzip|" + "|200");

  // Inside the tunnel.
  EXPECT_EQ(Curl("-H 'Host: example.com' " + Url("/hello.txt")), "HTTPS 请求目标与已授权域名不同\n|421");
  EXPECT_EQ(Curl("-H 'Upgrade: websocket' -H 'Connection: Upgrade' " + Url("/hello.txt")),
            "此调试代理不处理协议升级\n|400");
  EXPECT_EQ(Curl("-X TRACE " + Url("/hello.txt")), "不支持此 HTTP 方法\n|405");

  // The outer listener.
  const std::string hostPort = "localhost:" + std::to_string(port_);
  const std::string good = "Basic " + text::StdEncoding.EncodeToString("zarvo:" + password_);
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"plain proxy request", "GET http://" + hostPort + "/ HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n",
       "HTTP/1.1 405", "只能通过 CONNECT 使用此调试代理\n"},
      {"no credentials", "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n",
       "HTTP/1.1 407", "HTTPS 调试代理需要本次会话的账号和密码\n"},
      {"129-byte credential",
       "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\nProxy-Authorization: Basic " +
           std::string(129, 'A') + "\r\n\r\n",
       "HTTP/1.1 407", "HTTPS 调试代理需要本次会话的账号和密码\n"},
      {"wrong password",
       "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\nProxy-Authorization: " + "Basic " +
           text::StdEncoding.EncodeToString("zarvo:" + password_ + "x") + "\r\n\r\n",
       "HTTP/1.1 407", "HTTPS 调试代理需要本次会话的账号和密码\n"},
      {"no port",
       "CONNECT localhost HTTP/1.1\r\nHost: localhost\r\nProxy-Authorization: " + good + "\r\n\r\n",
       "HTTP/1.1 403", "CONNECT 目标不在 HTTPS 调试名单中\n"},
      {"Host of another name",
       "CONNECT " + hostPort + " HTTP/1.1\r\nHost: example.com:" + std::to_string(port_) +
           "\r\nProxy-Authorization: " + good + "\r\n\r\n",
       "HTTP/1.1 403", "CONNECT 目标不在 HTTPS 调试名单中\n"},
      {"host not listed",
       "CONNECT localhost:1 HTTP/1.1\r\nHost: localhost:1\r\nProxy-Authorization: " + good + "\r\n\r\n",
       "HTTP/1.1 403", "CONNECT 目标不在 HTTPS 调试名单中\n"},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(proxyPort_, c.request);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << "\n" << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.name << "\n" << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << c.name;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.name;
  }
  EXPECT_NE(RawExchange(proxyPort_, cases[1].request).find("Proxy-Authenticate: Basic realm=\"Zarvo HTTPS\""),
            std::string::npos);
  // The scheme in lower case is accepted.
  std::string lower = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort +
                      "\r\nProxy-Authorization: basic " + good.substr(6) + "\r\n\r\n";
  EXPECT_TRUE(RawExchange(proxyPort_, lower).starts_with("HTTP/1.1 200 Connection Established\r\n\r\n"));

  // A hello naming another server, or none, fails the handshake.
  for (const auto& [sni, handshakes] :
       {std::pair{"-servername localhost", true}, std::pair{"-servername example.com", false},
        std::pair{"-noservername", false}}) {
    std::string out = ShellOutput("echo | openssl s_client -connect " + hostPort +
                                  " -proxy 127.0.0.1:" + std::to_string(proxyPort_) +
                                  " -proxy_user zarvo -proxy_pass pass:" + password_ + " " + sni + " 2>&1");
    EXPECT_EQ(out.find("BEGIN CERTIFICATE") != std::string::npos, handshakes) << sni << "\n" << out;
  }

  // Recorded: the four forwarded requests, newest first; refusals are not.
  auto records = core.Call("mitm.records")["data"];
  ASSERT_TRUE(records.IsSequence());
  ASSERT_EQ(records.AsSequence().size(), 4u) << value::ToJSON(records).value_or("");
  EXPECT_EQ(records[0]["id"].AsInt(), 4);
  EXPECT_EQ(Str(records[0]["host"]), hostPort);
  EXPECT_EQ(Str(records[0]["method"]), "GET");
  EXPECT_EQ(records[0]["status"].AsInt(), 200);
  EXPECT_EQ(records[2]["status"].AsInt(), 404);
  auto cleared = core.Call("mitm.clear");
  EXPECT_TRUE(cleared["data"]["cleared"].AsBool());
  EXPECT_EQ(Curl(Url("/hello.txt")), "hello from nginx\n|200");
  // A request is recorded once its exchange has ended, which can be just
  // after curl has read the whole answer.
  value::Value after;
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    after = core.Call("mitm.records")["data"];
    return after.IsSequence() && !after.AsSequence().empty();
  }));
  EXPECT_EQ(after[0]["id"].AsInt(), 5);

  auto off = core.Call("mitm.set", R"({"enabled":false})");
  EXPECT_FALSE(off["data"]["enabled"].AsBool());
  EXPECT_NE(Curl(Url("/hello.txt")), "hello from nginx\n|200");
}

TEST_F(MitmCore, UnreachableHostIsRecordedAs502) {
  zarvo::testing::TempDir data;
  StdioCore core(data.path());
  uint16_t closed = zarvo::testing::FreeTcpPort();
  SwitchOn(core, R"(["localhost:)" + std::to_string(closed) + "\"]");
  EXPECT_EQ(Curl("https://localhost:" + std::to_string(closed) + "/"), "上游 HTTPS 连接失败\n|502");
  auto records = core.Call("mitm.records")["data"];
  ASSERT_EQ(records.AsSequence().size(), 1u);
  EXPECT_EQ(records[0]["status"].AsInt(), 502);
  EXPECT_EQ(core.Call("mitm.key.setup")["error"]["code"].AsString(), "MITM_UNAVAILABLE");
}

TEST_F(MitmCore, OwnerEndingSwitchesDebuggingOff) {
  zarvo::testing::TempDir data;
  StdioCore core(data.path());
  core.Call("mitm.configure", R"({"hosts":["localhost"]})");
  core.Call("mitm.certificate");
  auto sleeper = zarvo::testing::Peer::Start({"sleep", "600"});
  ASSERT_TRUE(sleeper);
  auto on = core.Call("mitm.set", R"({"enabled":true,"ownerPid":)" + std::to_string(sleeper->pid()) + "}");
  ASSERT_TRUE(on["data"]["enabled"].AsBool());
  sleeper->Stop();
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return !core.Call("mitm.get")["data"]["enabled"].AsBool(); }));
  auto view = core.Call("mitm.get")["data"];
  EXPECT_TRUE(view["proxyAddress"].IsNull());
  EXPECT_TRUE(view["proxyPassword"].IsNull());
}

}  // namespace
}  // namespace zarvo::coreadapter
