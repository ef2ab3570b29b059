// The connections over one exchange: set-up once (a late body released, a
// blocked read ended by Close), the close steps, write-and-flush, the
// deadline, and the UDP session of either end against the other's framing.
// The client over a scripted transport: the request of each flow, the flow
// handed out before the answer, a refused answer at the first read, the
// flow count, the pool's choice, and the health check on a manual clock.
// Client and service over HTTP/2 on loopback: TCP and "_udp2" flows reach
// the flow handler with their user and destination, wrong credentials get
// 407 before a wrong method gets 405, "_check" 200, "_icmp" 501. The
// service started on a TCP listener behind TLS and a UDP socket: flows over
// HTTP/2, HTTP/3 and HTTP/1.1 CONNECT, "_icmp" with an ICMP handler, and
// nothing served once it is closed.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/transport/trusttunnel/client.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "lib/quic/io/io.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "engine/transport/trusttunnel/conn.h"
#include "engine/transport/trusttunnel/service.h"
#include "engine/transport/trusttunnel/wire/wire.h"
#include "tests/support/coro.h"
#include "tests/support/echo_flows.h"
#include "tests/support/mem_conn.h"

namespace zarvo::trusttunnel {
namespace {

using zarvo::testing::Await;

// One fixed executor for the flows, listeners and spawned tasks of these tests, so that work
// posted later runs behind work posted earlier.
net::Executor Ex() { return zarvo::testing::TestRuntime().ExecutorAt(0); }

// Keeps every write; Close can be made to fail.
class RecordingWriter final : public Writer {
 public:
  // Fails after Close, as a closed pipe does. Each call is kept as its own entry, so a test can
  // tell one write of a framed datagram from a header and a payload written apart.
  net::Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (closed) co_return Fail(Error("closed pipe"));
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  std::optional<Error> Close() override {
    // Set even when closeErr is returned, so a test can check both that the writer was closed and
    // that its error was passed on.
    closed = true;
    return closeErr;
  }
  // The writes in order as one run of bytes: what the peer would read. The UDP tests feed it to a
  // FixedBody at the other end.
  std::vector<uint8_t> Joined() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::vector<std::vector<uint8_t>> writes;
  bool closed = false;
  std::optional<Error> closeErr;
};

// Serves fixed bytes, then the end; records Close.
class FixedBody final : public http::BodyReader {
 public:
  explicit FixedBody(std::vector<uint8_t> data = {}) : data_(std::move(data)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    // The closed check comes before the end check, so a body closed after its last byte reports
    // the closed error and not the end.
    if (closed) co_return Fail(errs::Closed());
    if (pos_ == data_.size()) co_return Fail(errs::EOF_());
    // Reads may be short: with three bytes left and room for 16 this returns 3, and the next call
    // reports the end.
    size_t n = std::min(b.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, b.begin());
    pos_ += n;
    co_return n;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// A TcpConn over a recording writer, with counters for its hooks. The counters are shared pointers
// because the hooks capture them by value and live inside the connection, which may outlast this
// struct.
struct Flow {
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<int> cancels = std::make_shared<int>(0), closes = std::make_shared<int>(0),
                       flushes = std::make_shared<int>(0);
  // The closeFn hook notifies a copy of this notifier. Copies share their state, so a test can
  // wait on this member.
  async::Notifier closed;
  std::shared_ptr<TcpConn> conn;

  explicit Flow(bool flusher = false) {
    HttpConnParts p;
    p.writer = writer;
    // The lambda is no coroutine itself; it calls Flushed, whose parameter lives in the
    // coroutine's own frame. A coroutine lambda would read its capture through the lambda object,
    // which must then outlive the task.
    if (flusher) p.flusher = [f = flushes]() -> net::Task<Result<void>> { return Flushed(f); };
    p.cancelFn = [c = cancels] { ++*c; };
    p.closeFn = [c = closes, n = closed] {
      ++*c;
      n.Notify();
    };
    conn = std::make_shared<TcpConn>(Ex(), std::move(p));
  }
  static net::Task<Result<void>> Flushed(std::shared_ptr<int> f) {
    ++*f;
    co_return Result<void>{};
  }
};

// Its arguments are taken by value so that they live in the task's frame after the spawning
// statement is over. The result is stored before done is notified, so a woken test finds it there.
net::Task<void> ReadInto(std::shared_ptr<TcpConn> c, std::shared_ptr<std::optional<Result<size_t>>> out,
                         async::Notifier done) {
  std::vector<uint8_t> b(16);
  auto read = c->Read(b);
  out->emplace(co_await std::move(read));
  done.Notify();
}

TEST(TrustTunnelConn, SetupOnceAndClose) {
  Await([]() -> net::Task<void> {
    // A read blocked on a pending set-up ends with the closed-connection
    // error; the response that comes later is released unread.
    Flow f;
    auto got = std::make_shared<std::optional<Result<size_t>>>();
    async::Notifier done;
    // Taken before the reader is spawned; a notification sent before the test starts waiting then
    // still counts as newer than gen.
    const uint64_t gen = done.Generation();
    const net::Executor ex = Ex();
    async::Spawn(ex, ReadInto(f.conn, got, done));
    // Queues the test behind the spawned read, which thereby gets to run as far as its wait in
    // Body. The empty result checked next shows that the read is really blocked and has not failed
    // early.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    CO_ASSERT_FALSE(got->has_value());
    f.writer->closeErr = Error("writer close failed");
    // The writer's error comes back from here, while the blocked reader gets the closed-connection
    // error: the two outcomes are kept apart.
    auto err = f.conn->CloseConn();
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "writer close failed");
    // Whether the reader resumes inside CloseConn or later is left open, so the test waits only
    // when there is no result yet.
    if (!got->has_value()) co_await done.Wait(gen);
    CO_ASSERT_TRUE(got->has_value());
    CO_ASSERT_FALSE(got->value().has_value());
    EXPECT_TRUE(Is(got->value().error(), errs::Closed()));
    auto late = std::make_shared<FixedBody>(std::vector<uint8_t>{1, 2, 3});
    // The body carries no error of its own. It is closed because CloseConn has already stored one
    // as the outcome of the set-up.
    f.conn->Setup(late, std::nullopt);
    EXPECT_TRUE(late->closed);
    EXPECT_TRUE(f.writer->closed);
    f.conn->Close();  // again: the hooks act once, the exchange is aborted each time
    EXPECT_EQ(*f.closes, 1);
    EXPECT_EQ(*f.cancels, 2);
  }());

  Await([]() -> net::Task<void> {
    // An open flow reads its body; a second set-up changes nothing.
    Flow f;
    auto body = std::make_shared<FixedBody>(std::vector<uint8_t>{'o', 'k'});
    f.conn->Setup(body, std::nullopt);
    // Neither the new body nor the error may replace the first outcome: if the error were stored,
    // the read below would fail with "late" instead of returning "ok".
    f.conn->Setup(std::make_shared<FixedBody>(), Error("late"));
    std::vector<uint8_t> b(8);
    auto read = f.conn->Read(b);
    auto n = co_await std::move(read);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 2), "ok");
    // The recording writer has no closeErr here, so the joined result is empty.
    EXPECT_FALSE(f.conn->CloseConn().has_value());
    EXPECT_TRUE(body->closed);
  }());

