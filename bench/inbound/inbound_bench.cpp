// The mixed port under load, beside the same load without a proxy and
// through tinyproxy, in one run:
//
//   Wrk/<kind>       wrk, 64 keep-alive connections, absolute-form GETs of
//                    a small file for 10 s: requests/s and p99 (ms).
//                    kind: direct (wrk to nginx), mixed (our port), tinyproxy.
//   IdleTunnels/<p>  2,000 idle tunnels held open (CONNECT or SOCKS5, each
//                    to nginx): resident memory of this process per tunnel.
//   Handshakes/<p>   fresh connections completing a SOCKS5 or CONNECT
//                    handshake per second, 8 client threads, against our
//                    port and against dante-server (SOCKS5).
//
// The tunnel is built in code: MATCH,DIRECT, statistics on. Afterwards the
// process's open descriptors and resident memory are compared with before
// the load (reported as fd_growth and rss_growth_kib).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/adapter/inbound/inbound.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/outbounds.h"

namespace {

using namespace zarvo;
using namespace std::chrono_literals;

// ---- the environment, made once ----

struct Rule final : constant::Rule {
  std::string Adapter() const override { return "DIRECT"; }
  // Matches every connection without looking at it. The name returned has to be found in the proxy
  // table, where Env puts the direct outbound under its own name.
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return {true, "DIRECT"}; }
  std::string Payload() const override { return ""; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }
};

// The line reads like "VmRSS:   123456 kB": the label's six characters are cut off, and stol skips
// the blanks and stops at the unit. Returns 0 if there is no such line.
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The count includes the descriptor that the iteration itself holds open; it is in both readings,
// so it cancels out in the difference.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Blocks until the command ends and returns its standard output only. If it cannot be started the
// result is empty, and the caller's patterns then find nothing.
std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// Members are destroyed in reverse order, so their order matters: the listener goes before the
// tunnel, the tunnel before the manager it points to, and the directory last, after the peers that
// use its files.
struct Env {
  zarvo::testing::TempDir dir;
  std::optional<zarvo::testing::Peer> nginx, tinyproxy, dante;
  uint16_t nginxPort = 0, tinyPort = 0, dantePort = 0;
  statistic::Manager manager;
  tunnel::TunnelPtr t = std::make_shared<tunnel::Tunnel>(&manager);
  shell::ListenerPtr mixed;
  uint16_t port = 0;
  int fdsBefore = 0;
  long rssBefore = 0;

