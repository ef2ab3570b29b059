/*
 * Checks the trackers and the manager first against stub outbounds that carry nothing, then
 * against loopback sockets joined by a real relay. The stubs answer with fixed sizes, so each
 * expected total can be worked out by hand from the bytes given at creation plus those read and
 * written. Tests that count bytes make their own Manager, so totals start at zero, and they call
 * Tick themselves instead of starting the timer. Coroutines are driven from the test bodies
 * through Await, or through RunOn where everything must share one runtime thread.
 */
#include "engine/tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/net/relay.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/value/json.h"
#include "platform/memory.h"
#include "tests/support/coro.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::statistic {
namespace {

using namespace std::chrono_literals;

// An outbound that carries nothing and counts its closes.
class CountingConn final : public constant::Conn {
 public:
  // Yields at most 3 bytes and leaves the buffer untouched. A 10-byte buffer gives 3, so a tracker
  // that counted the buffer's size instead of the result would be caught.
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    co_return b.size() < 3 ? b.size() : size_t{3};
  }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
  void Close() override { ++closes; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return {}; }
  std::string RemoteDestination() const override { return "203.0.113.1:443"; }
  std::atomic<int> closes{0};
};

using zarvo::testing::Await;

// The adapter name and the rule type differ, so the checks for "DomainSuffix" show that
// TrackerInfo::Rule comes from RuleType() and not from Adapter().
class Rule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return {}; }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
};

TEST(TCPTracker, JoinsCountsAndLeavesOnce) {
  Manager manager;
  auto conn = std::make_shared<CountingConn>();
  zarvo::testing::StubProxy direct("DIRECT");
  // The chain is filled before the tracker is made, because info->Chain is expected to hold this
  // hop from the start.
  conn->AppendToChains(direct);
  auto m = std::make_shared<constant::Metadata>();
  // With push on, the 5 bytes given here must show up in the tracker's upload total and in the
  // manager's before anything is written.
  auto t = NewTCPTracker(conn, &manager, m, std::make_shared<Rule>(), 5, 0, true);
  // Making the tracker also fills in the metadata that the caller still shares; the value is the
  // outbound's RemoteDestination().
  EXPECT_EQ(m->RemoteDst, "203.0.113.1:443");
  EXPECT_EQ(manager.Get(t->ID()), t);
  EXPECT_EQ(manager.Size(), 1);
  EXPECT_EQ(t->ID().size(), 36u);
  auto info = t->Info();
  EXPECT_EQ(info->Rule, "DomainSuffix");
  EXPECT_EQ(info->RulePayload, "example.com");
  EXPECT_EQ(info->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(info->UploadTotal.load(), 5);
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{5}, int64_t{0}));

  std::vector<uint8_t> buf(10);
  // Upload goes from 5 to 15; the read offers 10 bytes but returns 3, so download becomes 3.
  EXPECT_EQ(Await(t->Write(buf)).value(), 10u);
  EXPECT_EQ(Await(t->Read(buf)).value(), 3u);
  EXPECT_EQ(info->UploadTotal.load(), 15);
  EXPECT_EQ(info->DownloadTotal.load(), 3);
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{15}, int64_t{3}));

  // The second call must stop at the tracker: closes stays at 1.
  t->Close();
  t->Close();
  EXPECT_EQ(conn->closes.load(), 1);
  // The test still holds t, so the manager's weak pointer cannot have expired. A null result
  // therefore means that Close took the entry out.
  EXPECT_EQ(manager.Get(t->ID()), nullptr);
  int visited = 0;
  // The comma expression counts the visit and returns true, so Range would go on through all
  // entries.
  manager.Range([&](const TrackerPtr&) { return ++visited, true; });
  EXPECT_EQ(visited, 0);
}

// With push off, the starting bytes also stay out of the manager: upload is 7 + 4 = 11 and
// download stays 2 on the tracker, while the manager reads {0, 0}. The null rule leaves Rule
// empty.
TEST(TCPTracker, WithoutPushTheManagerStaysUntouched) {
  Manager manager;
  auto t = NewTCPTracker(std::make_shared<CountingConn>(), &manager, std::make_shared<constant::Metadata>(),
                         nullptr, 7, 2, false);
  std::vector<uint8_t> buf(4);
  (void)Await(t->Write(buf));
  EXPECT_EQ(t->Info()->UploadTotal.load(), 11);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 2);
  EXPECT_EQ(t->Info()->Rule, "");
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{0}, int64_t{0}));
  t->Close();
}

