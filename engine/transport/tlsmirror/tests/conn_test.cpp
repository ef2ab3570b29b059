#include <gtest/gtest.h>

#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/tlsmirror/server.h"
#include "engine/transport/tlsmirror/tests/testutil.h"
#include "tests/support/wait.h"

namespace zarvo::tlsmirror {
namespace {

using namespace testutil;
using zarvo::testing::Await;

struct Shape {
  const char* name;
  bool explicitSuite, padding, watermark;
};
const Shape kShapes[] = {
    {"plain", false, false, false},
    {"explicit nonce", true, false, false},
    {"padding", false, true, false},
    {"watermark", true, true, true},
};

Config ShapeConfig(const Shape& s) {
  Config cfg;
  cfg.ExplicitNonceCipherSuites = {0xC02B};
  cfg.TransportLayerPadding.Enabled = s.padding;
  cfg.SequenceWatermarkingEnabled = s.watermark;
  return cfg;
}

async::Task<Buf> ReadHidden(net::ConnPtr c, size_t n) { co_return co_await ReadN(c, n); }

// Both ways through a fake carrier, record sizes per shape, and carrier
// records (masked by the watermark once it runs) arriving unchanged.
TEST(HiddenConn, RoundTripPerShape) {
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.name);
    Await([](Shape s) -> async::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      const Config cfg = ShapeConfig(s);
      auto t = co_await StartFakeTunnel(cfg, s.explicitSuite ? 0xC02B : 0x1301);
      Buf data(20000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
      auto w = co_await t->client.conn->Write(data);
      CO_ASSERT_OK(w);
      co_await t->Served();
      // One read per record: the record sizes show.
      Buf first(65536), second(65536);
      auto r1 = co_await t->served->Read(first);
      auto r2 = co_await t->served->Read(second);
      CO_ASSERT_OK(r1);
      CO_ASSERT_OK(r2);
      const size_t room = 16384 - (s.explicitSuite ? 8 : 0) - 16 - (s.padding ? 4 : 0);
      EXPECT_EQ(*r1, room);
      EXPECT_EQ(*r1 + *r2, data.size());
      first.resize(*r1);
      first.insert(first.end(), second.begin(), second.begin() + *r2);
      EXPECT_EQ(first, data);

      Buf reply{'p', 'o', 'n', 'g'};
      CO_ASSERT_OK(co_await t->served->Write(reply));
      EXPECT_EQ(co_await ReadHidden(t->client.conn, 4), reply);

      // A carrier record after the hidden ones reaches the real server as
      // it was written, and hidden records still open after it.
      Buf carrier = AppData(64, 0x3C);
      async::Spawn(ex, [](net::ConnPtr c, Buf b) -> async::Task<void> {
        co_await WriteAll(c, b);
      }(t->fakeClient, carrier));
      Buf arrived = co_await ReadN(t->fakeServer, carrier.size());
      EXPECT_EQ(arrived, carrier);
      CO_ASSERT_OK(co_await t->client.conn->Write(reply));
      EXPECT_EQ(co_await ReadHidden(t->served, 4), reply);
      t->client.conn->Close();
      t->served->Close();
    }(s));
  }
}

// What the peer wrote just before it closed the carrier still arrives;
// then the relay's end is reported.
TEST(HiddenConn, DataBeforeCarrierEndIsDelivered) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const Config cfg = ShapeConfig(kShapes[0]);
    auto t = co_await StartFakeTunnel(cfg, 0x1301);
    async::Spawn(ex, Drain(t->fakeClient, nullptr));
    async::Spawn(ex, Drain(t->fakeServer, nullptr));
    Buf x{'x'};
    CO_ASSERT_OK(co_await t->client.conn->Write(x));
    co_await t->Served();
    Buf last(3 * 16000, 0x77);
    CO_ASSERT_OK(co_await t->served->Write(last));
    t->served->Close();
    Buf got = co_await ReadN(t->client.conn, last.size() + 1);
    EXPECT_EQ(got, last);
    Buf one(1);
    auto after = co_await t->client.conn->Read(one);
    EXPECT_FALSE(after);
  }());
}

// The client's network connection after its peer reset it, with the
// peer's last bytes still unread: once armed, writes fail and what reads
// take waits until Release; a closing before throws it away, as closing a
// socket drops what it has not read.
class ResetNetwork final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  void Arm() { armed_ = true; }
  void Release() { release_.Fire(); }
  Event holding, writeFailed;

  async::Task<Result<size_t>> Read(net::Bytes buf) override {
    auto n = co_await conn_->Read(buf);
    if (!armed_ || !n) co_return n;
    holding.Fire();
    co_await WaitEvent(&release_, Stops());
    if (closed_) co_return Fail(errs::Closed());
    co_return n;
  }
  async::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (!armed_) co_return co_await conn_->Write(buf);
    writeFailed.Fire();
    co_return Fail(Reset());
  }
  void Close() override {
    closed_ = true;
    release_.Fire();
    conn_->Close();
  }

 private:
  static Error Reset() { return Error("connection reset by peer"); }
  bool armed_ = false, closed_ = false;
  Event release_;
};

