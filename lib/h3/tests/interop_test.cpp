// Interop with ngtcp2's HTTP/3 programs (gtlsserver, gtlsclient) on
// loopback, an ECDSA P-256 certificate made by openssl at test time:
// our client downloads a file and generated bodies from gtlsserver, and
// gtlsclient downloads from our server.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/h3/roundtrip.h"
#include "lib/h3/tests/h3_support.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::h3 {
namespace {

namespace asio = boost::asio;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

// True once something listens on 127.0.0.1:port (UDP).
bool UdpBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  const auto key = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(f, line))
    if (line.find(key) != std::string::npos) return true;
  return false;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class NgtcpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("gtlsserver");
    ZARVO_REQUIRE_PROGRAM("gtlsclient");
    ZARVO_REQUIRE_PROGRAM("openssl");
    const auto& d = dir_.path();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                           "-subj /CN=h3.test -addext subjectAltName=DNS:h3.test -keyout " +
                           d + "/key.pem -out " + d + "/cert.pem 2>/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("mkdir -p " + d + "/htdocs " + d + "/down").c_str()), 0);
    std::mt19937 rng(7);
    file_.resize(300000);
    for (auto& b : file_) b = static_cast<uint8_t>(rng());
    std::ofstream(d + "/htdocs/file.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
  }

  // gtlsserver with extra options on a port chosen here.
  void StartServer(std::vector<std::string> extra = {}) {
    port_ = zarvo::testing::FreeUdpPort();
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", dir_.File("htdocs"),
                                     "--max-dyn-length=10000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(port_));
    argv.push_back(dir_.File("key.pem"));
    argv.push_back(dir_.File("cert.pem"));
    auto p = Peer::Start(argv, dir_.File("server.log"));
    ASSERT_TRUE(p);
    server_ = std::make_unique<Peer>(std::move(*p));
    ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return UdpBound(port_) || !server_->Running(); }));
    ASSERT_TRUE(server_->Running()) << "see " << dir_.File("server.log");
  }

  // gtlsclient's download of url from a server on port.
  std::vector<uint8_t> ClientDownload(uint16_t port, const std::string& path, const std::string& extra = "") {
    const auto cmd = "timeout 30 gtlsclient -q --exit-on-all-streams-close --download=" + dir_.File("down") +
                     " " + extra + " 127.0.0.1 " + std::to_string(port) +
                     " https://127.0.0.1:" + std::to_string(port) + path + " >" + dir_.File("client.log") +
                     " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "see " << dir_.File("client.log");
    auto name = path.substr(path.rfind('/') + 1);
    return ReadFile(dir_.File("down/" + (name.empty() ? std::string("index.html") : name)));
  }

  TempDir dir_;
  std::vector<uint8_t> file_;
  std::unique_ptr<Peer> server_;
  uint16_t port_ = 0;
};

struct Fetched {
  std::string failure;  // empty: fine
  std::vector<std::vector<uint8_t>> bodies;
  bool retried = false;  // the server asked for a Retry
  uint64_t key_updates = 0;
  quic::ByteCount datagram_size = 0;  // the path MTU found by the end
};

