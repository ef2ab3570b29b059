// The tunnel client against our tunnel server over loopback TCP (stream,
// poll, auto and ws; fresh and kept clients; a path root; TLS with a
// private CA in the engine's trust store), HTTP/2 or HTTP/1.1 over TLS as
// the server's handshake picks (our HTTP server), its parsing and target rules,
// the retry classification and the prepared-connection pool.
#include "engine/transport/sudoku/tunnel/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/websocket.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/server.h"
#include "engine/transport/sudoku/tunnel/alpn.h"
#include "engine/transport/sudoku/tunnel/server.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::sudokutunnel {
namespace {

using zarvo::testing::Await;
using namespace std::chrono_literals;

// Four names come out of one address. dialAddr stays the server argument in each row, while the
// override, where given, replaces the other three. headerHost drops the port only where it is the
// scheme's default, and serverName has neither port nor brackets, as certificate checks need it.
TEST(TunnelTargets, HostsAndAddresses) {
  struct Case {
    std::string server, override;
    bool tls;
    std::string urlHost, headerHost, dialAddr, serverName;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:443", "", true, "10.0.0.1:443", "10.0.0.1", "10.0.0.1:443", "10.0.0.1"},
      {"10.0.0.1:443", "front", true, "front:443", "front", "10.0.0.1:443", "front"},
      {"10.0.0.1:8080", "front:80", false, "front:80", "front", "10.0.0.1:8080", "front"},
      {"[2001:db8::1]:8443", "", true, "[2001:db8::1]:8443", "[2001:db8::1]:8443", "[2001:db8::1]:8443",
       "2001:db8::1"},
      {"[2001:db8::1]:443", "", true, "[2001:db8::1]:443", "[2001:db8::1]", "[2001:db8::1]:443",
       "2001:db8::1"},
      {"node:80", "", false, "node:80", "node", "node:80", "node"},
  };
  for (const auto& c : cases) {
    auto t = NormalizeHTTPDialTarget(c.server, c.tls, c.override);
    ASSERT_TRUE(t.has_value()) << c.server;
    EXPECT_EQ(t->urlHost, c.urlHost) << c.server;
    EXPECT_EQ(t->headerHost, c.headerHost) << c.server;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.server;
    EXPECT_EQ(t->serverName, c.serverName) << c.server;
  }
  // The HTTP variant needs an explicit port. Its error quotes the input and then goes on with a
  // further reason, so only the fixed front part is compared.
  auto bad = NormalizeHTTPDialTarget("node", false, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("invalid server address \"node\": ")) << bad.error().Text();

  auto w = NormalizeWSDialTarget("wss://node:8443", false, "");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->scheme, "wss");
  EXPECT_EQ(w->urlHost, "node:8443");
  // Unlike the HTTP variant, this one fills in a missing port from the TLS flag: "node" becomes
  // node:80 without TLS and node:443 with it.
  auto bare = NormalizeWSDialTarget("node", false, "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->dialAddr, "node:80");
  EXPECT_EQ(bare->headerHost, "node");
  EXPECT_EQ(NormalizeWSDialTarget("node", true, "")->dialAddr, "node:443");
  // An IPv6 address without brackets is refused, since the ":1" at its end could be read as a port
  // as well as a part of the address.
  EXPECT_FALSE(NormalizeWSDialTarget("2001:db8::1", true, "").has_value());
}

// The body is a set of key=value lines in free order, with spaces around lines and values ignored.
// A usable token is not enough: without "cap=upload-seq" the answer is refused, because the client
// numbers its uploads.
TEST(TunnelClientParsing, AuthorizeResponses) {
  struct Case {
    std::string body;
    std::string token;  // empty: an error
    std::string error;
  };
  // "token=abc.rest" yields "abc": the dot ends the token, while "_" and "-" in "abc_-9" belong to
  // it. An empty token and an absent one are told apart, and the row "nothing here", which lacks
  // the capability too, shows that the missing token is reported first.
  const std::vector<Case> cases = {
      {"token=abc_-9\ncap=upload-seq", "abc_-9", ""},
      {"  token=abc.rest\n cap= upload-seq \n", "abc", ""},
      {"token=abc\ned=aGk\ncap=upload-seq", "abc", ""},
      {"token=abc", "", "server does not support HTTPMask v0.5 upload sequencing"},
      {"token=abc\ncap=other", "", "server does not support HTTPMask v0.5 upload sequencing"},
      {"cap=upload-seq\ntoken=", "", "empty token"},
      {"nothing here", "", "missing token"},
      {"token=abc\ned=***\ncap=upload-seq", "", "decode early authorize payload failed: "},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthorizeResponse(c.body);
    // An empty expected token marks a row that must fail. The error is matched by its beginning,
    // since the decoding failure is followed by the decoder's own text.
    if (c.token.empty()) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Text();
      EXPECT_EQ(r->token, c.token);
    }
  }
  // The "ed" value is base64 without padding: "aGk" is the two bytes "hi". The table above checks
  // only that such a line is accepted, so the payload itself is compared here.
  auto early = ParseAuthorizeResponse("token=abc\ned=aGk\ncap=upload-seq");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(std::string(early->earlyPayload.begin(), early->earlyPayload.end()), "hi");
}