  Await([]() -> net::Task<void> {
    // A failed set-up: reads return its error; a body that came with it is closed.
    Flow f;
    auto body = std::make_shared<FixedBody>(std::vector<uint8_t>{1});
    f.conn->Setup(body, Error("unexpected status code: 403"));
    EXPECT_TRUE(body->closed);
    std::vector<uint8_t> b(8);
    // Read twice because Body hands out a copy of the set-up error. Were it moved out, the second
    // read would report the general closed-connection error.
    for (int i = 0; i < 2; ++i) {
      auto read = f.conn->Read(b);
      auto n = co_await std::move(read);
      CO_ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().Text(), "unexpected status code: 403");
    }
  }());
}

TEST(TrustTunnelConn, WriteFlushAndDeadline) {
  Await([]() -> net::Task<void> {
    // The argument installs a flusher, as HttpConnParts allows for a server; the default Flow has
    // none.
    Flow f(true);
    const std::string hello = "hello";
    auto write = f.conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    auto w = co_await std::move(write);
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, hello.size());
    // One write, one flush: WriteFlush calls the flusher after the writer has returned.
    EXPECT_EQ(*f.flushes, 1);
    EXPECT_EQ(f.writer->writes.size(), 1u);

    // Far away, then cleared: nothing happens. In the past: closed at once.
    EXPECT_TRUE(f.conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    // Clears the hour set through the read deadline one line up, since both setters act on the
    // same timer.
    EXPECT_TRUE(f.conn->SetWriteDeadline(std::nullopt));
    EXPECT_EQ(*f.closes, 0);
    // No await stands between this call and the check of closes, so a time in the past has to
    // close the flow within the call itself.
    EXPECT_TRUE(f.conn->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_EQ(*f.closes, 1);
    EXPECT_TRUE(f.writer->closed);
    std::vector<uint8_t> b(4);
    // This flow was never set up. The read still returns at once, because closing stored the
    // closed-connection error as the outcome.
    auto read = f.conn->Read(b);
    auto r = co_await std::move(read);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), errs::Closed()));
  }());

  Await([]() -> net::Task<void> {
    // A deadline re-armed to a nearer time closes the flow when it passes.
    Flow f;
    // Taken before the timer is armed, so a close that comes before the Wait below is not missed.
    const uint64_t gen = f.closed.Generation();
    EXPECT_TRUE(f.conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    // Replaces the hour just set. If the first time stayed in force, the test would wait for that
    // hour.
    EXPECT_TRUE(f.conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    // The count is looked at first, so the test does not wait for a close that has already
    // happened.
    if (*f.closes == 0) co_await f.closed.Wait(gen);
    EXPECT_EQ(*f.closes, 1);
    EXPECT_TRUE(f.writer->closed);
  }());
}

TEST(TrustTunnelConn, UdpSessionBothEnds) {
  Await([]() -> net::Task<void> {
    // Client datagrams, framed in place when the caller left the headroom,
    // read by the server's end.
    Flow client;
    auto cpc = ClientPacketConn::New(client.conn);
    EXPECT_EQ(cpc->FrontHeadroom(), 296u);
    // Room for exactly the header and the five bytes of "query", so the framing has to use the
    // space in front of the payload.
    auto room = buf::Buffer::NewWithHeadroom(cpc->FrontHeadroom(), 5, 0);
    (void)room.WriteString("query");
    auto wp = cpc->WritePacket(std::move(room), netip::Destination(netip::Addr::V4({192, 0, 2, 1}), 53));
    CO_ASSERT_TRUE((co_await std::move(wp)).has_value());
    const std::string answer = "v6 query";
    auto wt = cpc->WriteTo(net::ConstBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                           netip::Destination(netip::Addr::V6Loopback(), 5353));
    auto n = co_await std::move(wt);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, answer.size());
    // Two datagrams, two writes: the header and the payload of each leave together, both for the
    // buffer with room and for WriteTo, which makes its own.
    EXPECT_EQ(client.writer->writes.size(), 2u);  // one write each
    // A destination given by name is refused while framing, and the error passes through
    // WritePacket and WriteTo unchanged. The payload is empty, so the destination is the only
    // thing to object to.
    auto named = cpc->WriteTo(net::ConstBytes(), netip::Destination::Name("example.com", 53));
    auto nr = co_await std::move(named);
    CO_ASSERT_FALSE(nr.has_value());
    EXPECT_EQ(nr.error().Text(), "only support IP");

    Flow server(true);
    auto spc = ServerPacketConn::New(server.conn);
    EXPECT_EQ(spc->FrontHeadroom(), 40u);
    // Both frames arrive as one body with no boundary between them, so the server's end has to
    // find where the first datagram ends from its framing alone.
    server.conn->Setup(std::make_shared<FixedBody>(client.writer->Joined()), std::nullopt);
    std::vector<uint8_t> b(64);
    auto r1 = spc->ReadFrom(b);
    auto d1 = co_await std::move(r1);
    CO_ASSERT_TRUE(d1.has_value());
    EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(d1->size)), "query");
    // What the client gave as the destination appears here as the address of the datagram: on the
    // server's end ReadFrom reports where the client wants it sent.
    EXPECT_EQ(d1->from.ToString(), "192.0.2.1:53");
    auto waiter = spc->CreateReadWaiter();
    CO_ASSERT_TRUE(waiter != nullptr);
    EXPECT_FALSE(waiter->InitializeReadWaiter({.front_headroom = 40, .rear_headroom = 16, .mtu = 1500}));
    // The second datagram takes the waiter path, which allocates its own buffer from the options
    // instead of filling the caller's. Both paths continue in the same stream.
    auto r2 = waiter->WaitReadPacket();
    auto d2 = co_await std::move(r2);
    CO_ASSERT_TRUE(d2.has_value());
    EXPECT_EQ(d2->destination.ToString(), "[::1]:5353");
    // The payload starts right after the 40 bytes asked for in front, which equals the server's
    // FrontHeadroom, so a header fits there without moving the data.
    EXPECT_EQ(d2->buffer.Start(), 40u);
    EXPECT_EQ(std::string(d2->buffer.Bytes().begin(), d2->buffer.Bytes().end()), answer);
    EXPECT_EQ(d2->buffer.Cap(), 40u + 1500 + 16);  // the rear room given back

    // Server answers, read by the client's end; each write is flushed.
    auto ws = spc->WriteTo(net::ConstBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                           netip::Destination(netip::Addr::V4({192, 0, 2, 1}), 53));
    CO_ASSERT_TRUE((co_await std::move(ws)).has_value());
    // The server flow was built with a flusher, and WriteTo ends in WriteFlush, so one answer
    // means one flush.
    EXPECT_EQ(*server.flushes, 1);
    Flow back;
    auto back_pc = ClientPacketConn::New(back.conn);
    // The server's output becomes the client's input. The address written as the source of the
    // answer has to come back from ReadFrom.
    back.conn->Setup(std::make_shared<FixedBody>(server.writer->Joined()), std::nullopt);
    auto r3 = back_pc->ReadFrom(b);
    auto d3 = co_await std::move(r3);
    CO_ASSERT_TRUE(d3.has_value());
    EXPECT_EQ(d3->from.ToString(), "192.0.2.1:53");
    EXPECT_EQ(d3->size, answer.size());
  }());

  Await([]() -> net::Task<void> {
    // A malformed datagram ends the session: the flow is closed and counted off.
    Flow f;
    auto pc = ServerPacketConn::New(f.conn);
    // All zero but for one byte. The length is read from the first four bytes, most significant
    // first, so 0, 0, 0, 20 gives the 20 that the error text names.
    std::vector<uint8_t> wire(wire::kClientHeaderLen + 8);
    wire[3] = 20;  // below 37
    f.conn->Setup(std::make_shared<FixedBody>(wire), std::nullopt);
    std::vector<uint8_t> b(64);
    auto r = pc->ReadFrom(b);
    auto d = co_await std::move(r);
    CO_ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), "invalid udp length: 20");
    // The test has not called Close. The count shows that the failed read closed the stream on its
    // own, which also closed the writer.
    EXPECT_EQ(*f.closes, 1);
    EXPECT_TRUE(f.writer->closed);
  }());
}


