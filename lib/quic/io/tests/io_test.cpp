// The driver over real UDP sockets on loopback: our client against our
// server, streams both ways, datagrams, and the close reaching the peer.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "lib/quic/io/io.h"
#include "lib/quic/io/tests/forwarding_packet_conn.h"
#include "lib/quic/tests/testutil.h"
#include "tests/support/coro.h"

namespace zarvo::quicio {
namespace {

namespace asio = boost::asio;

EndpointConfig LoopbackServer() {
  EndpointConfig ec;
  ec.tls = quic::testutil::TestServerTls();
  ec.connection.enable_datagrams = true;
  return ec;
}

struct LoopbackOutcome {
  std::string failure;  // empty: everything checked out
};

// The server's socket lives on server_ex, the client's on client_ex; the
// test itself runs on the server's.
// The versions of both ends (empty: the defaults) and the one they must
// end in.
struct Versions {
  std::vector<uint32_t> client, server;
  uint32_t negotiated = quic::kVersion1;
};

net::Task<LoopbackOutcome> EchoOverLoopback(net::Executor server_ex, net::Executor client_ex,
                                            Versions versions = {}) {
  LoopbackOutcome out;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto spc = net::UdpConn::Listen(server_ex, any);
  auto cpc = net::UdpConn::Listen(client_ex, any);
  if (!spc || !cpc) co_return LoopbackOutcome{"listen failed"};
  auto ec = LoopbackServer();
  if (!versions.server.empty()) ec.connection.versions = versions.server;
  auto ep = Endpoint::Listen(*spc, ec);
  ConnectionConfig cfg;
  cfg.enable_datagrams = true;
  if (!versions.client.empty()) cfg.versions = versions.client;
  auto dial = Dial(*cpc, ep->Addr(), quic::testutil::TestClientTls(), cfg);
  auto client = co_await std::move(dial);
  if (!client) co_return LoopbackOutcome{"dial: " + client.error().Text()};
  auto accept = ep->Accept();
  auto server = co_await std::move(accept);
  if (!server) co_return LoopbackOutcome{"accept: " + server.error().Text()};
  if ((*client)->TlsState().negotiated_protocol != "test") co_return LoopbackOutcome{"no ALPN"};
  if ((*client)->Core().Version() != versions.negotiated ||
      (*server)->Core().Version() != versions.negotiated)
    co_return LoopbackOutcome{"other version"};

  // 300 kB up, echoed back.
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  auto open = (*client)->OpenStreamSync();
  auto cs = co_await std::move(open);
  if (!cs) co_return LoopbackOutcome{"open: " + cs.error().Text()};
  auto w = (*cs)->Write(data);
  if (auto r = co_await std::move(w); !r || *r != data.size()) co_return LoopbackOutcome{"client write"};
  auto cw = (*cs)->CloseWrite();
  if (auto r = co_await std::move(cw); !r) co_return LoopbackOutcome{"client close write"};
  auto as = (*server)->AcceptStream();
  auto ss = co_await std::move(as);
  if (!ss) co_return LoopbackOutcome{"accept stream: " + ss.error().Text()};
  std::vector<uint8_t> got, buf(16384);
  for (;;) {
    auto rd = (*ss)->Read(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) co_return LoopbackOutcome{"server read: " + n.error().Text()};
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got != data) co_return LoopbackOutcome{"server got other bytes"};
  auto sw = (*ss)->Write(got);
  if (auto r = co_await std::move(sw); !r) co_return LoopbackOutcome{"server write"};
  auto scw = (*ss)->CloseWrite();
  (void)co_await std::move(scw);
  std::vector<uint8_t> back;
  for (;;) {
    auto rd = (*cs)->Read(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) co_return LoopbackOutcome{"client read: " + n.error().Text()};
      break;
    }
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (back != data) co_return LoopbackOutcome{"client got other bytes"};

  // A datagram (sent on the server's executor, where this runs).
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
  if (auto r = (*server)->SendDatagram(ping); !r)
    co_return LoopbackOutcome{"send datagram: " + r.error().Text()};
  auto rd = (*client)->ReceiveDatagram();
  auto dg = co_await std::move(rd);
  if (!dg || *dg != ping) co_return LoopbackOutcome{"datagram"};

  // The client's close reaches the server with its code and reason.
  (*client)->CloseWithError(0x10, "done");
  auto more = (*server)->AcceptStream();
  auto after = co_await std::move(more);
  if (after) co_return LoopbackOutcome{"stream after close"};
  if (after.error().Text() != "Application error 0x10 (remote): done")
    co_return LoopbackOutcome{"close error: " + after.error().Text()};
  const auto* app = As<ApplicationError>(after.error());
  if (!app || app->code != 0x10 || !app->remote) co_return LoopbackOutcome{"close error kind"};
  ep->Close();
  auto acc2 = ep->Accept();
  auto none = co_await std::move(acc2);
  if (none || !Is(none.error(), ErrServerClosed())) co_return LoopbackOutcome{"accept after close"};
  co_return out;
}

// Both ends on one loop, and on two loops (the client's calls hop to its
// loop and back).
TEST(QuicIo, LoopbackEchoDatagramAndClose) {
  auto& rt = zarvo::testing::TestRuntime();
  for (size_t client_loop : {0, 1}) {
    SCOPED_TRACE(client_loop);
    auto out = zarvo::testing::RunOn(rt.ExecutorAt(0),
                                     EchoOverLoopback(rt.ExecutorAt(0), rt.ExecutorAt(client_loop)));
    EXPECT_EQ(out.failure, "");
  }
}

// Final v2 from the first packet, and the compatible switch from v1 to v2
// when the server puts v2 first.
TEST(QuicIo, LoopbackInVersion2) {
  auto& rt = zarvo::testing::TestRuntime();
  const std::vector<std::pair<const char*, Versions>> cases = {
      {"v2 only", {{quic::kVersion2}, {quic::kVersion2, quic::kVersion1}, quic::kVersion2}},
      {"v1 -> v2", {{quic::kVersion1, quic::kVersion2}, {quic::kVersion2, quic::kVersion1}, quic::kVersion2}},
  };
  for (const auto& [name, versions] : cases) {
    SCOPED_TRACE(name);
    auto out = zarvo::testing::RunOn(rt.ExecutorAt(0),
                                     EchoOverLoopback(rt.ExecutorAt(0), rt.ExecutorAt(0), versions));
    EXPECT_EQ(out.failure, "");
  }
}

// A second connection with the first one's ticket: Dial returns before the
// handshake, the stream written at once arrives, and the server took it
// as early data. With accept_early the server's Accept hands the
// connection out once the 0-RTT data is accepted, and its
// HandshakeComplete resumes later. With server_io spreading connections
// the server's connection runs on the other loop, an early one from the
// middle of its handshake on.
net::Task<LoopbackOutcome> EarlyDial(bool accept_early, IoOptions server_io) {
  auto ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto spc = net::UdpConn::Listen(ex, any);
  if (!spc) co_return LoopbackOutcome{"listen failed"};
  auto ec = LoopbackServer();
  ec.tls.ticket_key = std::array<uint8_t, 32>{4};
  ec.connection.enable_0rtt = true;
  ec.accept_early = accept_early;
  const bool spread = static_cast<bool>(server_io.connection_executor);
  auto ep = Endpoint::Listen(*spc, ec, {.io = server_io});
  auto tls = quic::testutil::TestClientTls();
  tls.session_cache = tlsengine::NewSessionCache(4);
  ConnectionConfig cfg;
  cfg.enable_0rtt = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto cpc = net::UdpConn::Listen(ex, any);
    if (!cpc) co_return LoopbackOutcome{"listen failed"};
    bool early = attempt == 1;
    auto dial = Dial(*cpc, ep->Addr(), tls, cfg, early);
    auto client = co_await std::move(dial);
    if (!client) co_return LoopbackOutcome{"dial: " + client.error().Text()};
    if (early && (*client)->TlsState().handshake_complete) co_return LoopbackOutcome{"dial waited"};
    auto cs = (*client)->OpenStream();
    if (!cs) co_return LoopbackOutcome{"open: " + cs.error().Text()};
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    auto w = (*cs)->Write(hello);
    if (auto r = co_await std::move(w); !r) co_return LoopbackOutcome{"write: " + r.error().Text()};
    auto cw = (*cs)->CloseWrite();
    (void)co_await std::move(cw);
    auto accept = ep->Accept();
    auto server = co_await std::move(accept);
    if (!server) co_return LoopbackOutcome{"accept: " + server.error().Text()};
    if (((*server)->GetExecutor() != ex) != spread) co_return LoopbackOutcome{"server connection's loop"};
    auto as = (*server)->AcceptStream();
    auto ss = co_await std::move(as);
    if (!ss) co_return LoopbackOutcome{"accept stream: " + ss.error().Text()};
    std::vector<uint8_t> buf(64);
    auto rd = (*ss)->Read(buf);
    auto n = co_await std::move(rd);
    if (!n || std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) != hello)
      co_return LoopbackOutcome{"server read"};
    if ((*server)->TlsState().early_data_accepted != early) co_return LoopbackOutcome{"early data state"};
    if ((*ss)->Early() != early) co_return LoopbackOutcome{"stream not marked as it came"};
    auto hs = (*server)->HandshakeComplete();
    if (auto r = co_await std::move(hs); !r)
      co_return LoopbackOutcome{"server handshake: " + r.error().Text()};
    if (!(*server)->TlsState().handshake_complete) co_return LoopbackOutcome{"handshake not complete"};
    // The server answers; its ticket went out before the answer (CRYPTO
    // frames precede stream data), so once the answer is read the client
    // holds the ticket.
    auto sw = (*ss)->Write(hello);
    (void)co_await std::move(sw);
    auto scw = (*ss)->CloseWrite();
    (void)co_await std::move(scw);
    for (;;) {
      auto crd = (*cs)->Read(buf);
      auto got = co_await std::move(crd);
      if (!got) break;
    }
    if (!tls.session_cache->Get("quic.test")) co_return LoopbackOutcome{"no ticket"};
    (*client)->CloseWithError(0, "");
  }
  ep->Close();
  co_return LoopbackOutcome{};
}

