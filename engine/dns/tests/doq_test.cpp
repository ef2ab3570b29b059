// The DNS-over-QUIC client against an in-test DoQ server relaying to
// dnsmasq: the query's form (id 0, length, FIN) and the caller's id on the
// answer, faulty answers, one connection for concurrent first exchanges,
// and a caller's cancellation that leaves the shared connection to the
// others.
#include <gtest/gtest.h>

#include "engine/dns/doh.h"
#include "engine/dns/doq.h"
#include "engine/dns/tests/doq_server.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::dns {
namespace {

using zarvo::testing::Await;

Msg DoQQuery(std::string name, uint16_t id) {
  Msg m;
  dnsmsg::SetQuestion(m, std::move(name), dnsmsg::TypeA);
  m.id = id;
  return m;
}

Task<Result<Msg>> DoQAsk(ClientPtr c, Msg q, Context ctx) {
  auto ex = c->ExchangeContext(std::move(ctx), std::move(q));
  co_return co_await std::move(ex);
}

std::string DoQFirstA(const Msg& m) {
  for (const auto& rr : m.answer)
    if (auto* a = rr.As<dnsmsg::A>()) return a->addr.ToString();
  return "";
}

class DoQ : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    uint16_t port = 0;
    auto dm = zarvo::testing::StartDnsmasq({"--address=/doq.test/192.0.2.53"}, &port);
    ASSERT_TRUE(dm);
    dnsmasq_.emplace(std::move(*dm));
    server_ = testutil::DoQServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0),
                                         "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(server_);
    addr_ = server_->Addr().ToString();
    client_ = NewDoQClient(addr_, nullptr, {{"skip-cert-verify", "true"}}, nullptr, "");
  }

  std::optional<zarvo::testing::Peer> dnsmasq_;
  std::shared_ptr<testutil::DoQServer> server_;
  std::string addr_;
  ClientPtr client_;
};

TEST_F(DoQ, AnswersKeepTheCallersIdAndShareOneConnection) {
  for (uint16_t id : {0x1234, 0x0001, 0xffff}) {
    auto q = DoQQuery("doq.test.", id);
    auto r = Await(DoQAsk(client_, q, Context::Background()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(DoQFirstA(*r), "192.0.2.53");
    EXPECT_EQ(q.id, id);  // the caller's message is left alone
  }
  EXPECT_EQ(server_->queries_with_nonzero_id.load(), 0);
  EXPECT_EQ(server_->connections.load(), 1);
}

TEST_F(DoQ, FaultyAnswers) {
  struct Case {
    std::string name, error;
  } cases[] = {
      {"empty.test.", "received empty response from " + addr_},
      {"short.test.", "reading response from " + addr_ + ": unexpected EOF"},
      {"garbage.test.", "unpacking response from " + addr_ + ": "},
  };
  for (const auto& c : cases) {
    auto r = Await(DoQAsk(client_, DoQQuery(c.name, 7), Context::Background()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
  }
  // Each failure closed the connection (code 1); the next query dials anew.
  auto ok = Await(DoQAsk(client_, DoQQuery("doq.test.", 8), Context::Background()));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(server_->connections.load(), 4);
}

// Eight queries on a client without a connection: one dial serves all.
TEST_F(DoQ, ConcurrentFirstExchangesOpenOneConnection) {
  auto& rt = zarvo::testing::TestRuntime();
  std::atomic<int> done{0}, good{0};
  for (int i = 0; i < 8; ++i) {
    auto ex = rt.ExecutorAt(static_cast<size_t>(i % 2));
    async::Spawn(ex,
                 [](ClientPtr c, uint16_t id, std::atomic<int>* done, std::atomic<int>* good) -> Task<void> {
                   auto ask = DoQAsk(c, DoQQuery("doq.test.", id), Context::Background());
                   auto r = co_await std::move(ask);
                   if (r && r->id == id && DoQFirstA(*r) == "192.0.2.53") ++*good;
                   ++*done;
                 }(client_, static_cast<uint16_t>(100 + i), &done, &good));
  }
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return done.load() == 8; }));
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(server_->connections.load(), 1);
}

// A caller that gives up while its answer is awaited gets the read error at
// once; only its stream is reset, and the next query rides the same
// connection.
TEST_F(DoQ, CancelledCallerLeavesTheConnection) {
  auto first = Await(DoQAsk(client_, DoQQuery("doq.test.", 1), Context::Background()));
  ASSERT_TRUE(first) << first.error().Text();
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  auto& rt = zarvo::testing::TestRuntime();
  std::atomic<bool> finished{false};
  std::optional<Result<Msg>> held;
  async::Spawn(
      rt.ExecutorAt(1),
      [](ClientPtr c, Context ctx, std::optional<Result<Msg>>* out, std::atomic<bool>* fin) -> Task<void> {
        auto ask = DoQAsk(c, DoQQuery("hold.test.", 2), ctx);
        auto r = co_await std::move(ask);
        out->emplace(std::move(r));
        fin->store(true);
      }(client_, ctx, &held, &finished));
  // The query reached the server: the caller now waits for its answer.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return server_->held.load() == 1; }));
  cancel();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return finished.load(); }));
  ASSERT_TRUE(held && !*held);
  EXPECT_EQ(held->error().Text(), "reading response length from " + addr_ + ": i/o timeout");
  auto after = Await(DoQAsk(client_, DoQQuery("doq.test.", 3), Context::Background()));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(server_->connections.load(), 1);
}

// The QUIC ends worth a new connection, also when wrapped.
TEST(DoQRetry, IsQUICRetryError) {
  auto close = [](quic::CloseReason::Kind k, uint64_t code) {
    quic::CloseReason r;
    r.kind = k;
    r.app_code = code;
    r.transport.code = code;
    r.remote = true;
    return quicio::ErrorOf(r);
  };
  struct Case {
    const char* why;
    Error err;
    bool retry;
  } cases[] = {
      {"application close 0", close(quic::CloseReason::Application, 0), true},
      {"application close 1", close(quic::CloseReason::Application, 1), false},
      {"transport close NO_ERROR", close(quic::CloseReason::Transport, 0), true},
      {"transport close PROTOCOL_VIOLATION", close(quic::CloseReason::Transport, 0xa), false},
      {"idle timeout", close(quic::CloseReason::IdleTimeout, 0), true},
      {"stateless reset", close(quic::CloseReason::StatelessReset, 0), true},
      {"0-RTT rejected", quicio::ErrEarlyDataRejected(), true},
      {"handshake timeout", close(quic::CloseReason::HandshakeTimeout, 0), false},
      {"wrapped idle timeout", Errorf("reading response from x: {}", quicio::ErrIdleTimeout()), true},
      {"a plain error", Error("EOF"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQUICRetryError(c.err), c.retry) << c.why;
}

// A server that does not offer "doq" refuses the handshake.
TEST(DoQAlpn, ServerWithoutDoq) {
  auto server =
      testutil::DoQServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0), "127.0.0.1:9", {"h3"});
  ASSERT_TRUE(server);
  auto addr = server->Addr().ToString();
  auto c = NewDoQClient(addr, nullptr, {{"skip-cert-verify", "true"}}, nullptr, "");
  auto r = Await(DoQAsk(c, DoQQuery("doq.test.", 1), Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("opening quic connection to " + addr + ": ")) << r.error().Text();
}

}  // namespace
}  // namespace zarvo::dns