// ---- client ----

// A transport whose answers the test gives: it reports a connection at
// once, then holds a flow's answer until the test releases it.
class ScriptedTransport final : public http::RoundTripper {
 public:
  struct Seen {
    std::string method, host, target;
    http::Header header;
    http::BodyReaderPtr body;
  };
  // Reports the connection, records the request and then parks until an answer is set. The early
  // report is what lets Dial return while the answer is still open. A health check does not park:
  // it is answered at once with checkStatus, whatever answer holds.
  net::Task<Result<http::RTResponse>> RoundTrip(http::RTRequest req) override {
    testing::MemConn conn(Ex());
    httputils::TraceGotConn(req.ctx, conn);
    {
      std::lock_guard lk(mu);
      seen.push_back({req.method, req.host, req.target, req.header, req.body});
    }
    // The same notifier announces new requests and new answers. Waiters of both kinds wake and
    // look again at their own condition, so a wake-up meant for the other is harmless.
    changed.Notify();
    http::RTResponse r;
    if (req.host == wire::kCheckHost) {
      r.StatusCode = checkStatus;
      r.Body = http::BytesBody("");
      co_return r;
    }
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu);
        if (answer) break;
        // Read under the lock together with answer, so an Answer call that lands between the
        // unlock and the Wait is seen as a newer generation.
        gen = changed.Generation();
      }
      if (!co_await changed.Wait(gen)) co_return Fail(errs::Canceled());
    }
    r.StatusCode = *answer;
    r.Body = http::BytesBody("pong");
    co_return r;
  }
  void CloseIdleConnections() override {}
  Result<void> Close() override {
    closed = true;
    return {};
  }
  // Makes later requests park again. Requests that have already been answered are not affected.
  void Hold() {
    std::lock_guard lk(mu);
    answer.reset();
  }
  void Answer(int status) {
    {
      std::lock_guard lk(mu);
      answer = status;
    }
    changed.Notify();
  }
  size_t Requests(std::string_view host) {
    std::lock_guard lk(mu);
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& x) { return x.host == host; }));
  }
  net::Task<void> WaitRequests(std::string host, size_t n) {
    for (;;) {
      // Taken before the count. A request recorded after the count then raises the generation and
      // the Wait returns; the other order could sleep through the last request.
      const uint64_t gen = changed.Generation();
      if (Requests(host) >= n) co_return;
      co_await changed.Wait(gen);
    }
  }

  std::mutex mu;
  std::vector<Seen> seen;
  std::optional<int> answer;
  int checkStatus = 200;
  bool closed = false;
  async::Notifier changed;
};

