// The Windows form of the system-proxy lookup: which of the user's settings
// decide, what a proxy script is asked and how its answer is used, the four
// evaluation slots, the time limit, and the errors a download reports.
//
// WinHTTP does not exist on Linux, so a small test double stands in for
// platform/proxyconfig.h here: the user's settings as a value, an
// evaluation that records its query and answers as told (held until the
// test releases it, where a test needs evaluations in flight), and workers
// on threads the double joins, so a test knows when a worker has finished.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/subscription/download.h"
#include "core-adapter/subscription/script_lookup.h"
#include "engine/common/async/timeout.h"
#include "tests/support/coro.h"

namespace zarvo::coreadapter::subscription {
namespace {

using namespace std::chrono_literals;
using platform::ProxyScriptAnswer;
using platform::ProxyScriptQuery;
using platform::UserProxyConfig;

class FakeWindows {
 public:
  FakeWindows() : st_(std::make_shared<State>()) {}
  ~FakeWindows() {
    ReleaseAll();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(st_->mu);
      workers.swap(st_->workers);
    }
    for (auto& t : workers) t.join();
  }

  void SetConfig(Result<UserProxyConfig> c) {
    std::lock_guard lock(st_->mu);
    st_->config = std::move(c);
  }
  void SetAnswer(Result<ProxyScriptAnswer> a) {
    std::lock_guard lock(st_->mu);
    st_->answer = std::move(a);
  }
  // Evaluations wait for a release from now on.
  void Hold() {
    std::lock_guard lock(st_->mu);
    st_->hold = true;
  }
  void RefuseWorkers() {
    std::lock_guard lock(st_->mu);
    st_->refuse = true;
  }
  void ReleaseOne() {
    std::lock_guard lock(st_->mu);
    ++st_->released;
    st_->cv.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(st_->mu);
    st_->hold = false;
    st_->cv.notify_all();
  }
  // Blocks until n evaluations have begun / n workers have ended.
  void WaitStarted(size_t n) {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->queries.size() >= n; });
  }
  void WaitFinished(size_t n) {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->finished >= n; });
  }
  std::vector<ProxyScriptQuery> Queries() const {
    std::lock_guard lock(st_->mu);
    return st_->queries;
  }

  ProxyConfigPlatform Platform() const {
    ProxyConfigPlatform p;
    p.readUserConfig = [st = st_]() {
      std::lock_guard lock(st->mu);
      return st->config;
    };
    p.evaluate = [st = st_](const ProxyScriptQuery& q) {
      std::unique_lock lock(st->mu);
      st->queries.push_back(q);
      st->cv.notify_all();
      st->cv.wait(lock, [&] {
        if (!st->hold) return true;
        if (st->released == 0) return false;
        --st->released;
        return true;
      });
      return st->answer;
    };
    p.startWorker = [st = st_](std::function<void()> task) -> Result<void> {
      std::lock_guard lock(st->mu);
      if (st->refuse) return Fail(Error("start thread: resource temporarily unavailable"));
      st->workers.emplace_back([st, task = std::move(task)] {
        task();
        std::lock_guard lock(st->mu);
        ++st->finished;
        st->cv.notify_all();
      });
      return {};
    };
    return p;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    Result<UserProxyConfig> config = UserProxyConfig{};
    Result<ProxyScriptAnswer> answer = ProxyScriptAnswer{true, "", ""};
    bool hold = false, refuse = false;
    size_t released = 0, finished = 0;
    std::vector<ProxyScriptQuery> queries;
    std::vector<std::thread> workers;
  };
  std::shared_ptr<State> st_;
};

url::URL U(std::string_view s) {
  auto u = url::Parse(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : url::URL{};
}

// The lookup's answer as text: a proxy URL, "direct", or "error: <text>".
std::string Text(const Result<std::optional<url::URL>>& r) {
  if (!r) return "error: " + r.error().Text();
  return *r ? (*r)->String() : "direct";
}

std::string LookupNow(const FakeWindows& win, PACLimit limit, std::string_view target,
                      std::chrono::milliseconds timeout = 30s) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), timeout);
  auto r = zarvo::testing::Await(subscriptionSystemProxy(ctx, U(target), limit, win.Platform()));
  cancel();
  return Text(r);
}

// A lookup running on the test runtime while the test goes on.
std::future<std::string> LookupLater(const FakeWindows& win, PACLimit limit, std::string target,
                                     std::chrono::milliseconds timeout) {
  auto out = std::make_shared<std::promise<std::string>>();
  auto done = out->get_future();
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), timeout);
  auto run = [](async::Context c, async::CancelFunc end, url::URL t, PACLimit l, ProxyConfigPlatform p,
                std::shared_ptr<std::promise<std::string>> o) -> Task<void> {
    auto r = co_await subscriptionSystemProxy(c, std::move(t), std::move(l), std::move(p));
    end();
    o->set_value(Text(r));
  };
  async::Spawn(zarvo::testing::TestRuntime().NextExecutor(),
               run(ctx, cancel, U(target), std::move(limit), win.Platform(), out));
  return done;
}

