// The tunnel end to end with real programs on loopback: curl through a SOCKS5
// inbound (the engine's server codec) to nginx, socat as echo and
// half-closing peers, rules from rule lines, route modes, REJECT, a hosts
// entry, the mode switch with open flows, and the exact log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"
#include "engine/transport/socks5/socks5.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/pipeline/dial.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using async::Task;
using tunnel::testing::Await;
using tunnel::testing::HostsScope;
using tunnel::testing::IP;
using tunnel::testing::LogTap;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;
using zarvo::testing::WaitUntil;

constexpr const char* kBody = "zarvo tunnel e2e\n";

net::ConstBytes BytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---- peers ----

// A program listening on a port chosen here; a port taken meanwhile by
// someone else makes the program exit, and another port is tried.
std::optional<Peer> StartOnFreePort(const std::function<std::vector<std::string>(uint16_t)>& argv,
                                    const std::function<void(uint16_t)>& prepare, const std::string& log,
                                    uint16_t* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = zarvo::testing::FreeTcpPort();
    if (prepare) prepare(*port);
    auto p = Peer::Start(argv(*port), log);
    if (p && zarvo::testing::WaitForTcpPort(*port, 5s) && p->Running()) return p;
  }
  return std::nullopt;
}

// ---- the fixture ----

class TunnelE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("socat") ||
        !zarvo::testing::FindProgram("curl"))
      return;
    dir_ = new TempDir();
    const auto& d = dir_->path();
    nginx_ = new std::optional<Peer>(StartOnFreePort(
        [d](uint16_t) { return std::vector<std::string>{"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e",
                                                        d + "/error.log"}; },
        [d](uint16_t port) { WriteNginxConfig(d, port); }, dir_->File("nginx.out"), &nginxPort_));
    // Echo: each connection's bytes back, and the end after the client's.
    echo_ = new std::optional<Peer>(StartOnFreePort(
        [](uint16_t port) {
          return std::vector<std::string>{"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                          "PIPE"};
        },
        nullptr, dir_->File("echo.log"), &echoPort_));
    // Answers after the client has ended its side: the way back must stay
    // open after the way there was closed.
    after_ = new std::optional<Peer>(StartOnFreePort(
        [](uint16_t port) {
          return std::vector<std::string>{"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                          "SYSTEM:wc -c; echo after-eof"};
        },
        nullptr, dir_->File("after.log"), &afterPort_));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete echo_;
    delete after_;
    delete dir_;
    nginx_ = echo_ = after_ = nullptr;
    dir_ = nullptr;
  }

  static void WriteNginxConfig(const std::string& d, uint16_t port) {
    std::ofstream(d + "/nginx.conf") << zarvo::testing::NginxConfig(
        d, "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    location / { return 200 \"" +
               "zarvo tunnel e2e\\n\"; }\n  }");
  }

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("socat");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_ && *nginx_) << "nginx did not start; see " << dir_->File("error.log");
    ASSERT_TRUE(echo_ && *echo_ && after_ && *after_) << "socat did not start";
    LogTap::Get();
    t_->SetStatus(tunnel::TunnelStatus::Running);
    Install({"DOMAIN-SUFFIX,site.test,DIRECT", "DOMAIN,blocked.test,REJECT",
             "AND,((DOMAIN-KEYWORD,logic),(DST-PORT," + std::to_string(nginxPort_) + ")),DIRECT",
             "DST-PORT," + std::to_string(echoPort_) + ",DIRECT", "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve",
             "MATCH,REJECT"});
    t_->UpdateProxiesBlocking(tunnel::testing::Table({direct_, reject_, global_}));
  }

  void TearDown() override { WaitUntilNoFlow(); }

  // Flows end a little after their client does (the peer's end has to come
  // back through the relay).
  void WaitUntilNoFlow() {
    (void)WaitUntil([&] { return manager_.Size() == 0; });
    EXPECT_EQ(manager_.Size(), 0);
  }

  void Install(const std::vector<std::string>& lines) {
    tunnel::RuleList rules;
    for (const auto& line : lines) {
      auto r = rules::ParseRuleLine(line);
      ASSERT_TRUE(r) << line << ": " << r.error().Text();
      rules.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    t_->UpdateRulesBlocking(std::move(rules), {});
  }

  std::string Socks() const { return "127.0.0.1:" + std::to_string(in_.Port()); }
  std::string Url(const std::string& host) const { return "http://" + host + ":" + std::to_string(nginxPort_) + "/"; }

  // The [TCP] lines logged from a position on.
  static std::vector<std::string> TcpLines(size_t from) { return LogTap::Get().Lines(from, "[TCP] "); }

  static inline TempDir* dir_ = nullptr;
  static inline std::optional<Peer>* nginx_ = nullptr;
  static inline std::optional<Peer>* echo_ = nullptr;
  static inline std::optional<Peer>* after_ = nullptr;
  static inline uint16_t nginxPort_ = 0, echoPort_ = 0, afterPort_ = 0;

  HostsScope hosts_{{{"site.test", {IP("127.0.0.1")}},
                     {"www.site.test", {IP("127.0.0.1")}},
                     {"logic.test", {IP("127.0.0.1")}},
                     {"blocked.test", {IP("127.0.0.1")}},
                     {"other.test", {IP("127.0.0.1")}}}};
  // The manager outlives the runtime: flows still ending use it.
  statistic::Manager manager_;
  async::Runtime rt_{2};
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
  pipeline::TestInbound in_{rt_, t_, constant::Type::SOCKS5};
  constant::ProxyPtr direct_ = pipeline::NewDirect();
  constant::ProxyPtr reject_ = pipeline::NewReject();
  constant::ProxyPtr global_ = std::make_shared<tunnel::testing::Group>("GLOBAL", direct_);
};

