// The dial strategies (serial, parallel, dual-stack race) with a replacement
// dialer whose per-address delays and outcomes the test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/tests/helpers.h"

namespace zarvo::dialer {
namespace {

using namespace std::chrono_literals;
using testing::FuncResolver;
using testing::IP;
using testing::Await;

// A stand-in connection that only records whether it was closed.
class FakeConn final : public net::Conn {
 public:
  FakeConn(net::Executor ex, std::string addr, std::function<void()> on_close)
      : ex_(std::move(ex)), addr_(std::move(addr)), on_close_(std::move(on_close)) {}
  Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
  void Close() override {
    closed = true;
    on_close_();
  }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return *netip::ParseAddrPort(addr_); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::atomic<bool> closed{false};
  const std::string& addr() const { return addr_; }

 private:
  net::Executor ex_;
  std::string addr_;
  std::function<void()> on_close_;
};

struct Plan {
  std::chrono::milliseconds delay;
  bool ok;
};

// Dials by the plan of each address and keeps every connection it made, and
// which attempts ended early because their context did. Shared with the
// attempts, since a losing one may still run when the dial has returned.
struct Scripted : std::enable_shared_from_this<Scripted> {
  std::map<std::string, Plan> plan;  // by "ip:port"
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<FakeConn>> made;
  std::vector<std::string> networks;
  std::set<std::string> cancelled;

  std::shared_ptr<NetDialer> Dialer() {
    return std::make_shared<NetDialerFunc>(
        [self = shared_from_this()](Context ctx, std::string network, std::string address) {
          return Attempt(self, std::move(ctx), std::move(network), std::move(address));
        });
  }
  // How a losing attempt ended: "cancelled" (stopped while it was still
  // dialing) or "closed" (it had connected and its connection was closed).
  // Waits for one of them; a generous limit only keeps a fault from hanging.
  std::string LoserEnd(const std::string& addr) {
    std::unique_lock lk(mu);
    std::string end;
    changed.wait_for(lk, 20s, [&] {
      if (cancelled.count(addr)) end = "cancelled";
      else if (auto c = MadeLocked(addr); c && c->closed) end = "closed";
      return !end.empty();
    });
    return end.empty() ? "still running" : end;
  }

 private:
  static Task<Result<net::ConnPtr>> Attempt(std::shared_ptr<Scripted> self, Context ctx, std::string network,
                                            std::string address) {
    Plan p = self->plan.at(address);
    {
      std::lock_guard lk(self->mu);
      self->networks.push_back(network);
    }
    if (auto r = co_await async::Sleep(ctx, p.delay); !r) {
      std::lock_guard lk(self->mu);
      self->cancelled.insert(address);
      self->changed.notify_all();
      co_return Fail(r.error());
    }
    if (!p.ok) co_return Fail(Error("refused " + address));
    auto ex = co_await boost::asio::this_coro::executor;
    auto on_close = [weak = std::weak_ptr(self)] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      s->changed.notify_all();
    };
    auto c = std::make_shared<FakeConn>(ex, address, on_close);
    std::lock_guard lk(self->mu);
    self->made.push_back(c);
    co_return net::ConnPtr(c);
  }

