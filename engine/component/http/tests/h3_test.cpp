// The HTTP/3 round tripper against our HTTP/3 server (the engine's handlers
// on QUIC) on loopback, and against ngtcp2's gtlsserver.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include "engine/common/httputils/httputils.h"
#include "engine/common/net/udp.h"
#include "engine/component/http/h3.h"
#include "engine/component/http/roundtrip.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::http {
namespace {

using zarvo::testing::Await;
using Buf = std::vector<uint8_t>;

tlsengine::Config H3ClientTls() {
  tlsengine::Config c;
  c.server_name = "h3.test";
  c.alpn = std::vector<std::string>{"h3"};
  c.insecure_skip_verify = true;
  return c;
}

quic::EndpointConfig H3ServerConfig() {
  quic::EndpointConfig ec;
  static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  ec.tls.certificates = {cert};
  ec.tls.alpn = {"h3"};
  return ec;
}

// Dials addr over a fresh socket on the test runtime's first loop.
QuicDialFunc DialTo(netip::AddrPort addr, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [addr, dials](async::Context) -> Task<Result<std::shared_ptr<quicio::Connection>>> {
    if (dials) ++*dials;
    auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0),
                                   *netip::ParseAddrPort("127.0.0.1:0"));
    if (!pc)
      return
          [](Error e) -> Task<Result<std::shared_ptr<quicio::Connection>>> { co_return Fail(e); }(pc.error());
    return quicio::Dial(*pc, addr, H3ClientTls(), {});
  };
}

// Echoes the request body back as it arrives (full duplex), with the
// request's method, path and a header in the response head, and the test
// runtime's loop it ran on.
// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> EchoHandler(ServerRequest& req, ResponseWriter& w) {
  auto here = co_await boost::asio::this_coro::executor;
  w.Headers().emplace_back("X-Loop", here == zarvo::testing::TestRuntime().ExecutorAt(0) ? "0" : "1");
  w.Headers().emplace_back("X-Method", req.Method);
  w.Headers().emplace_back("X-Target", req.RequestURI);
  w.Headers().emplace_back("X-Proto", req.Proto);
  w.Headers().emplace_back("X-Seen", req.Get("x-test"));
  if (req.Path == "/status") {
    w.WriteHeader(204);
    co_return;
  }
  auto fl = w.Flush();
  if (!co_await std::move(fl)) co_return;
  Buf b(16 << 10);
  for (;;) {
    auto rd = req.ReadBody(b);
    auto n = co_await std::move(rd);
    if (!n) break;
    auto wr = w.Write(net::ConstBytes(b.data(), *n));
    if (!co_await std::move(wr)) break;
  }
}

// Answers the head, then holds the request until its context ends.
// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> HoldHandler(std::shared_ptr<std::atomic<bool>> ended, ServerRequest& req, ResponseWriter& w) {
  auto fl = w.Flush();
  co_await std::move(fl);
  auto wait = req.Context().Wait();
  co_await std::move(wait);
  ended->store(true);
}

// The socket on one loop; each connection moves to the other once its
// handshake is done, as the servers of the engine spread them.
struct Loopback {
  std::shared_ptr<H3Server> server;
  explicit Loopback(Handler h = EchoHandler) {
    auto& rt = zarvo::testing::TestRuntime();
    auto pc = net::UdpConn::Listen(rt.ExecutorAt(1), *netip::ParseAddrPort("127.0.0.1:0"));
    EXPECT_TRUE(pc);
    server = H3Server::Listen(*pc, H3ServerConfig(), std::move(h), [&rt] { return rt.ExecutorAt(0); });
  }
  ~Loopback() { server->Close(); }
};