TEST(SubscriptionScriptLookup, SettingsDecideWhoAnswers) {
  struct Case {
    std::string name;
    Result<UserProxyConfig> config;
    Result<ProxyScriptAnswer> script;
    bool refuseWorkers;
    std::string target, want;
    size_t evaluations;
  };
  const UserProxyConfig staticOnly{false, "", "static:3128", ""};
  const UserProxyConfig detect{true, "", "static:3128", ""};
  const UserProxyConfig script{false, "http://wpad.corp/proxy.pac", "static:3128", "*.corp"};
  const ProxyScriptAnswer direct{true, "", ""};
  const ProxyScriptAnswer viaScript{false, "https=pac:8443;socks=pacsocks:1080", ""};
  const Result<ProxyScriptAnswer> failed = Fail(Error("WinHttpGetProxyForUrl: the operation timed out"));
  const std::vector<Case> cases{
      {"static list alone, no script asked", staticOnly, viaScript, false, "https://sub.example/x",
       "http://static:3128", 0},
      {"nothing configured", UserProxyConfig{}, viaScript, false, "https://sub.example/x", "direct", 0},
      {"detection: the script's list, the target's scheme first", detect, viaScript, false,
       "https://sub.example/x", "http://pac:8443", 1},
      {"script URL: its socks entry for http", script, viaScript, false, "http://sub.example/x",
       "socks5://pacsocks:1080", 1},
      // A script that says direct is final: the static list is not read.
      {"script says direct", detect, direct, false, "https://sub.example/x", "direct", 1},
      // The script's own bypass list and the loopback rule apply to its list.
      {"script's bypass", detect, ProxyScriptAnswer{false, "pac:1", "sub.example"}, false,
       "https://sub.example/x", "direct", 1},
      {"script's list on loopback", detect, ProxyScriptAnswer{false, "pac:1", ""}, false,
       "http://127.0.0.1:8/x", "direct", 1},
      {"script has no usable entry", detect, ProxyScriptAnswer{false, "ftp=f:21", ""}, false,
       "https://sub.example/x", "direct", 1},
      // A failed evaluation, or one that cannot start, leaves it to the
      // static list and its bypass list.
      {"script fails", script, failed, false, "https://sub.example/x", "http://static:3128", 1},
      {"script fails, static bypass", script, failed, false, "https://a.corp/x", "direct", 1},
      {"no worker", detect, viaScript, true, "https://sub.example/x", "http://static:3128", 0},
      {"settings unreadable",
       Result<UserProxyConfig>(Fail(Error("The system cannot find the file specified."))), viaScript, false,
       "https://sub.example/x", "error: The system cannot find the file specified.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows win;
    win.SetConfig(c.config);
    win.SetAnswer(c.script);
    if (c.refuseWorkers) win.RefuseWorkers();
    PACLimit limit;
    EXPECT_EQ(LookupNow(win, limit, c.target), c.want);
    EXPECT_EQ(win.Queries().size(), c.evaluations);
    // Every slot is back once the workers are done (also when none started).
    win.WaitFinished(c.evaluations);
    EXPECT_EQ(limit.Free(), kPACSlots);
  }
}

TEST(SubscriptionScriptLookup, WhatTheScriptIsAsked) {
  EXPECT_EQ(pacScriptTarget(U("https://user@sub.example:8443/api/v1/client?token=s3cret#frag")),
            "https://sub.example:8443/");
  EXPECT_EQ(pacScriptTarget(U("https://sub.example")), "https://sub.example/");
  EXPECT_EQ(pacScriptTarget(U("http://sub.example:8080/p/q?token=1")), "http://sub.example:8080/p/q?token=1");

  FakeWindows win;
  win.SetConfig(UserProxyConfig{true, "http://wpad.corp/proxy.pac", "", ""});
  EXPECT_EQ(LookupNow(win, PACLimit(), "https://sub.example/api?token=s3cret", 3s), "direct");
  auto q = win.Queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].url, "https://sub.example/");
  EXPECT_EQ(q[0].scriptURL, "http://wpad.corp/proxy.pac");
  EXPECT_TRUE(q[0].autoDetect);
  // The limit is the time the download has left, here under 3 s.
  EXPECT_GT(q[0].limit, 1000ms);
  EXPECT_LE(q[0].limit, 3000ms);
  win.WaitFinished(1);
}

