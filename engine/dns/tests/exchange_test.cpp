// Client wrappers, the parallel exchange and the plain clients, against the
// scripted responder and a real dnsmasq.
#include "engine/dns/exchange.h"

#include <gtest/gtest.h>

#include "engine/common/async/timeout.h"
#include "engine/dns/cache.h"
#include "engine/dns/tests/stub.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::dns {
namespace {

using namespace std::chrono_literals;
using testutil::Query;
using testutil::Stub;
using testutil::StubReply;
using zarvo::testing::Await;

// An error becomes text instead of a crash, so a failed EXPECT_EQ shows what went wrong.
std::string Ips(const Result<Msg>& r) {
  if (!r) return "error: " + r.error().Text();
  return MsgToLogString(*r);
}

Result<Msg> Ask(ClientPtr c, Msg q, Context ctx = Context::Background()) {
  // The lambda captures nothing: by-value parameters are copied into the coroutine frame, while
  // captures would stay in the lambda object and have to outlive the coroutine.
  return Await([](ClientPtr c, Msg q, Context ctx) -> Task<Result<Msg>> {
    auto ex = c->ExchangeContext(ctx, std::move(q));
    co_return co_await std::move(ex);
  }(std::move(c), std::move(q), std::move(ctx)));
}

// A client answering from a function; counts its calls.
class Fake final : public Client {
 public:
  using Fn = std::function<Task<Result<Msg>>(Context, Msg)>;
  Fake(std::string addr, Fn fn) : addr_(std::move(addr)), fn_(std::move(fn)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg q) override {
    // Counted at the start, so calls also includes exchanges that fail or are cancelled later.
    ++calls;
    auto t = fn_(std::move(ctx), std::move(q));
    co_return co_await std::move(t);
  }
  std::atomic<int> calls{0};

 private:
  std::string addr_;
  Fn fn_;
};

Task<Result<Msg>> Reply(Msg q, int rcode, std::vector<std::string> ips) {
  Msg r = Stub::Answer(q, ips);
  r.rcode = rcode;
  co_return r;
}

std::shared_ptr<Fake> Answering(std::string addr, int rcode, std::vector<std::string> ips = {}) {
  // The lambda is no coroutine itself; Reply takes its own copy of ips, so the task doesn't depend
  // on the captures.
  return std::make_shared<Fake>(addr, [rcode, ips](Context, Msg q) { return Reply(std::move(q), rcode, ips); });
}

// A client that never answers in test time: it ends when ctx does and passes on that error. "woke"
// would mean the whole hour went by.
std::shared_ptr<Fake> Waiting(std::string addr) {
  return std::make_shared<Fake>(addr, [](Context ctx, Msg) -> Task<Result<Msg>> {
    auto s = async::Sleep(ctx, 1h);
    auto r = co_await std::move(s);
    if (!r) co_return Fail(r.error());
    co_return Fail(Error("woke"));
  });
}

Result<BatchResult> Batch(std::vector<ClientPtr> clients, Msg q, Context ctx = Context::Background()) {
  return Await([](std::vector<ClientPtr> c, Msg q, Context ctx) -> Task<Result<BatchResult>> {
    auto ex = BatchExchange(ctx, std::move(c), std::move(q));
    co_return co_await std::move(ex);
  }(std::move(clients), std::move(q), std::move(ctx)));
}

// ---- wrappers ----------------------------------------------------------------

TEST(Wrappers, DisabledTypesFollowTheExactFlagTexts) {
  // Only the exact text "true" switches a flag on, so "True" and "yes" are ignored. The type must
  // be a whole number that fits 16 bits: "abc", "64x", an empty suffix and 70000 (above 65535) add
  // nothing. When no flag counts, the client stays unwrapped.
  struct Case {
    Params params;
    std::set<uint16_t> want;  // empty: no wrapper
  } cases[] = {
      {{{"disable-ipv6", "true"}}, {dnsmsg::TypeAAAA}},
      {{{"disable-ipv4", "true"}, {"disable-ipv6", "True"}}, {dnsmsg::TypeA}},
      {{{"disable-qtype-65", "true"}}, {dnsmsg::TypeHTTPS}},
      {{{"disable-qtype-65", "yes"}, {"disable-qtype-abc", "true"}, {"disable-qtype-70000", "true"}}, {}},
      {{{"disable-qtype-", "true"}, {"disable-qtype-64x", "true"}}, {}},
  };
  for (const auto& c : cases) {
    auto w = WrapClientWithDisableTypes(Answering("udp://x", 0), c.params);
    auto* d = dynamic_cast<ClientWithDisableTypes*>(w.get());
    if (c.want.empty()) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->DisableTypes(), c.want);
    }
  }
}

