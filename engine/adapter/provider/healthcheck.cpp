/*
 * Runs URL tests over a proxy list, on a timer and on demand. Both ways go through check, where
 * singleDo_ merges overlapping calls into one Run. Run first builds a batch of proxy and URL pairs
 * from the main URL and the registered extra ones, then up to ten worker coroutines take jobs
 * until none are left. The proxy list is replaced as a whole through an atomic pointer, while mu_
 * guards the interval and the extra URLs. Each test's context derives from ctx_, so close reaches
 * the timer loop and the running tests alike.
 */
#include "engine/adapter/provider/healthcheck.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/once/latch.h"
#include "engine/common/regex/regex.h"
#include "engine/common/utils/utils.h"
#include "engine/log/log.h"

namespace zarvo::provider {

namespace {

using Clock = std::chrono::steady_clock;

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Splits at backquotes, trims the parts and drops empty ones; the set removes duplicates. The text
// "HK` JP``HK" adds HK and JP.
void splitAndAddFiltersToExtra(const std::string& filter, HealthCheck::extraOption& opt) {
  std::string f = TrimSpace(filter);
  if (f.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t pos = f.find('`', start);
    std::string part = TrimSpace(std::string_view(f).substr(start, pos == std::string::npos ? pos : pos - start));
    if (!part.empty()) opt.filters.insert(part);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
}

// Steady time, so a change of the wall clock cannot make a provider look touched or idle.
int64_t NowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One URL test of one proxy.
struct Job {
  constant::ProxyPtr proxy;
  std::string url;
  IntRanges<uint16_t> expected;
};

// Shared by the workers of one Run. jobs is complete before the first worker starts and is not
// changed after, so it is read without a lock.
struct Batch {
  std::vector<Job> jobs;
  std::atomic<size_t> next{0};
  std::atomic<size_t> workers{0};
  once::Latch done;
};

}  // namespace

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout,
                         uint32_t interval, bool lazy, IntRanges<uint16_t> expectedStatus)
    : url_(std::move(url)),
      interval_(interval),
      lazy_(lazy),
      expectedStatus_(std::move(expectedStatus)),
      timeout_(timeout == 0 ? 5000 : timeout) {
  auto [c, cancel] = async::WithCancel(async::Context::Background());
  ctx_ = std::move(c);
  ctxCancel_ = std::move(cancel);
  // Without a main URL there is no period either, until registerHealthCheckTask brings one along
  // with an extra URL.
  if (url_.empty()) {
    interval_ = std::chrono::seconds(0);
    expectedStatus_ = {};
  }
  proxies_.store(std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies)));
}

HealthCheck::~HealthCheck() { ctxCancel_(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout,
                              uint32_t interval, bool lazy, IntRanges<uint16_t> expectedStatus) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout, interval, lazy,
                                       std::move(expectedStatus));
}

void HealthCheck::setProxies(std::vector<constant::ProxyPtr> proxies) {
  // The old vector is never changed in place; jobs already queued keep their own proxy pointers.
  proxies_.store(std::make_shared<const std::vector<constant::ProxyPtr>>(std::move(proxies)));
}

std::vector<constant::ProxyPtr> HealthCheck::proxies() const { return *proxies_.load(); }

std::chrono::seconds HealthCheck::interval() const {
  std::lock_guard lk(mu_);
  return interval_;
}

std::map<std::string, HealthCheck::extraOption> HealthCheck::extraSnapshot() const {
  std::lock_guard lk(mu_);
  // A copy, so that Run can walk the URLs without holding mu_.
  return extra_;
}

void HealthCheck::touch() { lastTouch_.store(NowNanos()); }

// May run more than once: a provider's Close, its destructor and the checker's destructor each
// lead to this cancel.
void HealthCheck::close() { ctxCancel_(); }

void HealthCheck::registerHealthCheckTask(std::string url, IntRanges<uint16_t> expectedStatus, std::string filter,
                                          uint32_t interval) {
  url = TrimSpace(url);
  // The main URL is tested in each Run anyway, so registering it again would only double the work.
  // This return also leaves the interval as it was.
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::lock_guard lk(mu_);
  // Only fills in a missing interval: after 300 is set, a later registration with 60 changes
  // nothing.
  if (interval_.count() == 0) interval_ = std::chrono::seconds(interval);
  if (auto it = extra_.find(url); it != extra_.end()) {
    // A known URL keeps the expected status of its first registration; only the filters are added
    // to.
    if (!filter.empty()) splitAndAddFiltersToExtra(filter, it->second);
    log::Debugln("health check url: %s exists", url);
    return;
  }
  extraOption opt;
  opt.expectedStatus = std::move(expectedStatus);
  splitAndAddFiltersToExtra(filter, opt);
  extra_.emplace(std::move(url), std::move(opt));
}