ClientOptions Options(std::shared_ptr<ScriptedTransport> t) {
  ClientOptions o;
  o.Server = "127.0.0.1:8443";
  o.Username = "user";
  o.Password = "pass";
  o.UserAgent = wire::EngineUserAgent("1.10.0");
  // Each call returns the same transport, so the clients of a pool share it and their requests
  // collect in one list.
  o.NewTransport = [t]() -> Result<http::RoundTripperPtr> { return http::RoundTripperPtr(t); };
  return o;
}

TEST(TrustTunnelClient, RequireALPN) {
  // An empty list is filled with the one protocol the mode needs. A list that is not empty must
  // contain that protocol and stays as it is, whether it passes or not.
  const struct {
    std::vector<std::string> alpn;
    bool quic;
    std::string error;
    std::vector<std::string> after;
  } cases[] = {
      {{}, false, "", {"h2"}},
      {{}, true, "", {"h3"}},
      {{"http/1.1"}, false, "require alpn h2", {"http/1.1"}},
      {{"h2"}, true, "require alpn h3", {"h2"}},
      {{"http/1.1", "h2"}, false, "", {"http/1.1", "h2"}},
  };
  // Copied on purpose: RequireALPN changes the list it is given, and the table is const.
  for (auto c : cases) {
    auto r = RequireALPN(c.alpn, c.quic);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    EXPECT_EQ(c.alpn, c.after);
  }
}

TEST(TrustTunnelClient, FlowBeforeTheAnswer) {
  Await([]() -> net::Task<void> {
    auto t = std::make_shared<ScriptedTransport>();
    auto c = Client::New(async::Context::Background(), Options(t));
    CO_ASSERT_TRUE(c.has_value());
    // No answer has been set, so the transport still holds this request. That Dial returns at all
    // shows that it does not wait for the status.
    auto dial = (*c)->Dial(async::Context::Background(), netip::Destination::Name("example.com", 443));
    auto conn = co_await std::move(dial);
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*c)->Count(), 1);
    CO_ASSERT_EQ(t->seen.size(), 1u);
    EXPECT_EQ(t->seen[0].method, "CONNECT");
    EXPECT_EQ(t->seen[0].host, "example.com:443");
    EXPECT_EQ(t->seen[0].target, "");
    // The whole header is compared, so an extra field or another order fails the test too.
    EXPECT_EQ(t->seen[0].header, (http::Header{{"User-Agent", "windows harlun/1.10.0"},
                                               {"Proxy-Authorization", wire::BasicAuth("user", "pass")}}));

    // Written before the answer: the bytes wait in the request body.
    const std::string hi = "hi";
    auto w = (*conn)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()));
    CO_ASSERT_TRUE((co_await std::move(w)).has_value());
    std::vector<uint8_t> b(8);
    // Reads the body the transport was given: its other end is what the flow writes to, and the
    // bytes are there although no status has come.
    auto up = t->seen[0].body->Read(b);
    auto upn = co_await std::move(up);
    CO_ASSERT_TRUE(upn.has_value());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 2), "hi");

    // A refused answer reaches the first read.
    t->Answer(403);
    auto r = (*conn)->Read(b);
    auto rn = co_await std::move(r);
    CO_ASSERT_FALSE(rn.has_value());
    EXPECT_EQ(rn.error().Text(), "unexpected status code: 403");
    (*conn)->Close();
    (*conn)->Close();
    // The flow was closed twice. The count ends at 0 and not at -1, because the close hook runs
    // once for each flow.
    EXPECT_EQ((*c)->Count(), 0);

    // An accepted one: the session reads the answer.
    t->Hold();
    auto listen = (*c)->ListenPacket(async::Context::Background());
    auto pc = co_await std::move(listen);
    CO_ASSERT_TRUE(pc.has_value());
    EXPECT_EQ(t->seen.back().host, "_udp2");
    EXPECT_EQ(t->seen.back().header[0].second, "windows _udp2");
    t->Answer(200);
    // Read through Stream, below the framing: "pong" is no framed datagram, and the packet
    // connection's own read would take it for a malformed one.
    auto body = (*pc)->Stream()->Read(b);
    auto got = co_await std::move(body);
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*got)), "pong");
    (*pc)->Close();
    EXPECT_EQ((*c)->Count(), 0);
    (*c)->Close();
    EXPECT_TRUE(t->closed);
  }());
}

TEST(TrustTunnelClient, PoolChoice) {
  // want is an index into counts, or -1 when a new client is to be opened. For counts 5 and 5 with
  // minStreams 5, no client is below the limit and two of eight places are taken, hence -1. With
  // all eight places taken, the 7 at index 1 is the smallest and wins.
  const struct {
    std::vector<int64_t> counts;
    int maxConnections, minStreams, maxStreams;
    int want;
  } cases[] = {
      {{}, 8, 5, 0, -1},
      {{3, 0, 0}, 8, 5, 0, 1},           // an idle client, the earliest of them
      {{4, 2}, 8, 5, 0, 1},              // below minStreams: reused
      {{5, 5}, 8, 5, 0, -1},             // busy and room for more clients
      {{9, 7, 8, 9, 9, 9, 9, 9}, 8, 5, 0, 1},  // the list is full: the least loaded
      {{2}, 0, 0, 3, 0},                 // maxConnections 0: reused below maxStreams
      {{3}, 0, 0, 3, -1},
      {{1}, 0, 0, 0, -1},                // maxStreams 0: every busy pick is a new client
  };
  for (const auto& c : cases)
    EXPECT_EQ(PickClient(c.counts, c.maxConnections, c.minStreams, c.maxStreams), c.want)
        << ::testing::PrintToString(c.counts);

  Await([]() -> net::Task<void> {
    // Defaults: flows share a client until it carries 5, then spread.
    auto t = std::make_shared<ScriptedTransport>();
    // Set before the first dial, so that no request of this test is held.
    t->Answer(200);
    auto p = PoolClient::New(async::Context::Background(), Options(t));
    CO_ASSERT_TRUE(p.has_value());
    std::vector<net::ConnPtr> flows;
    // The first five dials find the first client carrying 0 to 4 flows, below the limit of 5. The
    // sixth finds 5 and opens a second client, which gives the size of 2 checked below.
    for (int i = 0; i < 6; ++i) {
      auto dial = (*p)->Dial(async::Context::Background(), netip::Destination::Name("example.com", 80));
      auto conn = co_await std::move(dial);
      CO_ASSERT_TRUE(conn.has_value());
      flows.push_back(*conn);
    }
    EXPECT_EQ((*p)->Size(), 2u);
    for (auto& f : flows) f->Close();
    EXPECT_FALSE((*p)->Close().has_value());
    EXPECT_EQ((*p)->Size(), 0u);
    // Close empties the pool but does not end its use: the next dial opens a fresh client, and the
    // size is 1 again.
    auto again = (*p)->Dial(async::Context::Background(), netip::Destination::Name("example.com", 80));
    auto conn = co_await std::move(again);
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*p)->Size(), 1u);
    (*conn)->Close();
    (void)(*p)->Close();
  }());
}