TEST(QuicIo, EarlyDialSendsIn0Rtt) {
  auto& rt = zarvo::testing::TestRuntime();
  for (bool spread : {false, true}) {
    for (bool accept_early : {false, true}) {
      SCOPED_TRACE(std::string(spread ? "spread, " : "") + (accept_early ? "accept early" : "accept complete"));
      IoOptions io;
      if (spread) io.connection_executor = [&rt] { return rt.ExecutorAt(1); };
      auto out = zarvo::testing::RunOn(rt.ExecutorAt(0), EarlyDial(accept_early, io));
      EXPECT_EQ(out.failure, "");
    }
  }
}

// Stream deadlines as net::Conn has them: a passed one fails reads and
// writes with "i/o timeout", pending ones included, until a new one is set;
// a new one (or none) never inherits the stale expiry.
net::Task<LoopbackOutcome> Deadlines(net::Executor client_ex) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto spc = net::UdpConn::Listen(ex, any);
  auto cpc = net::UdpConn::Listen(client_ex, any);
  if (!spc || !cpc) co_return LoopbackOutcome{"listen failed"};
  auto ec = LoopbackServer();
  // A small window, so the client's writes block on the server's credit.
  ec.connection.initial_stream_window = ec.connection.max_stream_window = 16 * 1024;
  auto ep = Endpoint::Listen(*spc, ec);
  ConnectionConfig cfg;
  cfg.stream_send_buffer = 16 * 1024;
  auto dial = Dial(*cpc, ep->Addr(), quic::testutil::TestClientTls(), cfg);
  auto client = co_await std::move(dial);
  if (!client) co_return LoopbackOutcome{"dial: " + client.error().Text()};
  auto accept = ep->Accept();
  auto server = co_await std::move(accept);
  if (!server) co_return LoopbackOutcome{"accept: " + server.error().Text()};
  auto open = (*client)->OpenStreamSync();
  auto cs = co_await std::move(open);
  if (!cs) co_return LoopbackOutcome{"open: " + cs.error().Text()};
  const std::vector<uint8_t> hi = {'h', 'i'};
  auto w0 = (*cs)->Write(hi);
  if (!co_await std::move(w0)) co_return LoopbackOutcome{"first write"};
  auto as = (*server)->AcceptStream();
  auto ss = co_await std::move(as);
  if (!ss) co_return LoopbackOutcome{"accept stream: " + ss.error().Text()};
  std::vector<uint8_t> buf(64);
  auto r0 = (*ss)->Read(buf);
  if (auto n = co_await std::move(r0); !n || *n != 2) co_return LoopbackOutcome{"first read"};
  auto isTimeout = [](const Result<size_t>& r) { return !r && Is(r.error(), errs::DeadlineExceeded()); };

  // A deadline in the past fails the next read at once.
  (void)(*ss)->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
  auto r1 = (*ss)->Read(buf);
  auto past = co_await std::move(r1);
  if (!isTimeout(past)) co_return LoopbackOutcome{"past deadline: no i/o timeout"};
  if (past.error().Text() != "i/o timeout") co_return LoopbackOutcome{"text: " + past.error().Text()};
  // Data that arrived meanwhile waits for a fresh deadline, which does not
  // inherit the passed one.
  auto w1 = (*cs)->Write(hi);
  if (!co_await std::move(w1)) co_return LoopbackOutcome{"second write"};
  (void)(*ss)->SetReadDeadline(Clock::now() + std::chrono::seconds(60));
  auto r2 = (*ss)->Read(buf);
  if (auto n = co_await std::move(r2); !n || *n != 2)
    co_return LoopbackOutcome{"read under a fresh deadline: " +
                              (n ? std::string("short") : n.error().Text())};
  // A short deadline ends a read that gets nothing; clearing it afterwards
  // lets the next read wait for data again.
  (void)(*ss)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
  auto r3 = (*ss)->Read(buf);
  if (!isTimeout(co_await std::move(r3))) co_return LoopbackOutcome{"short deadline: no i/o timeout"};
  (void)(*ss)->SetReadDeadline(std::nullopt);
  auto w2 = (*cs)->Write(hi);
  if (!co_await std::move(w2)) co_return LoopbackOutcome{"third write"};
  auto r4 = (*ss)->Read(buf);
  if (auto n = co_await std::move(r4); !n || *n != 2) co_return LoopbackOutcome{"read after clearing"};

  // A write blocked on the peer's credit ends at its deadline; a past one
  // fails the next write before it takes anything.
  std::vector<uint8_t> big(1 << 20, 0x33);
  (void)(*cs)->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(50));
  auto w3 = (*cs)->Write(big);
  if (!isTimeout(co_await std::move(w3))) co_return LoopbackOutcome{"blocked write: no i/o timeout"};
  auto w4 = (*cs)->Write(hi);
  if (!isTimeout(co_await std::move(w4))) co_return LoopbackOutcome{"write after the deadline"};
  (void)(*cs)->SetWriteDeadline(std::nullopt);

  // The deadline set from another thread (the client's loop) reaches the
  // stream's reads, whether one is waiting then or comes after.
  asio::post(client_ex, [s = *ss] { (void)s->SetReadDeadline(Clock::now()); });
  for (;;) {
    auto rd = (*ss)->Read(buf);
    auto n = co_await std::move(rd);
    if (isTimeout(n)) break;
    if (!n) co_return LoopbackOutcome{"read: " + n.error().Text()};
  }
  (*client)->CloseWithError(0, "");
  ep->Close();
  co_return LoopbackOutcome{};
}

