// The round-tripper's side of the HTTP/3 request-rate run: <count> GETs of
// one path over one connection, <inflight> at a time, on one thread, like
// gtlsclient. Prints requests per second and the process's CPU time per
// request (user + system).
//
//   h3_fetch <port> <count> <inflight> <path>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/net/udp.h"
#include "lib/h3/roundtrip.h"

using namespace zarvo;

namespace {

struct Run {
  std::shared_ptr<h3::RoundTripper> rt;
  std::string path;
  int left = 0, done = 0, failed = 0, active = 0;
  size_t bytes = 0;
  boost::asio::io_context* io = nullptr;
};

net::Task<void> Worker(std::shared_ptr<Run> run) {
  std::vector<uint8_t> buf(16 << 10);
  while (run->left > 0) {
    --run->left;
    h3::Request req{"GET", "https", "h3.test", run->path, {{"accept", "application/dns-message"}}};
    auto op = run->rt->OpenRequest(async::Context::Background(), std::move(req), {});
    auto s = co_await std::move(op);
    if (!s) {
      ++run->failed;
      continue;
    }
    auto fin = (*s)->Finish();
    auto head = (*s)->ReadResponse();
    if (!co_await std::move(fin) || !co_await std::move(head)) {
      ++run->failed;
      continue;
    }
    for (;;) {
      auto rd = (*s)->ReadBody(buf);
      auto n = co_await std::move(rd);
      if (!n || *n == 0) break;
      run->bytes += *n;
    }
    ++run->done;
  }
  // The connection's loops keep the context busy: the last worker stops it.
  if (--run->active == 0) run->io->stop();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: h3_fetch <port> <count> <inflight> <path>\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]), inflight = std::atoi(argv[3]);
  boost::asio::io_context io;
  const net::Executor ex = io.get_executor();
  const netip::AddrPort server(netip::Addr::V4Loopback(), port);
  h3::TransportConfig cfg;
  cfg.dial = [ex, server](async::Context,
                          std::string) -> net::Task<Result<std::shared_ptr<quicio::Connection>>> {
    auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!pc)
      return [](Error e) -> net::Task<Result<std::shared_ptr<quicio::Connection>>> {
        co_return Fail(e);
      }(pc.error());
    tlsengine::Config tls;
    tls.server_name = "h3.test";
    tls.alpn = std::vector<std::string>{"h3"};
    tls.insecure_skip_verify = true;
    return quicio::Dial(*pc, server, tls, {});
  };
  auto run = std::make_shared<Run>();
  run->rt = h3::RoundTripper::New(std::move(cfg));
  run->path = argv[4];
  run->io = &io;
  // One request first, so that the handshake is not in the figures.
  run->left = 1;
  run->active = 1;
  boost::asio::co_spawn(io, Worker(run), boost::asio::detached);
  io.run();
  io.restart();
  if (run->done != 1) {
    std::fprintf(stderr, "the first request failed\n");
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
  std::printf("requests %d failed %d bytes %zu wall %.3f s: %.0f requests/s, %.1f us CPU per request\n",
              run->done, run->failed, run->bytes, wall, run->done / wall, cpu * 1e6 / std::max(run->done, 1));
  (void)run->rt->Close();
  return 0;
}
