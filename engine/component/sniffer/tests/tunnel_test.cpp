// Sniffing inside the tunnel with real clients: curl through a SOCKS5
// inbound with the name resolved by curl itself (the tunnel sees only an
// address), and openssl s_client through a port-forward inbound, to nginx.
// The sniffed TLS server name, HTTP/1 Host and HTTP/2 :authority decide
// DOMAIN rules, with override on and off; the replies prove that sniffing
// left every byte for the relay.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine/common/net/tcp.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/dial.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/wait.h"

namespace zarvo::sniff {
namespace {

using namespace std::chrono_literals;
using async::Task;
using tunnel::testing::HostsScope;
using tunnel::testing::LogTap;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

using pipeline::Curl;
using pipeline::Shell;

class SniffTunnel : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl") ||
        !zarvo::testing::FindProgram("curl"))
      return;
    dir_ = new TempDir();
    const auto& d = dir_->path();
    if (Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=sniffed.test "
              "-addext subjectAltName=DNS:sniffed.test,DNS:other.test -keyout " +
              d + "/key.pem -out " + d + "/cert.pem 2>/dev/null")
            .exit != 0)
      return;
    for (int attempt = 0; attempt < 5 && !nginx_; ++attempt) {
      h1_ = zarvo::testing::FreeTcpPort();
      h2c_ = zarvo::testing::FreeTcpPort();
      tls_ = zarvo::testing::FreeTcpPort();
      if (h1_ == h2c_ || h1_ == tls_ || h2c_ == tls_) continue;
      std::ofstream(d + "/nginx.conf") << zarvo::testing::NginxConfig(
          d, fmt::format(R"(
  server {{ listen 127.0.0.1:{0}; location / {{ return 200 "h1 $host\n"; }} }}
  server {{ listen 127.0.0.1:{1} http2; location / {{ return 200 "h2c $host\n"; }} }}
  server {{
    listen 127.0.0.1:{2} ssl http2;
    ssl_certificate {3}/cert.pem;
    ssl_certificate_key {3}/key.pem;
    location / {{ return 200 "tls $ssl_server_name\n"; }}
  }})",
                         h1_, h2c_, tls_, d));
      auto p = Peer::Start({"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                           dir_->File("nginx.out"));
      if (p && zarvo::testing::WaitForTcpPort(h1_, 5s) && zarvo::testing::WaitForTcpPort(h2c_, 5s) &&
          zarvo::testing::WaitForTcpPort(tls_, 5s) && p->Running())
        nginx_ = new Peer(std::move(*p));
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_NE(nginx_, nullptr) << "nginx did not start; see " << (dir_ ? dir_->File("error.log") : "");
    LogTap::Get();
    t_->SetStatus(tunnel::TunnelStatus::Running);
    tunnel::RuleList rules;
    for (const char* line : {"DOMAIN,sniffed.test,DIRECT", "MATCH,REJECT"}) {
      auto r = rules::ParseRuleLine(line);
      ASSERT_TRUE(r) << line;
      rules.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    t_->UpdateRulesBlocking(std::move(rules), {});
    t_->UpdateProxiesBlocking(tunnel::testing::Table({direct_, reject_}));
    Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[Kind::TLS] = {GetParam(), {{tls_, tls_}}};
    c.Sniffers[Kind::HTTP] = {GetParam(), {{h1_, h1_}, {h2c_, h2c_}}};
    auto [d, err] = NewDispatcher(c);
    ASSERT_FALSE(err);
    t_->UpdateSnifferBlocking(d);
  }

  void TearDown() override {
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return manager_.Size() == 0; }));
  }

  // The destination and rule of the [TCP] lines from a position on.
  static std::vector<std::string> Routes(size_t from) {
    std::vector<std::string> out;
    for (auto& l : LogTap::Get().Lines(from, "[TCP] ")) {
      auto arrow = l.find(" --> ");
      out.push_back(arrow == std::string::npos ? l : l.substr(arrow + 5));
    }
    return out;
  }

  // What the flow's line names as its destination: the name when it
  // replaced the address, else the address.
  std::string Dst(const std::string& name, uint16_t port) const {
    return (GetParam() ? name : "127.0.0.1") + ":" + std::to_string(port);
  }
  std::string Resolve(const std::string& name, uint16_t port) const {
    return name + ":" + std::to_string(port) + ":127.0.0.1";
  }

  static inline TempDir* dir_ = nullptr;
  static inline Peer* nginx_ = nullptr;
  static inline uint16_t h1_ = 0, h2c_ = 0, tls_ = 0;

  // With override on, DIRECT dials the name: the hosts table answers it.
  HostsScope hosts_{{{"sniffed.test", {tunnel::testing::IP("127.0.0.1")}}, {"other.test", {tunnel::testing::IP("127.0.0.1")}}}};
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
  pipeline::TestInbound socks_{rt_, t_, constant::Type::SOCKS5};
  pipeline::TestInbound forward_{rt_, t_, constant::Type::TUNNEL, netip::AddrPort(netip::Addr::V4Loopback(), tls_)};
  constant::ProxyPtr direct_ = pipeline::NewDirect();
  constant::ProxyPtr reject_ = pipeline::NewReject();
};