TEST(QuicIo, StreamDeadlines) {
  auto& rt = zarvo::testing::TestRuntime();
  auto out = zarvo::testing::RunOn(rt.ExecutorAt(0), Deadlines(rt.ExecutorAt(1)));
  EXPECT_EQ(out.failure, "");
}

net::Task<void> WriteAndFinish(std::shared_ptr<Stream> s, std::vector<uint8_t> data) {
  auto w = s->Write(data);
  if (auto r = co_await std::move(w); !r) co_return;
  auto cw = s->CloseWrite();
  (void)co_await std::move(cw);
}

// The client moves to a new socket in the middle of a 4 MB download (its
// calls hop from the server's loop to its own): the server follows it to
// the new address, which it validates, the old socket is closed, and the
// bytes arrive whole. With server_io spreading connections the server's
// connection runs on another loop than its socket, and the new server ID
// the client moves to reaches the endpoint's table from there.
net::Task<LoopbackOutcome> MigrateMidDownload(net::Executor client_ex, IoOptions server_io) {
  auto server_ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto spc = net::UdpConn::Listen(server_ex, any);
  auto cpc = net::UdpConn::Listen(client_ex, any);
  auto moved = net::UdpConn::Listen(client_ex, any);
  if (!spc || !cpc || !moved) co_return LoopbackOutcome{"listen failed"};
  const auto old_addr = (*cpc)->LocalAddr(), new_addr = (*moved)->LocalAddr();
  auto ep = Endpoint::Listen(*spc, LoopbackServer(), {.io = server_io});
  auto dial = Dial(*cpc, ep->Addr(), quic::testutil::TestClientTls(), ConnectionConfig{});
  auto client = co_await std::move(dial);
  if (!client) co_return LoopbackOutcome{"dial: " + client.error().Text()};
  auto accept = ep->Accept();
  auto server = co_await std::move(accept);
  if (!server) co_return LoopbackOutcome{"accept: " + server.error().Text()};
  if ((*server)->RemoteAddr() != old_addr) co_return LoopbackOutcome{"server sees another address"};

  std::vector<uint8_t> data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 4099);
  auto open = (*client)->OpenStreamSync();
  auto cs = co_await std::move(open);
  if (!cs) co_return LoopbackOutcome{"open: " + cs.error().Text()};
  const std::vector<uint8_t> get = {'g', 'e', 't'};
  auto w = (*cs)->Write(get);
  if (!co_await std::move(w)) co_return LoopbackOutcome{"client write"};
  auto as = (*server)->AcceptStream();
  auto ss = co_await std::move(as);
  if (!ss) co_return LoopbackOutcome{"accept stream: " + ss.error().Text()};
  async::Spawn(server_ex, WriteAndFinish(*ss, data));

  std::vector<uint8_t> got, buf(32768);
  bool migrated = false;
  for (;;) {
    if (!migrated && got.size() >= (1u << 20)) {
      migrated = true;
      auto m = (*client)->Migrate(*moved);
      if (auto r = co_await std::move(m); !r) co_return LoopbackOutcome{"migrate: " + r.error().Text()};
      if ((*client)->LocalAddr() != new_addr) co_return LoopbackOutcome{"client still on its old socket"};
    }
    auto rd = (*cs)->Read(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) co_return LoopbackOutcome{"client read: " + n.error().Text()};
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (got != data) co_return LoopbackOutcome{"client got other bytes"};
  if ((*server)->RemoteAddr() != new_addr) co_return LoopbackOutcome{"the server did not follow"};
  if (!(*server)->Core().PathValidated()) co_return LoopbackOutcome{"new path not validated"};
  // The old socket is closed: a read on it fails at once.
  std::vector<uint8_t> one(16);
  auto old_read = (*cpc)->ReadFrom(one);
  if (co_await std::move(old_read)) co_return LoopbackOutcome{"old socket still open"};
  (*client)->CloseWithError(0, "");
  ep->Close();
  co_return LoopbackOutcome{};
}

