// TUIC version 5 (our client pool and server) beside the plain QUIC
// driver and TCP on loopback, side by side in every round: bulk download,
// UDP packets per second, sequential short flows. The server's loop and
// the client's loop are one thread each.
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "engine/transport/tuic/tuic.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

namespace zarvo::tuicbench {
namespace {

using async::Task;
using Clock = std::chrono::steady_clock;

// Server and client have to agree on this id: Start registers it with its password in the server's
// Users map, and NewPool sends the same pair.
const std::array<uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// UDP payload bytes per send. At 1,200 it is under the server's relay limit of 1,373 and the 1,400
// datagram frame, but 32 over the 1,168 relay size that NewPool gives the client.
constexpr size_t kPayload = 1200;
// Both ends rely on this: Answer sends this many bytes for a short flow, and ShortTuic and
// ShortQuic fail a flow that brings back any other count.
constexpr size_t kShortBody = 1000;

// Defaults that main overrides from the command line. bulkBytes must be final before Start, which
// copies it into the servers' handlers; a later change would make the bulk checks compare against
// the wrong size. The default is 2^30, or 1,073,741,824 bytes.
struct Settings {
  uint64_t bulkBytes = uint64_t{1} << 30;
  int rounds = 3;
  int flows = 200;
  double udpSeconds = 1.0;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a task on ex and blocks the calling thread until its result is there. Call it from a thread
// that does not drive ex: get() would otherwise stop the very loop that has to finish the task.
template <class T>
T Block(const async::Executor& ex, Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  // The lambda captures nothing and takes the task and promise as parameters, because parameters
  // are kept in the coroutine frame while captures would die with the temporary lambda. The
  // promise itself stays on Block's stack, which get() holds until the value is set.
  async::Spawn(ex, [](Task<T> t, std::promise<T>* p) -> Task<void> { p->set_value(co_await std::move(t)); }(
                       std::move(t), &p));
  return f.get();
}

// The QUIC settings of the TUIC outbound and listener, on every connection
// of the bench (TUIC's and the plain ones).
quic::ConnectionConfig QuicSettings() {
  quic::ConnectionConfig q;
  // Windows in bytes: a stream starts at 1.5 MiB and may grow to 15 MiB, the connection goes from
  // about 6.4 MiB to 64 MiB. As every connection here gets the same values, flow control does not
  // favour one side of the comparison.
  q.initial_stream_window = 1572864;
  q.max_stream_window = 15728640;
  q.initial_connection_window = 6710886;
  q.max_connection_window = 67108864;
  q.max_incoming_streams = 1024;
  q.max_incoming_uni_streams = 1024;
  // The plain UDP run depends on this: UdpQuic sends datagrams and CountDatagrams receives them.
  q.enable_datagrams = true;
  q.max_datagram_frame_size = 1400;
  return q;
}

// Server side of a bulk or short flow: one byte names the size class, then
// that many bytes go back and the stream ends.
Task<void> Answer(net::ConnPtr c, uint64_t bulk) {
  uint8_t what = 0;
  auto r = co_await net::ReadFull(c, net::Bytes(&what, 1));
  if (!r) {
    c->Close();
    co_return;
  }
  // Only 'b' selects the bulk size; every other byte gets the short body.
  uint64_t left = what == 'b' ? bulk : kShortBody;
  // Filled once and sent again and again, so producing the content adds nothing per write.
  std::vector<uint8_t> buf(64 * 1024, 0x5a);
  while (left > 0) {
    // The min keeps the unsigned left from wrapping below zero. A short flow takes one write of
    // 1,000 bytes; 2^30 bytes take 16,384 writes of 65,536.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto w = co_await c->Write(net::ConstBytes(buf.data(), n));
    if (!w) break;
    left -= n;
  }
  // Fetch reads until the stream ends and closes only then, so without this half-close both sides
  // would wait for each other. A failed write also comes through here on its way to Close.
  auto cw = co_await c->CloseWrite();
  (void)cw;
  // The peer reads to the end and closes; our read sees that.
  auto end = co_await c->Read(net::Bytes(buf.data(), buf.size()));
  (void)end;
  c->Close();
}

// Client side: asks, reads to the end; the bytes read.
Task<Result<uint64_t>> Fetch(net::ConnPtr c, uint8_t what) {
  auto w = co_await c->Write(net::ConstBytes(&what, 1));
  if (!w) co_return Fail(w.error());
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto n = co_await c->Read(net::Bytes(buf.data(), buf.size()));
    // A read error and a regular end both just stop the loop, so a broken flow yields a smaller
    // count instead of an error. Callers must compare: a short flow cut after 400 bytes returns
    // 400, which ShortTuic rejects against 1,000.
    if (!n || *n == 0) break;
    got += *n;
  }
  c->Close();
  co_return got;
}

// Supplies the TUIC client's QUIC connections with their local UDP socket. The addresses passed in
// are ignored: each ListenPacket binds a new loopback socket on ex_, with a port the system picks,
// and stream dialing is refused.
class UdpDialer final : public constant::Dialer {
 public:
  explicit UdpDialer(async::Executor ex) : ex_(std::move(ex)) {}
  Task<Result<net::ConnPtr>> DialContext(async::Context, std::string, std::string) override {
    co_return Fail(Error("no streams here"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string, std::string, netip::AddrPort) override {
    auto pc = net::UdpConn::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  async::Executor ex_;
};

constant::MetadataPtr Flow() {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = netip::Addr::V4Loopback();
  m->DstPort = 9;
  return m;
}

// Holds both ends of every connection in one process. Member order matters: the executors are
// initialised from the runtimes declared above them, and the servers, declared last, are released
// before the runtimes. The handlers capture this, so the object must stay at one address once
// Start has run.
struct Bench {
  Settings set;
  async::Runtime serverRt{1}, clientRt{1};
  async::Executor sx = serverRt.ExecutorAt(0), cx = clientRt.ExecutorAt(0);
  tlsengine::ServerCertificatePtr cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  // Raised on the server's thread and read on the client's, hence atomic. They are never reset, so
  // the UDP runs work with differences.
  std::atomic<uint64_t> tuicPackets{0}, quicPackets{0};
  std::shared_ptr<tuic::Server> tuicServer;
  std::shared_ptr<quicio::Endpoint> quicServer;
  std::unique_ptr<net::TcpListener> tcpServer;

  // Used by the TUIC and the plain QUIC server alike. The protocol name has to match the one
  // DialTuic and DialPlain offer, or the handshake finds no common protocol.
  tlsengine::ServerConfig ServerTls() {
    tlsengine::ServerConfig t;
    t.certificates = {cert};
    t.alpn = {"h3"};
    return t;
  }

  // Brings up the three servers on loopback ports picked by the system. It has to run before
  // NewPool and before Run reads the ports, as those are known only after binding.
  void Start() {
    tuic::ServerOption o;
    o.TlsConfig = ServerTls();
    o.QuicConfig = QuicSettings();
    o.Users[kUser] = "secret";
    // The controller and the window of 32 are repeated in each SetCongestionController call of the
    // bench, so that TUIC and plain QUIC run under the same congestion control.
    o.CongestionController = "bbr";
    o.CWND = 32;
    o.MaxUdpRelayPacketSize = 1373;
    const uint64_t bulk = set.bulkBytes;
    // The handler is no coroutine and cannot wait for the transfer, so it spawns Answer on the
    // connection's executor and returns at once. The size is captured by value.
    o.HandleTcpFn = [bulk](net::ConnPtr c, socks5::Addr, std::string) -> Result<void> {
      async::Spawn(c->GetExecutor(), Answer(c, bulk));
      return {};
    };
    // Packets are counted and not answered, so the UDP figure covers one direction only.
    o.HandleUdpFn = [this](socks5::Addr, constant::UDPPacketPtr, std::string) -> Result<void> {
      tuicPackets.fetch_add(1, std::memory_order_relaxed);
      return {};
    };
    auto pc = net::UdpConn::Listen(sx, {netip::Addr::V4Loopback(), 0});
    auto s = tuic::Server::NewServer(std::move(o), *pc);
    if (!s) std::abort();
    tuicServer = *s;
    // The shared_ptr parameter keeps the server alive for as long as Serve runs.
    async::Spawn(sx, [](std::shared_ptr<tuic::Server> s) -> Task<void> { co_await s->Serve(); }(tuicServer));

    quic::EndpointConfig ec;
    ec.connection = QuicSettings();
    ec.tls = ServerTls();
    auto qpc = net::UdpConn::Listen(sx, {netip::Addr::V4Loopback(), 0});
    quicServer = quicio::Endpoint::Listen(*qpc, std::move(ec));
    async::Spawn(sx, ServeQuic(quicServer, bulk, &quicPackets));

    auto tl = net::TcpListener::Listen(sx, {netip::Addr::V4Loopback(), 0});
    if (!tl) std::abort();
    tcpServer = std::move(*tl);
    // The accept loop borrows the listener through a raw pointer; tcpServer keeps ownership and
    // must not be replaced while the loop runs.
    async::Spawn(sx, ServeTcp(tcpServer.get(), bulk));
  }

  // Runs until receiving fails. Relaxed order is enough because the number alone matters and no
  // other data is published through it.
  static Task<void> CountDatagrams(std::shared_ptr<quicio::Connection> c, std::atomic<uint64_t>* n) {
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      n->fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Datagrams get a coroutine of their own, so counting them goes on while this loop waits for the
  // next stream; each stream is then answered in yet another one.
  static Task<void> ServeQuicConn(std::shared_ptr<quicio::Connection> c, uint64_t bulk, std::atomic<uint64_t>* n) {
    tuic::common::SetCongestionController(*c, "bbr", 32, "");
    async::Spawn(c->GetExecutor(), CountDatagrams(c, n));
    for (;;) {
      auto s = co_await c->AcceptStream(true);
      if (!s) co_return;
      async::Spawn(c->GetExecutor(), Answer(*s, bulk));
    }
  }
  // Each connection is served in its own coroutine, so a long download does not hold up the next
  // Accept.
  static Task<void> ServeQuic(std::shared_ptr<quicio::Endpoint> ep, uint64_t bulk, std::atomic<uint64_t>* n) {
    for (;;) {
      auto c = co_await ep->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), ServeQuicConn(*c, bulk, n));
    }
  }
  static Task<void> ServeTcp(net::TcpListener* l, uint64_t bulk) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Answer(*c, bulk));
    }
  }

