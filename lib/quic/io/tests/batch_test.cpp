// The driver's socket side over real loopback sockets: bulk downloads with
// UDP segmentation on, off, refused by the kernel and over a wrapped packet
// connection; a server spreading its connections over the runtime's loops,
// on a plain and on a wrapped socket.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "lib/quic/io/io.h"
#include "lib/quic/io/tests/forwarding_packet_conn.h"
#include "lib/quic/tests/testutil.h"
#include "platform/udpbatch.h"
#include "tests/support/coro.h"

// A namespace of its own: the tests of the package build as one unit.
namespace zarvo::quicio::batch_test {
namespace {

namespace asio = boost::asio;

EndpointConfig Server() {
  EndpointConfig ec;
  ec.tls = quic::testutil::TestServerTls();
  return ec;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 131 + i / 4099 + salt);
  return d;
}

// A packet connection that is not a plain UDP socket (as the DNS dialer's
// are): the driver can only use its ReadFrom and WriteTo. It counts the
// writes and can turn them to another address.
class Wrapped final : public testing::ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  void To(netip::AddrPort a) {
    std::lock_guard lk(mu_);
    to_ = a;
  }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    writes.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      if (to_) to = netip::Destination(*to_);
    }
    return inner_->WriteTo(buf, std::move(to));
  }
  std::atomic<uint64_t> writes{0};

 private:
  std::mutex mu_;
  std::optional<netip::AddrPort> to_;
};

net::Task<Result<std::vector<uint8_t>>> ReadAll(std::shared_ptr<Stream> s) {
  std::vector<uint8_t> got, buf(65536);
  for (;;) {
    auto rd = s->Read(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return got;
      co_return Fail(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

net::Task<void> WriteAndFinish(std::shared_ptr<Stream> s, std::vector<uint8_t> data) {
  auto w = s->Write(data);
  if (auto r = co_await std::move(w); !r) co_return;
  auto cw = s->CloseWrite();
  (void)co_await std::move(cw);
}

enum class Socket : uint8_t { Plain, RefusesGso, Wrapped };

struct BulkCase {
  const char* name;
  bool gso;
  Socket socket;
  bool segmenting_after;  // the server's socket still segments runs
};

// The server (on the test's loop) sends 8 MiB to a client on the other
// loop; the bytes must arrive whole whichever way the datagrams left.
net::Task<std::string> BulkDownload(BulkCase c, net::Executor client_ex) {
  auto server_ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto udp = net::UdpConn::Listen(server_ex, any);
  auto cpc = net::UdpConn::Listen(client_ex, any);
  if (!udp || !cpc) co_return "listen failed";
  // The kernel refuses segmented sends on a socket without UDP checksums.
  if (c.socket == Socket::RefusesGso) {
    if (auto r = platform::DisableUdpChecksum((*udp)->Socket().native_handle()); !r)
      co_return "SO_NO_CHECK: " + r.error().Text();
  }
  std::shared_ptr<Wrapped> wrapped;
  net::PacketConnPtr spc = *udp;
  if (c.socket == Socket::Wrapped) spc = wrapped = std::make_shared<Wrapped>(*udp);
  IoOptions io;
  io.gso = c.gso;
  auto ep = Endpoint::Listen(spc, Server(), {.io = io});
  auto dial = Dial(*cpc, ep->Addr(), quic::testutil::TestClientTls(), ConnectionConfig{});
  auto client = co_await std::move(dial);
  if (!client) co_return "dial: " + client.error().Text();
  auto accept = ep->Accept();
  auto server = co_await std::move(accept);
  if (!server) co_return "accept: " + server.error().Text();
  auto open = (*client)->OpenStreamSync();
  auto cs = co_await std::move(open);
  if (!cs) co_return "open: " + cs.error().Text();
  const std::vector<uint8_t> get = {'g', 'e', 't'};
  auto w = (*cs)->Write(get);
  if (!co_await std::move(w)) co_return "client write";
  auto as = (*server)->AcceptStream();
  auto ss = co_await std::move(as);
  if (!ss) co_return "accept stream: " + ss.error().Text();
  const auto data = Pattern(8 << 20, 1);
  async::Spawn(server_ex, WriteAndFinish(*ss, data));
  auto read = ReadAll(*cs);
  auto got = co_await std::move(read);
  if (!got) co_return "client read: " + got.error().Text();
  if (*got != data) co_return "client got other bytes (" + std::to_string(got->size()) + ")";
  if (ep->Segmenting() != c.segmenting_after) co_return "segmenting: " + std::to_string(ep->Segmenting());
  // A wrapped connection saw every datagram through its WriteTo.
  if (wrapped && wrapped->writes.load() < data.size() / 1500) co_return "wrapped writes bypassed";
  (*client)->CloseWithError(0, "");
  ep->Close();
  co_return "";
}

TEST(QuicBatch, BulkDownloadEveryWayOut) {
  const BulkCase cases[] = {
      {"gso", true, Socket::Plain, true},
      {"gso off", false, Socket::Plain, false},
      {"gso refused by the kernel", true, Socket::RefusesGso, false},
      {"wrapped packet connection", true, Socket::Wrapped, false},
  };
  auto& rt = zarvo::testing::TestRuntime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zarvo::testing::RunOn(rt.ExecutorAt(0), BulkDownload(c, rt.ExecutorAt(1))), "");
  }
}

// Only "true" in QUIC_GO_DISABLE_GSO turns GSO off.
TEST(QuicBatch, GsoSwitch) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"false", true}, {"1", true}, {"TRUE", true}, {"true", false}};
  for (const auto& [value, gso] : cases) {
    auto io = IoOptionsFrom([&, v = value](std::string_view name) -> std::optional<std::string> {
      return name == kDisableGsoVariable ? v : std::nullopt;
    });
    EXPECT_EQ(io.gso, gso) << value.value_or("(unset)");
  }
}