TEST(QuicIo, ClientMigratesMidDownload) {
  auto& rt = zarvo::testing::TestRuntime();
  for (bool spread : {false, true}) {
    SCOPED_TRACE(spread);
    IoOptions io;
    if (spread) io.connection_executor = [&rt] { return rt.ExecutorAt(1); };
    auto out = zarvo::testing::RunOn(rt.ExecutorAt(0), MigrateMidDownload(rt.ExecutorAt(1), io));
    EXPECT_EQ(out.failure, "");
  }
}

// The accept queue is bounded: with one connection waiting for Accept
// (max_accept_queue 1) the next client is refused with CONNECTION_REFUSED;
// once Accept took the first, a new client gets in.
net::Task<LoopbackOutcome> AcceptQueueBound() {
  auto ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto spc = net::UdpConn::Listen(ex, any);
  if (!spc) co_return LoopbackOutcome{"listen failed"};
  auto ec = LoopbackServer();
  ec.max_accept_queue = 1;
  auto ep = Endpoint::Listen(*spc, ec);
  std::vector<std::shared_ptr<Connection>> clients;
  for (const char* step : {"first", "refused", "after accept"}) {
    auto cpc = net::UdpConn::Listen(ex, any);
    if (!cpc) co_return LoopbackOutcome{"listen failed"};
    auto dial = Dial(*cpc, ep->Addr(), quic::testutil::TestClientTls(), ConnectionConfig{});
    auto c = co_await std::move(dial);
    if (std::string_view(step) == "refused") {
      if (c) co_return LoopbackOutcome{"a client got past the full accept queue"};
      const auto* te = As<quic::TransportError>(c.error());
      if (!te || te->code != 0x2 || c.error().Text() != "CONNECTION_REFUSED 0x2 (remote): server busy")
        co_return LoopbackOutcome{"refusal: " + c.error().Text()};
      auto accept = ep->Accept();
      if (auto a = co_await std::move(accept); !a) co_return LoopbackOutcome{"accept: " + a.error().Text()};
      continue;
    }
    if (!c) co_return LoopbackOutcome{std::string(step) + ": " + c.error().Text()};
    clients.push_back(*c);
  }
  for (auto& c : clients) c->CloseWithError(0, "");
  ep->Close();
  co_return LoopbackOutcome{};
}