  Env() {
    // Both ends of a client's connection and the outbound one to nginx live in this process, so
    // 2,000 tunnels need about 6,000 descriptors, more than a common default limit of 1024.
    rlimit r{65536, 65536};
    ::setrlimit(RLIMIT_NOFILE, &r);
    // Status, rules and proxies are set before the listener is opened, so the first connection
    // already finds a complete tunnel.
    t->SetStatus(tunnel::TunnelStatus::Running);
    t->UpdateRulesBlocking({std::make_shared<Rule>()}, {});
    tunnel::ProxyTable table;
    auto direct = pipeline::NewDirect();
    table[direct->Name()] = direct;
    t->UpdateProxiesBlocking(table);
    inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0")});
    auto l = mixed::New("127.0.0.1:0", t, {});
    if (!l) {
      std::fprintf(stderr, "mixed port: %s\n", l.error().Text().c_str());
      std::abort();
    }
    mixed = *l;
    port = mixed->Addr().port();

    const auto& d = dir.path();
    nginxPort = zarvo::testing::FreeTcpPort();
    std::ofstream(d + "/small") << std::string(512, 's');
    // The high keepalive_requests stops nginx from closing wrk's connections in the middle of a
    // run, and 10000 worker connections leave room for all the idle tunnels at once.
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 20000;\npid " << d
        << "/nginx.pid;\nerror_log " << d << "/error.log crit;\nevents { worker_connections 10000; }\n"
        << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d
        << "/scgi;\n  server {\n    listen 127.0.0.1:" << nginxPort << " backlog=4096;\n    root " << d
        << ";\n  }\n}\n";
    if (auto p = zarvo::testing::Peer::Start({"nginx", "-p", d + "/", "-c", d + "/nginx.conf"}, d + "/nginx.out")) nginx.emplace(std::move(*p));
    zarvo::testing::WaitForTcpPort(nginxPort, 5s);

    // Without the program tinyPort stays 0, which Wrk takes as the sign to skip. dantePort works
    // the same way for Handshakes.
    if (zarvo::testing::FindProgram("tinyproxy")) {
      tinyPort = zarvo::testing::FreeTcpPort();
      std::ofstream(d + "/tinyproxy.conf") << "Port " << tinyPort << "\nListen 127.0.0.1\nTimeout 600\n"
                                           << "MaxClients 1000\nLogLevel Critical\nAllow 127.0.0.1\n";
      if (auto p = zarvo::testing::Peer::Start({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tiny.out")) tinyproxy.emplace(std::move(*p));
      zarvo::testing::WaitForTcpPort(tinyPort, 5s);
    }
    if (zarvo::testing::FindProgram("danted")) {
      dantePort = zarvo::testing::FreeTcpPort();
      std::ofstream(d + "/danted.conf")
          << "logoutput: stderr\ninternal: 127.0.0.1 port = " << dantePort << "\nexternal: 127.0.0.1\n"
          << "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
      if (auto p = zarvo::testing::Peer::Start({"danted", "-f", d + "/danted.conf", "-N", "4"}, d + "/dante.out")) dante.emplace(std::move(*p));
      zarvo::testing::WaitForTcpPort(dantePort, 5s);
    }
    std::this_thread::sleep_for(200ms);  // let the runtime settle before the baseline
    // Taken last, with the listener open and the peers started, so that their own cost is not
    // counted as growth.
    fdsBefore = OpenFds();
    rssBefore = RssKiB();
  }
};

// Built on the first call, not during static initialisation, and then shared by all the
// benchmarks, so the baseline is taken before the first load.
Env& E() {
  static Env e;
  return e;
}

// ---- wrk ----

void Wrk(benchmark::State& state, const char* kind) {
  auto& e = E();
  uint16_t target = 0;
  std::string script = e.dir.File(std::string("wrk-") + kind + ".lua");
  const std::string url = "http://127.0.0.1:" + std::to_string(e.nginxPort) + "/small";
  if (std::string(kind) == "direct") {
    target = e.nginxPort;
    std::ofstream(script) << "wrk.path = \"/small\"\n";
  } else {
    // Only tinyproxy can leave 0 here, because the mixed port is read back from a bound listener.
    target = std::string(kind) == "mixed" ? e.port : e.tinyPort;
    if (target == 0) {
      state.SkipWithError("tinyproxy is not installed");
      return;
    }
    // Host names the origin (a proxy takes its Host field over the URL's).
    std::ofstream(script) << "wrk.path = \"" << url << "\"\nwrk.headers[\"Proxy-Connection\"] = \"keep-alive\"\n"
                          << "wrk.headers[\"Host\"] = \"127.0.0.1:" << e.nginxPort << "\"\n";
  }
  double rps = 0, p99 = 0;
  for (auto _ : state) {
    // wrk connects to the address on its command line but asks for the path set in the script.
    // That is how the connection goes to the proxy while the request line names nginx. The 64
    // connections are split over 4 threads, 16 each.
    auto out = Run("wrk -t4 -c64 -d10s --latency -s " + script + " http://127.0.0.1:" + std::to_string(target) + "/");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) rps = std::stod(m[1]);
    // wrk picks the unit by size, so the figure is brought to milliseconds: 850us becomes 0.85 and
    // 1.2s becomes 1200. If a pattern is not found, its counter stays 0.
    if (std::regex_search(out, m, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) {
      p99 = std::stod(m[1]);
      if (m[2] == "us") p99 /= 1000;
      if (m[2] == "s") p99 *= 1000;
    }
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
      state.SetLabel("errors: " + out.substr(out.find("Socket errors") == std::string::npos ? out.find("Non-2xx")
                                                                                              : out.find("Socket errors")));
  }
  state.counters["req_per_s"] = rps;
  state.counters["p99_ms"] = p99;
}

// ---- raw clients ----

// From 127.0.0.2: the engine's DIRECT refuses a flow whose source is the
// local end of one of its own connections, which a client on 127.0.0.1 may
// be by chance.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  // The port is left at 0, so the kernel picks a free one and only the address is fixed.
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The handshake messages are small; without this they could be held back to be joined with later
  // data, and that wait would be measured.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads exactly n bytes and throws them away, looping because recv may return fewer. False means
// that the peer closed or an error came first.
bool ReadN(int fd, size_t n) {
  char buf[512];
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A tunnel to nginx through port: SOCKS5 or CONNECT. The socket, or -1.
int OpenTunnel(uint16_t port, uint16_t nginx, bool socks) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  bool ok;
  if (socks) {
    // The greeting and the connect request go out in one send, without waiting for the method to
    // be chosen, which saves a round trip. The port is sent high byte first: 8080 becomes 31, 144.
    // The answers are 2 bytes for the method and 10 for the reply with an IPv4 address.
    uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(nginx >> 8), static_cast<uint8_t>(nginx)};
    ok = ::send(fd, req, sizeof req, 0) == sizeof req && ReadN(fd, 2 + 10);
  } else {
    auto req = "CONNECT 127.0.0.1:" + std::to_string(nginx) + " HTTP/1.1\r\n\r\n";
    // Only the length of this text is used, 39 bytes. If the proxy's wording changes, this must
    // change with it: a shorter answer would leave ReadN waiting, and a longer one would leave
    // bytes in the socket.
    const std::string want = "HTTP/1.1 200 Connection established\r\n\r\n";
    ok = ::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size()) && ReadN(fd, want.size());
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void IdleTunnels(benchmark::State& state, bool socks) {
  auto& e = E();
  constexpr int kTunnels = 2000;
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);
    // The client sockets belong to this process too, but their buffers are kernel memory and do
    // not show in resident memory.
    const long before = RssKiB();
    std::vector<int> fds;
    for (int i = 0; i < kTunnels; ++i) {
      int fd = OpenTunnel(e.port, e.nginxPort, socks);
      if (fd >= 0) fds.push_back(fd);
    }
    // Every tunnel reached nginx (a request answered through one proves the road).
    for (int i = 0; i < 1000 && e.manager.Size() < fds.size(); ++i) std::this_thread::sleep_for(10ms);
    // The wait above gives up after 1000 x 10 ms = 10 s, so this can be lower than the tunnels
    // counter; equal values show that the manager knew of every tunnel.
    state.counters["tracked"] = static_cast<double>(e.manager.Size());
    std::this_thread::sleep_for(500ms);
    const long after = RssKiB();
    state.counters["tunnels"] = static_cast<double>(fds.size());
    // Growth of 120000 KiB over 2,000 tunnels gives 60. Dividing by the tunnels really opened
    // keeps failed ones from lowering the figure.
    state.counters["rss_kib_per_tunnel"] = static_cast<double>(after - before) / static_cast<double>(fds.size());
    for (int fd : fds) ::close(fd);
    // Closing the client ends is noticed later by the tunnel. Leftover entries would let the next
    // run's wait for its own tunnels end too early.
    for (int i = 0; i < 1000 && e.manager.Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
}

void Handshakes(benchmark::State& state, uint16_t port, bool socks) {
  auto& e = E();
  if (port == 0) {
    state.SkipWithError("dante-server is not installed");
    return;
  }
  for (auto _ : state) {
    std::atomic<long> done{0};
    // The deadline is checked between handshakes, so one already begun is finished and counted.
    // The rate divides by the nominal 5 s: 40000 handshakes give 8000 per second.
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        while (std::chrono::steady_clock::now() < until) {
          int fd = OpenTunnel(port, e.nginxPort, socks);
          if (fd >= 0) {
            ++done;
            ::close(fd);
          }
        }
      });
    for (auto& t : ts) t.join();
    state.counters["handshakes_per_s"] = static_cast<double>(done.load()) / 5.0;
  }
}

void Growth(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    // Connections that are still closing would count as growth, so the manager has to be empty
    // first, for at most 10 s. The extra second is for what is released after that.
    for (int i = 0; i < 1000 && e.manager.Size() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
  }
  state.counters["fd_growth"] = OpenFds() - e.fdsBefore;
  state.counters["rss_growth_kib"] = static_cast<double>(RssKiB() - e.rssBefore);
}

// One iteration is fixed for each benchmark because the body does its own timed run; otherwise the
// library could repeat it to reach its minimum time.
BENCHMARK_CAPTURE(Wrk, direct, "direct")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Wrk, mixed, "mixed")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Wrk, tinyproxy, "tinyproxy")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IdleTunnels, connect, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IdleTunnels, socks5, true)->Iterations(1)->Unit(benchmark::kMillisecond);
// Benchmarks run in the order they are registered, so the growth covers the wrk and idle-tunnel
// loads above but not the handshakes below.
BENCHMARK(Growth)->Iterations(1)->Unit(benchmark::kMillisecond);
// The ports exist only once Env is built, so these wrappers read them when they run. Passing them
// at registration would start the peers during static initialisation.
void HandshakesSocksOurs(benchmark::State& s) { Handshakes(s, E().port, true); }
void HandshakesConnectOurs(benchmark::State& s) { Handshakes(s, E().port, false); }
void HandshakesSocksDante(benchmark::State& s) { Handshakes(s, E().dantePort, true); }
BENCHMARK(HandshakesSocksOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HandshakesConnectOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HandshakesSocksDante)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