// What the clients of the spreading test share.
struct Shared {
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<net::Executor> server_executors;
  std::vector<std::shared_ptr<Connection>> clients;
  int done = 0;
  async::Notifier changed;
  void Finish(std::string failure) {
    {
      std::lock_guard lk(mu);
      if (!failure.empty()) failures.push_back(std::move(failure));
      ++done;
    }
    changed.Notify();
  }
};

// Serves one connection: the request names the pattern's salt.
net::Task<void> Serve(std::shared_ptr<Connection> c) {
  auto as = c->AcceptStream();
  auto s = co_await std::move(as);
  if (!s) co_return;
  std::vector<uint8_t> req(1);
  auto rd = (*s)->Read(req);
  if (auto n = co_await std::move(rd); !n || *n != 1) co_return;
  auto w = WriteAndFinish(*s, Pattern(512 << 10, req[0]));
  co_await std::move(w);
}

net::Task<void> AcceptLoop(std::shared_ptr<Endpoint> ep, std::shared_ptr<Shared> sh, net::Executor ex) {
  for (;;) {
    auto accept = ep->Accept();
    auto c = co_await std::move(accept);
    if (!c) co_return;
    {
      std::lock_guard lk(sh->mu);
      sh->server_executors.push_back((*c)->GetExecutor());
    }
    async::Spawn(ex, Serve(*c));
  }
}

net::Task<void> Client(netip::AddrPort server, uint8_t salt, std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  auto pc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  if (!pc) co_return sh->Finish("listen");
  auto dial = Dial(*pc, server, quic::testutil::TestClientTls(), ConnectionConfig{});
  auto c = co_await std::move(dial);
  if (!c) co_return sh->Finish("dial: " + c.error().Text());
  auto open = (*c)->OpenStreamSync();
  auto s = co_await std::move(open);
  if (!s) co_return sh->Finish("open: " + s.error().Text());
  const std::vector<uint8_t> req = {salt};
  auto w = (*s)->Write(req);
  if (!co_await std::move(w)) co_return sh->Finish("write");
  auto read = ReadAll(*s);
  auto got = co_await std::move(read);
  if (!got) co_return sh->Finish("read: " + got.error().Text());
  if (*got != Pattern(512 << 10, salt)) co_return sh->Finish("other bytes from the server");
  {
    std::lock_guard lk(sh->mu);
    sh->clients.push_back(*c);
  }
  sh->Finish("");
}

net::Task<bool> WaitDone(std::shared_ptr<Shared> sh, int n) {
  for (;;) {
    uint64_t gen = sh->changed.Generation();
    {
      std::lock_guard lk(sh->mu);
      if (sh->done >= n) co_return true;
    }
    auto wait = sh->changed.Wait(gen);
    if (!co_await std::move(wait)) co_return false;
  }
}