TEST(QuicIo, AcceptQueueIsBounded) {
  auto out = zarvo::testing::Await(AcceptQueueBound());
  EXPECT_EQ(out.failure, "");
}

// Datagrams on loopback, counted where they are written (the clients) and
// where the server's endpoint takes them, so a test can wait until the
// endpoint has handled everything the clients sent.
struct Traffic {
  size_t written = 0, read = 0;
  bool reading = false;  // the endpoint asks for its next datagram
  async::Notifier changed;

  // Resumes once pred holds.
  net::Task<void> Until(std::function<bool()> pred) {
    for (;;) {
      uint64_t gen = changed.Generation();
      if (pred()) co_return;
      auto w = changed.Wait(gen);
      if (!co_await std::move(w)) co_return;
    }
  }
};

class Counted final : public testing::ForwardingPacketConn {
 public:
  Counted(net::PacketConnPtr inner, std::shared_ptr<Traffic> t)
      : ForwardingPacketConn(std::move(inner)), t_(std::move(t)) {}
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    t_->reading = true;
    t_->changed.Notify();
    auto rd = inner_->ReadFrom(buf);
    auto d = co_await std::move(rd);
    t_->reading = false;
    if (d) ++t_->read;
    co_return d;
  }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    ++t_->written;
    t_->changed.Notify();
    return inner_->WriteTo(buf, std::move(to));
  }

 private:
  std::shared_ptr<Traffic> t_;
};

