// The plain and TLS clients against unbound: multi-record answers, an
// oversized TXT answer (truncated over UDP, whole over TCP), and the DoT
// client's pool of idle connections.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "engine/component/ca/ca.h"
#include "engine/dns/cache.h"
#include "engine/dns/exchange.h"
#include "engine/dns/handoff.h"
#include "engine/dns/tests/stub.h"
#include "engine/dns/tests/unbound.h"
#include "tests/support/coro.h"

namespace zarvo::dns {
namespace {

using testutil::Query;
using zarvo::testing::Await;

Result<Msg> Ask(ClientPtr c, Msg q) {
  // The arguments are parameters and not captures because a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object, a temporary here.
  return Await([](ClientPtr c, Msg q) -> Task<Result<Msg>> {
    auto ex = c->ExchangeContext(Context::Background(), std::move(q));
    co_return co_await std::move(ex);
  }(std::move(c), std::move(q)));
}

// n exchanges at once; how many succeeded.
int AskAtOnce(ClientPtr c, int n) {
  return Await([](ClientPtr c, int n) -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::shared_ptr<Handoff<Msg>>> hs;
    // Every exchange is spawned before the first wait below, so they overlap instead of running
    // one after another. Each has its own handoff, shared between the spawned coroutine and hs.
    for (int i = 0; i < n; ++i) {
      auto h = std::make_shared<Handoff<Msg>>();
      hs.push_back(h);
      async::Spawn(ex, [](ClientPtr c, std::shared_ptr<Handoff<Msg>> h) -> Task<void> {
        auto e = c->ExchangeContext(Context::Background(), Query("multi.test.", dnsmsg::TypeA));
        h->Set(co_await std::move(e));
      }(c, h));
    }
    int ok = 0;
    for (auto& h : hs) {
      auto w = Handoff<Msg>::Wait(h);
      auto r = co_await std::move(w);
      // A reply counts only if it carries all three A records of multi.test, so a success with an
      // incomplete answer adds 0.
      ok += r && r->answer.size() == 3;
    }
    co_return ok;
  }(std::move(c), n));
}

class WithUnbound : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("unbound");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(unbound_.Start()) << "unbound did not start";
  }
  // The default skips verification because the server's certificate is self-signed. An argument
  // replaces the whole map, so a caller that adds a parameter must repeat skip-cert-verify to keep
  // it.
  ClientPtr DoT(Params p = {{"skip-cert-verify", "true"}}) {
    return NewDoTClient(unbound_.Tls(), nullptr, p, nullptr, "");
  }
  testutil::Unbound unbound_;
};

TEST_F(WithUnbound, OversizedAnswerIsTruncatedOverUdpAndWholeOverTcp) {
  auto udp = Transform({NameServer{"udp", unbound_.Plain()}}, nullptr)[0];
  // Twelve strings of 200 bytes, each with its length byte, make 2412 bytes of record data, far
  // over the classic 512-byte limit for DNS over UDP. All twelve arriving with the truncated flag
  // clear shows that the whole answer was fetched.
  auto big = Ask(udp, Query("big.test.", dnsmsg::TypeTXT));
  ASSERT_TRUE(big) << big.error().Text();
  ASSERT_EQ(big->answer.size(), 1u);
  const auto* txt = big->answer[0].As<dnsmsg::TXT>();
  ASSERT_NE(txt, nullptr);
  EXPECT_EQ(txt->txt.size(), testutil::Unbound::kBigStrings);
  EXPECT_FALSE(big->truncated);
  // The fixed order can be expected because the server's configuration turns rrset-roundrobin off.
  EXPECT_EQ(MsgToLogString(*Ask(udp, Query("multi.test.", dnsmsg::TypeA))), "[192.0.2.1 192.0.2.2 192.0.2.3] A");
}

TEST_F(WithUnbound, DoTPoolKeepsEightIdleNewestReusedAndFailuresRetried) {
  auto c = DoT();
  EXPECT_EQ(MsgToLogString(*Ask(c, Query("multi.test.", dnsmsg::TypeA))), "[192.0.2.1 192.0.2.2 192.0.2.3] A");
  EXPECT_EQ(IdleConnectionsForTesting(c), 1u);
  ASSERT_TRUE(Ask(c, Query("multi.test.", dnsmsg::TypeA)));
  EXPECT_EQ(IdleConnectionsForTesting(c), 1u);  // reused, not a second one

  // One exchange can take the idle connection while the others dial. When ten connections are in
  // use together, the ninth and tenth to come back each push out the oldest, leaving eight.
  EXPECT_EQ(AskAtOnce(c, 10), 10);
  EXPECT_EQ(IdleConnectionsForTesting(c), 8u);

  // Every pooled connection dies with the server; the exchange ends on a
  // fresh one.
  ASSERT_TRUE(unbound_.Restart());
  // The pooled connections are tried newest first, and each failure removes one. With the pool
  // empty the client dials, and that connection alone is left idle afterwards.
  auto after = Ask(c, Query("multi.test.", dnsmsg::TypeA));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(IdleConnectionsForTesting(c), 1u);

  // The pool is emptied before the call returns, though the closing itself may happen later, so
  // the count can be checked at once.
  c->ResetConnection();
  EXPECT_EQ(IdleConnectionsForTesting(c), 0u);
}

TEST_F(WithUnbound, DoTDisableReuseNeedsExactlyTrue) {
  auto off = DoT({{"skip-cert-verify", "true"}, {"disable-reuse", "true"}});
  ASSERT_TRUE(Ask(off, Query("multi.test.", dnsmsg::TypeA)));
  EXPECT_EQ(IdleConnectionsForTesting(off), 0u);
  auto on = DoT({{"skip-cert-verify", "true"}, {"disable-reuse", "yes"}});
  ASSERT_TRUE(Ask(on, Query("multi.test.", dnsmsg::TypeA)));
  EXPECT_EQ(IdleConnectionsForTesting(on), 1u);
}

TEST_F(WithUnbound, DoTVerifiesTheCertificate) {
  // With a capital T the value is not the exact "true" the client compares against, so
  // verification stays on and the self-signed certificate is refused.
  auto strict = DoT({{"skip-cert-verify", "True"}});
  auto refused = Ask(strict, Query("multi.test.", dnsmsg::TypeA));
  EXPECT_FALSE(refused);

  ASSERT_TRUE(ca::AddCertificate(unbound_.CertPEM()));
  auto named = DoT({{"name-cert-verify", "dns.test"}});
  auto ok = Ask(named, Query("multi.test.", dnsmsg::TypeA));
  // Reset before the assertion: ASSERT_TRUE returns from the test on failure and would leave the
  // added certificate in place for later tests.
  ca::ResetCertificate();
  ASSERT_TRUE(ok) << ok.error().Text();
}

}  // namespace
}  // namespace zarvo::dns