  std::shared_ptr<FakeConn> MadeLocked(const std::string& addr) {
    for (auto& c : made)
      if (c->addr() == addr) return c;
    return nullptr;
  }
};

std::shared_ptr<FuncResolver> DualResolver(resolver::IPs ips) {
  auto r = std::make_shared<FuncResolver>();
  r->all = [ips](const std::string&) -> Result<resolver::IPs> { return ips; };
  r->v4 = r->all;
  r->v6 = r->all;
  return r;
}

struct Outcome {
  Result<net::ConnPtr> conn;
  std::chrono::milliseconds took;
};

Outcome DialWith(std::vector<Option> opts, std::string network = "tcp", std::string address = "dual.test:80") {
  auto start = std::chrono::steady_clock::now();
  auto r = Await(DialContext(Context::Background(), network, address, std::move(opts)));
  return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

std::string Remote(const Result<net::ConnPtr>& c) { return c ? (*c)->RemoteAddr().ToString() : c.error().Text(); }

const std::string kV4 = "10.0.0.1:80", kV6 = "[2001:db8::1]:80";

TEST(DualStackRace, TimingRules) {
  struct Case {
    const char* name;
    Option prefer;
    Plan v4, v6;
    std::string want;
    std::chrono::milliseconds min_took, max_took;
    std::string loser;      // the other family's attempt
    const char* loser_end;  // how it must end (Scripted::LoserEnd)
  };
  const Case cases[] = {
      // Lower bounds are exact (nothing may be returned early); upper bounds
      // only tell "before the next event" apart, with room for a busy machine.
      // A loser still dialing when the race is decided is stopped there; one
      // that had connected (a fallback not taken) is closed.
      {"no preference: first to connect wins", nullptr, {600ms, true}, {20ms, true}, kV6, 0ms, 550ms, kV4,
       "cancelled"},
      {"prefer v4: v6 at the 300 ms tick", WithPreferIPv4(), {800ms, true}, {50ms, true}, kV6, 295ms, 750ms, kV4,
       "cancelled"},
      {"prefer v4: v6 as soon as v4 fails", WithPreferIPv4(), {100ms, false}, {20ms, true}, kV6, 95ms, 290ms, "",
       ""},
      {"prefer v4: v4 before the tick", WithPreferIPv4(), {200ms, true}, {50ms, true}, kV4, 195ms, 5000ms, kV6,
       "closed"},
      {"prefer v6: v6 wins", WithPreferIPv6(), {10ms, true}, {80ms, true}, kV6, 75ms, 5000ms, kV4, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<Scripted>();
    s->plan = {{kV4, c.v4}, {kV6, c.v6}};
    std::vector<Option> opts{WithResolver(DualResolver({IP("10.0.0.1"), IP("2001:db8::1")})),
                             WithNetDialer(s->Dialer())};
    if (c.prefer) opts.push_back(c.prefer);
    auto out = DialWith(opts);
    ASSERT_TRUE(out.conn) << out.conn.error().Text();
    EXPECT_EQ(Remote(out.conn), c.want);
    EXPECT_GE(out.took, c.min_took);
    EXPECT_LT(out.took, c.max_took);
    if (!c.loser.empty()) {
      EXPECT_EQ(s->LoserEnd(c.loser), c.loser_end);
    }
    EXPECT_FALSE(std::static_pointer_cast<FakeConn>(*out.conn)->closed);
  }
}

TEST(DualStackRace, JoinedErrorOrder) {
  // With a preference the preferred family's entry comes first whatever the
  // timing; without one, the family that failed last comes first.
  struct Case {
    Option prefer;
    std::chrono::milliseconds v4, v6;
    std::string want;
  };
  const Case cases[] = {
      {WithPreferIPv4(), 60ms, 10ms,
       "connect failed: refused 10.0.0.1:80\nconnect failed: refused [2001:db8::1]:80"},
      {nullptr, 60ms, 10ms, "connect failed: refused 10.0.0.1:80\nconnect failed: refused [2001:db8::1]:80"},
      {nullptr, 10ms, 60ms, "connect failed: refused [2001:db8::1]:80\nconnect failed: refused 10.0.0.1:80"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Scripted>();
    s->plan = {{kV4, {c.v4, false}}, {kV6, {c.v6, false}}};
    std::vector<Option> opts{WithResolver(DualResolver({IP("10.0.0.1"), IP("2001:db8::1")})),
                             WithNetDialer(s->Dialer())};
    if (c.prefer) opts.push_back(c.prefer);
    auto out = DialWith(opts);
    ASSERT_FALSE(out.conn);
    EXPECT_EQ(out.conn.error().Text(), c.want);
  }
}

TEST(DualStackRace, FamilyErrorsNestTheirOwnJoinedErrors) {
  auto s = std::make_shared<Scripted>();
  s->plan = {{kV4, {0ms, false}}, {"10.0.0.2:80", {0ms, false}}, {kV6, {0ms, false}}};
  auto out = DialWith({WithResolver(DualResolver({IP("10.0.0.1"), IP("2001:db8::1"), IP("10.0.0.2")})),
                       WithNetDialer(s->Dialer()), WithPreferIPv4()});
  ASSERT_FALSE(out.conn);
  EXPECT_EQ(out.conn.error().Text(),
            "connect failed: refused 10.0.0.1:80\nrefused 10.0.0.2:80\nconnect failed: refused [2001:db8::1]:80");
  // Each entry keeps the family's own error reachable.
  ASSERT_EQ(out.conn.error().Causes().size(), 2u);
  EXPECT_EQ(out.conn.error().Causes()[0].Causes()[0].Causes().size(), 2u);
}

TEST(DualStackRace, SingleFamilyAndMappedAnswers) {
  // Only IPv4 (one of them written IPv4-mapped): no race, the serial
  // strategy in resolver order, the mapped address dialed as plain IPv4.
  auto s = std::make_shared<Scripted>();
  s->plan = {{"10.0.0.1:80", {0ms, false}}, {"10.0.0.3:80", {0ms, true}}};
  auto out = DialWith({WithResolver(DualResolver({IP("10.0.0.1"), IP("::ffff:10.0.0.3")})),
                       WithNetDialer(s->Dialer()), WithPreferIPv6()});
  ASSERT_TRUE(out.conn) << out.conn.error().Text();
  EXPECT_EQ(Remote(out.conn), "10.0.0.3:80");
  EXPECT_EQ(s->made.size(), 1u);
}

TEST(Strategies, SerialAndParallel) {
  // Serial: list order, errors joined in list order.
  {
    auto s = std::make_shared<Scripted>();
    s->plan = {{"10.0.0.1:80", {30ms, false}}, {"10.0.0.2:80", {0ms, false}}};
    auto out = DialWith(
        {WithResolver(DualResolver({IP("10.0.0.1"), IP("10.0.0.2")})), WithNetDialer(s->Dialer())}, "tcp4");
    ASSERT_FALSE(out.conn);
    EXPECT_EQ(out.conn.error().Text(), "refused 10.0.0.1:80\nrefused 10.0.0.2:80");
  }
  SetTcpConcurrent(true);
  // Parallel: the first success wins, the slower one is closed on arrival.
  {
    auto s = std::make_shared<Scripted>();
    s->plan = {{"10.0.0.1:80", {120ms, true}}, {"10.0.0.2:80", {10ms, true}}};
    auto out = DialWith(
        {WithResolver(DualResolver({IP("10.0.0.1"), IP("10.0.0.2")})), WithNetDialer(s->Dialer())}, "tcp4");
    ASSERT_TRUE(out.conn);
    EXPECT_EQ(Remote(out.conn), "10.0.0.2:80");
    // Still dialing when the winner was returned: the race did not wait.
    EXPECT_EQ(s->LoserEnd("10.0.0.1:80"), "cancelled");
  }
  // Parallel, all fail: errors in arrival order.
  {
    auto s = std::make_shared<Scripted>();
    s->plan = {{"10.0.0.1:80", {60ms, false}}, {"10.0.0.2:80", {0ms, false}}};
    auto out = DialWith(
        {WithResolver(DualResolver({IP("10.0.0.1"), IP("10.0.0.2")})), WithNetDialer(s->Dialer())}, "tcp4");
    ASSERT_FALSE(out.conn);
    EXPECT_EQ(out.conn.error().Text(), "refused 10.0.0.2:80\nrefused 10.0.0.1:80");
  }
  // "tcp" with the switch on and no preference: every address at once.
  {
    auto s = std::make_shared<Scripted>();
    s->plan = {{kV4, {150ms, true}}, {kV6, {10ms, true}}, {"10.0.0.2:80", {5ms, false}}};
    auto out = DialWith({WithResolver(DualResolver({IP("10.0.0.1"), IP("10.0.0.2"), IP("2001:db8::1")})),
                         WithNetDialer(s->Dialer())});
    ASSERT_TRUE(out.conn);
    EXPECT_EQ(Remote(out.conn), kV6);
    EXPECT_EQ(s->LoserEnd(kV4), "cancelled");
  }
  SetTcpConcurrent(false);
}

TEST(Strategies, TimeLimitAroundTheDialStopsEveryAttempt) {
  // The caller gives up while every attempt is still dialing: the dial ends
  // with the caller's error, and each attempt is stopped rather than left to
  // run its course (an hour here).
  struct Case {
    const char* name;
    bool concurrent;
    Option prefer;
    std::string network;
    resolver::IPs ips;
  };
  const Case cases[] = {
      {"dual-stack race, serial per family", false, nullptr, "tcp", {IP("10.0.0.1"), IP("2001:db8::1")}},
      {"dual-stack race, parallel per family", true, WithPreferIPv4(), "tcp",
       {IP("10.0.0.1"), IP("10.0.0.2"), IP("2001:db8::1")}},
      {"parallel, both families", true, nullptr, "tcp", {IP("10.0.0.1"), IP("2001:db8::1")}},
      {"parallel, one family", true, nullptr, "tcp4", {IP("10.0.0.1"), IP("10.0.0.2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<Scripted>();
    for (const auto& ip : c.ips) s->plan[netip::AddrPort(ip, 80).ToString()] = {1h, true};
    std::vector<Option> opts{WithResolver(DualResolver(c.ips)), WithNetDialer(s->Dialer())};
    if (c.prefer) opts.push_back(c.prefer);
    SetTcpConcurrent(c.concurrent);
    auto r = Await(async::Timeout(20ms, DialContext(Context::Background(), c.network, "dual.test:80", opts)));
    SetTcpConcurrent(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "i/o timeout");
    for (const auto& [addr, plan] : s->plan) EXPECT_EQ(s->LoserEnd(addr), "cancelled") << addr;
  }
}

TEST(Dial, NetworkAndAddressErrors) {
  auto r = std::make_shared<FuncResolver>();
  r->all = [](const std::string&) -> Result<resolver::IPs> { return resolver::IPs{IP("10.0.0.1")}; };
  auto s = std::make_shared<Scripted>();
  s->plan = {{"10.0.0.1:80", {0ms, true}}};
  auto ip = DialWith({WithResolver(r), WithNetDialer(s->Dialer())}, "ip", "x.test:80");
  EXPECT_EQ(ip.conn.error().Text(), "invalided network stack");
  auto noport = DialWith({WithResolver(r), WithNetDialer(s->Dialer())}, "tcp", "x.test");
  EXPECT_EQ(noport.conn.error().Text(), "address x.test: missing port in address");
  EXPECT_EQ(r->calls.size(), 1u);  // only the "ip" dial looked anything up

  auto failing = std::make_shared<FuncResolver>();
  auto lookup = DialWith({WithResolver(failing)}, "tcp", "x.test:80");
  EXPECT_EQ(lookup.conn.error().Text(), "dns resolve failed: no such host");
  auto empty = std::make_shared<FuncResolver>();
  empty->all = [](const std::string&) -> Result<resolver::IPs> { return resolver::IPs{}; };
  EXPECT_EQ(DialWith({WithResolver(empty)}, "tcp", "x.test:80").conn.error().Text(), "no ip address");
}

TEST(Dial, OnlySingleStackResolvesAndDialsOneFamily) {
  auto r = DualResolver({IP("2001:db8::1")});
  auto s = std::make_shared<Scripted>();
  s->plan = {{kV6, {0ms, true}}};
  auto out = DialWith({WithResolver(r), WithNetDialer(s->Dialer()), WithOnlySingleStack(false)}, "tcp");
  ASSERT_TRUE(out.conn);
  EXPECT_EQ(r->calls, std::vector<std::string>{"ip6 dual.test"});
  EXPECT_EQ(s->networks, std::vector<std::string>{"tcp6"});
}

TEST(Dial, ReplacementDialerGetsIP4PButNoBinding) {
  resolver::SetIP4PEnable(true);
  auto s = std::make_shared<Scripted>();
  s->plan = {{"192.0.2.7:8080", {0ms, true}}};
  // 2001:0000:xxxx:xxxx:xxxx:PORT:IPv4 with port 0x1f90 and 192.0.2.7; the
  // interface does not exist, which would fail any real binding.
  auto out = DialWith({WithNetDialer(s->Dialer()), WithInterface("no-such-if0"), WithTFO(true)}, "tcp",
                      "[2001:0:1:2:3:1f90:c000:207]:443");
  resolver::SetIP4PEnable(false);
  ASSERT_TRUE(out.conn) << out.conn.error().Text();
  EXPECT_EQ(Remote(out.conn), "192.0.2.7:8080");
}

TEST(Options, LaterOptionsWinAndWithOptionReplaces) {
  option base;
  base.interfaceName = "eth9";
  base.tfo = true;
  auto o = applyOptions({WithInterface("a"), WithRoutingMark(7), WithOption(base), WithMPTCP(true),
                         WithOptions({WithPreferIPv4(), WithPreferIPv6()}), WithOnlySingleStack(true)});
  EXPECT_EQ(o.interfaceName, "eth9");
  EXPECT_EQ(o.routingMark, 0);  // replaced by the copied record
  EXPECT_TRUE(o.tfo);
  EXPECT_TRUE(o.mpTcp);
  EXPECT_EQ(o.prefer, 6);
  EXPECT_EQ(o.network, 4);
  Dialer d = NewDialer({WithFallbackBind(true), WithAddrReuse(true)});
  EXPECT_TRUE(d.Opt.fallbackBind);
  EXPECT_TRUE(d.Opt.addrReuse);
}

TEST(Options, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"a.test:80", "a.test", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":53", "", "53", nullptr},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", nullptr},
      {"a.test", nullptr, nullptr, "address a.test: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace zarvo::dialer
