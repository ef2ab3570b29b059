// The round-tripper's side of the HTTP/3 request-rate run: <count> GETs of
// one path over one connection, <inflight> at a time, on one thread, like
// gtlsclient. Prints requests per second and the process's CPU time per
// request (user + system).
//
//   h3_fetch <port> <count> <inflight> <path>
//
// With "first" it measures the time to the first answer on a new
// connection through a forwarder of its own that delays every datagram by
// <delay> ms each way: once resuming with 0-RTT (the GET goes early), once
// without a ticket (handshake, then the GET).
//
//   h3_fetch first <port> <delay ms> <path>
#include <sys/resource.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "engine/common/net/udp.h"
#include "lib/h3/roundtrip.h"

using namespace zarvo;

namespace {

// Measures an HTTP/3 client over loopback in two modes, chosen by the first argument. The rate
// mode starts coroutines that draw requests from one shared counter: a single one to open the
// connection, then the measured batch. The first-answer mode builds a fresh context, delaying
// forwarder and transport for a resuming and a non-resuming client in turn, and keeps the time of
// the second of two GETs. The coroutines share their state without locks because one thread runs
// the context. Open connections and pending receives would keep that context running, so the last
// coroutine has to stop it.
struct Run {
  std::shared_ptr<h3::RoundTripper> rt;
  std::string path;
  int left = 0, done = 0, failed = 0, active = 0;
  size_t bytes = 0;
  boost::asio::io_context* io = nullptr;
};

// The shared pointer is taken by value so that the suspended coroutine's frame keeps Run alive:
// the workers are spawned detached and nothing joins them.
net::Task<void> Worker(std::shared_ptr<Run> run) {
  std::vector<uint8_t> buf(16 << 10);
  while (run->left > 0) {
    // A request is claimed before the first suspension, so no two workers take the same one. With
    // left at 1 and two workers, the first takes it to 0 and the second leaves its loop.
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
    // Finish is awaited first; if it fails, the response is not awaited at all. Either failure
    // uses up the claimed request.
    if (!co_await std::move(fin) || !co_await std::move(head)) {
      ++run->failed;
      continue;
    }
    // Each read overwrites the buffer, since only the length is kept. A body of 40 KiB needs at
    // least three reads that return data, and then one that returns 0.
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

// A single reading means little here; callers subtract two. Seconds and microseconds are summed
// apart: 1 s + 2 s and 300000 us + 900000 us give 3 + 1.2 = 4.2.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A UDP forwarder on 127.0.0.1 that holds every datagram for delay before
// passing it on, client to server and back. Each client address gets a
// socket of its own towards the server, as a new client would have.
class Delayer {
 public:
  // Port 0 lets the kernel choose, and the socket is bound on return, so Port() is valid at once.
  // The handlers capture this, so the object must stay alive for as long as the context runs.
  Delayer(boost::asio::io_context& io, uint16_t server, std::chrono::milliseconds delay)
      : io_(io),
        front_(io, {boost::asio::ip::address_v4::loopback(), 0}),
        server_(boost::asio::ip::address_v4::loopback(), server),
        delay_(delay) {
    ReadFront();
  }
  uint16_t Port() const { return front_.local_endpoint().port(); }

 private:
  using udp = boost::asio::ip::udp;
  // Held through a pointer because pending receives and timers refer to its socket and buffer,
  // which therefore must not move. Replies go to client; from merely takes the sender of the last
  // datagram.
  struct Back {
    udp::socket sock;
    udp::endpoint client, from;
    std::array<uint8_t, 65536> buf{};
    explicit Back(boost::asio::io_context& io) : sock(io, {boost::asio::ip::address_v4::loopback(), 0}) {}
  };

  // Each datagram has a timer of its own, so many can be under way at once and the delay adds
  // latency without queueing one behind another. The handler owns the timer and the bytes, but
  // holds the socket by reference, so the socket must outlive it. A failed send is dropped like a
  // lost datagram.
  void Later(udp::socket& to, std::vector<uint8_t> b, udp::endpoint dst) {
    auto t = std::make_shared<boost::asio::steady_timer>(io_, delay_);
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(b));
    t->async_wait([t, data, &to, dst](const boost::system::error_code&) {
      boost::system::error_code ec;
      to.send_to(boost::asio::buffer(*data), dst, 0, ec);
    });
  }
  void ReadFront() {
    front_.async_receive_from(
        boost::asio::buffer(fbuf_), sender_, [this](boost::system::error_code ec, size_t n) {
          if (ec) return;
          // An address not seen before gets an empty pointer from the map, which is how a new
          // client is recognised.
          auto& b = backs_[sender_];
          if (!b) {
            b = std::make_unique<Back>(io_);
            b->client = sender_;
            ReadBack(b.get());
          }
          // The bytes are copied out before the next receive is started, because that receive
          // writes into the same buffer and sender_.
          Later(b->sock, {fbuf_.begin(), fbuf_.begin() + static_cast<ptrdiff_t>(n)}, server_);
          ReadFront();
        });
  }
  void ReadBack(Back* b) {
    b->sock.async_receive_from(
        boost::asio::buffer(b->buf), b->from, [this, b](boost::system::error_code ec, size_t n) {
          if (ec) return;
          // The answer leaves through front_, so the client sees it come from the address it
          // dialled.
          Later(front_, {b->buf.begin(), b->buf.begin() + static_cast<ptrdiff_t>(n)}, b->client);
          ReadBack(b);
        });
  }

  boost::asio::io_context& io_;
  udp::socket front_;
  udp::endpoint server_, sender_;
  std::chrono::milliseconds delay_;
  std::array<uint8_t, 65536> fbuf_{};
  std::map<udp::endpoint, std::unique_ptr<Back>> backs_;
};

struct First {
  std::shared_ptr<h3::RoundTripper> rt;
  std::string path;
  double ms = 0;
  bool early = false;
  std::string failure;
  boost::asio::io_context* io = nullptr;
};

// Two GETs on two connections; the second is timed.
net::Task<void> TimedSecond(std::shared_ptr<First> f) {
  // Both rounds write ms and early, so the second round's values are the ones left. When there is
  // a session cache, the first round is what can fill it.
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<quicio::Connection> got;
    auto trace = std::make_shared<h3::ClientTrace>();
    // The callback writes to a local of this round, which stays alive while RoundTrip is awaited
    // below.
    trace->GotConn = [&got](const h3::GotConnInfo& c) { got = c.conn; };
    h3::RoundTripOpt opt;
    opt.early = true;
    opt.trace = trace;
    h3::Request req{"GET", "https", "h3.test", f->path, {{"accept", "application/dns-message"}}};
    auto op = f->rt->RoundTrip(async::Context::Background(), std::move(req), {}, opt);
    auto r = co_await std::move(op);
    if (!r) {
      f->failure = r.error().Text();
      break;
    }
    auto ra = r->stream->ReadAll();
    auto body = co_await std::move(ra);
    f->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    f->early = got && got->TlsState().early_data_accepted;
    // The stream is let go first so that its connection can count as idle and be closed; the next
    // round then has to dial again.
    r->stream.reset();
    f->rt->CloseIdleConnections();
  }
  // Also reached after a failure, as the forwarder's receives would otherwise keep run() from
  // returning.
  f->io->stop();
}

int FirstAnswer(uint16_t port, int delayMs, std::string path) {
  for (bool resume : {true, false}) {
    boost::asio::io_context io;
    const net::Executor ex = io.get_executor();
    Delayer fwd(io, port, std::chrono::milliseconds(delayMs));
    const netip::AddrPort server(netip::Addr::V4Loopback(), fwd.Port());
    auto cache = resume ? tlsengine::NewSessionCache(1) : nullptr;
    h3::TransportConfig cfg;
    cfg.dial = [ex, server, cache](async::Context,
                                   std::string) -> net::Task<Result<std::shared_ptr<quicio::Connection>>> {
      auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
      // The callback is not a coroutine, so an early error needs a small one to wrap it in a task.
      // The error is passed as a parameter, which is copied into that coroutine's frame, not
      // captured by a temporary lambda.
      if (!pc)
        return [](Error e) -> net::Task<Result<std::shared_ptr<quicio::Connection>>> {
          co_return Fail(e);
        }(pc.error());
      tlsengine::Config tls;
      tls.server_name = "h3.test";
      tls.alpn = std::vector<std::string>{"h3"};
      tls.insecure_skip_verify = true;
      tls.session_cache = cache;
      quic::ConnectionConfig qc;
      qc.enable_0rtt = true;
      return quicio::Dial(*pc, server, tls, qc, true);
    };
    auto f = std::make_shared<First>();
    f->rt = h3::RoundTripper::New(std::move(cfg));
    f->path = path;
    f->io = &io;
    boost::asio::co_spawn(io, TimedSecond(f), boost::asio::detached);
    io.run();
    (void)f->rt->Close();
    if (!f->failure.empty()) {
      std::fprintf(stderr, "first answer: %s\n", f->failure.c_str());
      return 1;
    }
    // One round trip is two delays: with 50 ms each way, an answer after 105 ms prints as 1.05 x
    // RTT.
    std::printf("%s: first answer on a new connection %.1f ms = %.2f x RTT (0-RTT accepted: %s)\n",
                resume ? "resumed with 0-RTT" : "without a ticket", f->ms, f->ms / (2.0 * delayMs),
                f->early ? "yes" : "no");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "first")
    return FirstAnswer(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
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
  // A stopped context stays stopped; without the restart the second run() would return at once and
  // no worker would run.
  io.restart();
  if (run->done != 1) {
    std::fprintf(stderr, "the first request failed\n");
    return 1;
  }
  run->left = count;
  run->done = 0;
  // Must equal the number of workers spawned below, since each takes one off as it ends and the
  // one that reaches 0 stops the context.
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