// GETs of the paths on one connection, one after the other.
net::Task<Fetched> FetchAll(netip::AddrPort addr, std::vector<std::string> paths,
                            quic::ConnectionConfig cfg = {}) {
  auto ex = co_await asio::this_coro::executor;
  Fetched out;
  auto d = testutil::DialH3(ex, addr, testutil::ClientTls(), std::move(cfg));
  auto c = co_await std::move(d);
  if (!c) co_return Fetched{"dial: " + c.error().Text(), {}};
  if ((*c)->Quic().TlsState().negotiated_protocol != "h3") co_return Fetched{"ALPN is not h3", {}};
  for (const auto& p : paths) {
    auto o = (*c)->OpenRequest(Request{"GET", "https", "h3.test", p, {{"user-agent", "zarvo-test"}}});
    auto s = co_await std::move(o);
    if (!s) co_return Fetched{p + ": open: " + s.error().Text(), {}};
    auto f = (*s)->Finish();
    if (auto r = co_await std::move(f); !r) co_return Fetched{p + ": finish: " + r.error().Text(), {}};
    auto rr = (*s)->ReadResponse();
    auto resp = co_await std::move(rr);
    if (!resp) co_return Fetched{p + ": response: " + resp.error().Text(), {}};
    if (resp->status != 200) co_return Fetched{p + ": status " + std::to_string(resp->status), {}};
    auto ra = (*s)->ReadAll();
    auto body = co_await std::move(ra);
    if (!body) co_return Fetched{p + ": body: " + body.error().Text(), {}};
    out.bodies.push_back(std::move(*body));
  }
  out.retried = (*c)->Quic().Stats().retried;
  out.key_updates = (*c)->Quic().Core().KeyUpdates();
  out.datagram_size = (*c)->Quic().Stats().max_datagram_size;
  (*c)->Close(kNoError, "");
  co_return out;
}

// A file and a generated body (compared with what gtlsclient gets for the
// same path), then 100 requests on one connection, by which time path MTU
// discovery has raised the datagram size to its ceiling (gtlsserver
// acknowledged the 1452-byte probe).
TEST_F(NgtcpInterop, OurClientAgainstGtlsserver) {
  StartServer();
  const auto addr = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
  auto got = zarvo::testing::Await(FetchAll(addr, {"/file.bin", "/123457"}));
  ASSERT_EQ(got.failure, "");
  ASSERT_EQ(got.bodies.size(), 2u);
  EXPECT_EQ(got.bodies[0], file_);
  EXPECT_EQ(got.bodies[1].size(), 123457u);
  EXPECT_EQ(got.bodies[1], ClientDownload(port_, "/123457"));

  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back(i % 2 ? "/file.bin" : "/" + std::to_string(i * 101));
  auto hundred = zarvo::testing::Await(FetchAll(addr, many));
  ASSERT_EQ(hundred.failure, "");
  ASSERT_EQ(hundred.bodies.size(), 100u);
  for (int i = 1; i < 100; i += 2) EXPECT_EQ(hundred.bodies[static_cast<size_t>(i)], file_) << i;
  for (int i = 0; i < 100; i += 2)
    EXPECT_EQ(hundred.bodies[static_cast<size_t>(i)].size(), size_t(i * 101)) << i;
  EXPECT_EQ(hundred.datagram_size, 1452);
}

// gtlsserver -V answers every first Initial with a Retry; a client that
// prefers version 2 (which this gtlsserver does not speak) falls back to
// version 1 after its Version Negotiation.
TEST_F(NgtcpInterop, RetryAndVersionFallback) {
  StartServer({"-V"});
  const auto addr = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
  quic::ConnectionConfig v2first;
  v2first.versions = {quic::kVersion2, quic::kVersion1};
  for (const auto& cfg : {quic::ConnectionConfig{}, v2first}) {
    auto got = zarvo::testing::Await(FetchAll(addr, {"/file.bin"}, cfg));
    ASSERT_EQ(got.failure, "");
    ASSERT_EQ(got.bodies.size(), 1u);
    EXPECT_EQ(got.bodies[0], file_);
  }
}

// Our client updates its keys every 50 packets (each update once the
// previous one is acknowledged) through an 8 MB download; gtlsserver
// follows every one and the body arrives whole. (The client acknowledges
// each batch of datagrams it reads at once, so it sends a few hundred
// packets in all.)
TEST_F(NgtcpInterop, OurClientUpdatesItsKeys) {
  StartServer();
  const auto addr = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
  quic::ConnectionConfig cfg;
  cfg.key_update_after = 50;
  auto got = zarvo::testing::Await(FetchAll(addr, {"/8000000", "/file.bin"}, cfg));
  ASSERT_EQ(got.failure, "");
  ASSERT_EQ(got.bodies.size(), 2u);
  EXPECT_EQ(got.bodies[0].size(), 8000000u);
  EXPECT_EQ(got.bodies[1], file_);
  EXPECT_GE(got.key_updates, 3u);
}