TEST_P(SniffTunnel, CurlNamesDecideDomainRules) {
  const std::string socks = socks_.Addr();
  struct Case {
    std::vector<std::string> args;
    std::string out, route;
  };
  const std::string allowed = " match Domain(sniffed.test) using DIRECT";
  const std::vector<Case> cases = {
      {{"-k", "--resolve", Resolve("sniffed.test", tls_), "https://sniffed.test:" + std::to_string(tls_) + "/"},
       "tls sniffed.test\n", Dst("sniffed.test", tls_) + allowed},
      {{"--resolve", Resolve("sniffed.test", h1_), "http://sniffed.test:" + std::to_string(h1_) + "/"},
       "h1 sniffed.test\n", Dst("sniffed.test", h1_) + allowed},
      {{"--http2-prior-knowledge", "--resolve", Resolve("sniffed.test", h2c_),
        "http://sniffed.test:" + std::to_string(h2c_) + "/"},
       "h2c sniffed.test\n", Dst("sniffed.test", h2c_) + allowed},
      {{"-k", "--resolve", Resolve("other.test", tls_), "https://other.test:" + std::to_string(tls_) + "/"}, "",
       Dst("other.test", tls_) + " match Match using REJECT"},
      {{"--resolve", Resolve("other.test", h1_), "http://other.test:" + std::to_string(h1_) + "/"}, "",
       Dst("other.test", h1_) + " match Match using REJECT"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--socks5", socks};
    args.insert(args.end(), c.args.begin(), c.args.end());
    size_t from = LogTap::Get().Mark();
    auto r = Curl(args);
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.exit == 0, !c.out.empty()) << c.args.back();
    EXPECT_EQ(Routes(from), std::vector<std::string>{c.route}) << c.args.back();
  }
}

// A ClientHello in two records: s_client sends fragments of at most 512
// bytes, and the long ALPN list makes the hello longer than that.
TEST_P(SniffTunnel, ClientHelloInTwoRecordsFromOpenSSL) {
  std::string alpn;
  for (int i = 0; i < 40; i++) alpn += "proto-number-" + std::to_string(i) + ",";
  alpn += "http/1.1";
  ASSERT_GT(alpn.size(), 600u);
  size_t from = LogTap::Get().Mark();
  auto r = Shell("openssl s_client -brief -connect " + forward_.Addr() +
                 " -servername sniffed.test -max_send_frag 512 -alpn " + alpn + " </dev/null 2>&1");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("CONNECTION ESTABLISHED"), std::string::npos) << r.out;
  EXPECT_EQ(Routes(from), std::vector<std::string>{Dst("sniffed.test", tls_) + " match Domain(sniffed.test) using DIRECT"});
}

INSTANTIATE_TEST_SUITE_P(Override, SniffTunnel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace zarvo::sniff