Task<Result<size_t>> ReadAll(BodyReaderPtr body, Buf* out) {
  Buf b(8192);
  for (;;) {
    auto rd = body->Read(b);
    auto n = co_await std::move(rd);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return out->size();
      co_return Fail(n.error());
    }
    out->insert(out->end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// A body written piece by piece while the response streams back: each
// piece is echoed before the next goes out, and the connection-obtained
// hook reports the QUIC connection's addresses.
class PieceBody final : public BodyReader {
 public:
  Task<Result<size_t>> Read(net::Bytes b) override {
    for (;;) {
      uint64_t g = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!pending_.empty()) {
          size_t n = std::min(b.size(), pending_.size());
          std::copy_n(pending_.begin(), n, b.begin());
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
          co_return n;
        }
        if (ended_) co_return Fail(errs::EOF_());
        if (closed_) co_return Fail(errs::Closed());
      }
      auto w = changed_.Wait(g);
      co_await std::move(w);
    }
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    changed_.Notify();
  }
  void Push(Buf b, bool end) {
    {
      std::lock_guard lk(mu_);
      pending_.insert(pending_.end(), b.begin(), b.end());
      ended_ = end;
    }
    changed_.Notify();
  }

 private:
  std::mutex mu_;
  async::Notifier changed_;
  Buf pending_;
  bool ended_ = false, closed_ = false;
};

Task<void> FullDuplex(RoundTripperPtr rt, uint16_t port) {
  auto addr = std::make_shared<httputils::NetAddr>();
  RTRequest req;
  req.ctx = httputils::NewAddrContext(addr, async::Context::Background());
  req.method = "POST";
  req.host = "h3.test";
  req.target = "/echo?q=1";
  req.header = {{"X-Test", "yes"}};
  auto body = std::make_shared<PieceBody>();
  req.body = body;
  auto op = rt->RoundTrip(std::move(req));
  auto r = co_await std::move(op);
  CO_ASSERT_OK(r);
  CO_ASSERT_EQ(r->StatusCode, 200);
  CO_ASSERT_EQ(r->Status, "200 OK");
  CO_ASSERT_TRUE(addr->RemoteAddr());
  CO_ASSERT_EQ(addr->RemoteAddr()->port(), port);
  auto get = [&r](std::string_view k) {
    for (const auto& [n, v] : r->Headers)
      if (n == k) return v;
    return std::string();
  };
  CO_ASSERT_EQ(get("X-Method"), "POST");
  CO_ASSERT_EQ(get("X-Target"), "/echo?q=1");
  CO_ASSERT_EQ(get("X-Proto"), "HTTP/3.0");
  CO_ASSERT_EQ(get("X-Seen"), "yes");
  // The server's socket is on loop 1; the connection moved to loop 0.
  CO_ASSERT_EQ(get("X-Loop"), "0");
  std::mt19937 rng(3);
  for (size_t n : {1u, 5000u, 70000u}) {
    Buf piece(n);
    for (auto& c : piece) c = static_cast<uint8_t>(rng());
    body->Push(piece, false);
    Buf got(n);
    size_t have = 0;
    while (have < n) {
      auto rd = r->Body->Read(net::Bytes(got.data() + have, n - have));
      auto k = co_await std::move(rd);
      CO_ASSERT_OK(k);
      have += *k;
    }
    CO_ASSERT_TRUE(got == piece);
  }
  body->Push({}, true);
  Buf rest;
  auto end = ReadAll(r->Body, &rest);
  auto e = co_await std::move(end);
  CO_ASSERT_OK(e);
  CO_ASSERT_EQ(rest.size(), 0u);
}

TEST(H3Transport, FullDuplexAgainstOurServer) {
  Loopback srv;
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto rt = NewH3Transport(DialTo(srv.server->Addr(), dials));
  Await(FullDuplex(rt, srv.server->Addr().port()));
  // A second request reuses the connection.
  Await(FullDuplex(rt, srv.server->Addr().port()));
  EXPECT_EQ(dials->load(), 1);
  EXPECT_TRUE(rt->Close());
}