// curl by name (the engine resolves) and by address (curl resolves),
// routed by each kind of rule; the flow keeps the name in its line.
TEST_F(TunnelE2E, CurlRoutedByRules) {
  const std::string np = std::to_string(nginxPort_);
  struct Case {
    std::string proxyFlag, host, dst, match;
  };
  const std::vector<Case> cases = {
      {"--socks5-hostname", "site.test", "site.test:" + np, "DomainSuffix(site.test)"},
      {"--socks5-hostname", "www.site.test", "www.site.test:" + np, "DomainSuffix(site.test)"},
      {"--socks5-hostname", "logic.test", "logic.test:" + np,
       "AND(((DomainKeyword,logic) && (DstPort," + np + ")))"},
      {"--socks5", "127.0.0.1", "127.0.0.1:" + np, "IPCIDR(127.0.0.0/8)"},
      {"--socks5-hostname", "127.0.0.1", "127.0.0.1:" + np, "IPCIDR(127.0.0.0/8)"},
  };
  for (const auto& c : cases) {
    size_t from = LogTap::Get().Mark();
    auto r = pipeline::Curl({c.proxyFlag, Socks(), Url(c.host)});
    EXPECT_EQ(r.exit, 0) << c.host;
    EXPECT_EQ(r.out, kBody) << c.host;
    EXPECT_EQ(TcpLines(from),
              std::vector<std::string>{"[TCP] " + in_.LastSource() + " --> " + c.dst + " match " + c.match +
                                       " using DIRECT"})
        << c.host;
  }
  WaitUntilNoFlow();
}

// REJECT: curl fails at once, and the flow still has its line.
TEST_F(TunnelE2E, RejectedFlowIsLogged) {
  // nowhere.test has no address: IP-CIDR with no-resolve passes it by, and
  // MATCH refuses it.
  for (const auto& host : {std::string("blocked.test"), std::string("nowhere.test")}) {
    size_t from = LogTap::Get().Mark();
    auto r = pipeline::Curl({"--socks5-hostname", Socks(), Url(host)});
    EXPECT_NE(r.exit, 0) << host;
    EXPECT_EQ(r.out, "") << host;
    const std::string match = host == "blocked.test" ? "Domain(blocked.test)" : "Match";
    EXPECT_EQ(TcpLines(from), std::vector<std::string>{"[TCP] " + in_.LastSource() + " --> " + host + ":" +
                                                       std::to_string(nginxPort_) + " match " + match +
                                                       " using REJECT"});
  }
}

