// The DNS relay over real loopback streams (our own client and dig), the
// packet relay's truncation, and the system DNS blacklist.
#include "engine/component/resolver/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::resolver {
namespace {

using namespace std::chrono_literals;

// Answers A queries: "nN.<anything>" gets N addresses, "nx.<anything>"
// NXDOMAIN, "fail.<anything>" an error. It answers with an id and question
// of its own, which the relay must replace by the query's.
class FakeService final : public Service {
 public:
  Task<Result<std::vector<uint8_t>>> ServeMsg(Context, std::vector<uint8_t> wire) override {
    // Counted before the message is decoded, so a query that cannot be unpacked would still show
    // as a call.
    ++calls;
    auto q = dnsmsg::Unpack(wire);
    if (!q || q->question.empty()) co_return Fail(Error("bad query"));
    const std::string name = q->question[0].name;
    if (name.starts_with("fail.")) co_return Fail(Error("upstream down"));
    dnsmsg::Msg m;
    // The XOR with a nonzero constant changes every id: 0x1234 becomes 0x486e. A relay that passed
    // the answer's id through would fail the id checks below.
    m.id = static_cast<uint16_t>(q->id ^ 0x5a5a);
    m.response = true;
    m.question.push_back({"other.test.", dnsmsg::TypeA, dnsmsg::ClassINET});
    if (name.starts_with("nx.")) {
      m.rcode = dnsmsg::RcodeNameError;
    } else if (name.size() > 1 && name[0] == 'n') {
      // atoi stops at the first character that is no digit, so "n300.test." gives 300. The "nx."
      // names were taken by the branch before.
      int n = std::atoi(name.c_str() + 1);
      for (int i = 0; i < n; ++i) {
        m.answer.push_back(dnsmsg::RR::Make(
            name, 60, dnsmsg::A{netip::Addr::V4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})}));
      }
    }
    co_return dnsmsg::Pack(m);
  }
  std::atomic<int> calls{0};
};

// Installs a service for one test and removes it after.
struct WithService {
  // The slot is shared by the whole process, and the destructor empties it instead of restoring an
  // earlier service, so two of these must not overlap in one test.
  explicit WithService(ServicePtr s) { EngineDnsService().Store(std::move(s)); }
  ~WithService() { EngineDnsService().Store(nullptr); }
};

std::vector<uint8_t> Query(std::string name, uint16_t id, std::optional<uint16_t> edns = std::nullopt) {
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, std::move(name), dnsmsg::TypeA);
  q.id = id;
  // FakeService does not set this bit in its answers, so a reply that carries it must have taken
  // it from the query.
  q.checking_disabled = true;
  if (edns) dnsmsg::SetEdns0(q, *edns, false);
  return *dnsmsg::Pack(q);
}

Result<std::vector<uint8_t>> Relay(std::vector<uint8_t> query, size_t limit) {
  return testing::Await(RelayDnsPacket(Context::Background(), std::move(query), limit));
}

TEST(RelayDnsPacket, TruncatesToEdnsSizeAndLimit) {
  WithService svc(std::make_shared<FakeService>());
  struct Case {
    std::optional<uint16_t> edns;
    size_t limit;
    // The size the reply may reach. It is the EDNS size, taken as 512 when absent or smaller, and
    // capped by limit; a limit of 0 turns truncation off. So 4096 with a limit of 2048 gives 2048,
    // and 100 gives 512.
    size_t max;  // 0: whole (not truncated)
  };
  const Case cases[] = {
      {1232, 2048, 1232}, {std::nullopt, 2048, 512}, {4096, 2048, 2048},
      {1232, 0, 0},       {std::nullopt, 0, 0},      {100, 2048, 512},  // below 512 counts as 512
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "edns " << (c.edns ? *c.edns : 0) << " limit " << c.limit);
    // 300 A records take at least 16 bytes each, 4800 in all, so the answer exceeds every nonzero
    // size in the table and has to be cut.
    auto r = Relay(Query("n300.test.", 0x1234, c.edns), c.limit);
    ASSERT_TRUE(r) << r.error().Text();
    auto m = dnsmsg::Unpack(*r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0x1234);
    if (c.max == 0) {
      EXPECT_FALSE(m->truncated);
      EXPECT_EQ(m->answer.size(), 300u);
    } else {
      EXPECT_LE(r->size(), c.max);
      // One record takes at most 25 bytes even with its name written out (11 for the name, 10
      // fixed, 4 for the address), so a reply filled to the last record that fits ends less than
      // 40 bytes short.
      EXPECT_GT(r->size(), c.max - 40);  // filled, not emptied
      EXPECT_TRUE(m->truncated);
    }
  }
}