Task<void> StatusAndClose(RoundTripperPtr rt) {
  RTRequest req;
  req.target = "/status";
  req.host = "h3.test";
  auto op = rt->RoundTrip(req);
  auto r = co_await std::move(op);
  CO_ASSERT_OK(r);
  CO_ASSERT_EQ(r->Status, "204 No Content");
  r->Body->Close();
  // A cancelled request context ends a response still streaming.
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  RTRequest slow;
  slow.ctx = ctx;
  slow.method = "POST";
  slow.host = "h3.test";
  slow.target = "/echo";
  slow.body = std::make_shared<PieceBody>();  // never ends
  auto op2 = rt->RoundTrip(slow);
  auto r2 = co_await std::move(op2);
  CO_ASSERT_OK(r2);
  cancel();
  Buf b(10);
  auto rd = r2->Body->Read(b);
  auto n = co_await std::move(rd);
  CO_ASSERT_FALSE(n);
  CO_ASSERT_TRUE(rt->Close());
  auto op3 = rt->RoundTrip(req);
  auto r3 = co_await std::move(op3);
  CO_ASSERT_FALSE(r3);
  CO_ASSERT_TRUE(Is(r3.error(), errs::Closed()));
}

TEST(H3Transport, StatusCancelAndClose) {
  Loopback srv;
  Await(StatusAndClose(NewH3Transport(DialTo(srv.server->Addr()))));
}

// A client that goes away (its QUIC connection closed) ends the contexts
// of the requests it left open on the server.
TEST(H3Transport, ClientGoneEndsRequestContext) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Loopback srv([ended](ServerRequest& req, ResponseWriter& w) { return HoldHandler(ended, req, w); });
  auto rt = NewH3Transport(DialTo(srv.server->Addr()));
  RTRequest req;
  req.host = "h3.test";
  req.target = "/hold";
  auto r = Await(rt->RoundTrip(req));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_FALSE(ended->load());
  EXPECT_TRUE(rt->Close());
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return ended->load(); }));
}

// A dial that fails reaches the caller unchanged.
TEST(H3Transport, DialFailure) {
  auto rt = NewH3Transport([](async::Context) -> Task<Result<std::shared_ptr<quicio::Connection>>> {
    return [](Error e) -> Task<Result<std::shared_ptr<quicio::Connection>>> {
      co_return Fail(e);
    }(Error("no way there"));
  });
  RTRequest req;
  req.host = "h3.test";
  auto r = Await(rt->RoundTrip(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no way there");
}

// True once something listens on 127.0.0.1:port (UDP).
bool UdpBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  const auto key = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(f, line))
    if (line.find(key) != std::string::npos) return true;
  return false;
}

Task<Result<Buf>> FetchFile(RoundTripperPtr rt) {
  RTRequest req;
  req.host = "h3.test";
  req.target = "/x/file.bin";
  auto op = rt->RoundTrip(req);
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  if (r->StatusCode != 200) co_return Fail(Error(r->Status));
  Buf out;
  auto all = ReadAll(r->Body, &out);
  if (auto e = co_await std::move(all); !e) co_return Fail(e.error());
  co_return out;
}

// ngtcp2's gtlsserver serving a file: GETs through the round tripper,
// one after the other and ten at once on the same connection.
TEST(H3Transport, AgainstGtlsserver) {
  ZARVO_REQUIRE_PROGRAM("gtlsserver");
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                         "-subj /CN=h3.test -addext subjectAltName=DNS:h3.test -keyout " +
                         dir.path() + "/key.pem -out " + dir.path() + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/htdocs/x").c_str()), 0);
  Buf file(200000);
  std::mt19937 rng(11);
  for (auto& b : file) b = static_cast<uint8_t>(rng());
  std::ofstream(dir.path() + "/htdocs/x/file.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const uint16_t port = zarvo::testing::FreeUdpPort();
  auto p = zarvo::testing::Peer::Start({"gtlsserver", "-q", "-d", dir.File("htdocs"), "127.0.0.1",
                                        std::to_string(port), dir.File("key.pem"), dir.File("cert.pem")},
                                       dir.File("server.log"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return UdpBound(port) || !p->Running(); }));
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto rt = NewH3Transport(DialTo(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)), dials));
  for (int i = 0; i < 2; ++i) {
    auto got = Await(FetchFile(rt));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == file);
  }
  std::vector<std::future<Result<Buf>>> many;
  for (int i = 0; i < 10; ++i)
    many.push_back(std::async(std::launch::async, [rt] { return Await(FetchFile(rt)); }));
  for (auto& f : many) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == file);
  }
  EXPECT_EQ(dials->load(), 1);
  EXPECT_TRUE(rt->Close());
}

}  // namespace
}  // namespace zarvo::http