// Time moved by the test; sleepers wake when it passes their time or their
// context ends.
class ManualClock {
 public:
  Clock::time_point Now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Moves the time under the lock and notifies afterwards. Sleepers wake on every call, and those
  // whose time has not come go back to waiting.
  void Advance(Clock::duration d) {
    {
      std::lock_guard lk(mu_);
      now_ += d;
    }
    changed_.Notify();
  }
  int Sleepers() const { return sleepers_.load(); }
  // Waits for exactly n sleepers, not for at least n. Tests call it before moving the time, so
  // that the task they watch has fixed its wake-up time by then.
  net::Task<void> WaitSleepers(int n) {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      if (sleepers_.load() == n) co_return;
      co_await changed_.Wait(gen);
    }
  }
  // Static, with the clock passed as a shared pointer, so the sleeping task keeps the clock alive
  // however long it stays parked.
  static net::Task<Result<void>> Sleep(std::shared_ptr<ManualClock> self, async::Context ctx, Clock::duration d) {
    // The wake-up time is fixed once, before the sleeper is counted. A sleep of 7 s goes on after
    // an advance of 6 s and ends with one more second.
    const Clock::time_point until = self->Now() + d;
    // Held for the whole sleep, so the end of the context also notifies the clock and the loop
    // gets to check ctx.Err.
    auto reg = ctx.OnDone([n = self->changed_] { n.Notify(); });
    ++self->sleepers_;
    self->changed_.Notify();
    for (;;) {
      const uint64_t gen = self->changed_.Generation();
      // The context is looked at before the time, so a sleep that is both cancelled and due ends
      // with the error.
      if (auto e = ctx.Err()) {
        --self->sleepers_;
        self->changed_.Notify();
        co_return Fail(*e);
      }
      if (self->Now() >= until) break;
      co_await self->changed_.Wait(gen);
    }
    // Both ways out take the sleeper off the count and notify, which is what a task in
    // WaitSleepers is waiting for.
    --self->sleepers_;
    self->changed_.Notify();
    co_return Result<void>{};
  }
  HealthClock Health(std::shared_ptr<ManualClock> self) {
    return {[self] { return self->Now(); },
            [self](async::Context ctx, Clock::duration d) { return Sleep(self, std::move(ctx), d); }};
  }

 private:
  std::mutex mu_;
  Clock::time_point now_{std::chrono::hours(1)};
  async::Notifier changed_;
  std::atomic<int> sleepers_{0};
};

TEST(TrustTunnelClient, HealthCheckAfterSevenQuietSeconds) {
  Await([]() -> net::Task<void> {
    using std::chrono::seconds;
    auto clock = std::make_shared<ManualClock>();
    auto t = std::make_shared<ScriptedTransport>();
    t->Answer(200);
    auto o = Options(t);
    o.HealthCheck = true;
    o.Clock = clock->Health(clock);
    auto c = Client::New(async::Context::Background(), o);
    CO_ASSERT_TRUE(c.has_value());
    // The clock has no sleeper yet, so creating a client with HealthCheck on does not start the
    // timer by itself.
    EXPECT_EQ(clock->Sleepers(), 0);  // nothing before the first flow

    auto dial = (*c)->Dial(async::Context::Background(), netip::Destination::Name("example.com", 80));
    auto flow = co_await std::move(dial);
    CO_ASSERT_TRUE(flow.has_value());
    std::vector<uint8_t> b(8);
    auto read = (*flow)->Read(b);  // established: the timer is re-armed
    CO_ASSERT_TRUE((co_await std::move(read)).has_value());
    // The time may move only once the checking task sleeps. Otherwise it could read the advanced
    // time first and count its 7 s from there.
    co_await clock->WaitSleepers(1);
    clock->Advance(seconds(6));
    co_await clock->WaitSleepers(1);
    EXPECT_EQ(t->Requests("_check"), 0u);
    // 6 s and 1 s make the full 7 s since the flow was established, so the check becomes due now.
    clock->Advance(seconds(1));
    const std::string check = "_check";
    co_await t->WaitRequests(check, 1);
    EXPECT_EQ(t->seen.back().header[0].second, "windows");

    // A newly established flow puts the next check 7 s after it.
    co_await clock->WaitSleepers(1);
    // Counted from the first check, the second flow comes at 3 s, which moves the next check from
    // 7 s to 10 s. The advance of 5 s below reaches 8 s, past the old time, and must not cause a
    // check. The last 2 s reach 10 s and must.
    clock->Advance(seconds(3));
    auto dial2 = (*c)->Dial(async::Context::Background(), netip::Destination::Name("example.com", 80));
    auto flow2 = co_await std::move(dial2);
    CO_ASSERT_TRUE(flow2.has_value());
    auto read2 = (*flow2)->Read(b);
    CO_ASSERT_TRUE((co_await std::move(read2)).has_value());
    clock->Advance(seconds(5));
    // A task woken by the advance has to be asleep again before the requests are counted; counting
    // right after Advance could miss a check that was just starting.
    co_await clock->WaitSleepers(1);
    EXPECT_EQ(t->Requests("_check"), 1u);
    clock->Advance(seconds(2));
    co_await t->WaitRequests(check, 2);

    // A refused check fails with its status and still re-arms.
    t->checkStatus = 503;
    // Called directly and not through the timer, so its result can be examined. Only the health
    // checks see checkStatus; the two open flows are not touched.
    auto checking = (*c)->HealthCheck(async::Context::Background());
    auto cr = co_await std::move(checking);
    CO_ASSERT_FALSE(cr.has_value());
    EXPECT_EQ(cr.error().Text(), "unexpected status code: 503");

    // Close ends the checking task instead of leaving it parked.
    (*flow)->Close();
    (*flow2)->Close();
    (*c)->Close();
    // The checking task leaves its sleep through the ended context. If it stayed parked, this wait
    // would not return.
    co_await clock->WaitSleepers(0);
  }());
}