// A client from a fresh socket whose datagrams count in t.
net::Task<Result<std::shared_ptr<Connection>>> DialCounted(netip::AddrPort server,
                                                           std::shared_ptr<Traffic> t) {
  auto ex = co_await asio::this_coro::executor;
  auto cpc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  if (!cpc) co_return Fail(cpc.error());
  auto d = Dial(std::make_shared<Counted>(*cpc, std::move(t)), server, quic::testutil::TestClientTls(),
                ConnectionConfig{});
  co_return co_await std::move(d);
}

// Clients whose handshake completed fill the accept queue, then close
// before Accept takes them: once the endpoint has their closes, the next
// client gets in, and Accept hands out that one, not the ended ones.
net::Task<LoopbackOutcome> EndedConnectionsLeaveTheQueue() {
  auto ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto spc = net::UdpConn::Listen(ex, any);
  if (!spc) co_return LoopbackOutcome{"listen failed"};
  auto clients_sent = std::make_shared<Traffic>(), server_got = std::make_shared<Traffic>();
  auto ec = LoopbackServer();
  ec.max_accept_queue = 2;
  auto ep = Endpoint::Listen(std::make_shared<Counted>(*spc, server_got), ec);
  for (int i = 0; i < 2; ++i) {
    auto d = DialCounted(ep->Addr(), clients_sent);
    auto c = co_await std::move(d);
    if (!c) co_return LoopbackOutcome{"filling the queue: " + c.error().Text()};
    const size_t before = clients_sent->written;
    (*c)->CloseWithError(0, "gone");
    auto sent = clients_sent->Until([&] { return clients_sent->written > before; });
    co_await std::move(sent);
  }
  const size_t all = clients_sent->written;
  auto taken = server_got->Until([&] { return server_got->read >= all && server_got->reading; });
  co_await std::move(taken);
  auto d = DialCounted(ep->Addr(), clients_sent);
  auto next = co_await std::move(d);
  if (!next) co_return LoopbackOutcome{"the next client: " + next.error().Text()};
  auto accept = ep->Accept();
  auto a = co_await std::move(accept);
  if (!a) co_return LoopbackOutcome{"accept: " + a.error().Text()};
  if ((*a)->CloseError()) co_return LoopbackOutcome{"accept handed out an ended connection"};
  (*next)->CloseWithError(0, "");
  ep->Close();
  co_return LoopbackOutcome{};
}

TEST(QuicIo, EndedConnectionsLeaveTheAcceptQueue) {
  auto out = zarvo::testing::Await(EndedConnectionsLeaveTheQueue());
  EXPECT_EQ(out.failure, "");
}

}  // namespace
}  // namespace zarvo::quicio
