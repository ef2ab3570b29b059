// A url-test group over 500 proxies of the test SOCKS5 kind, all through one
// dante, checked against a local HTTP endpoint with a fixed added latency
// (one main and one extra URL: 1000 URL tests per check). Reference: curl
// sending the same 1000 HEAD requests through the same dante, ten at a time,
// a fresh connection each (this curl has no --fresh-connect: it asks the
// server to close with "Connection: close", which the endpoint honours).
// Prints wall times and the resident memory
// growth over repeated checks.
//
//   outbound_check_bench [repeats=100] [latency_ms=2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/tests/socks_type.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"

using namespace zarvo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using async::Task;

namespace {

int64_t RssKiB() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, rss = 0;
  f >> size >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A port nobody listens on now (the bench's own peers bind it next).
uint16_t UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Listening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = Loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Answers every HEAD with 204 after the added latency; keeps connections.
Task<void> Serve(net::ConnPtr c, std::chrono::milliseconds latency) {
  std::vector<uint8_t> buf(4096);
  std::string pending;
  auto bg = async::Context::Background();
  for (;;) {
    while (pending.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) {
        c->Close();
        co_return;
      }
      pending.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    size_t end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool close = head.find("connection: close") != std::string::npos;
    (void)co_await async::Sleep(bg, latency);
    std::string resp = close ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                             : "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n";
    std::vector<uint8_t> out(resp.begin(), resp.end());
    auto w = co_await c->Write(out);
    if (!w || close) {
      c->Close();
      co_return;
    }
  }
}

Task<void> Accept(std::shared_ptr<net::TcpListener> ln, std::chrono::milliseconds latency) {
  for (;;) {
    auto c = co_await ln->Accept();
    if (!c) co_return;
    async::Spawn(async::Runtime::Default().NextExecutor(), Serve(*c, latency));
  }
}

void Run(Task<void> t) { asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(t), asio::use_future).get(); }

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 100;
  auto latency = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 2);
  std::string dir = "/tmp/zarvo-outbound-bench-" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());

  auto ex = async::Runtime::Default().NextExecutor();
  auto lnr = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  std::shared_ptr<net::TcpListener> ln(std::move(*lnr));
  uint16_t httpPort = ln->Addr().port();
  async::Spawn(ex, Accept(ln, latency));

  uint16_t socksPort = UnusedPort();
  std::ofstream(dir + "/d.conf") << fmt::format(
      "logoutput: {0}/d.log\ninternal: 127.0.0.1 port = {1}\nexternal: 127.0.0.1\n"
      "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
      "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\nsocks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n",
      dir, socksPort);
  if (int drc = std::system(("danted -D -f " + dir + "/d.conf -p " + dir + "/d.pid").c_str()); drc != 0) {
    std::fprintf(stderr, "rc %d\n", drc);
    std::fprintf(stderr, "danted did not start\n");
    return 1;
  }
  if (!Listening(socksPort)) {
    std::fprintf(stderr, "dante does not listen\n");
    return 1;
  }

  adapter::testing::RegisterTestSocks();
  std::vector<constant::ProxyPtr> proxies;
  for (int i = 0; i < 500; ++i) {
    auto p = adapter::ParseProxy(value::Mapping{{"name", "node-" + std::to_string(i)},
                                                {"type", "test-socks5"},
                                                {"server", "127.0.0.1"},
                                                {"port", static_cast<int64_t>(socksPort)}});
    proxies.push_back(*p);
  }
  std::string mainUrl = fmt::format("http://127.0.0.1:{}/main", httpPort);
  std::string extraUrl = fmt::format("http://127.0.0.1:{}/extra", httpPort);
  auto hc = provider::NewHealthCheck(proxies, mainUrl, 5000, 0, false, {});
  hc->registerHealthCheckTask(extraUrl, {}, "", 0);
  auto pd = *provider::NewCompatibleProvider("pool", proxies, hc);
  outboundgroup::GroupCommonOption opt;
  opt.Name = "auto";
  opt.URL = extraUrl;
  auto group = *outboundgroup::NewURLTest(0, adapter::NewProxy(outbound::NewCompatible()), {pd}, opt);

  // curl: the same 1000 HEAD requests, ten at a time, fresh connections.
  {
    std::ofstream k(dir + "/curl.cfg");
    for (int i = 0; i < 500; ++i)
      for (auto& u : {mainUrl, extraUrl}) k << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  }
  auto c0 = std::chrono::steady_clock::now();
  int rc = std::system(fmt::format("curl -s --no-progress-meter -I --parallel --parallel-max 10 -H 'Connection: close' -x socks5h://127.0.0.1:{} -K {}/curl.cfg",
                                   socksPort, dir)
                           .c_str());
  double curlS = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();

  int64_t rss0 = RssKiB();
  double first = 0, best = 1e9, sum = 0;
  int64_t rss1 = 0;
  for (int r = 0; r < repeats; ++r) {
    if (r) std::this_thread::sleep_for(1100ms);  // checks within 1 s coalesce
    auto t0 = std::chrono::steady_clock::now();
    Run(group->urlTestHealthCheck());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0) {
      first = s;
      rss1 = RssKiB();
    }
    best = std::min(best, s);
    sum += s;
    if (r + 1 == 10 || r + 1 == 25 || r + 1 == 50 || r + 1 == 75 || r + 1 == repeats)
      std::printf("after %d checks: resident +%lld KiB, this check %.3f s\n", r + 1,
                  static_cast<long long>(RssKiB() - rss0), s);
  }
  int64_t rssN = RssKiB();
  int alive = 0;
  for (auto& p : proxies) alive += p->AliveForTestUrl(extraUrl);
  std::printf("curl (rc %d): %.3f s for 1000 HEAD requests\n", rc, curlS);
  std::printf("group check: first %.3f s, best %.3f s, mean %.3f s over %d checks (%.2fx curl by mean)\n", first,
              best, sum / repeats, repeats, (sum / repeats) / curlS);
  std::printf("alive for the extra URL: %d of 500; now: %s\n", alive, group->Now().c_str());
  std::printf("resident: %lld KiB before, +%lld KiB after the first check, +%lld KiB after %d checks\n",
              static_cast<long long>(rss0), static_cast<long long>(rss1 - rss0), static_cast<long long>(rssN - rss0),
              repeats);

  std::system(("kill $(cat " + dir + "/d.pid) 2>/dev/null; rm -rf " + dir).c_str());
  ln->Close();
  return 0;
}