TEST(SubscriptionScriptLookup, TimeLimitOfOneEvaluation) {
  EXPECT_EQ(pacTimeLimit(async::Context::Background()), kPACMaxLimit);
  auto [later, cancel_later] = async::WithTimeout(async::Context::Background(), 60s);
  EXPECT_EQ(pacTimeLimit(later), 10000ms);
  auto [past, cancel_past] = async::WithDeadline(async::Context::Background(), async::Clock::now() - 1s);
  EXPECT_EQ(pacTimeLimit(past), 1ms);
  cancel_later();
  cancel_past();
}

TEST(SubscriptionScriptLookup, FourSlotsAtOnce) {
  FakeWindows win;
  win.SetConfig(UserProxyConfig{true, "", "static:3128", ""});
  win.SetAnswer(ProxyScriptAnswer{false, "pac:8080", ""});
  win.Hold();
  PACLimit limit;
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 4; ++i) running.push_back(LookupLater(win, limit, "https://sub.example/", 60s));
  win.WaitStarted(4);
  EXPECT_EQ(limit.Free(), 0u);

  // A fifth waits for a slot until its own time is up: no evaluation, and
  // the end of its context is its answer (the download reports a timeout).
  auto starved = LookupLater(win, limit, "https://sub.example/", 200ms);
  EXPECT_EQ(starved.get(), "error: context deadline exceeded");
  EXPECT_EQ(win.Queries().size(), 4u);

  // Another fifth gets the slot that one finished evaluation frees.
  auto waiting = LookupLater(win, limit, "https://sub.example/", 60s);
  win.ReleaseOne();
  win.WaitStarted(5);
  win.ReleaseAll();
  EXPECT_EQ(waiting.get(), "http://pac:8080");
  for (auto& r : running) EXPECT_EQ(r.get(), "http://pac:8080");
  win.WaitFinished(5);
  EXPECT_EQ(limit.Free(), kPACSlots);
}

TEST(SubscriptionScriptLookup, AbandonedEvaluationKeepsItsSlot) {
  FakeWindows win;
  win.SetConfig(UserProxyConfig{false, "http://wpad.corp/proxy.pac", "static:3128", ""});
  win.SetAnswer(ProxyScriptAnswer{false, "pac:8080", ""});
  win.Hold();
  PACLimit limit;
  // The script outlives the lookup's time: the lookup ends with its
  // context's error, not with the static list.
  EXPECT_EQ(LookupNow(win, limit, "https://sub.example/", 200ms), "error: context deadline exceeded");
  EXPECT_EQ(limit.Free(), kPACSlots - 1);
  win.ReleaseAll();
  win.WaitFinished(1);
  EXPECT_EQ(limit.Free(), kPACSlots);
}

// The lookup as the download's system-proxy route reports it.
TEST(SubscriptionScriptLookup, DownloadErrors) {
  auto download = [](const FakeWindows& win, PACLimit limit, std::string_view timeout) {
    Routes routes;
    routes.systemProxy = [limit, p = win.Platform()](async::Context ctx, url::URL target, DownloadOptions) {
      return subscriptionSystemProxy(std::move(ctx), std::move(target), limit, p);
    };
    routes.dial = [](async::Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
      co_return Fail(Error("no dial in this test"));
    };
    auto r =
        subscriptionDownload(std::string("{\"url\":\"https://sub.example/x\",\"route\":\"system-proxy\"") +
                                 ",\"timeout\":" + std::string(timeout) + "}",
                             routes);
    EXPECT_FALSE(r);
    if (r) return std::string("ok");
    const protocol::APIError* api = protocol::AsAPIError(r.error());
    return api ? api->code + " " + api->message + (api->retryable ? " retryable" : "") : r.error().Text();
  };

  FakeWindows unreadable;
  unreadable.SetConfig(Fail(Error("The system cannot find the file specified.")));
  EXPECT_EQ(download(unreadable, PACLimit(), "5000"),
            "SUBSCRIPTION_PROXY_RESOLVE 无法读取该订阅地址的系统代理 retryable");

  FakeWindows direct;
  direct.SetConfig(UserProxyConfig{true, "", "static:3128", ""});
  EXPECT_EQ(download(direct, PACLimit(), "5000"), "SUBSCRIPTION_NO_SYSTEM_PROXY 当前订阅网址未配置系统代理");
  direct.WaitFinished(1);

  // The script runs past the download's limit, or every slot is taken for
  // longer: both are the download's timeout.
  FakeWindows slow;
  slow.SetConfig(UserProxyConfig{true, "", "static:3128", ""});
  slow.Hold();
  EXPECT_EQ(download(slow, PACLimit(), "200"), "SUBSCRIPTION_TIMEOUT 更新订阅超时 retryable");
  EXPECT_EQ(download(slow, PACLimit(0), "200"), "SUBSCRIPTION_TIMEOUT 更新订阅超时 retryable");
  EXPECT_EQ(slow.Queries().size(), 1u);
}

}  // namespace
}  // namespace zarvo::coreadapter::subscription