// Poll pull bodies, fed at once and a byte at a time: the decoded lines in
// order, and the first failure after the lines before it.
TEST(TunnelClientParsing, PollPullLines) {
  struct Case {
    std::string body;
    std::vector<std::string> chunks;
    std::string error;  // empty: the body is good
  };
  // The last two rows pin the line limit: 65536 characters pass and 65537 fail, the newline not
  // counted. The longest good line decodes to 65536 / 4 * 3 = 49152 bytes, all zero because "A"
  // stands for six zero bits. In the first row blank lines, with or without "\r", give no chunk,
  // and the last line counts although no newline ends it.
  const std::vector<Case> cases = {
      {"aGk=\r\n\n\r\nYWI=", {"hi", "ab"}, ""},
      {"aGk=\n", {"hi"}, ""},
      {"", {}, ""},
      {"aGk=\n***\nYWI=\n", {"hi"}, "decode: "},
      {"aGk=\n" + std::string(65537, 'A') + "\n", {"hi"}, "bufio.Scanner: token too long"},
      {std::string(65536, 'A') + "\n", {std::string(49152, '\0')}, ""},
  };
  for (const auto& c : cases) {
    // A piece one longer than the body hands it over in a single call, as substr clamps the
    // length. Pieces of one byte put a boundary everywhere, also between "\r" and "\n" and inside
    // a base64 group, so the reader has to keep its state from call to call.
    for (size_t piece : {c.body.size() + 1, size_t{1}}) {
      PollLineReader r;
      std::vector<std::vector<uint8_t>> out;
      Result<void> v;
      std::string_view rest = c.body;
      // Feeding stops at the first failure, so v still holds that error after the loop. The
      // removal is clamped with min because remove_prefix past the end of a view is undefined.
      while (v && !rest.empty()) {
        v = r.Feed(rest.substr(0, piece), &out);
        rest.remove_prefix(std::min(piece, rest.size()));
      }
      // Finish delivers a last line that had no newline, such as "YWI=" in the first row. It runs
      // only after clean feeds: its result is assigned to v and would otherwise replace the first
      // error.
      if (v) v = r.Finish(&out);
      std::vector<std::string> got;
      for (auto& o : out) got.emplace_back(o.begin(), o.end());
      // The chunks are compared for failing bodies as well: lines decoded before the bad one must
      // have reached the caller.
      EXPECT_EQ(got, c.chunks) << c.body.substr(0, 32) << " in pieces of " << piece;
      if (c.error.empty()) {
        EXPECT_TRUE(v) << v.error().Text();
      } else {
        ASSERT_FALSE(v);
        EXPECT_TRUE(v.error().Text().starts_with(c.error)) << v.error().Text();
      }
    }
  }
}