// ---- client and service ----

class LinesLogger final : public log::ContextLogger {
 public:
  void Write(Method m, std::string text) const override {
    // Only errors are kept. ServeHTTP also writes two debug lines for each authenticated request,
    // which would shift the positions that the test checks.
    if (m != Method::Error) return;
    std::lock_guard lk(mu);
    lines.push_back(std::move(text));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu);
    return lines;
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines;
};

net::Task<Result<net::ConnPtr>> DialTo(netip::AddrPort at) {
  auto dial = net::DialTcp(at);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

ClientOptions AliceOver(http::RoundTripperPtr transport, std::string server) {
  ClientOptions o;
  o.Server = std::move(server);
  o.Username = "alice";
  o.Password = "secret";
  o.UserAgent = wire::EngineUserAgent("1.10.0");
  // The transport is made by the caller and returned as it is, so the same options work over
  // HTTP/2 and HTTP/3.
  o.NewTransport = [transport]() -> Result<http::RoundTripperPtr> { return transport; };
  return o;
}

// A TCP flow to example.com:443, echoed.
net::Task<void> EchoedTCP(ClientPtr client) {
  auto dial = client->Dial(async::Context::Background(), netip::Destination::Name("example.com", 443));
  auto conn = co_await std::move(dial);
  CO_ASSERT_TRUE(conn.has_value());
  const std::string ping = "ping";
  auto w = (*conn)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
  CO_ASSERT_TRUE((co_await std::move(w)).has_value());
  std::vector<uint8_t> back(ping.size());
  // The echo may arrive in pieces, so the test reads until all four bytes are there.
  auto rf = net::ReadFull(*conn, back);
  CO_ASSERT_TRUE((co_await std::move(rf)).has_value());
  EXPECT_EQ(std::string(back.begin(), back.end()), ping);
  // The port is not zero once the flow's address has been filled in from the connection below it;
  // without an address, RemoteAddr returns an empty one.
  EXPECT_NE((*conn)->RemoteAddr().port(), 0);
  (*conn)->Close();
}

net::Task<void> EndToEndOverH2() {
  const net::Executor ex = Ex();
  auto listener = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  CO_ASSERT_TRUE(listener.has_value());
  // The listener was opened on port 0, so the system chose the port and it has to be asked for.
  const netip::AddrPort at = (*listener)->Addr();
  std::shared_ptr<net::Listener> shared = std::move(*listener);
  auto handler = std::make_shared<testing::EchoFlows>();
  auto logger = std::make_shared<LinesLogger>();
  ServiceOptions so;
  // The service keeps a plain pointer, so the logger must outlive it. Both are owned by this
  // coroutine's frame, and the logger is declared first.
  so.logger = logger.get();
  so.users = auth::NewAuthenticator({{"alice", "secret"}});
  so.handler = handler;
  auto service = std::make_shared<Service>(std::move(so));
  // The handler runs in a server made here, not by Service::Start. There is no TLS: the HTTP/2
  // transport speaks over the bare TCP connection from DialTo.
  http::Server server(Service::Handler(service));
  async::Spawn(ex, server.Serve(shared));

  auto transport = http::NewH2Transport([at](async::Context) { return DialTo(at); });
  ClientOptions o = AliceOver(transport, at.ToString());
  auto client = Client::New(async::Context::Background(), o);
  CO_ASSERT_TRUE(client.has_value());
  auto echoed = EchoedTCP(*client);
  co_await std::move(echoed);

  // A UDP session: the datagram comes back from where it went.
  auto listen = (*client)->ListenPacket(async::Context::Background());
  auto pc = co_await std::move(listen);
  CO_ASSERT_TRUE(pc.has_value());
  const std::string query = "dns query";
  const netip::Destination dns(netip::Addr::V4({192, 0, 2, 1}), 53);
  auto wt = (*pc)->WriteTo(net::ConstBytes(reinterpret_cast<const uint8_t*>(query.data()), query.size()), dns);
  CO_ASSERT_TRUE((co_await std::move(wt)).has_value());
  std::vector<uint8_t> b(256);
  auto rd = (*pc)->ReadFrom(b);
  auto d = co_await std::move(rd);
  CO_ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(d->size)), query);
  EXPECT_EQ(d->from, dns);
  (*pc)->Close();

  auto check = (*client)->HealthCheck(async::Context::Background());
  EXPECT_TRUE((co_await std::move(check)).has_value());
  // Two entries only: the health check in between was answered inside ServeHTTP and did not reach
  // the flow handler.
  EXPECT_EQ(handler->Seen(),
            (std::vector<std::string>{"trusttunnel alice example.com:443", "trusttunnel alice 192.0.2.1:53"}));

  // Refusals, straight on the transport: credentials first, then the method.
  const struct {
    std::string method, host, auth, target;
    int status;
  } refusals[] = {
      {"CONNECT", "example.com:80", wire::BasicAuth("alice", "wrong"), "", 407},
      {"GET", "example.com:80", wire::BasicAuth("alice", "wrong"), "/", 407},
      {"GET", "example.com:80", wire::BasicAuth("alice", "secret"), "/", 405},
      {"CONNECT", "_icmp", wire::BasicAuth("alice", "secret"), "", 501},
      {"CONNECT", "_check", wire::BasicAuth("alice", "secret"), "", 200},
  };
  for (const auto& r : refusals) {
    http::RTRequest rq;
    rq.method = r.method;
    rq.host = r.host;
    rq.target = r.target;
    rq.header = {{"Proxy-Authorization", r.auth}};
    auto trip = transport->RoundTrip(std::move(rq));
    auto resp = co_await std::move(trip);
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->StatusCode, r.status) << r.method << " " << r.host;
    resp->Body->Close();
  }
  // A session whose first datagram is malformed ends before the handler.
  {
    std::string frame(wire::kClientHeaderLen, '\0');
    // Sets the low byte of the length, as in the malformed frame of the session test: 20 is less
    // than the format allows.
    frame[3] = 20;
    http::RTRequest rq;
    rq.method = "CONNECT";
    rq.host = "_udp2";
    rq.target = "";
    rq.header = {{"Proxy-Authorization", wire::BasicAuth("alice", "secret")}};
    rq.body = http::BytesBody(frame);
    auto trip = transport->RoundTrip(std::move(rq));
    auto resp = co_await std::move(trip);
    CO_ASSERT_TRUE(resp.has_value());
    // The status is still 200, because ServeHTTP answers before it reads the first datagram.
    EXPECT_EQ(resp->StatusCode, 200);
    std::vector<uint8_t> rest(16);
    // Reads until the response ends. The service logs its error before it finishes the response,
    // so the log can be checked after this loop.
    for (;;) {
      auto r = resp->Body->Read(rest);
      if (!co_await std::move(r)) break;  // the session's end
    }
  }
  // Still the two flows from before: neither the refusals nor the broken session were handed to
  // the handler.
  EXPECT_EQ(handler->Seen().size(), 2u);
  const auto lines = logger->Lines();
  // Two failed authorizations, one wrong method and the malformed datagram make four. The "_icmp"
  // refusal and the health check log no error.
  CO_ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].starts_with("read first packet of 127.0.0.1:")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(": invalid udp length: 20")) << lines[3];
  EXPECT_TRUE(lines[0].starts_with("process connection from 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": authorization failed")) << lines[0];
  EXPECT_TRUE(lines[2].ends_with(": unexpected HTTP method GET")) << lines[2];

  // A wrong password through the client: the flow exists, its read fails.
  o.Password = "wrong";
  auto bad = Client::New(async::Context::Background(), o);
  CO_ASSERT_TRUE(bad.has_value());
  auto bdial = (*bad)->Dial(async::Context::Background(), netip::Destination::Name("example.com", 443));
  // The dial succeeds even with the wrong password, as the flow is handed out before the server's
  // answer; the 407 shows up only at the read.
  auto bconn = co_await std::move(bdial);
  CO_ASSERT_TRUE(bconn.has_value());
  auto br = (*bconn)->Read(b);
  auto bn = co_await std::move(br);
  CO_ASSERT_FALSE(bn.has_value());
  EXPECT_EQ(bn.error().Text(), "unexpected status code: 407");
  (*bconn)->Close();

  (*client)->Close();
  server.Close();
  shared->Close();
}

TEST(TrustTunnelService, ClientAndServiceOverH2) { Await(EndToEndOverH2()); }

// As the engine's sniffer does: a read under a deadline that has passed
// (to stop waiting), then the echo. That deadline ends the read only, not
// the flow.
class ImpatientEcho final : public net::FlowHandler {
 public:
  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md) override {
    (void)conn->SetReadDeadline(async::Clock::now() - std::chrono::seconds(1));
    std::vector<uint8_t> b(1);
    auto early = conn->Read(b);
    // This read is expected to fail on its deadline. Should it return a byte all the same, the
    // byte is echoed here, since the echo that follows would no longer see it.
    if (co_await std::move(early)) {
      auto back = conn->Write(b);
      (void)co_await std::move(back);
    }
    (void)conn->SetReadDeadline(std::nullopt);
    // The same connection goes on to the echo after its deadline has passed. That works only
    // because ServeHTTP wraps the stream; on a bare TcpConn the deadline would have closed the
    // flow.
    auto echo = echo_->NewConnection(std::move(ctx), std::move(conn), std::move(md));
    co_return co_await std::move(echo);
  }
  async::Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                                net::ProtocolMetadata md) override {
    return echo_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
  }
  void NewError(async::Context, const Error&) override {}
  std::shared_ptr<testing::EchoFlows> echo_ = std::make_shared<testing::EchoFlows>();
};

