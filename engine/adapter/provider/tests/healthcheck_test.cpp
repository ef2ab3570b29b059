/*
 * Runs the health checker and the fixed-list provider against stub proxies that count their URL
 * tests instead of reaching a network. Each stub reports into a shared meter, which the tests read
 * after Await has returned. Timing comes from short sleeps: 2ms inside a test makes neighbours
 * overlap, and 2.5s in the lazy case lets ticks pass. The remaining cases read settings and JSON
 * back without running a check.
 */
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/healthcheck.h"
#include "engine/common/async/timeout.h"
#include "tests/support/coro.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::provider {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::Await;

// Counts the URL tests it answers and how many ran at once.
struct Meter {
  std::atomic<int> running{0}, most{0}, total{0};
  // Guards perUrl alone; the counters are atomics and need no lock. The assertions read perUrl
  // without it because the awaited check has ended by then.
  std::mutex mu;
  std::map<std::string, int> perUrl;
};

class CountingProxy final : public zarvo::testing::StubProxy {
 public:
  CountingProxy(std::string name, std::shared_ptr<Meter> m) : StubProxy(std::move(name)), m_(std::move(m)) {}
  // The ranges are ignored, so an expected status has no effect on these stubs.
  Task<Result<uint16_t>> URLTest(constant::Context ctx, std::string url, IntRanges<uint16_t>) override {
    return Count(m_, std::move(ctx), std::move(url));
  }

 private:
  // Static and given its own shared_ptr, so the coroutine frame keeps the meter alive without
  // relying on the proxy object.
  static Task<Result<uint16_t>> Count(std::shared_ptr<Meter> m, constant::Context ctx, std::string url) {
    int now = m->running.fetch_add(1) + 1;
    int seen = m->most.load();
    // A failed exchange reloads seen, so the loop ends once now is stored or a figure at least as
    // high is there already. With now 4 and seen 2, a rival that stores 5 first ends it.
    while (now > seen && !m->most.compare_exchange_weak(seen, now)) {
    }
    // Keeps the test in flight for a moment so that tests overlap.
    (void)co_await async::Sleep(ctx, 2ms);
    {
      // Reached even when a cancelled context cuts the sleep short, because the sleep's result is
      // dropped; CloseCancelsTestsInFlight needs that for its total of 3.
      std::lock_guard lk(m->mu);
      ++m->perUrl[url];
    }
    m->running.fetch_sub(1);
    m->total.fetch_add(1);
    co_return 1;
  }
  std::shared_ptr<Meter> m_;
};

// Numbers follow the prefix: "p" gives p0, p1 and so on, and "HK " gives "HK 0", which the filter
// "^HK" matches.
std::vector<constant::ProxyPtr> Proxies(int n, const std::shared_ptr<Meter>& m, std::string prefix = "p") {
  std::vector<constant::ProxyPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<CountingProxy>(prefix + std::to_string(i), m));
  return out;
}

// Dereferences the parse result unchecked, so t must be a valid range text such as "204/300-302".
IntRanges<uint16_t> Ranges(std::string_view t) { return *utils::NewUnsignedRanges<uint16_t>(t); }

TEST(HealthCheck, Defaults) {
  // Without a URL the interval 300 reads back as 0 and the status "200" as "*"; the timeout 0
  // turns into 5000ms in either case.
  auto hc = NewHealthCheck({}, "", 0, 300, true, Ranges("200"));
  EXPECT_EQ(hc->interval().count(), 0);
  EXPECT_TRUE(hc->expectedStatus().String() == "*");
  EXPECT_EQ(hc->timeout(), 5000ms);
  auto with = NewHealthCheck({}, "http://x/", 1200, 300, true, Ranges("200"));
  EXPECT_EQ(with->interval().count(), 300);
  EXPECT_EQ(with->timeout(), 1200ms);
  // A registration sets the interval of a checker that has none.
  hc->registerHealthCheckTask("http://y/", {}, "", 60);
  EXPECT_EQ(hc->interval().count(), 60);
}

TEST(HealthCheck, Registrations) {
  auto hc = NewHealthCheck({}, "http://main/", 0, 0, true, {});
  // Neither the checker's own URL nor a blank one makes an extra entry.
  hc->registerHealthCheckTask("http://main/", {}, "", 0);
  hc->registerHealthCheckTask("  ", {}, "", 0);
  EXPECT_TRUE(hc->extraSnapshot().empty());
  // The URL is trimmed and the filter split at backquotes, so both calls meet in one entry:
  // filters merge to a, b, c, while the status of the first call, 204, stays.
  hc->registerHealthCheckTask(" http://e/ ", Ranges("204"), "a`b", 0);
  hc->registerHealthCheckTask("http://e/", Ranges("200"), " b ` c `", 0);
  hc->registerHealthCheckTask("http://f/", {}, "HK", 0);
  // An empty filter adds nothing to a set that already holds "HK".
  hc->registerHealthCheckTask("http://f/", {}, "", 0);
  auto extra = hc->extraSnapshot();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra["http://e/"].filters, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(extra["http://e/"].expectedStatus.String(), "204");
  EXPECT_EQ(extra["http://f/"].filters, (std::set<std::string>{"HK"}));
}