// The id, the question and the checking-disabled bit must come from the query, while the result
// code must come from the service. FakeService answers with another id and the question
// "other.test.", so a plain copy of its answer would not pass.
TEST(RelayDnsPacket, ReplyCarriesTheQuerysHeaderAndTheAnswersRcode) {
  WithService svc(std::make_shared<FakeService>());
  auto r = Relay(Query("nx.test.", 0x4242), 2048);
  ASSERT_TRUE(r);
  auto m = *dnsmsg::Unpack(*r);
  EXPECT_EQ(m.id, 0x4242);
  EXPECT_TRUE(m.response);
  EXPECT_TRUE(m.recursion_desired);
  EXPECT_TRUE(m.checking_disabled);
  EXPECT_EQ(m.rcode, dnsmsg::RcodeNameError);
  ASSERT_EQ(m.question.size(), 1u);
  EXPECT_EQ(m.question[0].name, "nx.test.");
}

// A missing service and a failing one look alike to the client: a well-formed reply with a server
// failure code and the client's own question, not an error of the relay. The optional leaves the
// slot empty on the first pass.
TEST(RelayDnsPacket, ServiceFailureIsServerFailureReply) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "failing service" : "no service");
    std::optional<WithService> svc;
    if (installed) svc.emplace(std::make_shared<FakeService>());
    auto r = Relay(Query(installed ? "fail.test." : "a.test.", 0x0707), 2048);
    ASSERT_TRUE(r);
    auto m = *dnsmsg::Unpack(*r);
    EXPECT_EQ(m.id, 0x0707);
    EXPECT_EQ(m.rcode, dnsmsg::RcodeServerFailure);
    ASSERT_EQ(m.question.size(), 1u);
    EXPECT_EQ(m.question[0].name, installed ? "fail.test." : "a.test.");
  }
}

TEST(RelayDnsPacket, UndecodableQueryIsAnError) {
  auto svc = std::make_shared<FakeService>();
  WithService with(svc);
  // Both inputs are shorter than the 12-byte DNS header, so they cannot be decoded.
  for (std::vector<uint8_t> q : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3}}) {
    EXPECT_FALSE(Relay(q, 0));
  }
  // The query was refused before the service was asked.
  EXPECT_EQ(svc->calls, 0);
}

// Counts the writes the relay makes.
class CountingConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Counts calls, not bytes, and then hands the buffer to the wrapped connection, so a test can
  // tell whether an answer went out in one piece.
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    ++writes;
    return conn_->Write(b);
  }
  std::atomic<int> writes{0};
};

struct RelayPair {
  std::shared_ptr<CountingConn> server;
  net::ConnPtr client;
};

// Makes a connected pair over loopback, on a port the system picks. Dialing before accepting works
// in one coroutine because the kernel completes the connection into the listener's backlog.
// Failures throw, since the ASSERT macros expand to a plain return, which a coroutine cannot
// contain.
Task<RelayPair> Connect() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!l) throw std::runtime_error(l.error().Text());
  std::shared_ptr<net::Listener> listener = std::move(*l);
  auto addr = listener->Addr();
  auto c = co_await net::DialTcp(addr);
  if (!c) throw std::runtime_error(c.error().Text());
  auto s = co_await listener->Accept();
  if (!s) throw std::runtime_error(s.error().Text());
  // Closing the listener leaves the accepted connection open.
  listener->Close();
  co_return RelayPair{std::make_shared<CountingConn>(*s), *c};
}

Task<Result<std::vector<uint8_t>>> ReadAnswer(net::ConnPtr c) {
  uint8_t hdr[2];
  auto h = co_await net::ReadFull(c, net::Bytes(hdr, 2));
  if (!h) co_return Fail(h.error());
  // The length prefix is two bytes, high byte first: 0x12 0xc0 announces 4800 bytes. The cast to
  // size_t keeps the shift in an unsigned type.
  std::vector<uint8_t> body((size_t{hdr[0]} << 8) | hdr[1]);
  auto b = co_await net::ReadFull(c, net::Bytes(body));
  if (!b) co_return Fail(b.error());
  co_return body;
}

// The bytes are taken by value so that the coroutine frame owns them while the write is suspended.
Task<void> WriteAll(net::ConnPtr c, std::vector<uint8_t> bytes) {
  auto w = co_await c->Write(bytes);
  EXPECT_TRUE(w);
}

