// The DoH client's side of the DoH exchange-rate run: <count> exchanges of
// "www.example.com A" through one DNS-over-HTTPS client (engine/dns,
// NewDoHClientWithDialer), <inflight> at a time, on one thread, over HTTP/3
// ("#h3=true", UDP port) or HTTP/2 (the TLS side, TCP port) of 127.0.0.1.
// Prints exchanges per second and the process's CPU time per exchange
// (user + system); the first exchange (the handshake) is left out.
//
//   doh_exchange <h3|h2> <port> <count> <inflight>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/dns/doh.h"

using namespace zarvo;

namespace {

struct Run {
  dns::ClientPtr client;
  int left = 0, done = 0, failed = 0, active = 0;
  std::string lastError;
  boost::asio::io_context* io = nullptr;
};

net::Task<void> Worker(std::shared_ptr<Run> run) {
  while (run->left > 0) {
    const auto id = static_cast<uint16_t>(run->left--);
    dnsmsg::Msg q;
    dnsmsg::SetQuestion(q, "www.example.com.", dnsmsg::TypeA);
    q.id = id;
    auto op = run->client->ExchangeContext(async::Context::Background(), std::move(q));
    auto r = co_await std::move(op);
    if (!r || r->id != id || r->answer.empty()) {
      ++run->failed;
      if (!r) run->lastError = r.error().Text();
      continue;
    }
    ++run->done;
  }
  // The client's connection keeps the context busy: the last worker stops it.
  if (--run->active == 0) run->io->stop();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

net::Task<Result<net::ConnPtr>> Dial(uint16_t port, std::string network) {
  const auto lo = netip::Addr::V4Loopback();
  if (network == "udp") {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::UdpConn::Listen(ex, {lo, 0});
    if (!pc) co_return Fail(pc.error());
    co_return net::ConnPtr(net::NewBindPacketConn(*pc, {lo, port}));
  }
  auto c = co_await net::DialTcp({lo, port});
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

net::Task<Result<net::PacketConnPtr>> Listen() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(*pc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::string(argv[1]) != "h3" && std::string(argv[1]) != "h2")) {
    std::fprintf(stderr, "usage: doh_exchange <h3|h2> <port> <count> <inflight>\n");
    return 2;
  }
  const bool h3 = std::string(argv[1]) == "h3";
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  const int count = std::atoi(argv[3]), inflight = std::atoi(argv[4]);
  boost::asio::io_context io;
  dns::Params params{{"skip-cert-verify", "true"}};
  if (h3) params["h3"] = "true";
  dns::DoHOptions opts;
  opts.listenPacket = [](async::Context, std::string, std::string) { return Listen(); };
  auto client = dns::NewDoHClientWithDialer(
      "https://127.0.0.1:" + std::to_string(port) + "/dns-query", false, params,
      [port](async::Context, std::string network, std::string) { return Dial(port, std::move(network)); },
      opts);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto run = std::make_shared<Run>();
  run->client = *client;
  run->io = &io;
  // One exchange first, so that the handshake is not in the figures.
  run->left = 1;
  run->active = 1;
  boost::asio::co_spawn(io, Worker(run), boost::asio::detached);
  io.run();
  io.restart();
  if (run->done != 1) {
    std::fprintf(stderr, "the first exchange failed: %s\n", run->lastError.c_str());
    return 1;
  }
  run->left = count;
  run->done = 0;
  run->active = inflight;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < inflight; ++i) boost::asio::co_spawn(io, Worker(run), boost::asio::detached);
  io.run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  std::printf("%s: exchanges %d failed %d wall %.3f s: %.0f exchanges/s, %.1f us CPU per exchange%s%s\n",
              h3 ? "HTTP/3" : "HTTP/2", run->done, run->failed, wall, run->done / wall,
              cpu * 1e6 / std::max(run->done, 1), run->failed ? "; last error: " : "",
              run->lastError.c_str());
  return run->failed == 0 ? 0 : 1;
}