  static Task<Result<tuic::types::QuicConnPtr>> DialTuic(async::Context ctx, uint16_t port,
                                                          std::shared_ptr<UdpDialer> dialer) {
    auto tls = std::make_shared<ssl::Config>();
    tls->ServerName = "tuic.test";
    // The server's certificate is self-signed and would not pass verification.
    tls->InsecureSkipVerify = true;
    tls->NextProtos = {"h3"};
    auto d = tuic::common::DialQuic(std::move(ctx), "127.0.0.1:" + std::to_string(port), {}, dialer, tls,
                                    QuicSettings(), false, 0);
    auto c = co_await std::move(d);
    // The controller is set on the live connection, so only after a successful dial; a failed one
    // is passed on to the pool as it is.
    if (c) tuic::common::SetCongestionController(**c, "bbr", 32, "");
    co_return c;
  }

  // The outbound's v5 client settings (relay size 1,168, 90 streams).
  std::shared_ptr<tuic::PoolClient> NewPool() {
    auto port = tuicServer->Addr().port();
    auto dialer = std::make_shared<UdpDialer>(cx);
    tuic::v5::ClientOption o;
    o.Uuid = kUser;
    o.Password = "secret";
    o.UdpRelayMode = tuic::types::UdpRelayModeNative;
    o.MaxUdpRelayPacketSize = 1168;
    o.MaxOpenStreams = 90;
    // Port and dialer are captured by value because the pool keeps this function and calls it
    // after NewPool has returned.
    tuic::types::DialFunc dial = [port, dialer](async::Context ctx) { return DialTuic(std::move(ctx), port, dialer); };
    return std::make_shared<tuic::PoolClient>(std::nullopt, std::move(o), std::move(dial));
  }