TEST(TunnelRetry, Classification) {
  struct Case {
    Error e;
    bool retryable;
  };
  // Cancellation is final even when wrapped in another error. The two deadlines differ: the
  // context's ends the whole operation and is not retried, whereas DeadlineExceeded counts as a
  // transport failure and is. Of the 4xx statuses listed, 408 and 429 may be tried again and 404
  // may not. The idle-connection error is built from text alone, so the text is what has to be
  // recognised.
  const std::vector<Case> cases = {
      {errs::Canceled(), false},
      {errs::ContextDeadline(), false},
      {Errorf("url: {}", errs::Canceled()), false},
      {NewHTTPStatusError(404, "404 Not Found"), false},
      {NewHTTPStatusError(408, "408 Request Timeout"), true},
      {NewHTTPStatusError(429, "429 Too Many Requests"), true},
      {NewHTTPStatusError(500, "500 Internal Server Error"), true},
      {NewHTTPStatusError(599, "599"), true},
      {errs::EOF_(), true},
      {errs::UnexpectedEOF(), true},
      {errs::Closed(), true},
      {Error::FromCode(std::make_error_code(std::errc::connection_reset)), true},
      {Error::FromCode(std::make_error_code(std::errc::broken_pipe)), true},
      {Error("http: server closed idle connection"), true},
      {errs::DeadlineExceeded(), true},
      {Error("tls: bad certificate"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableHTTPTransportError(c.e), c.retryable) << c.e.Text();
  EXPECT_EQ(NewHTTPStatusError(503, "503 Service Unavailable").Text(), "bad status: 503 Service Unavailable");
  // With no status text the colon is left out too, so the message does not end in a dangling
  // separator.
  EXPECT_EQ(NewHTTPStatusError(503, "").Text(), "bad status");
  // DialError marks a failure as coming from the connecting step. Such an error is not retryable
  // for the transport, and IsDialError lets a caller tell it from a failure on a connection that
  // was already up, such as the EOF below.
  auto d = DialError(Error::FromCode(std::make_error_code(std::errc::connection_refused)));
  EXPECT_TRUE(IsDialError(d));
  EXPECT_FALSE(IsDialError(errs::EOF_()));
  EXPECT_FALSE(IsRetryableHTTPTransportError(d));
}

// A connection that does nothing; closing it is counted.
class NullConn final : public net::Conn {
 public:
  // The counter is borrowed, not owned: it has to outlive every connection made with it.
  explicit NullConn(std::atomic<int>* closed) : closed_(closed) {}
  net::Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
  // Each call counts, so closing one connection twice would show as a wrong total.
  void Close() override { closed_->fetch_add(1); }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return {}; }

 private:
  std::atomic<int>* closed_;
};

// Both counters are raw pointers into the test's frame, which must still exist when a dial runs.
// dialled goes up before the connection is built, so it counts attempts.
net::Task<Result<net::ConnPtr>> NullDial(std::atomic<int>* dialled, std::atomic<int>* closed) {
  dialled->fetch_add(1);
  co_return net::ConnPtr(std::make_shared<NullConn>(closed));
}

// Follows the limiter's slots through a pool's life. A dial holds a slot from Fill on, a ready
// connection keeps it, and it comes back on Take, on ClearIdle or when the dial fails. After each
// step Free() plus the connections ready or pending must make two again.
TEST(PreparedPool, LimiterSlotsAndTakes) {
  Await([]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto limiter = std::make_shared<PreconnectLimiter>(2);
    auto pool = std::make_shared<PreparedConnPool>(limiter);
    std::atomic<int> dialled{0}, closed{0};
    // The lambda is not a coroutine itself. It passes the pointers on to NullDial, whose frame
    // holds its own copies, so the task does not depend on the lambda's captures.
    PreparedConnPool::Dial okDial = [d = &dialled, c = &closed](async::Context) { return NullDial(d, c); };
    const auto bg = async::Context::Background();
    auto done = std::make_shared<async::Notifier>();
    // The generation is read before Fill starts. A notification that arrives before the Wait then
    // still differs from it and is not lost.
    uint64_t gen = done->Generation();
    // Three wanted, two slots: the third is never dialled.
    pool->Fill(ex, async::Context::Background(), 3, okDial, [done] { done->Notify(); });
    (void)co_await done->Wait(gen);
    EXPECT_EQ(dialled.load(), 2);
    EXPECT_EQ(pool->Ready(), 2u);
    EXPECT_EQ(limiter->Free(), 0u);
    // Taking a connection gives its slot back, so Free goes from 0 to 1 while the other connection
    // stays ready.
    auto a = co_await pool->Take(bg);
    CO_ASSERT_OK(a);
    EXPECT_TRUE(*a);
    EXPECT_EQ(limiter->Free(), 1u);
    // Clearing closes just the one connection still in the pool: closed becomes 1, not 2, since
    // the taken one now belongs to the variable a.
    pool->ClearIdle();
    EXPECT_EQ(limiter->Free(), 2u);
    EXPECT_EQ(closed.load(), 1);
    // Nothing ready and nothing pending: no connection and no error.
    auto none = co_await pool->Take(bg);
    CO_ASSERT_OK(none);
    EXPECT_FALSE(*none);
    // Failing dials that are pending: a take waits for them, then falls
    // through with nothing.
    auto failDial = [](async::Context ctx) -> net::Task<Result<net::ConnPtr>> {
      (void)co_await async::Sleep(ctx, 20ms);
      co_return Fail(Error("refused"));
    };
    pool->Fill(ex, async::Context::Background(), 2, failDial, nullptr);
    // Pending counts the dials as soon as Fill returns, before either has finished. A Take right
    // after a Fill relies on this to know that there is something to wait for.
    EXPECT_EQ(pool->Pending(), 2u);
    auto waited = co_await pool->Take(bg);
    CO_ASSERT_OK(waited);
    EXPECT_FALSE(*waited);
    EXPECT_EQ(pool->Pending(), 0u);
    // Failed dials hand their slots back. Were they kept, two failures would use up this limiter
    // of two for good.
    EXPECT_EQ(limiter->Free(), 2u);
    // After Close late dials are closed on arrival and fills do nothing.
    pool->Close();
    pool->Fill(ex, async::Context::Background(), 1, okDial, nullptr);
    EXPECT_EQ(pool->Pending(), 0u);
  }());
}

// Our tunnel server behind a loopback listener; tunnel streams are echoed.
class Harness {
 public:
  // Port 0 lets the system choose a free port, which Address() then reports. If listening fails
  // the constructor returns with listener_ null, so Address() may be called only after a
  // successful start.
  Harness(TunnelServerOptions o, ssl::ConfigPtr tls = nullptr) : tls_(std::move(tls)) {
    ts_ = TunnelServer::New(std::move(o));
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return;
    listener_ = std::move(*l);
    async::Spawn(ex, Accept(listener_, ts_, tls_, accepted_));
  }
  // Closing the listener makes the pending Accept fail, which ends the accept task. Connections
  // already being served hold their own references and run on to their own end.
  ~Harness() {
    if (listener_) listener_->Close();
  }
  std::string Address() const { return listener_->Addr().ToString(); }
  int accepted() const { return accepted_->load(); }
  const TunnelServerPtr& server() const { return ts_; }