// A write that fails because the peer reset the connection does not throw
// away the records the peer sent before: they still reach the hidden
// connection, and the relay ends when its read meets the end.
TEST(HiddenConn, PeerResetKeepsWhatItSentBefore) {
  Await([]() -> async::Task<void> {
    std::shared_ptr<ResetNetwork> network;
    std::function<net::ConnPtr(net::ConnPtr)> wrap = [&network](net::ConnPtr c) -> net::ConnPtr {
      network = std::make_shared<ResetNetwork>(c);
      return network;
    };
    auto t = co_await StartFakeTunnel(ShapeConfig(kShapes[0]), 0x1301, wrap);
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, Drain(t->fakeClient, nullptr));
    async::Spawn(ex, Drain(t->fakeServer, nullptr));
    Buf x{'x'};
    CO_ASSERT_OK(co_await t->client.conn->Write(x));
    co_await t->Served();
    network->Arm();
    Buf last{'o', 'k'};
    CO_ASSERT_OK(co_await t->served->Write(last));
    CO_ASSERT_OK(co_await WaitEvent(&network->holding, Stops()));
    CO_ASSERT_OK(co_await t->client.conn->Write(x));
    CO_ASSERT_OK(co_await WaitEvent(&network->writeFailed, Stops()));
    EXPECT_FALSE(t->client.relay->ctx().Done());
    network->Release();
    EXPECT_EQ(co_await ReadN(t->client.conn, last.size()), last);
    t->server.relay->Close();
    co_await t->client.relay->ctx().Wait();
    Buf one(1);
    EXPECT_FALSE(co_await t->client.conn->Read(one));
    t->client.conn->Close();
    t->served->Close();
  }());
}

// A client carrier whose TLS ends (returned around it) never speak.
async::Task<std::tuple<net::ConnPtr, Result<Carrier>, net::ConnPtr>> UnstartedCarrier() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = net::deadline::Pipe(ex);
  auto [c, d] = net::deadline::Pipe(ex);
  co_return std::make_tuple(net::ConnPtr(a), NewClientCarrier(b, c, TestKey(), {}), net::ConnPtr(d));
}

// Before the own direction carries application data, a write waits; with
// a deadline in the past it fails at once and queues nothing.
TEST(HiddenConn, WriteBeforeReadyTimesOut) {
  Await([]() -> async::Task<void> {
    auto [a, carrier, d] = co_await UnstartedCarrier();
    CO_ASSERT_OK(carrier);
    (void)carrier->conn->SetWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    Buf three{1, 2, 3};
    auto w = co_await carrier->conn->Write(three);
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "i/o timeout");
    Buf empty;
    EXPECT_EQ(*co_await carrier->conn->Read(net::Bytes(empty)), 0u);
    carrier->conn->Close();
    carrier->conn->Close();
    a->Close();
    d->Close();
  }());
}

TEST(HiddenConn, EnrollmentRemovalRunsOnce) {
  Await([]() -> async::Task<void> {
    auto [a, carrier, d] = co_await UnstartedCarrier();
    CO_ASSERT_OK(carrier);
    int before = 0, after = 0;
    carrier->conn->SetEnrollmentRemove([&before] { ++before; });
    carrier->conn->Close();
    carrier->conn->Close();
    carrier->conn->RemoveEnrollment();
    carrier->conn->SetEnrollmentRemove([&after] { ++after; });
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    a->Close();
    d->Close();
  }());
}

}  // namespace
}  // namespace zarvo::tlsmirror

namespace zarvo::tlsmirror {
namespace {

using namespace testutil;
using zarvo::testing::Await;

// A client without hidden records is relayed to the mirrored server for
// its whole life and ServeConnReady fails only when it ends; a bad key
// closes both sides at once.
TEST(ServeConnReady, PlainClientIsMirrored) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, accepted] = net::deadline::Pipe(ex);
    auto [mirrored, server] = net::deadline::Pipe(ex);
    Config bad;
    const auto bg = async::Context::Background();
    auto r = co_await ServeConnReady(bg, accepted, mirrored, bad, nullptr);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "missing tlsmirror primary key");

    auto [c2, a2] = net::deadline::Pipe(ex);
    auto [m2, s2] = net::deadline::Pipe(ex);
    Config cfg;
    cfg.PrimaryKey = text::StdEncoding.EncodeToString(TestKey());
    auto done = std::make_shared<Event>();
    auto result = std::make_shared<std::optional<Result<std::shared_ptr<HiddenConn>>>>();
    async::Spawn(ex,
                 [](net::ConnPtr a, net::ConnPtr m, Config cfg, std::shared_ptr<Event> done,
                    decltype(result) out) -> async::Task<void> {
                   const auto bg = async::Context::Background();
                   auto r = co_await ServeConnReady(bg, a, m, cfg, nullptr);
                   out->emplace(std::move(r));
                   done->Fire();
                 }(a2, m2, cfg, done, result));
    const Buf hello = ClientHello(Fill(1));
    async::Spawn(ex, [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(c2, hello));
    EXPECT_EQ(co_await ReadN(s2, hello.size()), hello);
    const Buf sh = testutil::ServerHello(Fill(2), 0x1301);
    const Buf data = AppData(300);
    Buf flight = sh;
    flight.insert(flight.end(), data.begin(), data.end());
    async::Spawn(ex, [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(s2, flight));
    EXPECT_EQ(co_await ReadN(c2, flight.size()), flight);
    async::Spawn(ex, [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(c2, data));
    EXPECT_EQ(co_await ReadN(s2, data.size()), data);
    EXPECT_FALSE(done->Fired());
    c2->Close();
    Stops none;
    co_await WaitEvent(done.get(), none);
    EXPECT_FALSE(result->value());
    s2->Close();
  }());
}

}  // namespace
}  // namespace zarvo::tlsmirror