// Sixteen clients download at once from one server whose connections move
// to the runtime's loops in turn, on a plain UDP socket and on a wrapped
// one (whose writes the moved connections hand to its loop): connections
// end up on both loops, every download arrives whole, and Close reaches
// every client wherever its server connection runs.
TEST(QuicBatch, ServerSpreadsConnectionsOverLoops) {
  auto& rt = zarvo::testing::TestRuntime();
  ASSERT_GE(rt.Size(), 2u);
  for (bool wrap : {false, true}) {
    SCOPED_TRACE(wrap ? "wrapped socket" : "plain socket");
    auto udp = net::UdpConn::Listen(rt.ExecutorAt(0), *netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(udp);
    std::shared_ptr<Wrapped> wrapped = wrap ? std::make_shared<Wrapped>(*udp) : nullptr;
    net::PacketConnPtr socket = wrapped ? net::PacketConnPtr(wrapped) : net::PacketConnPtr(*udp);
    IoOptions io;
    auto turn = std::make_shared<std::atomic<size_t>>(0);
    io.connection_executor = [&rt, turn] { return rt.ExecutorAt(turn->fetch_add(1) % rt.Size()); };
    auto ep = Endpoint::Listen(socket, Server(), {.io = io});
    auto sh = std::make_shared<Shared>();
    async::Spawn(rt.ExecutorAt(0), AcceptLoop(ep, sh, rt.ExecutorAt(0)));
    constexpr int kClients = 16;
    for (int i = 0; i < kClients; ++i)
      async::Spawn(rt.ExecutorAt(static_cast<size_t>(i) % rt.Size()),
                   Client(ep->Addr(), static_cast<uint8_t>(i), sh));
    ASSERT_TRUE(zarvo::testing::Await(WaitDone(sh, kClients)));
    std::vector<std::shared_ptr<Connection>> clients;
    {
      std::lock_guard lk(sh->mu);
      EXPECT_TRUE(sh->failures.empty()) << sh->failures.front();
      ASSERT_EQ(sh->server_executors.size(), size_t{kClients});
      std::set<size_t> loops;
      for (const auto& ex : sh->server_executors)
        for (size_t i = 0; i < rt.Size(); ++i)
          if (ex == rt.ExecutorAt(i)) loops.insert(i);
      EXPECT_EQ(loops.size(), rt.Size()) << "connections stayed on one loop";
      clients = sh->clients;
    }
    // Every server datagram went through the wrapper.
    if (wrapped) {
      EXPECT_GE(wrapped->writes.load(), uint64_t{kClients} * (512 << 10) / 1500);
    }
    ep->Close();
    for (auto& c : clients) {
      EXPECT_TRUE(zarvo::testing::Await(c->WaitClosed()));
      ASSERT_TRUE(c->CloseError());
      EXPECT_NE(c->CloseError()->Text().find("server closed"), std::string::npos) << c->CloseError()->Text();
    }
  }
}

// A second endpoint with the first one's reset key (a restarted server)
// answers the client's packets for a connection it does not know with a
// stateless reset, which ends the client's connection; the first
// endpoint's connection had moved to another loop, so its IDs went through
// the driver's table.
net::Task<std::string> ResetFromARestartedServer(net::Executor client_ex) {
  auto& rt = zarvo::testing::TestRuntime();
  auto ex = co_await asio::this_coro::executor;
  auto any = *netip::ParseAddrPort("127.0.0.1:0");
  auto a = net::UdpConn::Listen(ex, any);
  auto b = net::UdpConn::Listen(ex, any);
  auto cpc = net::UdpConn::Listen(client_ex, any);
  if (!a || !b || !cpc) co_return "listen failed";
  auto ec = Server();
  ec.reset_key = std::array<uint8_t, 32>{9};
  IoOptions io;
  io.connection_executor = [&rt] { return rt.ExecutorAt(1); };
  auto first = Endpoint::Listen(*a, ec, {.io = io});
  auto second = Endpoint::Listen(*b, ec, {.io = io});
  auto redirected = std::make_shared<Wrapped>(*cpc);
  auto dial = Dial(redirected, first->Addr(), quic::testutil::TestClientTls(), ConnectionConfig{});
  auto client = co_await std::move(dial);
  if (!client) co_return "dial: " + client.error().Text();
  auto accept = first->Accept();
  auto server = co_await std::move(accept);
  if (!server) co_return "accept: " + server.error().Text();
  if ((*server)->GetExecutor() != rt.ExecutorAt(1)) co_return "the server's connection did not move";
  redirected->To(second->Addr());
  auto open = (*client)->OpenStreamSync();
  auto s = co_await std::move(open);
  if (!s) co_return "open: " + s.error().Text();
  const std::vector<uint8_t> hi = {'h', 'i'};
  auto w = (*s)->Write(hi);
  (void)co_await std::move(w);
  auto closed = (*client)->WaitClosed();
  (void)co_await std::move(closed);
  auto err = (*client)->CloseError();
  if (!err || !Is(*err, ErrStatelessReset())) co_return "ended otherwise: " + (err ? err->Text() : "");
  first->Close();
  second->Close();
  co_return "";
}

TEST(QuicBatch, StatelessResetFromARestartedServer) {
  auto& rt = zarvo::testing::TestRuntime();
  EXPECT_EQ(zarvo::testing::RunOn(rt.ExecutorAt(0), ResetFromARestartedServer(rt.ExecutorAt(1))), "");
}

}  // namespace
}  // namespace zarvo::quicio::batch_test