 private:
  // A failed read, the client's end of stream included, leaves the loop and closes only the
  // writing side. The client thus gets the last echoed bytes and then a clean end, which RoundTrip
  // checks for.
  static net::Task<void> Echo(net::ConnPtr c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(net::ConstBytes(buf).first(*n))) break;
    }
    (void)co_await c->CloseWrite();
  }
  // With a TLS config the handshake comes first and c is replaced by the TLS connection, so
  // HandleConn sees the plain HTTP bytes in both setups.
  static net::Task<void> Serve(net::ConnPtr c, TunnelServerPtr ts, ssl::ConfigPtr tls) {
    if (tls) {
      auto t = ssl::Server(c, tls);
      if (!t) co_return c->Close();
      if (!co_await (*t)->Handshake()) co_return c->Close();
      c = *t;
    }
    // The echo runs on the connection in the outcome, not on c: for the split modes the stream is
    // a session joined from several HTTP requests. Done and errors leave nothing to carry on, and
    // a passed-through connection is closed because no other protocol is served here.
    auto r = co_await ts->HandleConn(c);
    if (!r) co_return;
    if (r->result == HandleResult::Tunnel) co_return co_await Echo(r->conn);
    if (r->result == HandleResult::PassThrough) r->conn->Close();
  }
  // The accept task shares the listener and the count: it may resume after
  // the harness is gone.
  static net::Task<void> Accept(std::shared_ptr<net::TcpListener> l, TunnelServerPtr ts, ssl::ConfigPtr tls,
                                std::shared_ptr<std::atomic<int>> n) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      n->fetch_add(1);
      // Each connection gets a task of its own. The tunnel server takes one request per
      // connection, so a split session needs its pull and its pushes served at the same time, and
      // a waiting pull must not hold up the accept loop.
      async::Spawn((*c)->GetExecutor(), Serve(*c, ts, tls));
    }
  }

  ssl::ConfigPtr tls_;
  TunnelServerPtr ts_;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// Takes only a literal IP and port and resolves no names. Tests that set HostOverride to
// "node.test" depend on the client dialling the server address and using the override just for the
// header and the certificate.
DialFunc TcpDial() {
  return [](async::Context, std::string, std::string address) -> net::Task<Result<net::ConnPtr>> {
    auto ap = netip::ParseAddrPort(address);
    if (!ap) co_return Fail(Error("bad address"));
    auto c = co_await net::DialTcp(*ap);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  };
}

// Writes n patterned bytes, reads the echo, ends the writing and reads the
// end of the stream.
net::Task<void> RoundTrip(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> out(n);
  // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 values occur before the
  // pattern repeats, so a lost, doubled or shifted piece is noticed unless it is a multiple of 256
  // bytes long.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  auto ex = co_await boost::asio::this_coro::executor;
  // Writing runs in its own task while this one reads. Done one after the other, a large transfer
  // could stall: the echo stops reading once its own writes are blocked. The connection and the
  // data are parameters, not captures, because the lambda object is gone before the task ends.
  async::Spawn(ex, [](net::ConnPtr c, std::vector<uint8_t> b) -> net::Task<void> {
    // 300000 bytes go out as 30 writes of 10000. The min shortens the last one, and a transfer of
    // 1000 bytes is a single short write.
    for (size_t off = 0; off < b.size(); off += 10000) {
      if (!co_await c->Write(net::ConstBytes(b).subspan(off, std::min<size_t>(10000, b.size() - off))))
        co_return;
    }
    (void)co_await c->CloseWrite();
  }(c, out));
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    // The end of the stream arrives only after the half-close has travelled to the echo task and
    // back. Any error other than EOF means the tunnel broke instead of ending.
    if (!r) {
      EXPECT_TRUE(Is(r.error(), errs::EOF_())) << r.error().Text();
      break;
    }
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  // The sizes are compared on their own so that a short transfer prints two numbers. The content
  // check uses a plain bool, which keeps hundreds of thousands of bytes out of the log.
  EXPECT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);
  c->Close();
}

// Server and client modes are separate so that a row can pair unequal ones. kept chooses a reused
// TunnelClient over the free DialTunnel.
struct Row {
  std::string name, serverMode, clientMode, root;
  bool kept;
};
// GoogleTest finds this by argument-dependent lookup and uses it in messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class TunnelRoundTrip : public ::testing::TestWithParam<Row> {};