// An outbound packet session that answers every read with 3 bytes and
// counts its closes.
class CountingPacketConn final : public constant::PacketConn {
 public:
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes) override { co_return net::Datagram{3, {}}; }
  // Returns 4 bytes where ReadFrom returns 3, so the two read paths can be told apart in the
  // total. The datagram points into bytes_, so this object must outlive it.
  net::Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override {
    net::packet::PooledDatagram d;
    d.data = net::Bytes(bytes_, 4);
    co_return d;
  }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination) override { co_return b.size(); }
  void Close() override { ++closes; }
  netip::AddrPort LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return {}; }
  std::string RemoteDestination() const override { return "203.0.113.1:53"; }
  constant::Task<Result<void>> ResolveUDP(constant::Context, constant::MetadataPtr) override {
    co_return Result<void>{};
  }
  std::atomic<int> closes{0};

 private:
  uint8_t bytes_[4] = {};
};

TEST(UDPTracker, CountsWritesAndBothReadsAndLeavesOnce) {
  Manager manager;
  auto conn = std::make_shared<CountingPacketConn>();
  zarvo::testing::StubProxy direct("DIRECT");
  conn->AppendToChains(direct);
  auto m = std::make_shared<constant::Metadata>();
  auto t = NewUDPTracker(conn, &manager, m, std::make_shared<Rule>(), 0, 0, true);
  EXPECT_EQ(m->RemoteDst, "203.0.113.1:53");
  EXPECT_EQ(manager.Get(t->ID()), t);
  EXPECT_EQ(t->Info()->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(t->Info()->Rule, "DomainSuffix");
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(Await(t->WriteTo(buf, netip::Destination())).value(), 10u);
  EXPECT_EQ(Await(t->ReadFrom(buf)).value().size, 3u);
  EXPECT_EQ(Await(t->WaitReadFrom()).value().data.size(), 4u);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 10);
  // 3 from ReadFrom plus 4 from WaitReadFrom; a path left uncounted would give 4 or 3.
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 7);
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{10}, int64_t{7}));
  t->Close();
  t->Close();
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_EQ(manager.Size(), 0);

  // Without push: its own totals only.
  Manager other;
  // Reuses conn after its close, which works because the stub only counts closes and still
  // answers. Its count is not checked again after quiet closes it too.
  auto quiet = NewUDPTracker(conn, &other, m, nullptr, 0, 0, false);
  (void)Await(quiet->WriteTo(buf, netip::Destination()));
  EXPECT_EQ(quiet->Info()->UploadTotal.load(), 10);
  EXPECT_EQ(other.Total(), std::make_pair(int64_t{0}, int64_t{0}));
  quiet->Close();
}

// Takes the bytes by value so that they live in the coroutine frame while the write is suspended.
// Nothing is written for an empty vector, as in the one-way steps.
net::Task<Result<void>> WriteOut(net::ConnPtr c, std::vector<uint8_t> out) {
  if (out.empty()) co_return Result<void>{};
  auto w = co_await c->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

net::Task<Result<void>> ReadExactly(net::ConnPtr c, size_t n) {
  std::vector<uint8_t> buf(64 << 10);
  while (n > 0) {
    // The cap keeps the last read from taking bytes beyond this step and keeps n from dropping
    // below zero.
    auto r = co_await c->Read(net::Bytes(buf.data(), std::min(n, buf.size())));
    if (!r) co_return Fail(r.error());
    n -= *r;
  }
  co_return Result<void>{};
}

// Sends out while it reads the n bytes the other end sends.
net::Task<Result<void>> Exchange(net::ConnPtr c, std::vector<uint8_t> out, size_t n) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto w = WriteOut(c, std::move(out));
  auto r = ReadExactly(c, n);
  // Both run at once: if each end wrote everything before reading, large transfers both ways could
  // fill the socket buffers and stall. Failures arrive as Result values and not as exceptions, so
  // one side failing does not cancel the other; the write error is reported first.
  auto [wr, rr] = co_await (std::move(w) && std::move(r));
  if (!wr) co_return Fail(wr.error());
  co_return rr;
}