// Global and direct modes route without the rules (MATCH,REJECT would
// refuse other.test).
TEST_F(TunnelE2E, GlobalAndDirectModes) {
  for (auto mode : {tunnel::TunnelMode::Global, tunnel::TunnelMode::Direct}) {
    t_->SetMode(mode);
    size_t from = LogTap::Get().Mark();
    auto r = pipeline::Curl({"--socks5-hostname", Socks(), Url("other.test")});
    EXPECT_EQ(r.out, kBody);
    EXPECT_EQ(TcpLines(from),
              std::vector<std::string>{"[TCP] " + in_.LastSource() + " --> other.test:" + std::to_string(nginxPort_) +
                                       (mode == tunnel::TunnelMode::Global ? " using GLOBAL" : " using DIRECT")});
  }
}

// Names the engine resolves itself: IP rules ask dnsmasq through the engine
// resolver slot once per flow, and a name dnsmasq does not know gives one
// "[DNS]" line and falls through to MATCH without a dial. DIRECT dials the
// name again through the direct-host resolver (here the same plain client,
// which keeps no cache: dnsmasq sees that second question).
TEST_F(TunnelE2E, IPRulesResolveThroughTheEngineResolver) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  const std::string queries = dir_->File("dnsmasq-queries.log");
  uint16_t dnsPort = 0;
  auto dns = zarvo::testing::StartDnsmasq(
      {"--address=/resolved.test/127.0.0.1", "--address=/unknown.test/", "--log-queries", "--log-facility=" + queries},
      &dnsPort);
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  auto client = resolver::NewUdpResolver({netip::Addr::V4Loopback(), dnsPort});
  tunnel::testing::EngineResolverScope engineDns(client);
  struct DirectScope {
    explicit DirectScope(resolver::ResolverPtr r) { resolver::DirectDialResolver().Store(std::move(r)); }
    ~DirectScope() { resolver::DirectDialResolver().Store(nullptr); }
  } directDns(client);
  Install({"IP-CIDR,127.0.0.0/8,DIRECT", "MATCH,REJECT"});

  // dnsmasq's log lines for questions about a name.
  auto asked = [&queries](const std::string& host) {
    std::ifstream in(queries);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("query[") != std::string::npos && line.find(" " + host + " from ") != std::string::npos) ++n;
    return n;
  };

  size_t from = LogTap::Get().Mark();
  auto r = pipeline::Curl({"--socks5-hostname", Socks(), Url("resolved.test")});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, kBody);
  EXPECT_EQ(TcpLines(from), std::vector<std::string>{"[TCP] " + in_.LastSource() + " --> resolved.test:" +
                                                     std::to_string(nginxPort_) +
                                                     " match IPCIDR(127.0.0.0/8) using DIRECT"});
  WaitUntilNoFlow();
  EXPECT_EQ(LogTap::Get().Lines(from, "[DNS] "), std::vector<std::string>{"[DNS] resolved.test --> 127.0.0.1"});
  EXPECT_EQ(asked("resolved.test"), 2);

  from = LogTap::Get().Mark();
  r = pipeline::Curl({"--socks5-hostname", Socks(), Url("unknown.test")});
  EXPECT_NE(r.exit, 0);
  EXPECT_EQ(TcpLines(from), std::vector<std::string>{"[TCP] " + in_.LastSource() + " --> unknown.test:" +
                                                     std::to_string(nginxPort_) + " match Match using REJECT"});
  auto dnsLines = LogTap::Get().Lines(from, "[DNS] ");
  ASSERT_EQ(dnsLines.size(), 1u);
  EXPECT_TRUE(dnsLines[0].starts_with("[DNS] resolve unknown.test error: ")) << dnsLines[0];
  EXPECT_EQ(asked("unknown.test"), 1);
}

// A SOCKS5 client of the engine's own codec.
Task<Result<net::ConnPtr>> SocksDial(uint16_t socksPort, std::string target) {
  auto c = co_await pipeline::DialFromClientIP({netip::Addr::V4Loopback(), socksPort});
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  auto addr = socks5::ParseAddr(target);
  auto bound = co_await socks5::ClientHandshake(conn, addr, socks5::kCmdConnect, std::nullopt);
  if (!bound) co_return Fail(bound.error());
  co_return conn;
}