TEST_P(TunnelRoundTrip, CarriesBothWaysAndHalfCloses) {
  const Row& r = GetParam();
  TunnelServerOptions o;
  // Path root and key go to both ends from the same values: the server's checks depend on the two
  // sides agreeing.
  o.Mode = r.serverMode;
  o.PathRoot = r.root;
  o.AuthKey = "seed";
  Harness h(o);
  TunnelDialOptions d;
  d.Mode = r.clientMode;
  d.PathRoot = r.root;
  d.AuthKey = "seed";
  d.DialContext = TcpDial();
  // The coroutine lambda captures nothing and gets all it needs as parameters, which live in its
  // frame. The harness may be passed as a pointer because Await returns only when the task is
  // done.
  Await([](Harness* h, TunnelDialOptions d, bool kept) -> net::Task<void> {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 30s);
    Result<net::ConnPtr> c = Fail(Error("none"));
    TunnelClientPtr client;
    if (kept) {
      // The kept client is built from the address alone; mode, path root and key come with each
      // DialTunnel call.
      auto cl = TunnelClient::New(h->Address(), false, "", TcpDial(), 0);
      CO_ASSERT_OK(cl);
      client = *cl;
      c = co_await client->DialTunnel(ctx, d);
    } else {
      auto op = DialTunnel(ctx, h->Address(), d);
      c = co_await std::move(op);
    }
    CO_ASSERT_OK(c);
    // 300000 bytes do not fit the echo's buffer of 65536, so at least five reads are needed there
    // and the transfer spans many uploads' worth of writes.
    co_await RoundTrip(*c, 300000);
    if (client) {
      // A second tunnel on the kept client works as well.
      auto again = co_await client->DialTunnel(ctx, d);
      CO_ASSERT_OK(again);
      co_await RoundTrip(*again, 1000);
      client->Close();
    }
    cancel();
  }(&h, d, r.kept));
}

// Three rows pair an "auto" client with a server that does not pick the mode for it; where the
// server takes only "poll", the client has to move on after its first choice is refused. The row
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, TunnelRoundTrip,
    ::testing::Values(Row{"stream", "stream", "stream", "", false}, Row{"poll", "poll", "poll", "", false},
                      Row{"ws", "ws", "ws", "", false}, Row{"ws_root", "auto", "ws", "r", false},
                      Row{"auto_root", "auto", "auto", "r", false},
                      Row{"auto_falls_to_poll", "poll", "auto", "", false},
                      Row{"kept_stream_root", "auto", "stream", "api", true},
                      Row{"kept_poll", "poll", "poll", "", true}, Row{"kept_auto", "poll", "auto", "", true}),
    [](const auto& info) { return info.param.name; });

// A WebSocket front that answers one upgrade with a good accept and the
// given "X-Sudoku-Early" value, then reads until the client is gone.
net::Task<void> AnswerUpgrade(std::shared_ptr<net::TcpListener> l, std::string early,
                              std::shared_ptr<std::atomic<bool>> gone) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::string head;
  std::vector<uint8_t> buf(4096);
  // The request may arrive in several pieces, so reading goes on until the blank line that ends
  // the header.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The accept value is worked out from the client's own key. The upgrade itself is therefore
  // valid, and the dial can fail only over the early answer.
  const std::string field = "Sec-WebSocket-Key: ";
  const size_t at = head.find(field) + field.size();
  const std::string key = head.substr(at, head.find("\r\n", at) - at);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      net::GetWebSocketSecAccept(key) + "\r\nX-Sudoku-Early: " + early + "\r\n\r\n";
  if (!co_await (*c)->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()})) co_return;
  // Reading until it fails is how this side learns that the client has closed. The flag is set
  // only after that, so it stays false while the client still holds the connection.
  while (co_await (*c)->Read(buf)) {
  }
  gone->store(true);
}

// A 101 whose early answer does not decode, or that the early handshake
// refuses, fails the dial and closes the connection.
TEST(TunnelClientParsing, BadEarlyAnswersOnTheUpgrade) {
  struct Case {
    std::string early;
    std::string error;  // a prefix; empty: the decoder's own text
  };
  // "***" is not base64 and fails before the handler is asked. "aGk" reaches it as "hi". An empty
  // field is not skipped: the handler still runs, with no bytes.
  const std::vector<Case> cases = {
      {"***", ""},
      {"aGk", "early answer refused: hi"},
      {"", "early answer refused: "},
  };
  for (const auto& c : cases) {
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    std::shared_ptr<net::TcpListener> listener(std::move(*l));
    auto gone = std::make_shared<std::atomic<bool>>(false);
    async::Spawn(ex, AnswerUpgrade(listener, c.early, gone));
    TunnelDialOptions d;
    d.Mode = "ws";
    d.DialContext = TcpDial();
    d.EarlyHandshake = std::make_shared<ClientEarlyHandshake>();
    d.EarlyHandshake->RequestPayload = {1, 2, 3};
    // The handler refuses whatever it gets and puts the decoded bytes in its error, so the dial's
    // error shows both that it ran and what it was given.
    d.EarlyHandshake->HandleResponse = [](std::vector<uint8_t> b) -> net::Task<Result<void>> {
      co_return Fail(Error("early answer refused: " + std::string(b.begin(), b.end())));
    };
    auto r = Await(DialTunnel(async::Context::Background(), listener->Addr().ToString(), d));
    ASSERT_FALSE(r.has_value()) << c.early;
    if (c.error.empty()) {
      // The decoder's wording is left open; what counts is that the failure did not come from the
      // handler.
      EXPECT_EQ(r.error().Text().find("early answer refused"), std::string::npos) << r.error().Text();
    } else {
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    }
    // The peer notices the close in its own task, some time after the dial has returned, hence the
    // wait instead of a direct check.
    EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return gone->load(); })) << c.early;
    listener->Close();
  }
}