// Puts each message behind its two-byte length, high byte first, and joins them into one buffer: a
// 300-byte message is preceded by 01 2c. Messages must stay below 65536 bytes, as higher bits of
// the length are dropped.
std::vector<uint8_t> Framed(const std::vector<std::vector<uint8_t>>& msgs) {
  std::vector<uint8_t> out;
  for (const auto& m : msgs) {
    out.push_back(static_cast<uint8_t>(m.size() >> 8));
    out.push_back(static_cast<uint8_t>(m.size()));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

TEST(RelayDnsConn, BackToBackQueriesAnsweredInOrderOneWriteEach) {
  WithService svc(std::make_shared<FakeService>());
  testing::Await([]() -> Task<void> {
    RelayPair p = co_await Connect();
    auto ex = co_await boost::asio::this_coro::executor;
    // The client runs as a task of its own because the relay below returns only after the client
    // has closed. The connection is a parameter and not a capture: parameters are kept in the
    // coroutine frame, while captures would vanish with the temporary lambda.
    async::Spawn(ex, [](net::ConnPtr c) -> Task<void> {
      // Both queries in one segment; the second answer is large (not
      // truncated over a stream).
      std::vector<uint8_t> bytes = Framed({Query("n1.test.", 1), Query("n300.test.", 2, 1232)});
      co_await WriteAll(c, std::move(bytes));
      auto a1 = co_await ReadAnswer(c);
      auto a2 = co_await ReadAnswer(c);
      // Closed before the checks, so that a failed one cannot leave the relay waiting for a client
      // that never goes away.
      c->Close();
      CO_ASSERT_TRUE(a1.has_value());
      CO_ASSERT_TRUE(a2.has_value());
      EXPECT_EQ(dnsmsg::Unpack(*a1)->id, 1);
      auto m2 = *dnsmsg::Unpack(*a2);
      EXPECT_EQ(m2.id, 2);
      EXPECT_EQ(m2.answer.size(), 300u);
      EXPECT_FALSE(m2.truncated);
    }(p.client));
    // The relay ends quietly when the client has gone.
    Context bg = Context::Background();
    auto r = co_await RelayDnsConn(bg, p.server, 0ns);
    EXPECT_TRUE(r);
    // Two answers and two writes: the length prefix and the message leave together, also for the
    // large answer.
    EXPECT_EQ(p.server->writes, 2);
  }());
}

struct StreamCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool ok;
  std::string error;  // expected text when !ok
};

// Bytes that stop in the middle of a frame and an oversized prefix end the relay without an error,
// while a complete frame that does not decode reports the decoding error. A zero prefix is such a
// frame, with an empty message.
TEST(RelayDnsConn, EndsQuietlyOrWithError) {
  WithService svc(std::make_shared<FakeService>());
  std::vector<StreamCase> cases = {
      {"oversized prefix", {0x4e, 0x20, 0, 0, 0}, true, ""},  // 20000
      {"zero prefix", {0, 0}, false, "dns: overflow unpacking header"},
      {"undecodable message", {0, 3, 1, 2, 3}, false, "dns: overflow unpacking header"},
      {"cut in the prefix", {0}, true, ""},
      {"cut in the message", {0, 40, 1, 2}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = testing::Await([](std::vector<uint8_t> bytes) -> Task<Result<void>> {
      RelayPair p = co_await Connect();
      // The few bytes fit in the socket buffers, so they can be written before the relay starts
      // and no second task is needed.
      co_await WriteAll(p.client, std::move(bytes));
      // Only the sending side is closed. The relay meets the end of the stream, and the client can
      // still read to see what the relay did.
      auto cw = co_await p.client->CloseWrite();
      EXPECT_TRUE(cw);
      Context bg = Context::Background();
      auto res = co_await RelayDnsConn(bg, p.server, 0ns);
      // Nothing was answered, and the relay closed its side.
      uint8_t x;
      // A failed read shows that no byte was sent and that the stream has ended; a relay that left
      // its side open would make this wait.
      auto rd = co_await p.client->Read(net::Bytes(&x, 1));
      EXPECT_FALSE(rd);
      EXPECT_EQ(p.server->writes, 0);
      co_return res;
    }(c.bytes));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The client keeps its connection open and sends nothing more, so the 50 ms read timeout is what
// ends the relay, and that counts as success.
TEST(RelayDnsConn, StalledClientEndsAtReadTimeout) {
  WithService svc(std::make_shared<FakeService>());
  auto r = testing::Await([]() -> Task<Result<void>> {
    RelayPair p = co_await Connect();
    // One good query, then silence: the relay answers, then times out.
    std::vector<uint8_t> bytes = Framed({Query("n1.test.", 9)});
    co_await WriteAll(p.client, std::move(bytes));
    Context bg = Context::Background();
    auto res = co_await RelayDnsConn(bg, p.server, 50ms);
    // Read only after the relay has returned: the answer was sent before the timeout and waits in
    // the client's socket buffer.
    auto a = co_await ReadAnswer(p.client);
    EXPECT_TRUE(a);
    co_return res;
  }());
  EXPECT_TRUE(r) << r.error().Text();
}

// Runs a command and returns what it printed.
std::string Output(const std::string& cmd) {
  // Error output is merged in, so that it shows in the failure messages. If the command cannot be
  // started the result is empty, and the exit status is ignored; callers judge by the text.
  std::string out;
  if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// dig as the client of a stream relay: several queries over one kept-open
// connection.
TEST(RelayDnsConn, DigOverOneConnection) {
  ZARVO_REQUIRE_PROGRAM("dig");
  WithService svc(std::make_shared<FakeService>());
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener = std::move(*l);
  auto accepted = std::make_shared<std::atomic<int>>(0);
  // Each accepted connection gets a task of its own, so the loop goes straight back to accepting
  // and would count a second connection if dig opened one. The loop ends when the listener is
  // closed and Accept fails.
  async::Spawn(ex, [](std::shared_ptr<net::Listener> l, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      ++*n;
      async::Spawn(co_await boost::asio::this_coro::executor, [](net::ConnPtr c) -> Task<void> {
        Context bg = Context::Background();
        auto r = co_await RelayDnsConn(bg, std::move(c), 10s);
        (void)r;
      }(*c));
    }
  }(listener, accepted));
  // This blocks the test's thread until dig exits, while the listener and the relay run on the
  // runtime's thread.
  std::string out = Output("dig +tcp +keepopen +tries=1 +time=10 @127.0.0.1 -p " +
                           std::to_string(listener->Addr().port()) + " n2.test A nx.test A +noedns");
  listener->Close();
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("n2.test.\t\t60\tIN\tA\t10.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  // Both queries went over a single connection, so the relay kept it open after the first answer.
  EXPECT_EQ(accepted->load(), 1) << out;
}

// dig as the client of a packet relay (the DNS hijack's limit of 2048):
// answers shrink to the EDNS size dig offers, or to 512 without EDNS.
TEST(RelayDnsPacket, DigOverUdpSeesTruncationAtItsBufferSize) {
  ZARVO_REQUIRE_PROGRAM("dig");
  WithService svc(std::make_shared<FakeService>());
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto l = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  ASSERT_TRUE(l);
  std::shared_ptr<net::UdpConn> sock = *l;
  async::Spawn(ex, [](std::shared_ptr<net::UdpConn> s) -> Task<void> {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await s->ReadFrom(buf);
      if (!d) co_return;
      // The query is copied out at its real size, because the buffer is used again for the next
      // datagram and the relay takes ownership of its input.
      std::vector<uint8_t> q(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(d->size));
      Context bg = Context::Background();
      auto r = co_await RelayDnsPacket(bg, std::move(q), 2048);
      // A packet the relay refuses gets no reply, and the loop goes on serving others.
      if (!r) continue;
      auto w = co_await s->WriteTo(*r, d->from);
      (void)w;
    }
  }(sock));
  // With +ignore dig prints a truncated reply as it came. Without it dig would repeat the query
  // over TCP, where nothing listens on this port, and the cut reply could not be measured.
  const std::string base =
      "dig +notcp +ignore +tries=1 +time=10 @127.0.0.1 -p " + std::to_string(sock->LocalAddr().port());
  struct Case {
    std::string opts;
    int max;
  };
  // The same rule as in the table test, seen from a real client: 1232 is granted, no EDNS means
  // 512, and 4096 is held to the relay's limit of 2048.
  for (const Case& c : {Case{"+bufsize=1232", 1232}, Case{"+noedns", 512}, Case{"+bufsize=4096", 2048}}) {
    std::string out = Output(base + " n300.test A " + c.opts);
    SCOPED_TRACE(c.opts + "\n" + out);
    EXPECT_NE(out.find(" tc"), std::string::npos);  // the TC flag among the flags
    auto at = out.find("MSG SIZE  rcvd: ");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of the searched text, so atoi starts at the first digit of the size.
    int size = std::atoi(out.c_str() + at + 16);
    EXPECT_LE(size, c.max);
    EXPECT_GT(size, c.max - 40);
  }
  // A small answer comes whole.
  std::string small = Output(base + " n2.test A");
  EXPECT_NE(small.find("n2.test.\t\t60\tIN\tA\t10.0.0.1"), std::string::npos) << small;
  EXPECT_EQ(small.find(" tc"), std::string::npos) << small;
  // Closing the socket makes the pending read fail, which ends the serving task.
  sock->Close();
}

// One listed address among several is enough for a match, and an empty list never matches.
// Removing a name that was not added does no harm to the rest of the call. The test takes out what
// it put in, as the list outlives it.
TEST(SystemDnsBlacklist, AddRemoveAny) {
  AddSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"192.0.2.53", "198.18.0.2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.53"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({}));
  RemoveSystemDnsBlacklist({"198.18.0.2", "never.added"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.53", "198.18.0.2"}));
}

}  // namespace
}  // namespace zarvo::resolver