// Writes, half-closes, and reads to the end.
Task<std::string> SendAndDrain(net::ConnPtr c, std::string data) {
  (void)co_await c->Write(BytesOf(data));
  co_await net::CloseWrite(c);
  auto all = co_await net::testutil::ReadAll(c);
  c->Close();
  co_return all ? std::string(all->begin(), all->end()) : "error: " + all.error().Text();
}

Task<std::string> EchoOnce(net::ConnPtr c, std::string data) {
  (void)co_await c->Write(BytesOf(data));
  std::vector<uint8_t> back(data.size());
  auto r = co_await net::ReadFull(c, back);
  co_return r ? std::string(back.begin(), back.end()) : "error: " + r.error().Text();
}

// socat echo and a peer that answers after the client's end: the relay
// half-closes, so the answer still comes back.
TEST_F(TunnelE2E, SocatEchoAndHalfClose) {
  const std::string big(256 * 1024, 'z');
  size_t from = LogTap::Get().Mark();
  auto echo = Await(rt_.ExecutorAt(0), SocksDial(in_.Port(), "127.0.0.1:" + std::to_string(echoPort_)));
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(Await(rt_.ExecutorAt(0), SendAndDrain(*echo, big)), big);
  auto after = Await(rt_.ExecutorAt(0), SocksDial(in_.Port(), "127.0.0.1:" + std::to_string(afterPort_)));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(Await(rt_.ExecutorAt(0), SendAndDrain(*after, "12345")), "5\nafter-eof\n");
  auto sources = in_.Sources();
  ASSERT_GE(sources.size(), 2u);
  const std::string a = sources[sources.size() - 2], b = sources.back();
  EXPECT_EQ(TcpLines(from),
            (std::vector<std::string>{"[TCP] " + a + " --> 127.0.0.1:" + std::to_string(echoPort_) + " match DstPort(" +
                                          std::to_string(echoPort_) + ") using DIRECT",
                                      "[TCP] " + b + " --> 127.0.0.1:" + std::to_string(afterPort_) +
                                          " match IPCIDR(127.0.0.0/8) using DIRECT"}));
}