// gtlsserver -V hands a NEW_TOKEN token to a client it validated; our
// client keeps it and sends it next time, which spares it the Retry.
TEST_F(NgtcpInterop, NewTokenSparesTheRetry) {
  StartServer({"-V"});
  const auto addr = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
  quic::ConnectionConfig cfg;
  cfg.token_store = std::make_shared<quic::TokenStore>(1, 10);
  auto first = zarvo::testing::Await(FetchAll(addr, {"/file.bin"}, cfg));
  ASSERT_EQ(first.failure, "");
  EXPECT_TRUE(first.retried);
  // The token came after the handshake, before the answer was read.
  ASSERT_EQ(cfg.token_store->Count(testutil::ClientTls().server_name), 1u);
  auto second = zarvo::testing::Await(FetchAll(addr, {"/file.bin"}, cfg));
  ASSERT_EQ(second.failure, "");
  ASSERT_EQ(second.bodies.size(), 1u);
  EXPECT_EQ(second.bodies[0], file_);
  EXPECT_FALSE(second.retried);
}

// Counts the Retry packets a server socket sends (version 1 long headers
// of type 3).
class RetryCounter final : public net::PacketConn {
 public:
  explicit RetryCounter(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  std::atomic<int> retries{0};
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return pc_->ReadFrom(b); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    if (!b.empty() && (b[0] & 0xf0) == 0xf0) ++retries;
    return pc_->WriteTo(b, std::move(to));
  }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  net::PacketConnPtr pc_;
};

// Our server hands out the file; gtlsclient's download matches.
net::Task<void> ServeFile(std::shared_ptr<ServerRequest> r) {
  if (r->Req().path != "/file.bin") co_return;  // a 500 from the server
  auto wr = r->WriteResponse(Response{200, {{"content-type", "application/octet-stream"}}});
  if (!co_await std::move(wr)) co_return;
  std::mt19937 rng(7);
  std::vector<uint8_t> body(300000);
  for (auto& b : body) b = static_cast<uint8_t>(rng());
  auto wb = r->WriteBody(body);
  (void)co_await std::move(wb);
}