TEST(TunnelClientModes, RefusedModes) {
  auto cl = TunnelClient::New("127.0.0.1:1", false, "", TcpDial(), 0);
  ASSERT_TRUE(cl.has_value());
  TunnelDialOptions d;
  d.DialContext = TcpDial();
  // The exact texts matter: they show that the mode was refused, not that connecting to the
  // address failed. "ws" has its own message because only reuse rules it out, while empty and
  // unknown modes are answered like "legacy".
  for (auto [mode, text] :
       std::vector<std::pair<std::string, std::string>>{{"ws", "ws mode does not support TunnelClient reuse"},
                                                        {"legacy", "legacy mode does not use http tunnel"},
                                                        {"", "legacy mode does not use http tunnel"},
                                                        {"pigeon", "legacy mode does not use http tunnel"}}) {
    d.Mode = mode;
    auto r = Await((*cl)->DialTunnel(async::Context::Background(), d));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), text);
  }
  d.Mode = " LEGACY ";
  // The free function has its own path to the mode check and must refuse with the same text as the
  // kept client.
  auto f = Await(DialTunnel(async::Context::Background(), "127.0.0.1:1", d));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "legacy mode does not use http tunnel");
}

// A proxy named in the environment is never asked: every connection goes
// through the caller's dial function.
TEST(TunnelClientModes, IgnoresEnvironmentProxies) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
  auto rec = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(rec.has_value());
  auto seen = std::make_shared<std::atomic<int>>(0);
  // Shared with the accept task, which may resume after the test's end.
  std::shared_ptr<net::TcpListener> recorder = std::move(*rec);
  async::Spawn(
      ex, [](std::shared_ptr<net::TcpListener> l, std::shared_ptr<std::atomic<int>> n) -> net::Task<void> {
        for (;;) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          // Counts any connection at all, whatever it sends, so even a bare proxy attempt would
          // show up in seen.
          n->fetch_add(1);
          (*c)->Close();
        }
      }(recorder, seen));
  const std::string proxy = "http://" + recorder->Addr().ToString();
  // Both spellings are set before the client exists, as libraries differ in which they read and
  // when. The environment belongs to the whole process, so the variables are removed again once
  // the transfer is over.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(v, proxy.c_str(), 1);
  TunnelServerOptions o;
  o.Mode = "auto";
  Harness h(o);
  auto dials = std::make_shared<std::atomic<int>>(0);
  TunnelDialOptions d;
  d.Mode = "stream";
  auto inner = TcpDial();
  d.DialContext = [inner, dials](async::Context ctx, std::string net, std::string addr) {
    dials->fetch_add(1);
    return inner(std::move(ctx), std::move(net), std::move(addr));
  };
  Await([](Harness* h, TunnelDialOptions d) -> net::Task<void> {
    auto op = DialTunnel(async::Context::Background(), h->Address(), d);
    auto c = co_await std::move(op);
    CO_ASSERT_OK(c);
    co_await RoundTrip(*c, 5000);
  }(&h, d));
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  recorder->Close();
  // The two counts belong together: zero at the recorder shows that the proxy was left alone, and
  // a positive dials shows that the caller's function made the connections.
  EXPECT_EQ(seen->load(), 0);
  EXPECT_GT(dials->load(), 0);
}

// A node behind a private CA: the CA in the engine's trust store serves
// "ws" over TLS exactly as it serves the split modes.
TEST(TunnelClientModes, TLSUsesTheEngineTrustStore) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  // The leaf names both the host and the loopback address. The client checks it against
  // "node.test" from HostOverride while the TCP connection goes to 127.0.0.1.
  auto leaf = ca.Issue("node", "DNS:node.test,IP:127.0.0.1");
  auto pair = ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(pair.has_value());
  auto scfg = std::make_shared<ssl::Config>();
  scfg->Certificates.push_back(*pair);
  TunnelServerOptions o;
  o.Mode = "auto";
  Harness h(o, scfg);
  // The trust store is shared by the whole process. It is reset here so that no earlier CA helps
  // the untrusted pass, and put back at the end for the tests that follow.
  ca::detail::SetSwitchesForTesting(true, true);
  ca::ResetCertificate();
  // The order matters: the CA is added in the second pass and stays in the store, so an untrusted
  // pass after it would succeed.
  for (bool trusted : {false, true}) {
    if (trusted) {
      ASSERT_TRUE(ca::AddCertificate(ca.ca().cert_pem).has_value());
    }
    for (std::string mode : {"ws", "stream", "poll"}) {
      TunnelDialOptions d;
      d.Mode = mode;
      d.TLSEnabled = true;
      d.HostOverride = "node.test";
      d.DialContext = TcpDial();
      auto c = Await(DialTunnel(async::Context::Background(), h.Address(), d));
      if (!trusted) {
        ASSERT_FALSE(c.has_value()) << mode;
        // Looking for "certificate" makes sure that the dial failed on verification and not, say,
        // on a refused connection.
        EXPECT_NE(c.error().Text().find("certificate"), std::string::npos)
            << mode << ": " << c.error().Text();
        continue;
      }
      ASSERT_TRUE(c.has_value()) << mode << ": " << c.error().Text();
      Await(RoundTrip(*c, 70000));
    }
  }
  ca::detail::SetSwitchesForTesting(false, false);
  ca::ResetCertificate();
}