TEST(Wrappers, ClientSubnetPrefixes) {
  // Must exist before the loop, since the messages checked at the end are logged while the clients
  // are being wrapped.
  zarvo::testing::LogCapture logs;
  struct Case {
    // A bare address becomes a prefix of full length, /32 or /128, and a zone such as %eth0 is
    // dropped. Text that doesn't parse, or is empty, leaves the client unwrapped.
    std::string ecs;
    std::string want;  // empty: no wrapper
  } cases[] = {{"1.2.3.4", "1.2.3.4/32"}, {"2001:db8::/56", "2001:db8::/56"}, {"fe80::1%eth0", "fe80::1/128"},
               {"bad", ""}, {"", ""}};
  for (const auto& c : cases) {
    auto w = WrapClientWithEdns0Subnet(Answering("udp://x", 0), {{"ecs", c.ecs}, {"ecs-override", "true"}});
    auto* s = dynamic_cast<ClientWithEdns0Subnet*>(w.get());
    if (c.want.empty()) {
      EXPECT_EQ(s, nullptr) << c.ecs;
    } else {
      ASSERT_NE(s, nullptr) << c.ecs;
      EXPECT_EQ(s->Prefix().ToString(), c.want);
      EXPECT_TRUE(s->Override());
    }
  }
  EXPECT_TRUE(logs.Has("DNS [udp://x] config with invalid ecs: bad"));
  EXPECT_TRUE(logs.Has("DNS [udp://x] config with ecs: 1.2.3.4/32"));
}

TEST(Wrappers, RewrapPeelsEveryLayerAndOrdersSubnetInside) {
  ClientPtr bare = Answering("udp://x", 0);
  auto both = RewrapClient(bare, {{"ecs", "10.0.0.0/8"}, {"disable-ipv6", "true"}});
  auto* outer = dynamic_cast<ClientWithDisableTypes*>(both.get());
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(dynamic_cast<ClientWithEdns0Subnet*>(outer->Unwrap().get()), nullptr);
  // Rewrapping with no parameters yields the very same pointer, so repeated rewrapping can't pile
  // up layers.
  EXPECT_EQ(RewrapClient(both, {}), bare);
}

TEST(Wrappers, DisabledTypeIsAnsweredEmptyAndStrippedFromReplies) {
  // The stub puts both an A and an AAAA record into each reply, whatever was asked, so the test
  // can see the disabled type being removed.
  Stub stub([](const Msg& q, bool) {
    Msg r = Stub::Answer(q, {"192.0.2.1", "2001:db8::1"});
    return StubReply{r};
  });
  NameServer ns{"tcp", stub.Addr(), nullptr, "", {{"disable-ipv6", "true"}, {"ecs", "198.51.100.0/24"}}};
  auto c = Transform({ns}, nullptr);
  ASSERT_EQ(c.size(), 1u);
  auto aaaa = Ask(c[0], Query("x.test.", dnsmsg::TypeAAAA));
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->answer.empty());
  EXPECT_TRUE(aaaa->authoritative && aaaa->recursion_available && aaaa->response);
  // The AAAA query was answered by the wrapper itself and never reached the server.
  EXPECT_EQ(stub.Count(), 0u);

  auto a = Ask(c[0], Query("x.test.", dnsmsg::TypeA));
  // The stub also sent 2001:db8::1; the wrapper took it out of the reply.
  EXPECT_EQ(Ips(a), "[192.0.2.1] A");
  ASSERT_EQ(stub.Count(), 1u);
  auto seen = stub.Queries();
  // The query as the server saw it carries the configured /24 subnet, so the ECS layer worked
  // beneath the type filter.
  const auto* ecs = dnsmsg::FindSubnet(seen[0].query);
  ASSERT_NE(ecs, nullptr);
  EXPECT_EQ(ecs->source_netmask, 24);
  EXPECT_TRUE(seen[0].tcp);
}