TEST_F(NgtcpInterop, GtlsclientAgainstOurServer) {
  auto& rt = zarvo::testing::TestRuntime();
  auto pc = net::UdpConn::Listen(rt.ExecutorAt(0), *netip::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(pc);
  auto ec = testutil::ServerConfig();
  auto pem = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  auto cert = tlsengine::ServerCertificate::FromPEM(pem(ReadFile(dir_.File("cert.pem"))),
                                                    pem(ReadFile(dir_.File("key.pem"))));
  ASSERT_TRUE(cert) << cert.error().Text();
  ec.tls.certificates = {*cert};
  auto ep = quicio::Endpoint::Listen(*pc, ec);
  auto server = std::make_shared<Server>(ServeFile);
  async::Spawn(rt.ExecutorAt(0), Server::Serve(server, ep));
  EXPECT_EQ(ClientDownload(ep->Addr().port(), "/file.bin"), file_);
  ep->Close();
}

// Our server with Retry always on: gtlsclient's download is retried once
// and keeps the NEW_TOKEN token our server sent (--token-file). Debian's
// gtlsclient (0.12) cannot read its own token file back ("Could not read
// token", against gtlsserver as well), so the reuse is shown by our
// client above and by the in-memory pairs.
TEST_F(NgtcpInterop, GtlsclientKeepsOurToken) {
  auto& rt = zarvo::testing::TestRuntime();
  auto udp = net::UdpConn::Listen(rt.ExecutorAt(0), *netip::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(udp);
  auto counter = std::make_shared<RetryCounter>(*udp);
  auto ec = testutil::ServerConfig();
  auto pem = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  auto cert = tlsengine::ServerCertificate::FromPEM(pem(ReadFile(dir_.File("cert.pem"))),
                                                    pem(ReadFile(dir_.File("key.pem"))));
  ASSERT_TRUE(cert) << cert.error().Text();
  ec.tls.certificates = {*cert};
  ec.retry = quic::RetryPolicy::Always;
  auto ep = quicio::Endpoint::Listen(counter, ec);
  auto server = std::make_shared<Server>(ServeFile);
  async::Spawn(rt.ExecutorAt(0), Server::Serve(server, ep));
  const std::string token = "--token-file=" + dir_.File("token");
  EXPECT_EQ(ClientDownload(ep->Addr().port(), "/file.bin", token), file_);
  EXPECT_EQ(counter->retries.load(), 1);
  auto kept = ReadFile(dir_.File("token"));
  EXPECT_NE(std::string(kept.begin(), kept.end()).find("BEGIN QUIC TOKEN"), std::string::npos)
      << "gtlsclient kept no token";
  ep->Close();
}

// Hands refused clients to a real server: one UDP socket towards it per
// client address; each client's datagrams go out in the order they came,
// and what the server answers goes back through our endpoint's socket.
// Everything runs on the endpoint's executor.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(net::Executor ex, netip::AddrPort server) : ex_(std::move(ex)), server_(server) {}
  quicio::HandOff Handler() {
    return [self = shared_from_this()](std::vector<uint8_t> d, netip::AddrPort from,
                                       const quicio::HandOffSend& send) {
      self->Take(std::move(d), from, send);
    };
  }
  // Ends the relay's sockets (on its executor).
  static net::Task<void> Close(std::shared_ptr<Relay> r) {
    for (auto& [addr, c] : r->clients_) c->pc->Close();
    co_return;
  }
  int clients() const { return static_cast<int>(clients_.size()); }
  std::atomic<int> forwarded{0}, answered{0};

 private:
  struct Client {
    net::PacketConnPtr pc;
    std::deque<std::vector<uint8_t>> queue;
    bool writing = false;
  };
  void Take(std::vector<uint8_t> d, netip::AddrPort from, const quicio::HandOffSend& send) {
    auto& c = clients_[from];
    if (!c) {
      auto pc = net::UdpConn::Listen(ex_, *netip::ParseAddrPort("127.0.0.1:0"));
      if (!pc) return;
      c = std::make_shared<Client>();
      c->pc = *pc;
      async::Spawn(ex_, Answers(shared_from_this(), c, send));
    }
    c->queue.push_back(std::move(d));
    if (!c->writing) {
      c->writing = true;
      async::Spawn(ex_, Forward(shared_from_this(), c));
    }
  }
  static net::Task<void> Forward(std::shared_ptr<Relay> r, std::shared_ptr<Client> c) {
    while (!c->queue.empty()) {
      auto d = std::move(c->queue.front());
      c->queue.pop_front();
      auto w = c->pc->WriteTo(d, netip::Destination(r->server_));
      if (co_await std::move(w)) ++r->forwarded;
    }
    c->writing = false;
  }
  static net::Task<void> Answers(std::shared_ptr<Relay> r, std::shared_ptr<Client> c,
                                 quicio::HandOffSend send) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto rd = c->pc->ReadFrom(buf);
      auto got = co_await std::move(rd);
      if (!got) co_return;
      auto s = send(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)));
      if (!co_await std::move(s)) co_return;
      ++r->answered;
    }
  }

  net::Executor ex_;
  netip::AddrPort server_;
  std::map<netip::AddrPort, std::shared_ptr<Client>> clients_;
};