Task<void> HealthCheck::process() {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned, not awaited, so the first period is counted from the start and not from the end of
  // this check. Lazy mode does not hold this first check back.
  async::Spawn(ex, [](std::shared_ptr<HealthCheck> hc) -> Task<void> { co_await hc->check(); }(self));
  auto period = interval();
  if (period.count() == 0) co_return;
  // A fixed due time keeps the ticks from drifting by the length of each check. With a period of
  // 300 s, a wake at 950 s with next at 600 s moves next to 1200 s.
  auto next = Clock::now() + period;
  for (;;) {
    auto wait = next - Clock::now();
    auto slept = co_await async::Sleep(ctx_, wait);
    if (!slept) co_return;
    // Ticks missed while a check ran are dropped, as a ticker drops them.
    auto now = Clock::now();
    while (next <= now) next += period;
    int64_t touched = lastTouch_.load();
    // next has already moved on, so the continue below sleeps again instead of spinning. With a
    // period of 300 s, a touch 299 s ago lets the check run and one 300 s ago does not.
    if (lazy_ && (touched == 0 || std::chrono::nanoseconds(NowNanos() - touched) >= period)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await check();
  }
}

Task<void> HealthCheck::check() {
  if (proxies_.load()->empty()) co_return;
  auto self = shared_from_this();
  // The captured pointer keeps the checker alive until the merged run has finished.
  singledo::Single<bool>::AsyncFn run = [self] { return RunOnce(self); };
  (void)co_await singleDo_.DoAsync(std::move(run));
}

// Gives Run the value that Single<bool> needs; the result is always true and says nothing about
// the proxies.
Task<Result<bool>> HealthCheck::RunOnce(std::shared_ptr<HealthCheck> self) {
  co_await Run(std::move(self));
  co_return true;
}

Task<void> HealthCheck::Run(std::shared_ptr<HealthCheck> self) {
  std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {%s}", id);

  // Every URL's work, main URL first; the extra map is read once.
  auto batch = std::make_shared<Batch>();
  auto add = [&](std::string url, const extraOption& opt) {
    url = TrimSpace(url);
    if (url.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
      return;
    }
    std::optional<regex::Regexp> pattern;
    if (!opt.filters.empty()) {
      std::string joined;
      // Joined as alternatives, so one match is enough: the filters HK and JP become "HK|JP". An
      // invalid pattern skips this URL only.
      for (auto& f : opt.filters) joined += (joined.empty() ? "" : "|") + f;
      auto re = regex::Regexp::Compile(joined, {.on_bound = log::LineSink(log::LogLevel::Debug)});
      if (!re) {
        log::Debugln("Health Check of %s skipped: invalid filter: %s {%s}", url, re.error().Text(), id);
        return;
      }
      pattern = std::move(*re);
    }
    for (auto& p : *self->proxies_.load())
      if (!pattern || pattern->MatchString(p->Name())) batch->jobs.push_back(Job{p, url, opt.expectedStatus});
  };
  // The main URL has no filters, so it is tested on the whole list.
  add(self->url_, extraOption{self->expectedStatus_, {}});
  for (auto& [url, opt] : self->extraSnapshot()) add(url, opt);

  // With no jobs no worker would start, and nothing would release the latch awaited below.
  if (!batch->jobs.empty()) {
    // A fixed set of workers pulls the tests in order: at most ten run at
    // once, and no test waits on a thread.
    auto ex = co_await boost::asio::this_coro::executor;
    size_t n = std::min(kMaxCheckConcurrency, batch->jobs.size());
    // Set to the full count before any worker starts; counting up one by one could let an early
    // finisher reach zero and release the latch too soon.
    batch->workers.store(n);
    for (size_t w = 0; w < n; ++w)
      async::Spawn(ex, [](std::shared_ptr<HealthCheck> self, std::shared_ptr<Batch> batch, std::string id) -> Task<void> {
        for (;;) {
          // Hands each index to one worker only. An index past the end stops the worker, so with 3
          // jobs and 3 workers next ends at 6.
          size_t i = batch->next.fetch_add(1);
          if (i >= batch->jobs.size()) break;
          auto& job = batch->jobs[i];
          // The timeout covers a single test, not the batch, and starts when a worker takes the
          // job.
          auto [ctx, cancel] = async::WithTimeout(self->ctx_, self->timeout_);
          log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", job.proxy->Name(), job.url, id);
          (void)co_await job.proxy->URLTest(ctx, job.url, job.expected);
          log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", job.proxy->Name(),
                       job.url, job.proxy->AliveForTestUrl(job.url), job.proxy->LastDelayForTestUrl(job.url), id);
          // Ends the test's context at once, so that its registration with ctx_ does not outlast
          // the test.
          cancel();
        }
        // fetch_sub returns the count before the subtraction, so 1 marks the last worker.
        if (batch->workers.fetch_sub(1) == 1) batch->done.Release();
      }(self, batch, id));
    co_await batch->done.AsyncWait();
  }
  log::Debugln("Finish A Health Checking {%s}", id);
}

}  // namespace zarvo::provider