// Switching the mode with flows open: the socat and curl flows of the old
// mode are reported and closed, an INNER flow stays.
TEST_F(TunnelE2E, SwitchModeWithOpenFlows) {
  pipeline::TestInbound inner(rt_, t_, constant::Type::INNER);
  const std::string echoTarget = "127.0.0.1:" + std::to_string(echoPort_);
  size_t from = LogTap::Get().Mark();
  std::vector<net::ConnPtr> open;
  for (int i = 0; i < 2; ++i) {
    auto c = Await(rt_.ExecutorAt(0), SocksDial(in_.Port(), echoTarget));
    ASSERT_TRUE(c);
    EXPECT_EQ(Await(rt_.ExecutorAt(0), EchoOnce(*c, "open")), "open");
    open.push_back(*c);
  }
  // curl keeps a telnet session to the echo peer open while its input is.
  TempDir fifoDir;
  const std::string fifo = fifoDir.File("in");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto curl = Peer::Start({"sh", "-c", "exec curl -s --interface " + pipeline::ClientIP().ToString() +
                                           " --socks5-hostname " + Socks() + " telnet://site.test:" +
                                           std::to_string(echoPort_) + " <" + fifo},
                          fifoDir.File("curl.out"));
  ASSERT_TRUE(curl);
  std::ofstream keepOpen(fifo);
  keepOpen << "from curl" << std::endl;
  // Each line is written after its flow's registration: two socat and the
  // curl flow are tracked before the INNER flow starts.
  int seen = 0;
  ASSERT_TRUE(LogTap::Get().WaitFor(from, [&](const log::Event& e) { return e.Payload.starts_with("[TCP] ") && ++seen == 3; }));
  auto innerConn = Await(rt_.ExecutorAt(0), SocksDial(inner.Port(), echoTarget));
  ASSERT_TRUE(innerConn);
  EXPECT_EQ(Await(rt_.ExecutorAt(0), EchoOnce(*innerConn, "inner")), "inner");
  ASSERT_EQ(manager_.Size(), 4);

  std::vector<std::string> retired;
  Await(rt_.ExecutorAt(0), t_->ZarvoSwitchMode(tunnel::TunnelMode::Global, [&](const statistic::TrackerInfoPtr& i) {
    retired.push_back(i->Metadata->SourceAddress() + " " + i->Metadata->RemoteAddress());
  }));
  EXPECT_EQ(retired.size(), 3u);
  // The retired flows end; curl sees its session end and exits. curl reads
  // its input with a blocking read between looks at the socket: the end of
  // its input lets it look again (it alone does not end a telnet session).
  keepOpen.close();
  for (auto& c : open) {
    auto rest = Await(rt_.ExecutorAt(0), net::testutil::ReadAll(c));
    EXPECT_TRUE(rest && rest->empty());
  }
  (void)WaitUntil([&] { return !curl->Running(); });
  EXPECT_FALSE(curl->Running());
  EXPECT_EQ(Await(rt_.ExecutorAt(0), EchoOnce(*innerConn, " still")), " still");
  EXPECT_EQ(manager_.Size(), 1);
  (*innerConn)->Close();

  auto sources = in_.Sources();
  auto innerSources = inner.Sources();
  ASSERT_EQ(innerSources.size(), 1u);
  const std::string ep = std::to_string(echoPort_);
  std::vector<std::string> want = {
      "[TCP] " + sources[sources.size() - 3] + " --> 127.0.0.1:" + ep + " match DstPort(" + ep + ") using DIRECT",
      "[TCP] " + sources[sources.size() - 2] + " --> 127.0.0.1:" + ep + " match DstPort(" + ep + ") using DIRECT",
      "[TCP] " + sources.back() + " --> site.test:" + ep + " match DomainSuffix(site.test) using DIRECT",
      "[TCP] harlun --> 127.0.0.1:" + ep + " match DstPort(" + ep + ") using DIRECT"};
  EXPECT_EQ(TcpLines(from), want);
}

// The owner of a flow from the kernel's socket tables: a process rule
// refuses curl while the test's own client passes; without a process rule
// "strict" looks nothing up.
TEST_F(TunnelE2E, ProcessRuleFindsTheRealOwner) {
  Install({"PROCESS-NAME,curl,REJECT", "MATCH,DIRECT"});
  size_t from = LogTap::Get().Mark();
  auto r = pipeline::Curl({"--socks5-hostname", Socks(), Url("site.test")});
  EXPECT_NE(r.exit, 0);
  EXPECT_EQ(r.out, "");
  const std::string np = std::to_string(nginxPort_);
  EXPECT_EQ(TcpLines(from), std::vector<std::string>{"[TCP] " + in_.LastSource() + "(curl) --> site.test:" + np +
                                                     " match ProcessName(curl) using REJECT"});

  // The test itself is no curl: looked up, named, and passed on.
  from = LogTap::Get().Mark();
  auto own = Await(rt_.ExecutorAt(0), SocksDial(in_.Port(), "127.0.0.1:" + std::to_string(echoPort_)));
  ASSERT_TRUE(own);
  // Echoed once before the client ends its side: the owner is looked up
  // while the socket is established.
  EXPECT_EQ(Await(rt_.ExecutorAt(0), EchoOnce(*own, "mine")), "mine");
  EXPECT_EQ(Await(rt_.ExecutorAt(0), SendAndDrain(*own, "")), "");
  EXPECT_EQ(TcpLines(from), std::vector<std::string>{"[TCP] " + in_.LastSource() + "(tests_tunnel_test) --> 127.0.0.1:" +
                                                     std::to_string(echoPort_) + " match Match using DIRECT"});

  // No process rule: no lookup, so no name in the line.
  Install({"MATCH,DIRECT"});
  from = LogTap::Get().Mark();
  r = pipeline::Curl({"--socks5-hostname", Socks(), Url("site.test")});
  EXPECT_EQ(r.out, kBody);
  EXPECT_EQ(TcpLines(from), std::vector<std::string>{"[TCP] " + in_.LastSource() + " --> site.test:" + np +
                                                     " match Match using DIRECT"});
}