// Echoes what an "_icmp" tunnel carries.
class EchoICMP final : public ICMPHandler {
 public:
  // Runs until a read or a write fails. Its return is what lets ServeHTTP seal the response and
  // end the exchange, so it must not return while the tunnel is in use.
  net::Task<void> NewICMPConnection(async::Context, std::shared_ptr<IcmpConn> conn) override {
    std::vector<uint8_t> b(256);
    for (;;) {
      auto read = conn->Read(b);
      auto n = co_await std::move(read);
      if (!n) break;
      auto write = conn->Write(net::ConstBytes(b.data(), *n));
      if (!co_await std::move(write)) break;
    }
  }
};

net::Task<Result<net::ConnPtr>> DialTLS(netip::AddrPort at, std::vector<std::string> alpn) {
  auto dial = net::DialTcp(at);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  auto cfg = std::make_shared<ssl::Config>();
  cfg->InsecureSkipVerify = true;
  // The offered protocol decides what the server speaks on this connection: the tests pass "h2"
  // for the HTTP/2 transport and "http/1.1" for the hand-written request.
  cfg->NextProtos = std::move(alpn);
  auto t = ssl::Client(*c, cfg);
  if (!t) co_return Fail(t.error());
  co_return net::ConnPtr(*t);
}

net::Task<Result<std::shared_ptr<quicio::Connection>>> DialQUIC(netip::AddrPort at) {
  auto pc = net::UdpConn::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = "tt.test";
  // Must be "h3", the only protocol Start sets for the QUIC endpoint; otherwise the handshake
  // finds none in common.
  tls.alpn = std::vector<std::string>{"h3"};
  tls.insecure_skip_verify = true;
  auto d = quicio::Dial(*pc, at, tls, quic::ConnectionConfig{});
  co_return co_await std::move(d);
}

