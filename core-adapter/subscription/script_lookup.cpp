// The Windows form of the system-proxy lookup: settings, script workers
// within a slot limit, the static list.
#include "core-adapter/subscription/script_lookup.h"

#include <mutex>
#include <utility>

#include "core-adapter/protocol/connection_server.h"
#include "core-adapter/subscription/proxy.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"

namespace zarvo::coreadapter::subscription {

namespace {

// Resumes after a Notify() later than gen; cancelled: an error (the end of
// the context it was bound to).
Task<Result<void>> notified(async::Notifier n, uint64_t gen) {
  const bool woken = co_await n.Wait(gen);
  if (!woken) co_return Fail(errs::Canceled());
  co_return Result<void>{};
}

// The one-place mailbox between a worker and its caller: the worker posts
// once and never waits; the caller may have gone.
struct Mailbox {
  std::mutex mu;
  std::optional<PACAnswer> answer;
  async::Notifier posted;

  void Post(PACAnswer a) {
    {
      std::lock_guard lock(mu);
      answer = std::move(a);
    }
    posted.Notify();
  }
  std::optional<PACAnswer> Take() {
    std::lock_guard lock(mu);
    return std::exchange(answer, std::nullopt);
  }
};

Task<PACAnswer> awaitAnswer(async::Context ctx, std::shared_ptr<Mailbox> box) {
  for (;;) {
    const uint64_t gen = box->posted.Generation();
    if (auto a = box->Take()) co_return std::move(*a);
    if (ctx.Done()) co_return PACAnswer{};
    auto wait = async::Bind(ctx, notified(box->posted, gen));
    if (auto r = co_await std::move(wait); !r) co_return PACAnswer{};
  }
}

}  // namespace

ProxyConfigPlatform systemProxyConfigPlatform() {
  return ProxyConfigPlatform{platform::ReadUserProxyConfig, platform::EvaluateProxyScript,
                             protocol::StartDetachedThread};
}

struct PACLimit::State {
  mutable std::mutex mu;
  size_t free = 0;
  async::Notifier freed;
};

PACLimit::PACLimit(size_t slots) : st_(std::make_shared<State>()) { st_->free = slots; }

Task<bool> PACLimit::Acquire(async::Context ctx) const {
  std::shared_ptr<State> st = st_;
  for (;;) {
    const uint64_t gen = st->freed.Generation();
    if (ctx.Done()) co_return false;
    {
      std::lock_guard lock(st->mu);
      if (st->free > 0) {
        --st->free;
        co_return true;
      }
    }
    auto wait = async::Bind(ctx, notified(st->freed, gen));
    if (auto r = co_await std::move(wait); !r) co_return false;
  }
}

void PACLimit::Release() const {
  {
    std::lock_guard lock(st_->mu);
    ++st_->free;
  }
  st_->freed.Notify();
}

size_t PACLimit::Free() const {
  std::lock_guard lock(st_->mu);
  return st_->free;
}

std::string pacScriptTarget(const url::URL& target) {
  if (target.scheme != "https") return target.String();
  url::URL origin;
  origin.scheme = target.scheme;
  origin.host = target.host;
  origin.path.assign(1, '/');
  return origin.String();
}

std::chrono::milliseconds pacTimeLimit(const async::Context& ctx) {
  using std::chrono::milliseconds;
  auto deadline = ctx.Deadline();
  if (!deadline) return kPACMaxLimit;
  const auto left = std::chrono::duration_cast<milliseconds>(*deadline - async::Clock::now());
  if (left < milliseconds(1)) return milliseconds(1);
  return left > kPACMaxLimit ? kPACMaxLimit : left;
}

PACAnswer windowsResolvePAC(const url::URL& target, const std::string& scriptURL, bool detect,
                            std::chrono::milliseconds limit, const ProxyConfigPlatform& platform) {
  platform::ProxyScriptQuery query;
  query.url = pacScriptTarget(target);
  query.scriptURL = scriptURL;
  query.autoDetect = detect;
  query.limit = limit;
  auto got = platform.evaluate(query);
  if (!got) return {};
  if (got->direct) return {std::nullopt, true};
  return {windowsSubscriptionProxyURL(target, got->proxy, got->bypass), true};
}

Task<PACAnswer> windowsSubscriptionPAC(async::Context ctx, url::URL target, std::string scriptURL,
                                       bool detect, PACLimit limit, ProxyConfigPlatform platform) {
  auto acquire = limit.Acquire(ctx);
  if (!co_await std::move(acquire)) co_return PACAnswer{};
  const std::chrono::milliseconds ms = pacTimeLimit(ctx);
  auto box = std::make_shared<Mailbox>();
  // The worker owns everything it touches: its caller may be gone when it
  // finishes. It posts before it frees the slot.
  auto work = [box, limit, target, scriptURL, detect, ms, platform] {
    box->Post(windowsResolvePAC(target, scriptURL, detect, ms, platform));
    limit.Release();
  };
  if (auto started = platform.startWorker(std::move(work)); !started) {
    limit.Release();
    co_return PACAnswer{};
  }
  co_return co_await awaitAnswer(std::move(ctx), std::move(box));
}

Task<Result<std::optional<url::URL>>> subscriptionSystemProxy(async::Context ctx, url::URL target,
                                                              PACLimit limit, ProxyConfigPlatform platform) {
  // A registry read: short, but not for an I/O thread.
  auto reading = async::Offload(platform.readUserConfig);
  Result<platform::UserProxyConfig> cfg = co_await std::move(reading);
  if (!cfg) co_return Fail(std::move(cfg.error()));
  if (!cfg->autoConfigURL.empty() || cfg->autoDetect) {
    auto pac = windowsSubscriptionPAC(ctx, target, cfg->autoConfigURL, cfg->autoDetect, limit, platform);
    PACAnswer answer = co_await std::move(pac);
    if (answer.resolved) co_return std::move(answer.proxy);
  }
  if (auto e = ctx.Err()) co_return Fail(std::move(*e));
  co_return windowsSubscriptionProxyURL(target, cfg->proxy, cfg->bypass);
}

}  // namespace zarvo::coreadapter::subscription