// Any read error ends the loop, not just the end of the body, so a body cut off midway comes back
// short. Callers notice that by comparing the text.
net::Task<std::string> ReadAll(http::BodyReaderPtr body) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  body->Close();
  co_return out;
}

// Our HTTP server behind TLS with the given ALPN list; every answer names
// the protocol it was served over.
class ProtoSite {
 public:
  ProtoSite(ssl::ConfigPtr tls) {
    server_ = std::make_shared<http::Server>(SayProto);
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return;
    listener_ = std::move(*l);
    async::Spawn(ex, Accept(listener_, server_, std::move(tls), accepted_));
  }
  // The listener goes first, so that no new connection is accepted for a server that is being
  // closed.
  ~ProtoSite() {
    if (listener_) listener_->Close();
    server_->Close();
  }
  std::string Address() const { return listener_->Addr().ToString(); }
  int accepted() const { return accepted_->load(); }

 private:
  // coroutine-ok: the server keeps the request and the writer until the handler's task ends
  static net::Task<void> SayProto(http::ServerRequest& req, http::ResponseWriter& w) {
    // The name is copied into the coroutine's frame, so the bytes stay valid while the write is
    // suspended.
    const std::string proto = req.Proto;
    (void)co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(proto.data()), proto.size()));
  }
  static net::Task<void> Serve(net::ConnPtr c, std::shared_ptr<http::Server> srv, ssl::ConfigPtr tls) {
    auto t = ssl::Server(c, tls);
    if (!t) co_return c->Close();
    // The handshake settles the ALPN choice, so it must be finished before the HTTP server gets
    // the connection and needs to know which protocol to speak.
    if (!co_await (*t)->Handshake()) co_return c->Close();
    co_await srv->ServeConn(*t);
  }
  static net::Task<void> Accept(std::shared_ptr<net::TcpListener> l, std::shared_ptr<http::Server> srv,
                                ssl::ConfigPtr tls, std::shared_ptr<std::atomic<int>> n) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Counted at TCP level, before the handshake, so a connection whose handshake fails is
      // included.
      n->fetch_add(1);
      async::Spawn((*c)->GetExecutor(), Serve(*c, srv, tls));
    }
  }

  std::shared_ptr<http::Server> server_;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

