// The client side of the QUIC transport benchmark: HTTP/3 over lib/h3 and
// lib/quic/io on one thread, against any HTTP/3 server on HOST:PORT
// (gtlsserver or quic_server). Three runs:
//
//   quic_client [--cc=NAME] HOST PORT bulk PATH
//       one connection, one GET of PATH; the body is read and dropped.
//   quic_client [--cc=NAME] HOST PORT handshakes PATH COUNT PARALLEL
//       COUNT connections, PARALLEL at a time, each with one GET of PATH
//       and closed once the body is in.
//   quic_client [--cc=NAME] HOST PORT idle COUNT HOLD_SECONDS [PARALLEL]
//       COUNT connections with HTTP/3 started on them and no request,
//       opened PARALLEL (16) at a time; prints "ready COUNT" once all are
//       up, holds them HOLD_SECONDS, then closes them.
//
// Each run prints one line of figures: wall time from the first dial, and
// the process's CPU time (user + system). Every connection has its own
// UDP socket, as separate clients would. --cc picks every connection's
// congestion controller (cc.h): "reno", the transport's NewReno, by default.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/quic/cc.h"
#include "engine/common/net/udp.h"
#include "lib/h3/conn.h"

using namespace zarvo;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
  netip::AddrPort server;
  std::string host, path;
  boost::asio::io_context* io = nullptr;
  // handshakes and idle
  int left = 0, done = 0, failed = 0, active = 0;
  std::string first_failure;
  std::vector<std::shared_ptr<h3::ClientConn>> held;
  // bulk
  uint64_t bytes = 0;
  int status = 0;
  benchcc::Make cc = *benchcc::Parse("reno");
};

void Failed(Run& run, const std::string& what, const Error& e) {
  ++run.failed;
  if (run.first_failure.empty()) run.first_failure = what + ": " + e.Text();
}

net::Task<Result<std::shared_ptr<h3::ClientConn>>> Connect(std::shared_ptr<Run> run) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = run->host;
  tls.alpn = std::vector<std::string>{"h3"};
  tls.insecure_skip_verify = true;
  auto d = quicio::Dial(*pc, run->server, std::move(tls), quic::ConnectionConfig{});
  auto qc = co_await std::move(d);
  if (!qc) co_return Fail(qc.error());
  (*qc)->SetCongestionControl(run->cc());
  auto n = h3::ClientConn::New(*qc);
  co_return co_await std::move(n);
}

// One GET on c; the body is counted into run->bytes.
net::Task<Result<void>> Get(std::shared_ptr<Run> run, std::shared_ptr<h3::ClientConn> c) {
  auto o = c->OpenRequest(h3::Request{"GET", "https", run->host, run->path, {{"user-agent", "quic_client"}}});
  auto s = co_await std::move(o);
  if (!s) co_return Fail(s.error());
  auto f = (*s)->Finish();
  if (auto r = co_await std::move(f); !r) co_return Fail(r.error());
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  if (!resp) co_return Fail(resp.error());
  run->status = resp->status;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto rd = (*s)->ReadBody(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return Fail(n.error());
    }
    if (*n == 0) break;
    run->bytes += *n;
  }
  if (resp->status != 200) co_return Fail(Errorf("status {}", resp->status));
  co_return Result<void>{};
}

net::Task<void> Bulk(std::shared_ptr<Run> run) {
  auto cn = Connect(run);
  auto c = co_await std::move(cn);
  if (!c) {
    Failed(*run, "connect", c.error());
  } else {
    auto g = Get(run, *c);
    if (auto r = co_await std::move(g); !r) Failed(*run, "get", r.error());
    (*c)->Close(h3::kNoError, "");
  }
  // A moment for the CONNECTION_CLOSE to leave.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await t.async_wait(boost::asio::use_awaitable);
  run->io->stop();
}

// Connections one after the other until none are left, each handed to
// use (which tells whether it did its part); the last worker stops the loop.
using Use = std::function<net::Task<bool>(std::shared_ptr<Run>, std::shared_ptr<h3::ClientConn>)>;
net::Task<void> Worker(std::shared_ptr<Run> run, Use use) {
  while (run->left > 0) {
    --run->left;
    auto cn = Connect(run);
    auto c = co_await std::move(cn);
    if (!c) {
      Failed(*run, "connect", c.error());
      continue;
    }
    auto u = use(run, *c);
    if (co_await std::move(u)) ++run->done;
  }
  if (--run->active == 0) run->io->stop();
}

// One GET, then the connection is closed.
net::Task<bool> OneGet(std::shared_ptr<Run> run, std::shared_ptr<h3::ClientConn> c) {
  auto g = Get(run, c);
  auto r = co_await std::move(g);
  if (!r) Failed(*run, "get", r.error());
  c->Close(h3::kNoError, "");
  co_return static_cast<bool>(r);
}