// A program's connection from a fixed local port, bound with SO_REUSEADDR
// (so another program's connection may share the port), held open and
// closed with a reset (no TIME_WAIT: the same ends serve the next case).
std::vector<std::string> SharedPortClient(const std::string& program, uint16_t local, uint16_t to) {
  const std::string l = std::to_string(local), t = std::to_string(to);
  if (program == "socat")
    return {"socat", "-u", "SYSTEM:exec sleep 600",
            "TCP4:127.0.0.1:" + t + ",bind=127.0.0.1:" + l + ",reuseaddr,linger=0"};
  return {"perl",
          "-MSocket",
          "-e",
          "socket(my $s, PF_INET, SOCK_STREAM, 0) or die; setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) or die;"
          " setsockopt($s, SOL_SOCKET, SO_LINGER, pack('ii', 1, 0)) or die;"
          " bind($s, pack_sockaddr_in($ARGV[0], inet_aton('127.0.0.1'))) or die;"
          " connect($s, pack_sockaddr_in($ARGV[1], inet_aton('127.0.0.1'))) or die; sleep 600",
          l,
          t};
}

std::string ProgramName(const std::string& program) {
  auto p = zarvo::testing::FindProgram(program);
  return p ? std::filesystem::canonical(*p).filename().string() : program;
}

// Two programs' connections share one local port, each to a port forward
// of its own (socat's to the echo server, perl's to the other peer). Each
// flow's line and the process rule name its own program, whichever
// connection came first: the second flow is looked up while both sockets
// are there, and the cases swap which one that is over the same two
// connections, so in one of them the other program's socket is the one
// the kernel lists first.
TEST_F(TunnelE2E, SharedLocalPortNamesEachFlowsOwnProgram) {
  ZARVO_REQUIRE_PROGRAM("perl");
  Install({"PROCESS-NAME," + ProgramName("socat") + ",DIRECT",
           "PROCESS-NAME," + ProgramName("perl") + ",DIRECT", "MATCH,REJECT"});
  struct Client {
    std::string program;
    uint16_t target;
    std::unique_ptr<pipeline::TestInbound> forward;
  };
  Client socat{"socat", echoPort_, nullptr}, perl{"perl", afterPort_, nullptr};
  for (Client* c : {&socat, &perl})
    c->forward = std::make_unique<pipeline::TestInbound>(
        rt_, t_, constant::Type::TUNNEL, netip::AddrPort(netip::Addr::V4Loopback(), c->target));
  const uint16_t local = zarvo::testing::FreeTcpPort();
  ASSERT_NE(local, 0);
  const std::string source = "[TCP] 127.0.0.1:" + std::to_string(local);
  for (const auto& order : {std::vector<Client*>{&socat, &perl}, std::vector<Client*>{&perl, &socat}}) {
    SCOPED_TRACE(order.front()->program + " first");
    std::vector<Peer> running;
    for (Client* c : order) {
      const std::string name = ProgramName(c->program);
      const std::string dst = "127.0.0.1:" + std::to_string(c->target);
      size_t from = LogTap::Get().Mark();
      auto p = Peer::Start(SharedPortClient(c->program, local, c->forward->Port()),
                           dir_->File(c->program + ".log"));
      ASSERT_TRUE(p);
      running.push_back(std::move(*p));
      auto line = LogTap::Get().WaitFor(from, [&](const log::Event& e) {
        return e.Payload.starts_with(source) && e.Payload.find(" --> " + dst + " ") != std::string::npos;
      });
      ASSERT_TRUE(line) << "no flow from " << c->program;
      EXPECT_EQ(line->Payload,
                source + "(" + name + ") --> " + dst + " match ProcessName(" + name + ") using DIRECT");
    }
    running.clear();
    WaitUntilNoFlow();
  }
}

}  // namespace
}  // namespace zarvo::tunneltest