  // Each call opens its own UDP socket and connection, so plain QUIC flows share nothing between
  // them and each pays for a full dial.
  static Task<Result<std::shared_ptr<quicio::Connection>>> DialPlain(async::Executor ex, uint16_t port) {
    auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    tlsengine::Config tls;
    tls.server_name = "quic.test";
    tls.alpn = std::vector<std::string>{"h3"};
    tls.insecure_skip_verify = true;
    auto d = quicio::Dial(*pc, {netip::Addr::V4Loopback(), port}, std::move(tls), QuicSettings());
    auto c = co_await std::move(d);
    if (c) tuic::common::SetCongestionController(**c, "bbr", 32, "");
    co_return c;
  }

  // One flow on a fresh plain QUIC connection, closed after it.
  static Task<Result<uint64_t>> FetchPlain(async::Executor ex, uint16_t port, uint8_t what) {
    auto c = co_await DialPlain(ex, port);
    if (!c) co_return Fail(c.error());
    auto s = co_await (*c)->OpenStreamSync(true);
    if (!s) co_return Fail(s.error());
    auto got = co_await Fetch(*s, what);
    (*c)->CloseWithError(0, "");
    co_return got;
  }

  // Bulk: one download of bulkBytes; MB/s (10^6 bytes a second).
  static Task<Result<double>> BulkTuic(std::shared_ptr<tuic::PoolClient> pool, uint64_t want) {
    // The clock starts before the dial, so connection setup counts, as it does in BulkQuic and
    // BulkTcp.
    const auto t0 = Clock::now();
    auto d = pool->DialContext(async::Context::Background(), Flow());
    auto c = co_await std::move(d);
    if (!c) co_return Fail(c.error());
    auto got = co_await Fetch(*c, 'b');
    // A failed fetch and a wrong byte count end in the same error, so a partial download never
    // becomes a speed.
    if (!got || *got != want) co_return Fail(Error("tuic bulk: short"));
    // With 2^30 bytes in 2 seconds this is 1,073.7 / 2, about 537 MB/s.
    co_return static_cast<double>(want) / 1e6 / Seconds(Clock::now() - t0);
  }
  static Task<Result<double>> BulkQuic(async::Executor ex, uint16_t port, uint64_t want) {
    const auto t0 = Clock::now();
    auto got = co_await FetchPlain(ex, port, 'b');
    if (!got || *got != want) co_return Fail(Error("quic bulk: short"));
    co_return static_cast<double>(want) / 1e6 / Seconds(Clock::now() - t0);
  }
  static Task<Result<double>> BulkTcp(uint16_t port, uint64_t want) {
    const auto t0 = Clock::now();
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!c) co_return Fail(c.error());
    auto got = co_await Fetch(*c, 'b');
    if (!got || *got != want) co_return Fail(Error("tcp bulk: short"));
    co_return static_cast<double>(want) / 1e6 / Seconds(Clock::now() - t0);
  }