// Kept open once the server's SETTINGS came (its side of HTTP/3 is up).
net::Task<bool> Hold(std::shared_ptr<Run> run, std::shared_ptr<h3::ClientConn> c) {
  auto ps = c->PeerSettings();
  if (auto r = co_await std::move(ps); !r) {
    Failed(*run, "settings", r.error());
    co_return false;
  }
  run->held.push_back(std::move(c));
  co_return true;
}

void Linger(boost::asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  boost::asio::steady_timer t(io, d);
  t.async_wait([&io](const boost::system::error_code&) { io.stop(); });
  io.run();
}

int Usage() {
  std::fprintf(stderr,
               "usage: quic_client [--cc=NAME] HOST PORT bulk PATH\n"
               "       quic_client [--cc=NAME] HOST PORT handshakes PATH COUNT PARALLEL\n"
               "       quic_client [--cc=NAME] HOST PORT idle COUNT HOLD_SECONDS [PARALLEL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  benchcc::Make cc = *benchcc::Parse("reno");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--cc=", 0) == 0) {
      auto make = benchcc::Parse(std::string_view(a).substr(5));
      if (!make) {
        std::fprintf(stderr, "quic_client: %s: unknown congestion controller\n", a.c_str());
        return 2;
      }
      cc = *make;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 4) return Usage();
  auto server = netip::ParseAddrPort(pos[0] + ":" + pos[1]);
  if (!server) return Usage();
  const std::string mode = pos[2];

  boost::asio::io_context io(1);
  auto run = std::make_shared<Run>();
  run->server = *server;
  run->cc = cc;
  run->host = "h3.test";
  run->io = &io;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();

  if (mode == "bulk" && pos.size() == 4) {
    run->path = pos[3];
    boost::asio::co_spawn(io, Bulk(run), boost::asio::detached);
    io.run();
    const double wall = Since(t0), cpu = CpuSeconds() - cpu0;
    if (run->failed) {
      std::fprintf(stderr, "quic_client: %s\n", run->first_failure.c_str());
      return 1;
    }
    // A generated body ("/<bytes>") must have come whole.
    if (const auto want = std::strtoull(run->path.c_str() + 1, nullptr, 10);
        want > 0 && run->bytes != want) {
      std::fprintf(stderr, "quic_client: %llu bytes of %llu\n", static_cast<unsigned long long>(run->bytes),
                   want);
      return 1;
    }
    std::printf("bulk: %llu bytes in %.3f s: %.1f MB/s, CPU %.3f s = %.3f s/GiB\n",
                static_cast<unsigned long long>(run->bytes), wall, static_cast<double>(run->bytes) / wall / 1e6,
                cpu, cpu * static_cast<double>(1ull << 30) / static_cast<double>(std::max<uint64_t>(run->bytes, 1)));
    return 0;
  }
  if (mode == "handshakes" && pos.size() == 6) {
    run->path = pos[3];
    run->left = std::atoi(pos[4].c_str());
    const int parallel = std::max(1, std::atoi(pos[5].c_str()));
    run->active = parallel;
    for (int i = 0; i < parallel; ++i) boost::asio::co_spawn(io, Worker(run, OneGet), boost::asio::detached);
    io.run();
    const double wall = Since(t0), cpu = CpuSeconds() - cpu0;
    Linger(io, std::chrono::milliseconds(100));
    std::printf("handshakes: %d done, %d failed in %.3f s: %.0f handshakes/s, CPU %.1f us per handshake\n",
                run->done, run->failed, wall, run->done / wall, cpu * 1e6 / std::max(run->done, 1));
    if (run->failed) std::fprintf(stderr, "quic_client: first failure: %s\n", run->first_failure.c_str());
    return run->failed ? 1 : 0;
  }
  if (mode == "idle" && (pos.size() == 5 || pos.size() == 6)) {
    run->left = std::atoi(pos[3].c_str());
    const int hold = std::atoi(pos[4].c_str());
    const int parallel = pos.size() == 6 ? std::max(1, std::atoi(pos[5].c_str())) : 16;
    run->active = parallel;
    for (int i = 0; i < parallel; ++i) boost::asio::co_spawn(io, Worker(run, Hold), boost::asio::detached);
    io.run();
    const double wall = Since(t0);
    std::printf("ready %d (failed %d) in %.3f s\n", run->done, run->failed, wall);
    std::fflush(stdout);
    if (run->failed) std::fprintf(stderr, "quic_client: first failure: %s\n", run->first_failure.c_str());
    // Held with the loop running, so that the connections answer what
    // the server sends.
    Linger(io, std::chrono::seconds(hold));
    for (auto& c : run->held) c->Close(h3::kNoError, "");
    Linger(io, std::chrono::milliseconds(200));
    run->held.clear();
    return run->failed ? 1 : 0;
  }
  return Usage();
}