// The sizes cross over: what the client sends (up) is what the server must read, and the reverse
// for down. Only byte counts are checked, not contents.
net::Task<Result<void>> ExchangeBoth(net::ConnPtr client, net::ConnPtr server, size_t up, size_t down) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto c = Exchange(client, net::testutil::RandomBytes(up, 31), down);
  auto s = Exchange(server, net::testutil::RandomBytes(down, 32), up);
  auto [cr, sr] = co_await (std::move(c) && std::move(s));
  if (!cr) co_return Fail(cr.error());
  co_return sr;
}

net::Task<void> HalfCloseBoth(net::ConnPtr a, net::ConnPtr b) {
  (void)co_await a->CloseWrite();
  (void)co_await b->CloseWrite();
}

// client <-> relay <-> tracker(outbound) <-> server over loopback sockets,
// all on one thread: when an end has read a step's bytes, the relay has
// told the tracker of them, so each tick's figures are exact.
TEST(TCPTracker, CountsEveryByteTheRelaySplicesAndTicksFollowTheFlow) {
  using net::testutil::MakeTcpPair;
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  // p1.a is the client and p1.b the relay's inbound side; p2.a becomes the tracked outbound and
  // p2.b the server.
  auto p1 = zarvo::testing::RunOn(ex, MakeTcpPair());
  auto p2 = zarvo::testing::RunOn(ex, MakeTcpPair());
  Manager manager;
  auto out = std::make_shared<zarvo::testing::PassThroughConn>(p2.a, "203.0.113.1:443");
  auto t = NewTCPTracker(out, &manager, std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  // Read before the relay starts, so the difference at the end covers this relay's copies: one for
  // each direction.
  auto splices = net::detail::SpliceCopyCount();
  // Must be running before the first exchange, since it is the only path between the two socket
  // pairs.
  auto relay = boost::asio::co_spawn(ex, net::Relay(p1.b, t), boost::asio::use_future);

  struct Step {
    size_t up, down;
  };
  int64_t up_total = 0, down_total = 0;
  // Upload alone, download alone, both at once with uneven sizes, then a single byte each way. The
  // totals end at 4194312 up and 7340036 down.
  for (auto step : {Step{3 << 20, 0}, Step{0, 2 << 20}, Step{(1 << 20) + 7, (5 << 20) + 3}, Step{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << step.up << " up, " << step.down << " down");
    auto r = zarvo::testing::RunOn(ex, ExchangeBoth(p1.a, p2.b, step.up, step.down));
    ASSERT_TRUE(r) << r.error().Text();
    // One tick for each step, so Now() must equal that step's sizes alone while Total() keeps the
    // running sum.
    manager.Tick();
    up_total += static_cast<int64_t>(step.up);
    down_total += static_cast<int64_t>(step.down);
    EXPECT_EQ(manager.Now(), std::make_pair(static_cast<int64_t>(step.up), static_cast<int64_t>(step.down)));
    EXPECT_EQ(manager.Total(), std::make_pair(up_total, down_total));
    EXPECT_EQ(t->Info()->UploadTotal.load(), up_total);
    EXPECT_EQ(t->Info()->DownloadTotal.load(), down_total);
  }
  // A tick with no traffic since the last one must bring the figures back to zero.
  manager.Tick();
  EXPECT_EQ(manager.Now(), std::make_pair(int64_t{0}, int64_t{0}));

  // Ending both write sides gives the relay end of stream in each direction. This has to come
  // before relay.get(), which blocks until the relay returns.
  zarvo::testing::RunOn(ex, HalfCloseBoth(p1.a, p2.b));
  relay.get();
  // Both directions went socket to socket, past the tracker.
  EXPECT_EQ(net::detail::SpliceCopyCount() - splices, 2u);
  t->Close();
}

TEST(Manager, TickReplacesTheFiguresAndKeepsTheTotals) {
  Manager manager;
  manager.PushUploaded(1000);
  // The 1000 bytes are counted but not yet visible here, because Now() shows the last tick's
  // figures and no tick has run.
  EXPECT_EQ(manager.Now(), std::make_pair(int64_t{0}, int64_t{0}));
  manager.Tick();
  EXPECT_EQ(manager.Now(), std::make_pair(int64_t{1000}, int64_t{0}));
  manager.PushDownloaded(30);
  manager.Tick();
  EXPECT_EQ(manager.Now(), std::make_pair(int64_t{0}, int64_t{30}));
  manager.Tick();
  EXPECT_EQ(manager.Now(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{1000}, int64_t{30}));
  EXPECT_EQ(manager.Get("no such flow"), nullptr);
  int visited = 0;
  manager.Range([&](const TrackerPtr&) { return ++visited, true; });
  EXPECT_EQ(visited, 0);
}

TEST(Manager, MemoryIsTheResidentSetOfThisProcess) {
  Manager manager;
  auto own = platform::GetMemoryInfo(platform::CurrentPid());
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_GT(own->RSS, 0u);
  EXPECT_GE(own->VMS, own->RSS);
  // The upper bound below is queried afresh, since the process may have mapped more memory after
  // own was taken.
  const uint64_t m = manager.Memory();
  EXPECT_GT(m, 0u);
  // Within what the process has mapped: resident bytes, not pages.
  EXPECT_LE(m, platform::GetMemoryInfo(platform::CurrentPid())->VMS);
  EXPECT_FALSE(platform::GetMemoryInfo(-1));
}

TEST(TrackerInfo, JSONKeysAndCanonicalID) {
  struct Case {
    const char* name;
    bool rule;
    const char* want_rule;
    const char* want_payload;
  };
  for (auto c : {Case{"with rule", true, "DomainSuffix", "example.com"}, Case{"without rule", false, "", ""}}) {
    SCOPED_TRACE(c.name);
    Manager manager;
    auto conn = std::make_shared<CountingConn>();
    zarvo::testing::StubProxy direct("DIRECT");
    conn->AppendToChains(direct);
    constant::RulePtr rule;
    if (c.rule) rule = std::make_shared<Rule>();
    // Different starting values, 5 up and 9 down, so swapped fields in the JSON would fail.
    auto t = NewTCPTracker(conn, &manager, std::make_shared<constant::Metadata>(), rule, 5, 9, false);
    auto parsed = value::ParseJSON(MarshalJSON(*t->Info()));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    const auto& m = parsed->AsMapping();
    std::vector<std::string> keys;
    // Collected in the mapping's order, so the comparison fixes the order of the keys as well as
    // their names.
    for (const auto& e : m) keys.push_back(e.key.AsString());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                              "providerChains", "rule", "rulePayload"}));
    const auto id = m.Find(std::string_view("id"))->AsString();
    EXPECT_EQ(id, t->ID());
    // 8-4-4-4-12 lower-case hexadecimal, version 4, RFC 4122 variant.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
      // The groups of 8, 4, 4, 4 and 12 digits put the dashes at these indexes. Index 14 then
      // starts the third group (the version digit) and index 19 the fourth, whose top bits 10
      // allow only 8, 9, a or b.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char ch = id[i];
      EXPECT_TRUE(dash ? ch == '-' : ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(m.Find(std::string_view("upload"))->AsInt(), 5);
    EXPECT_EQ(m.Find(std::string_view("download"))->AsInt(), 9);
    EXPECT_EQ(m.Find(std::string_view("rule"))->AsString(), c.want_rule);
    EXPECT_EQ(m.Find(std::string_view("rulePayload"))->AsString(), c.want_payload);
    EXPECT_EQ(m.Find(std::string_view("chains"))->AsSequence().size(), 1u);
    EXPECT_TRUE(m.Find(std::string_view("metadata"))->IsMapping());
    t->Close();
  }
}

TEST(ZarvoWaitForUDPRelease, ReturnsWhenReleasedOrAfterAQuarterSecond) {
  auto a = std::make_shared<once::Latch>(), b = std::make_shared<once::Latch>();
  // Both are raised before any wait begins, so the first two calls, with an empty list and with
  // raised signals, have nothing to wait for.
  a->Release();
  b->Release();
  Await(ZarvoWaitForUDPRelease({}));
  Await(ZarvoWaitForUDPRelease({a, b}));

  // A signal raised while the wait runs lets it go on.
  auto late = std::make_shared<once::Latch>();
  // The thread may raise the signal before or during the wait; both orders must pass. It holds its
  // own shared pointer to the latch and must be joined before raiser is destroyed.
  std::thread raiser([late] { late->Release(); });
  Await(ZarvoWaitForUDPRelease({a, late}));
  raiser.join();

  // One that is never raised: the wait ends at the time limit (the timer
  // cannot fire before it).
  auto never = std::make_shared<once::Latch>();
  // Taken before the wait starts, so the measured time cannot come out shorter than the wait.
  // There is no upper bound, so a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  Await(ZarvoWaitForUDPRelease({a, never, b}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

}  // namespace
}  // namespace zarvo::statistic