net::Task<void> CountRequest(std::shared_ptr<std::atomic<int>> n, std::shared_ptr<ServerRequest>) {
  ++*n;
  co_return;
}

// Our endpoint refuses every ClientHello and hands the client to
// gtlsserver through the relay: gtlsclient, talking to our port only,
// downloads gtlsserver's file byte for byte, and our server never saw a
// connection.
TEST_F(NgtcpInterop, GtlsclientHandedOffToGtlsserver) {
  StartServer();
  auto& rt = zarvo::testing::TestRuntime();
  auto pc = net::UdpConn::Listen(rt.ExecutorAt(0), *netip::ParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(pc);
  auto ec = testutil::ServerConfig();
  auto refused = std::make_shared<std::atomic<int>>(0);
  ec.tls.on_client_hello = [refused](const tlsengine::ClientHelloInfo&) -> Result<void> {
    ++*refused;
    return Fail(Error("handed off"));
  };
  auto relay =
      std::make_shared<Relay>(rt.ExecutorAt(0), *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_)));
  quicio::ListenOptions opts;
  opts.hand_off = relay->Handler();
  auto ep = quicio::Endpoint::Listen(*pc, ec, opts);
  auto served = std::make_shared<std::atomic<int>>(0);
  auto server = std::make_shared<Server>(
      [served](std::shared_ptr<ServerRequest> r) { return CountRequest(served, std::move(r)); });
  async::Spawn(rt.ExecutorAt(0), Server::Serve(server, ep));
  EXPECT_TRUE(ClientDownload(ep->Addr().port(), "/file.bin") == file_) << "the download differs";
  EXPECT_EQ(refused->load(), 1);
  EXPECT_EQ(served->load(), 0);
  EXPECT_GT(relay->forwarded.load(), 2);
  EXPECT_GT(relay->answered.load(), 2);
  ep->Close();
  zarvo::testing::RunOn(rt.ExecutorAt(0), Relay::Close(relay));
  EXPECT_EQ(relay->clients(), 1);
}

// What our server saw of gtlsclient's requests.
struct Seen {
  std::atomic<int> requests{0}, early{0};  // early: on connections that took 0-RTT
  std::atomic<int> marked{0};              // requests marked as sent in 0-RTT
  std::atomic<uint64_t> key_updates{0};
};