// The split modes' client over TLS offers "h2" and "http/1.1": it speaks
// HTTP/2 where the handshake picks it and HTTP/1.1 where the server picks
// "http/1.1" or nothing; three requests share one connection either way,
// also when the first connection was a prepared one.
TEST(TunnelHTTPClientALPN, SpeaksWhatTheHandshakePicked) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("node", "DNS:node.test,IP:127.0.0.1");
  auto pair = ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem);
  ASSERT_TRUE(pair.has_value());
  ca::detail::SetSwitchesForTesting(true, true);
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(ca.ca().cert_pem).has_value());
  struct Case {
    std::vector<std::string> serverALPN;
    std::string proto;
    ALPNTransport::Proto chosen;
    bool prepared;
  };
  const std::vector<Case> cases = {
      {{"h2", "http/1.1"}, "HTTP/2.0", ALPNTransport::Proto::kH2, false},
      {{"h2"}, "HTTP/2.0", ALPNTransport::Proto::kH2, true},
      {{"http/1.1"}, "HTTP/1.1", ALPNTransport::Proto::kH1, false},
      {{"http/1.1"}, "HTTP/1.1", ALPNTransport::Proto::kH1, true},
      {{}, "HTTP/1.1", ALPNTransport::Proto::kH1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto + (c.serverALPN.empty() ? " (no ALPN)" : "") + (c.prepared ? " prepared" : ""));
    auto scfg = std::make_shared<ssl::Config>();
    scfg->Certificates.push_back(*pair);
    scfg->NextProtos = c.serverALPN;
    ProtoSite site(scfg);
    auto cl = NewHTTPClient(site.Address(), true, "node.test", TcpDial(), 0);
    ASSERT_TRUE(cl.has_value()) << cl.error().Text();
    auto client = *cl;
    // The client holds its transport through a base type, and the cast reaches the ALPN one to ask
    // for its choice. The pointer is borrowed and is valid only as long as client keeps the
    // transport.
    auto* alpn = dynamic_cast<ALPNTransport*>(client->rt.get());
    ASSERT_NE(alpn, nullptr);
    Await([](TunnelHTTPClientPtr client, bool prepared, std::string want) -> net::Task<void> {
      if (prepared) {
        auto ex = co_await boost::asio::this_coro::executor;
        // One connection is prepared in advance. It must be the one the requests use: a separate
        // dial would bring the site's count to 2.
        auto stop = client->dialer->Preconnect(ex, async::Context::Background(), 1);
        // The request waits for the prepared connection instead of dialling.
        for (int i = 0; i < 3; ++i) {
          http::RTRequest req;
          req.host = client->target.headerHost;
          req.target = "/p" + std::to_string(i);
          auto r = co_await client->rt->RoundTrip(std::move(req));
          CO_ASSERT_OK(r);
          auto body = co_await ReadAll(r->Body);
          EXPECT_EQ(body, want);
        }
        stop();
        co_return;
      }
      for (int i = 0; i < 3; ++i) {
        http::RTRequest req;
        req.host = client->target.headerHost;
        req.target = "/f" + std::to_string(i);
        auto r = co_await client->rt->RoundTrip(std::move(req));
        CO_ASSERT_OK(r);
        // Each body is read to its end before the next request. On HTTP/1.1 a connection can be
        // reused only then; an unread body would force a second connection and break the count
        // checked below.
        auto body = co_await ReadAll(r->Body);
        EXPECT_EQ(body, want);
      }
    }(client, c.prepared, c.proto));
    // Asked only after the requests, since the choice is known once a handshake has taken place.
    EXPECT_EQ(alpn->Chosen(), c.chosen);
    // Three requests and one accepted connection: this proves the reuse for both protocols, and in
    // the prepared rows that the prepared connection was taken.
    EXPECT_EQ(site.accepted(), 1);
    client->Close();
  }
  ca::detail::SetSwitchesForTesting(false, false);
  ca::ResetCertificate();
}

// A split tunnel over HTTP/2 to nghttpd, whose every answer ends with the
// trailer "X-Sudoku-Stream-EOF: 1" and whose files stand in for the
// tunnel's endpoints: the pull's body arrives and then the end of the
// stream, read from the HTTP/2 trailer; no second pull is needed.
TEST(TunnelHTTPClientALPN, PullEndMarkRidesInTheHTTP2Trailer) {
  ZARVO_REQUIRE_PROGRAM("nghttpd");
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("node", "DNS:node.test,IP:127.0.0.1");
  zarvo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/api/v1");
  // The file paths match the request paths, so a static server can play the endpoints. This one is
  // the authorize answer, with the token and the capability line that ParseAuthorizeResponse
  // insists on. Each stream here is a temporary, flushed and closed at the end of its statement
  // and so complete before the server starts.
  std::ofstream(dir.File("session")) << "token=tok_1\ncap=upload-seq";
  std::ofstream(dir.File("api/v1/upload")) << "ok";
  std::string down(100000, 0);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 1);
  std::ofstream(dir.File("stream"), std::ios::binary) << down;
  const uint16_t port = zarvo::testing::FreeTcpPort();
  auto peer = zarvo::testing::Peer::Start(
      {"nghttpd", "-a", "127.0.0.1", "-d", dir.path(), "--trailer=x-sudoku-stream-eof: 1",
       std::to_string(port), leaf.key_path, leaf.cert_path},
      dir.File("nghttpd.log"));
  ASSERT_TRUE(peer && zarvo::testing::WaitForTcpPort(port, 5s));
  ca::detail::SetSwitchesForTesting(true, true);
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(ca.ca().cert_pem).has_value());
  TunnelDialOptions d;
  d.Mode = "stream";
  d.TLSEnabled = true;
  d.HostOverride = "node.test";
  d.DialContext = TcpDial();
  Await([](std::string addr, TunnelDialOptions d, std::string want) -> net::Task<void> {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 30s);
    auto op = DialTunnel(ctx, addr, d);
    auto c = co_await std::move(op);
    CO_ASSERT_OK(c);
    std::string got;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await (*c)->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), errs::EOF_())) << n.error().Text();
        break;
      }
      got.append(reinterpret_cast<char*>(buf.data()), *n);
      // If the end mark were missed, a further pull would fetch the same file again, and so on.
      // Stopping once more than the expected 100000 bytes have arrived turns that into a failed
      // size check instead of a loop up to the time limit.
      if (got.size() > want.size()) break;
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    (*c)->Close();
    cancel();
  }("127.0.0.1:" + std::to_string(port), d, down));
  ca::detail::SetSwitchesForTesting(false, false);
  ca::ResetCertificate();
}

}  // namespace
}  // namespace zarvo::sudokutunnel