// ---- parallel exchange -------------------------------------------------------------

TEST(BatchExchange, RefusedLosesToAGoodAnswer) {
  // The refusing client is listed first, so its reply may well come in first and must still not
  // win.
  auto r = Batch({Answering("a", dnsmsg::RcodeRefused), Answering("b", 0, {"192.0.2.9"})},
                 Query("x.test.", dnsmsg::TypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(MsgToLogString(r->msg), "[192.0.2.9] A");
  EXPECT_TRUE(r->cacheable);
}

TEST(BatchExchange, FirstGoodAnswerEndsTheOthers) {
  // This client would sleep for an hour, so the batch returning at all shows that it doesn't wait
  // for the losers. The call count shows that slow was really started.
  auto slow = Waiting("slow");
  auto r = Batch({slow, Answering("fast", 0, {"192.0.2.1"})}, Query("x.test.", dnsmsg::TypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(slow->calls, 1);
}

TEST(BatchExchange, FailuresJoinTheFirstError) {
  // A SERVFAIL reply counts as a failure here, not as an answer; its code becomes the first
  // error's text.
  auto r = Batch({Answering("a", dnsmsg::RcodeServerFailure)}, Query("x.test.", dnsmsg::TypeA));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  EXPECT_TRUE(Is(r.error(), ErrAllFailed()));

  // Both clients wait until the 50 ms deadline. The joined error must still match the deadline
  // error, so that callers can tell a timeout from other failures.
  auto [ctx, cancel] = async::WithTimeout(Context::Background(), 50ms);
  auto t = Batch({Waiting("a"), Waiting("b")}, Query("x.test.", dnsmsg::TypeA), ctx);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "all DNS requests failed, first error: context deadline exceeded");
  EXPECT_TRUE(Is(t.error(), errs::ContextDeadline()));

  // Without clients there is no first error, so the text ends after the general part.
  auto none = Batch({}, Query("x.test.", dnsmsg::TypeA));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "all DNS requests failed");
}

TEST(BatchExchange, BareFixedCodeClientShortCircuitsWrappedOneDoesNot) {
  // A bare fixed-code client settles the batch by itself: its SERVFAIL is returned as a message,
  // marked not cacheable, and the client after it is never asked.
  auto fixed = Answering("rcode://server_failure", dnsmsg::RcodeServerFailure);
  auto later = Answering("later", 0, {"192.0.2.1"});
  auto r = Batch({fixed, later}, Query("x.test.", dnsmsg::TypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.rcode, dnsmsg::RcodeServerFailure);
  EXPECT_FALSE(r->cacheable);
  EXPECT_EQ(later->calls, 0);

  // Type 16 is disabled, so the A query still passes through to the fixed client. The wrapper
  // alone removes the shortcut, and the same SERVFAIL now counts as a failure.
  auto wrapped = RewrapClient(fixed, {{"disable-qtype-16", "true"}});
  auto w = Batch({wrapped}, Query("x.test.", dnsmsg::TypeA));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
}

// ---- plain clients ---------------------------------------------------------------

TEST(PlainClient, AddressesAndKinds) {
  EXPECT_EQ(NewClient("[2001:db8::1]:53", nullptr, "", {}, nullptr, "")->Address(), "udp://[2001:db8::1]:53");
  EXPECT_EQ(NewClient("1.1.1.1:53", nullptr, "tcp", {}, nullptr, "")->Address(), "tcp://1.1.1.1:53");
  // An unknown network name falls back to UDP, as the empty one does.
  EXPECT_EQ(NewClient("1.1.1.1:53", nullptr, "tc", {}, nullptr, "")->Address(), "udp://1.1.1.1:53");
  EXPECT_EQ(NewDoTClient("dns.test:853", nullptr, {}, nullptr, "")->Address(), "tls://dns.test:853");
  // DNS over QUIC names its server as configured.
  auto doq = NewClientOfKind(NameServer{"quic", "dns.test:853"}, nullptr);
  ASSERT_TRUE(doq);
  EXPECT_EQ((*doq)->Address(), "dns.test:853");
}

TEST(ClientFactory, EveryKindGetsItsOwnClient) {
  struct Case {
    NameServer ns;
    std::string address_prefix;
  } cases[] = {
      {{"https", "https://dns.test/dns-query"}, "https://dns.test"},
      {{"rcode", "refused"}, "rcode://refused"},
      {{"system", "system"}, "system"},
      {{"dhcp", "system"}, "system"},
      {{"dhcp", "system#proxy-a"}, "system"},  // the fragment names no interface
      {{"dhcp", "eth-absent0"}, ""},
      {{"tailscale", "ts"}, "tailscale://ts"},
      {{"easytier", "et"}, "easytier://et"},
      {{"udp", "192.0.2.1:53"}, "udp://192.0.2.1:53"},
  };
  for (const auto& c : cases) {
    auto client = NewClientOfKind(c.ns, nullptr);
    ASSERT_TRUE(client) << c.ns.Net << ": " << client.error().Text();
    EXPECT_TRUE((*client)->Address().starts_with(c.address_prefix)) << c.ns.Net << " " << (*client)->Address();
  }
  // An unknown code name is refused when the client is created, not at the first query.
  EXPECT_FALSE(NewClientOfKind(NameServer{"rcode", "nonsense"}, nullptr));
}

TEST(PlainClient, TruncatedUdpAnswerIsAskedAgainOverTcp) {
  zarvo::testing::LogCapture logs;
  Stub stub([](const Msg& q, bool tcp) {
    Msg r = Stub::Answer(q, {tcp ? "192.0.2.2" : "192.0.2.1"});
    r.truncated = true;
    return StubReply{r};
  });
  auto udp = NewClient(stub.Addr(), nullptr, "udp", {}, nullptr, "");
  auto r = Ask(udp, Query("big.test.", dnsmsg::TypeA));
  EXPECT_EQ(Ips(r), "[192.0.2.2] A");
  EXPECT_EQ(stub.Count(), 2u);
  EXPECT_TRUE(logs.Has("[DNS] Truncated reply from 127.0.0.1:" + stub.Addr().substr(10) +
                       " for ;big.test.\\tIN\\t A over UDP, retrying over TCP"))
      << logs.All();

  // Over TCP a truncated answer is the answer.
  auto tcp = NewClient(stub.Addr(), nullptr, "tcp", {}, nullptr, "");
  auto t = Ask(tcp, Query("big.test.", dnsmsg::TypeA));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->truncated);
  // Two queries from the UDP client plus a single one here.
  EXPECT_EQ(stub.Count(), 3u);
}

TEST(PlainClient, CancelledCallerReturnsAtOnce) {
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  // Cancelling from inside the handler guarantees that the query has arrived, with no need for a
  // timed wait.
  Stub stub([cancel = cancel](const Msg& q, bool) {
    cancel();  // the caller gives up once the server has the query
    return StubReply{Stub::Answer(q, {"192.0.2.1"}), 4s};
  });
  for (const char* net : {"udp", "tcp"}) {
    auto c = NewClient(stub.Addr(), nullptr, net, {}, nullptr, "");
    auto start = std::chrono::steady_clock::now();
    auto r = Ask(c, Query("slow.test.", dnsmsg::TypeA), ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Canceled())) << r.error().Text();
    // Well before the server's 4 s delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(PlainClient, DnsmasqOverUdpAndTcp) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  uint16_t port = 0;
  // multi.test has an address of each family, so the AAAA query below must bring back the IPv6 one
  // alone.
  auto peer = zarvo::testing::StartDnsmasq(
      {"--address=/a.test/192.0.2.7", "--host-record=multi.test,192.0.2.1,2001:db8::1"}, &port);
  ASSERT_TRUE(peer);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  for (const char* net : {"udp", "tcp"}) {
    auto c = Transform({NameServer{net, addr}}, nullptr);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(Ips(Ask(c[0], Query("a.test.", dnsmsg::TypeA))), "[192.0.2.7] A") << net;
    EXPECT_EQ(Ips(Ask(c[0], Query("multi.test.", dnsmsg::TypeAAAA))), "[2001:db8::1] AAAA") << net;
  }
}

}  // namespace
}  // namespace zarvo::dns