// Serves /file.bin as ServeFile does; "/until-key-update" sends a first
// chunk, then 50 bytes every 10 ms until the connection's keys were updated
// (or 20 s passed), then the rest of 200,000 bytes. A client's key update
// shows only in the next packet it sends, and a downloading client sends
// only acknowledgements: the trickle keeps them coming after its update.
net::Task<void> Record(std::shared_ptr<Seen> seen, std::shared_ptr<ServerRequest> r) {
  ++seen->requests;
  if (r->QuicConn()->TlsState().early_data_accepted) ++seen->early;
  if (r->Req().early) ++seen->marked;
  if (r->Req().path != "/until-key-update") {
    auto s = ServeFile(r);
    co_await std::move(s);
    co_return;
  }
  auto wr = r->WriteResponse(Response{200, {}});
  if (!co_await std::move(wr)) co_return;
  std::vector<uint8_t> chunk(100000, 0x61);
  auto w1 = r->WriteBody(chunk);
  if (!co_await std::move(w1)) co_return;
  auto qc = r->QuicConn();
  asio::steady_timer t(co_await asio::this_coro::executor);
  const std::vector<uint8_t> drop(50, 0x62);
  size_t rest = chunk.size();
  for (int i = 0; i < 2000 && qc->Core().KeyUpdates() == 0; ++i) {
    auto wd = r->WriteBody(drop);
    if (!co_await std::move(wd)) co_return;
    rest -= drop.size();
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  seen->key_updates = qc->Core().KeyUpdates();
  chunk.resize(rest);
  auto w2 = r->WriteBody(chunk);
  (void)co_await std::move(w2);
}

Handler Recording(std::shared_ptr<Seen> seen) {
  return [seen](std::shared_ptr<ServerRequest> r) { return Record(seen, std::move(r)); };
}

// Our HTTP/3 server with gtlsclient's certificate, 0-RTT on, serving
// connections from the moment their 0-RTT is accepted; versions (empty:
// the default) in the server's order of preference.
std::shared_ptr<quicio::Endpoint> OurServer(TempDir& dir, Handler h, std::vector<uint32_t> versions = {}) {
  auto& rt = zarvo::testing::TestRuntime();
  auto pc = net::UdpConn::Listen(rt.ExecutorAt(0), *netip::ParseAddrPort("127.0.0.1:0"));
  EXPECT_TRUE(pc);
  if (!pc) return nullptr;
  auto ec = testutil::ServerConfig();
  auto pem = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  auto cert = tlsengine::ServerCertificate::FromPEM(pem(ReadFile(dir.File("cert.pem"))),
                                                    pem(ReadFile(dir.File("key.pem"))));
  EXPECT_TRUE(cert);
  if (!cert) return nullptr;
  ec.tls.certificates = {*cert};
  ec.tls.ticket_key = std::array<uint8_t, 32>{5};
  ec.connection.enable_0rtt = true;
  ec.accept_early = true;
  if (!versions.empty()) ec.connection.versions = std::move(versions);
  auto ep = quicio::Endpoint::Listen(*pc, ec);
  async::Spawn(rt.ExecutorAt(0), Server::Serve(std::make_shared<Server>(std::move(h)), ep));
  return ep;
}

// gtlsclient updates its keys 100 ms after its handshake is confirmed
// (--key-update); our server follows and the download completes.
TEST_F(NgtcpInterop, GtlsclientUpdatesItsKeys) {
  auto seen = std::make_shared<Seen>();
  auto ep = OurServer(dir_, Recording(seen));
  ASSERT_TRUE(ep);
  auto body = ClientDownload(ep->Addr().port(), "/until-key-update", "--key-update=100ms");
  EXPECT_EQ(body.size(), 200000u);
  EXPECT_EQ(seen->key_updates.load(), 1u);
  ep->Close();
}

// gtlsclient's own choices against our server: an unknown first version
// (our Version Negotiation brings it to v1), its three congestion
// controllers, and 10% of the packets lost each way by gtlsclient itself.
TEST_F(NgtcpInterop, GtlsclientOptionsAgainstOurServer) {
  auto seen = std::make_shared<Seen>();
  auto ep = OurServer(dir_, Recording(seen));
  ASSERT_TRUE(ep);
  for (const char* extra :
       {"-v 0x1a2a3a4a --preferred-versions=v1", "--cc=reno", "--cc=cubic", "--cc=bbr", "-r 0.1 -t 0.1"}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(ClientDownload(ep->Addr().port(), "/file.bin", extra), file_);
  }
  ep->Close();
}

// Our server putting v2 first switches only to versions the client lists:
// gtlsclient's first Initial is v1 and it lists v1 and a draft of v2 as
// its other versions, so the connection stays in v1 and the download
// completes.
TEST_F(NgtcpInterop, GtlsclientStaysInV1WithOurV2FirstServer) {
  auto seen = std::make_shared<Seen>();
  auto ep = OurServer(dir_, Recording(seen), {quic::kVersion2, quic::kVersion1});
  ASSERT_TRUE(ep);
  EXPECT_EQ(ClientDownload(ep->Addr().port(), "/file.bin", "--other-versions=v1,v2draft"), file_);
  EXPECT_EQ(seen->requests.load(), 1);
  ep->Close();
}

// gtlsclient resumes with the ticket and transport parameters of its first
// connection (--session-file, --tp-file) and sends its request in 0-RTT,
// which our server accepts and serves marked as early.
TEST_F(NgtcpInterop, GtlsclientSendsEarlyData) {
  auto seen = std::make_shared<Seen>();
  auto ep = OurServer(dir_, Recording(seen));
  ASSERT_TRUE(ep);
  const std::string resume = "--session-file=" + dir_.File("session") + " --tp-file=" + dir_.File("tp");
  EXPECT_EQ(ClientDownload(ep->Addr().port(), "/file.bin", resume), file_);
  EXPECT_EQ(seen->early.load(), 0);
  EXPECT_EQ(ClientDownload(ep->Addr().port(), "/file.bin", resume), file_);
  EXPECT_EQ(seen->requests.load(), 2);
  EXPECT_EQ(seen->early.load(), 1) << "the resumed request did not come in 0-RTT";
  EXPECT_EQ(seen->marked.load(), 1);
  ep->Close();
}

// The round-tripper against gtlsserver: a DNS-over-HTTPS style GET of a
// file, then, on a new connection with the first one's ticket, the same
// GET sent as 0-RTT early data (the server's debug log shows it).
net::Task<std::string> EarlyGets(netip::AddrPort addr, std::vector<uint8_t> want) {
  auto ex = co_await asio::this_coro::executor;
  auto tls = testutil::ClientTls();
  tls.session_cache = tlsengine::NewSessionCache(1);
  quic::ConnectionConfig qcfg;
  qcfg.enable_0rtt = true;
  QuicDialer dial = [ex, addr, tls, qcfg](
                        async::Context,
                        std::string) -> net::Task<Result<std::shared_ptr<quicio::Connection>>> {
    auto pc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
    if (!pc)
      return [](Error e) -> net::Task<Result<std::shared_ptr<quicio::Connection>>> {
        co_return Fail(e);
      }(pc.error());
    return quicio::Dial(*pc, addr, tls, qcfg, true);
  };
  auto rt = RoundTripper::New(TransportConfig{dial, {}});
  std::vector<bool> early;
  for (int i = 0; i < 2; ++i) {
    auto trace = std::make_shared<ClientTrace>();
    std::shared_ptr<quicio::Connection> got;
    trace->GotConn = [&got](const GotConnInfo& c) { got = c.conn; };
    RoundTripOpt opt;
    opt.early = true;
    opt.trace = trace;
    auto op = rt->RoundTrip(async::Context::Background(),
                            Request{"GET",
                                    "https",
                                    "h3.test",
                                    "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB",
                                    {{"accept", "application/dns-message"}}},
                            {}, opt);
    auto r = co_await std::move(op);
    if (!r) co_return "round trip " + std::to_string(i) + ": " + r.error().Text();
    if (r->resp.status != 200) co_return "status " + std::to_string(r->resp.status);
    auto ra = r->stream->ReadAll();
    auto body = co_await std::move(ra);
    if (!body || *body != want) co_return "body " + std::to_string(i);
    early.push_back(got && got->TlsState().early_data_accepted);
    r->stream.reset();  // the request is done: its connection is idle now
    rt->CloseIdleConnections();
  }
  if (early != std::vector<bool>{false, true})
    co_return fmt::format("early data was not accepted on the second connection: {} {}", early[0], early[1]);
  co_return "";
}

TEST_F(NgtcpInterop, RoundTripperSendsItsGetAsEarlyData) {
  const std::vector<uint8_t> answer = {0, 0, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  std::ofstream(dir_.File("htdocs/dns-query"), std::ios::binary)
      .write(reinterpret_cast<const char*>(answer.data()), static_cast<std::streamsize>(answer.size()));
  StartServer();
  const auto addr = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(zarvo::testing::Await(EarlyGets(addr, answer)), "");
}

// --- connection migration and a long key-updated transfer ---------------------

// What our server saw of a client that moved.
struct Moves {
  std::atomic<int> followed{0};  // requests whose connection changed its peer address
  std::atomic<size_t> sent{0};   // the body's length
};

// The first n bytes of a fixed stream.
std::vector<uint8_t> MovedBody(size_t n) {
  std::mt19937 rng(11);
  std::vector<uint8_t> body(n);
  for (auto& b : body) b = static_cast<uint8_t>(rng());
  return body;
}

// Sends 16 KB every 20 ms (each one makes the client answer, so a client
// that moved is seen to) until ten chunks after the connection followed
// the client to another address (counted from the handshake on), or 25 s
// passed.
net::Task<void> UntilMoved(std::shared_ptr<Moves> moves, std::shared_ptr<ServerRequest> r) {
  constexpr size_t kChunk = 16384;
  // Made chunk by chunk: the whole stream at once would hold up the
  // server's loop for seconds under the sanitizers.
  std::mt19937 rng(11);
  std::vector<uint8_t> chunk(kChunk);
  auto wr = r->WriteResponse(Response{200, {{"content-type", "application/octet-stream"}}});
  if (!co_await std::move(wr)) co_return;
  auto qc = r->QuicConn();
  asio::steady_timer t(co_await asio::this_coro::executor);
  size_t sent = 0;
  int after = -1;  // chunks since the move
  for (size_t i = 0; i < 1250 && after < 10; ++i) {
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    auto w = r->WriteBody(chunk);
    if (!co_await std::move(w)) co_return;
    sent += kChunk;
    if (after < 0 && qc->Stats().peer_moves > 0) after = 0;
    if (after >= 0) ++after;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  moves->sent = sent;
  moves->followed = static_cast<int>(qc->Stats().peer_moves);
}

// gtlsclient moves to a new local address a second after its handshake,
// deliberately (a new connection ID, its path validated) in the middle of
// the download, and as a NAT rebinding (same ID, no validation from its
// side): our server follows it once and the download arrives byte for
// byte. A rebound gtlsclient drops what still reaches its old socket and
// sends nothing until it has something to send, so there its request
// waits two seconds (--delay-stream) and is the first thing from the new
// address.
TEST_F(NgtcpInterop, GtlsclientChangesItsAddress) {
  for (const char* extra :
       {"--change-local-addr=1s", "--change-local-addr=1s --nat-rebinding --delay-stream=2s"}) {
    SCOPED_TRACE(extra);
    auto moves = std::make_shared<Moves>();
    auto ep = OurServer(
        dir_, [moves](std::shared_ptr<ServerRequest> r) { return UntilMoved(moves, std::move(r)); });
    ASSERT_TRUE(ep);
    auto got = ClientDownload(ep->Addr().port(), "/until-moved", extra);
    EXPECT_EQ(moves->followed.load(), 1);
    EXPECT_GT(moves->sent.load(), 0u);
    EXPECT_TRUE(got == MovedBody(moves->sent.load())) << "the download differs from what was sent";
    ep->Close();
  }
}

// Our client updates its keys every 300 packets it seals through a
// 64 MiB download from gtlsserver; gtlsserver follows each update and the
// body matches gtlsclient's download of the same path.
TEST_F(NgtcpInterop, OurClientUpdatesItsKeysThrough64MiB) {
  StartServer({"--max-dyn-length=67108864"});
  const auto addr = *netip::ParseAddrPort("127.0.0.1:" + std::to_string(port_));
  quic::ConnectionConfig cfg;
  cfg.key_update_after = 300;
  auto got = zarvo::testing::Await(FetchAll(addr, {"/67108864"}, cfg));
  ASSERT_EQ(got.failure, "");
  ASSERT_EQ(got.bodies.size(), 1u);
  EXPECT_EQ(got.bodies[0].size(), 67108864u);
  EXPECT_GE(got.key_updates, 3u);
  EXPECT_TRUE(got.bodies[0] == ClientDownload(port_, "/67108864")) << "the bodies differ";
}

}  // namespace
}  // namespace zarvo::h3
