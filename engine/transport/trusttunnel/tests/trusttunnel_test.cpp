// The connections over one exchange: set-up once (a late body released, a
// blocked read ended by Close), the close steps, write-and-flush, the
// deadline, and the UDP session of either end against the other's framing.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/transport/trusttunnel/conn.h"
#include "engine/transport/trusttunnel/wire/wire.h"
#include "tests/support/coro.h"

namespace zarvo::trusttunnel {
namespace {

using zarvo::testing::Await;

net::Executor Ex() { return zarvo::testing::TestRuntime().ExecutorAt(0); }

// Keeps every write; Close can be made to fail.
class RecordingWriter final : public Writer {
 public:
  net::Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (closed) co_return Fail(Error("closed pipe"));
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  std::optional<Error> Close() override {
    closed = true;
    return closeErr;
  }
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
    if (closed) co_return Fail(errs::Closed());
    if (pos_ == data_.size()) co_return Fail(errs::EOF_());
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

struct Flow {
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<int> cancels = std::make_shared<int>(0), closes = std::make_shared<int>(0),
                       flushes = std::make_shared<int>(0);
  async::Notifier closed;
  std::shared_ptr<TcpConn> conn;

  explicit Flow(bool flusher = false) {
    HttpConnParts p;
    p.writer = writer;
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
    const uint64_t gen = done.Generation();
    const net::Executor ex = Ex();
    async::Spawn(ex, ReadInto(f.conn, got, done));
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    CO_ASSERT_FALSE(got->has_value());
    f.writer->closeErr = Error("writer close failed");
    auto err = f.conn->CloseConn();
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "writer close failed");
    if (!got->has_value()) co_await done.Wait(gen);
    CO_ASSERT_TRUE(got->has_value());
    CO_ASSERT_FALSE(got->value().has_value());
    EXPECT_TRUE(Is(got->value().error(), errs::Closed()));
    auto late = std::make_shared<FixedBody>(std::vector<uint8_t>{1, 2, 3});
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
    f.conn->Setup(std::make_shared<FixedBody>(), Error("late"));
    std::vector<uint8_t> b(8);
    auto read = f.conn->Read(b);
    auto n = co_await std::move(read);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(b.begin(), b.begin() + 2), "ok");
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
    Flow f(true);
    const std::string hello = "hello";
    auto write = f.conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    auto w = co_await std::move(write);
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, hello.size());
    EXPECT_EQ(*f.flushes, 1);
    EXPECT_EQ(f.writer->writes.size(), 1u);

    // Far away, then cleared: nothing happens. In the past: closed at once.
    EXPECT_TRUE(f.conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    EXPECT_TRUE(f.conn->SetWriteDeadline(std::nullopt));
    EXPECT_EQ(*f.closes, 0);
    EXPECT_TRUE(f.conn->SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_EQ(*f.closes, 1);
    EXPECT_TRUE(f.writer->closed);
    std::vector<uint8_t> b(4);
    auto read = f.conn->Read(b);
    auto r = co_await std::move(read);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), errs::Closed()));
  }());

  Await([]() -> net::Task<void> {
    // A deadline re-armed to a nearer time closes the flow when it passes.
    Flow f;
    const uint64_t gen = f.closed.Generation();
    EXPECT_TRUE(f.conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    EXPECT_TRUE(f.conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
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
    EXPECT_EQ(client.writer->writes.size(), 2u);  // one write each
    auto named = cpc->WriteTo(net::ConstBytes(), netip::Destination::Name("example.com", 53));
    auto nr = co_await std::move(named);
    CO_ASSERT_FALSE(nr.has_value());
    EXPECT_EQ(nr.error().Text(), "only support IP");

    Flow server(true);
    auto spc = ServerPacketConn::New(server.conn);
    EXPECT_EQ(spc->FrontHeadroom(), 40u);
    server.conn->Setup(std::make_shared<FixedBody>(client.writer->Joined()), std::nullopt);
    std::vector<uint8_t> b(64);
    auto r1 = spc->ReadFrom(b);
    auto d1 = co_await std::move(r1);
    CO_ASSERT_TRUE(d1.has_value());
    EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(d1->size)), "query");
    EXPECT_EQ(d1->from.ToString(), "192.0.2.1:53");
    auto waiter = spc->CreateReadWaiter();
    CO_ASSERT_TRUE(waiter != nullptr);
    EXPECT_FALSE(waiter->InitializeReadWaiter({.front_headroom = 40, .rear_headroom = 16, .mtu = 1500}));
    auto r2 = waiter->WaitReadPacket();
    auto d2 = co_await std::move(r2);
    CO_ASSERT_TRUE(d2.has_value());
    EXPECT_EQ(d2->destination.ToString(), "[::1]:5353");
    EXPECT_EQ(d2->buffer.Start(), 40u);
    EXPECT_EQ(std::string(d2->buffer.Bytes().begin(), d2->buffer.Bytes().end()), answer);
    EXPECT_EQ(d2->buffer.Cap(), 40u + 1500 + 16);  // the rear room given back

    // Server answers, read by the client's end; each write is flushed.
    auto ws = spc->WriteTo(net::ConstBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                           netip::Destination(netip::Addr::V4({192, 0, 2, 1}), 53));
    CO_ASSERT_TRUE((co_await std::move(ws)).has_value());
    EXPECT_EQ(*server.flushes, 1);
    Flow back;
    auto back_pc = ClientPacketConn::New(back.conn);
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
    std::vector<uint8_t> wire(wire::kClientHeaderLen + 8);
    wire[3] = 20;  // below 37
    f.conn->Setup(std::make_shared<FixedBody>(wire), std::nullopt);
    std::vector<uint8_t> b(64);
    auto r = pc->ReadFrom(b);
    auto d = co_await std::move(r);
    CO_ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Text(), "invalid udp length: 20");
    EXPECT_EQ(*f.closes, 1);
    EXPECT_TRUE(f.writer->closed);
  }());
}

}  // namespace
}  // namespace zarvo::trusttunnel