  // UDP: 1,200-byte payloads sent as fast as the sender goes for the given
  // time; packets a second the server received.
  static Task<Result<double>> UdpTuic(std::shared_ptr<tuic::PoolClient> pool, double secs, std::atomic<uint64_t>* n) {
    auto l = pool->ListenPacket(async::Context::Background(), Flow());
    auto pc = co_await std::move(l);
    if (!pc) co_return Fail(pc.error());
    std::vector<uint8_t> payload(kPayload, 0x33);
    const netip::Destination to(netip::AddrPort{netip::Addr::V4Loopback(), 9});
    // The counter still holds earlier rounds. If it reads 50,000 here and 170,000 at the end, a
    // run of 1.0 second gives 120,000 packets a second.
    const uint64_t before = n->load();
    const auto t0 = Clock::now();
    while (Seconds(Clock::now() - t0) < secs) {
      auto w = co_await (*pc)->WriteTo(payload, to);
      if (!w) co_return Fail(w.error());
    }
    // Measured anew because the last write may end past secs. The count is read after that, so
    // packets lost or not yet handled by the server are left out: this is a rate of delivery, not
    // of sending.
    const double took = Seconds(Clock::now() - t0);
    (*pc)->Close();
    co_return static_cast<double>(n->load() - before) / took;
  }
  static Task<Result<double>> UdpQuic(async::Executor ex, uint16_t port, double secs, std::atomic<uint64_t>* n) {
    auto c = co_await DialPlain(ex, port);
    if (!c) co_return Fail(c.error());
    std::vector<uint8_t> payload(kPayload, 0x33);
    const uint64_t before = n->load();
    const auto t0 = Clock::now();
    // SendDatagram is not awaited, so this loop would otherwise hold the client's only thread for
    // the whole run. Sends 8, 16, 24 and so on re-queue the coroutine behind work already waiting
    // on ex.
    int i = 0;
    while (Seconds(Clock::now() - t0) < secs) {
      auto r = (*c)->SendDatagram(payload);
      if (!r) co_return Fail(r.error());
      // Let the connection's flush go out now and then, as awaited writes do.
      if (++i % 8 == 0) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    const double took = Seconds(Clock::now() - t0);
    (*c)->CloseWithError(0, "");
    co_return static_cast<double>(n->load() - before) / took;
  }

  // Short flows: count sequential flows of a 1,000-byte answer; flows a second.
  static Task<Result<double>> ShortTuic(std::shared_ptr<tuic::PoolClient> pool, int count) {
    // One flow at a time, each closed before the next is opened, all through the same pool.
    // Dialing is inside the timed span.
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto d = pool->DialContext(async::Context::Background(), Flow());
    auto c = co_await std::move(d);
      if (!c) co_return Fail(c.error());
      auto got = co_await Fetch(*c, 's');
      if (!got || *got != kShortBody) co_return Fail(Error("tuic flow: short"));
    }
    co_return count / Seconds(Clock::now() - t0);
  }
  // The counterpart without a pool: every flow has its own handshake, so the gap to ShortTuic
  // shows what reusing connections saves.
  static Task<Result<double>> ShortQuic(async::Executor ex, uint16_t port, int count) {
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto got = co_await FetchPlain(ex, port, 's');
      if (!got || *got != kShortBody) co_return Fail(Error("quic flow: short"));
    }
    // 200 flows in 0.5 seconds give 400 a second.
    co_return count / Seconds(Clock::now() - t0);
  }

  // Unwraps a figure or ends the process with status 1, so no row is printed from a failed round.
  // Rows of earlier rounds are already flushed.
  double Take(const char* what, Result<double> r) {
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
      std::exit(1);
    }
    return *r;
  }

  // Runs on the main thread, which Block holds through each measurement, so the runs follow one
  // another and never compete for the two loops.
  void Run() {
    Start();
    const uint16_t qport = quicServer->Addr().port(), tport = tcpServer->Addr().port();
    std::printf("round,bulk_tuic_MBps,bulk_quic_MBps,bulk_tcp_MBps,udp_tuic_pps,udp_quic_pps,flows_pool_per_s,"
                "flows_fresh_quic_per_s\n");
    for (int round = 0; round < set.rounds; ++round) {
      // A fresh pool each round: its first flow pays for the handshake.
      auto pool = NewPool();
      const double bt = Take("tuic bulk", Block(cx, BulkTuic(pool, set.bulkBytes)));
      const double bq = Take("quic bulk", Block(cx, BulkQuic(cx, qport, set.bulkBytes)));
      const double bc = Take("tcp bulk", Block(cx, BulkTcp(tport, set.bulkBytes)));
      // Uses the pool that has just done the bulk download, whereas the short flows below get a
      // new one and so include its first handshake.
      const double ut = Take("tuic udp", Block(cx, UdpTuic(pool, set.udpSeconds, &tuicPackets)));
      const double uq = Take("quic udp", Block(cx, UdpQuic(cx, qport, set.udpSeconds, &quicPackets)));
      const double ft = Take("tuic flows", Block(cx, ShortTuic(NewPool(), set.flows)));
      const double fq = Take("quic flows", Block(cx, ShortQuic(cx, qport, set.flows)));
      // The order of values must follow the header printed above.
      std::printf("%d,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f,%.0f\n", round + 1, bt, bq, bc, ut, uq, ft, fq);
      std::fflush(stdout);
    }
    tuicServer->Close();
    quicServer->Close();
    tcpServer->Close();
  }
};

}  // namespace
}  // namespace zarvo::tuicbench

// tuic_bench [ROUNDS [BULK_BYTES [FLOWS [UDP_SECONDS]]]]
int main(int argc, char** argv) {
  auto b = std::make_unique<zarvo::tuicbench::Bench>();
  // Arguments are positional: to set FLOWS, the two before it must be given too. With 0 rounds
  // only the header is printed.
  if (argc > 1) b->set.rounds = std::atoi(argv[1]);
  // Plain decimal digits only: parsing stops at the first other character, so 1e9 would be read as
  // 1 byte.
  if (argc > 2) b->set.bulkBytes = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) b->set.flows = std::atoi(argv[3]);
  if (argc > 4) b->set.udpSeconds = std::atof(argv[4]);
  b->Run();
  return 0;
}