// A TCP flow, echoed, and an "_icmp" tunnel straight on the transport.
net::Task<void> FlowsOver(http::RoundTripperPtr transport, std::string server) {
  auto client = Client::New(async::Context::Background(), AliceOver(transport, std::move(server)));
  CO_ASSERT_TRUE(client.has_value());
  auto echoed = EchoedTCP(*client);
  co_await std::move(echoed);

  http::RTRequest rq;
  rq.method = "CONNECT";
  rq.host = "_icmp";
  rq.target = "";
  rq.header = {{"Proxy-Authorization", wire::BasicAuth("alice", "secret")}};
  // The length is given because the data contains zero bytes: built from the literal alone, the
  // string would end after the first byte.
  rq.body = http::BytesBody(std::string("\x08\0\0\0", 4));
  auto trip = transport->RoundTrip(std::move(rq));
  auto resp = co_await std::move(trip);
  CO_ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  std::vector<uint8_t> echo(4);
  size_t got = 0;
  // Collects the four bytes over as many reads as it takes. If the body ends early, the loop stops
  // and the comparison below reports the difference.
  while (got < echo.size()) {
    auto r = resp->Body->Read(net::Bytes(echo.data() + got, echo.size() - got));
    auto n = co_await std::move(r);
    if (!n) break;
    got += *n;
  }
  EXPECT_EQ(echo, (std::vector<uint8_t>{8, 0, 0, 0}));
  resp->Body->Close();
  (*client)->Close();
}

// HTTP/1.1 CONNECT inside TLS, as an HTTPS proxy's client speaks it.
net::Task<void> FlowOverH1(netip::AddrPort at) {
  auto dial = DialTLS(at, {"http/1.1"});
  auto c = co_await std::move(dial);
  CO_ASSERT_TRUE(c.has_value());
  // "hello" follows the request head in the same write, so the server may receive it together with
  // the head and still has to deliver it as the first bytes of the tunnel.
  const std::string req = "CONNECT 192.0.2.9:80 HTTP/1.1\r\nHost: 192.0.2.9:80\r\nProxy-Authorization: " +
                          wire::BasicAuth("alice", "secret") + "\r\n\r\nhello";
  auto w = (*c)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  CO_ASSERT_TRUE((co_await std::move(w)).has_value());
  // Status line, empty line, then the echoed bytes. Comparing all of it also shows that no further
  // header field and no chunk framing slips into the tunnel.
  const std::string want = "HTTP/1.1 200 OK\r\n\r\nhello";
  std::vector<uint8_t> got(want.size());
  auto rf = net::ReadFull(*c, got);
  CO_ASSERT_TRUE((co_await std::move(rf)).has_value());
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  (*c)->Close();
}

net::Task<void> StartedService() {
  ssl::testcerts::TestCA ca;
  CO_ASSERT_TRUE(ca.ok());
  auto leaf = ca.Issue("tt", "DNS:tt.test");
  auto cfg = std::make_shared<ssl::Config>();
  cfg->Certificates.push_back(*ssl::X509KeyPair(leaf.cert_pem, leaf.key_pem));

  auto tcp = net::TcpListener::Listen(Ex(), netip::AddrPort(netip::Addr::V4Loopback(), 0));
  CO_ASSERT_TRUE(tcp.has_value());
  const netip::AddrPort at = (*tcp)->Addr();
  auto udp = net::UdpConn::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
  CO_ASSERT_TRUE(udp.has_value());
  const netip::AddrPort uat = (*udp)->LocalAddr();
  auto impatient = std::make_shared<ImpatientEcho>();
  // The wrapped echo records the flows, so the test asks it, and not the wrapper, what was seen.
  auto handler = impatient->echo_;
  ServiceOptions so;
  so.users = auth::NewAuthenticator({{"alice", "secret"}});
  so.handler = impatient;
  so.icmpHandler = std::make_shared<EchoICMP>();
  so.quicCongestionControl = "cubic";
  auto service = std::make_shared<Service>(std::move(so));
  // The config names no protocols, so the TCP side offers both "h2" and "http/1.1" from its own
  // copy, which the transports below depend on.
  CO_ASSERT_TRUE(service->Start(std::shared_ptr<net::Listener>(std::move(*tcp)), *udp, cfg).has_value());

  auto h2 = http::NewH2Transport([at](async::Context) { return DialTLS(at, {"h2"}); });
  auto f2 = FlowsOver(h2, at.ToString());
  co_await std::move(f2);
  auto h3 = http::NewH3Transport([uat](async::Context) { return DialQUIC(uat); });
  auto f3 = FlowsOver(h3, uat.ToString());
  co_await std::move(f3);
  auto f1 = FlowOverH1(at);
  co_await std::move(f1);
  // One entry for each HTTP version, in the order the flows ran. The "_icmp" tunnels went to the
  // ICMP handler and leave no entry here.
  EXPECT_EQ(handler->Seen(), (std::vector<std::string>{"trusttunnel alice example.com:443",
                                                        "trusttunnel alice example.com:443",
                                                        "trusttunnel alice 192.0.2.9:80"}));
  h2->Close();
  h3->Close();

  EXPECT_TRUE(service->Close().has_value());
  // With the listener closed, a new connection to the same address has to be refused.
  auto again = net::DialTcp(at);
  EXPECT_FALSE((co_await std::move(again)).has_value());
  // A service with only a socket closes it without complaint.
  auto only = net::UdpConn::Listen(Ex(), {netip::Addr::V4Loopback(), 0});
  CO_ASSERT_TRUE(only.has_value());
  // Default options are enough here, as no request arrives that would need users or a handler. The
  // null listener makes Start skip the TCP side, and Close skips the members left null.
  auto lone = std::make_shared<Service>(ServiceOptions{});
  CO_ASSERT_TRUE(lone->Start(nullptr, *only, cfg).has_value());
  EXPECT_TRUE(lone->Close().has_value());
}

TEST(TrustTunnelService, StartServesH2H3AndH1ThenClose) { Await(StartedService()); }

}  // namespace
}  // namespace zarvo::trusttunnel