TEST(HealthCheck, AtMostTenTestsAtOnceAndFiltersPerUrl) {
  auto m = std::make_shared<Meter>();
  auto list = Proxies(25, m);
  auto hk = Proxies(3, m, "HK ");
  list.insert(list.end(), hk.begin(), hk.end());
  auto hc = NewHealthCheck(list, "http://main/", 0, 0, true, {});
  hc->registerHealthCheckTask("http://extra/", {}, "", 0);
  hc->registerHealthCheckTask("http://hk/", {}, "^HK", 0);
  Await(hc->check());
  // All 28 proxies, 25 plus 3, are tested for the main and the extra URL, and the 3 matching ones
  // for the filtered URL: 59 in total.
  EXPECT_EQ(m->total.load(), 28 + 28 + 3);
  EXPECT_LE(m->most.load(), 10);
  // Shows that tests did overlap; a serial run would also pass the upper bound.
  EXPECT_GE(m->most.load(), 2);
  EXPECT_EQ(m->perUrl["http://hk/"], 3);
  EXPECT_EQ(m->running.load(), 0);
  // Every test's context is gone from the checker's with the test.
  EXPECT_EQ(hc->registrationsForTesting(), 0u);
}

TEST(HealthCheck, ChecksCoalesce) {
  auto m = std::make_shared<Meter>();
  auto hc = NewHealthCheck(Proxies(4, m), "http://main/", 0, 0, true, {});
  Await([](HealthCheckPtr hc) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Two calls at once share one run; one right after it runs nothing.
    auto done = std::make_shared<once::Latch>();
    // Checker and latch go in as parameters, which the coroutine frame copies. Captures would live
    // in the temporary lambda, gone at the end of this statement while the task may still run.
    async::Spawn(ex, [](HealthCheckPtr hc, std::shared_ptr<once::Latch> d) -> Task<void> {
      co_await hc->check();
      d->Release();
    }(hc, done));
    co_await hc->check();
    co_await done->AsyncWait();
    co_await hc->check();
  }(hc));
  // One run over 4 proxies; a second run would make it 8.
  EXPECT_EQ(m->total.load(), 4);

  auto empty = NewHealthCheck({}, "http://main/", 0, 0, true, {});
  Await(empty->check());
}

TEST(HealthCheck, LazyCheckerSkipsTicksWhileUntouched) {
  auto m = std::make_shared<Meter>();
  // The interval is one second and nothing touches the checker, so a tick that did run would add 2
  // to the total.
  auto hc = NewHealthCheck(Proxies(2, m), "http://main/", 0, 1, true, {});
  Await([](HealthCheckPtr hc) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned, not awaited, because the loop goes on until close() and this coroutine has to get
    // there.
    async::Spawn(ex, hc->process());
    // Two ticks pass; each is skipped, whenever exactly it fires.
    auto bg = async::Context::Background();
    (void)co_await async::Sleep(bg, 2500ms);
    hc->close();
  }(hc));
  EXPECT_EQ(m->total.load(), 2);  // the initial check only
}

TEST(HealthCheck, CloseCancelsTestsInFlight) {
  auto hc = NewHealthCheck({}, "http://main/", 0, 0, true, {});
  // Closed before the proxies are set, so the check starts under a context that is already
  // cancelled.
  hc->close();
  auto m = std::make_shared<Meter>();
  hc->setProxies(Proxies(3, m));
  Await(hc->check());
  EXPECT_EQ(m->total.load(), 3);  // each test saw a cancelled context and ended at once
}

TEST(CompatibleProvider, FixedList) {
  EXPECT_EQ(NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, true, {})).error().Text(),
            "provider need one proxy at least");
  auto d = adapter::NewProxy(outbound::NewDirect());
  std::vector<constant::ProxyPtr> list{d};
  auto p = NewCompatibleProvider("g", list, NewHealthCheck(list, "http://t/", 0, 0, true, Ranges("204/300-302")));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Version(), 0u);
  EXPECT_EQ((*p)->Count(), 1);
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_EQ((*p)->HealthCheckURL(), "http://t/");
  // rfind with position 0 can match only at the start, which makes this a prefix test on the key
  // order.
  auto j = (*p)->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->rfind("{\"name\":\"g\",\"type\":\"Proxy\",\"vehicleType\":\"Compatible\",\"proxies\":[{\"alive\":true", 0),
            0u)
      << *j;
  EXPECT_NE(j->find("\"testUrl\":\"http://t/\",\"expectedStatus\":\"204/300-302\",\"updatedAt\":\"0001-01-01T00:00:00Z\"}"),
            std::string::npos)
      << *j;
}

}  // namespace
}  // namespace zarvo::provider
