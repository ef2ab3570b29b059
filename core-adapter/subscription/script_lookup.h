// The system-proxy route's lookup as Windows makes it: the current user's
// proxy settings, a proxy auto-configuration script (automatic detection or
// a script URL) evaluated by a worker with a time limit, at most four at
// once, and otherwise the static list with its bypass list. The decisions
// are here; the OS calls come in through ProxyConfigPlatform
// (platform/proxyconfig.h in the core).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/url/url.h"
#include "platform/proxyconfig.h"

namespace zarvo::coreadapter::subscription {

using async::Task;

// Script evaluations running at once in the whole core process.
inline constexpr size_t kPACSlots = 4;
// The longest time limit one evaluation gets.
inline constexpr std::chrono::milliseconds kPACMaxLimit{10000};

// Runs a task on a thread of its own; an error when the thread cannot be
// made (the task is then dropped unrun).
using WorkerStarter = std::function<Result<void>(std::function<void()> task)>;

// What the lookup reaches of the OS. The evaluation blocks its thread, so
// it runs on a worker of its own, started with startWorker.
struct ProxyConfigPlatform {
  std::function<Result<platform::UserProxyConfig>()> readUserConfig;
  std::function<Result<platform::ProxyScriptAnswer>(const platform::ProxyScriptQuery&)> evaluate;
  WorkerStarter startWorker;
};
// The platform's calls and detached threads.
ProxyConfigPlatform systemProxyConfigPlatform();

// The slot counter of script evaluations. Copies share one counter; a slot
// is taken before a worker starts and given back by the worker once it has
// posted its answer, so an evaluation whose caller gave up keeps its slot
// until WinHTTP returns.
class PACLimit {
 public:
  explicit PACLimit(size_t slots = kPACSlots);

  // A slot (true), or false when ctx ends first (or had ended).
  Task<bool> Acquire(async::Context ctx) const;
  void Release() const;
  // Slots free now; for tests.
  size_t Free() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// One evaluation's outcome: resolved when the script gave a definite
// answer, which may be direct (no proxy).
struct PACAnswer {
  std::optional<url::URL> proxy;
  bool resolved = false;
};

// The URL the script sees: an "https" target as its scheme and host with
// the path "/" only (no path, query, user information or fragment), any
// other target whole.
std::string pacScriptTarget(const url::URL& target);

// The time left to ctx's deadline, kept between 1 ms and kPACMaxLimit (the
// maximum without a deadline).
std::chrono::milliseconds pacTimeLimit(const async::Context& ctx);

// One evaluation on the calling thread: direct when the script said so, the
// proxy of the returned list (windowsSubscriptionProxyURL) otherwise; an
// evaluation error gives none, not resolved.
PACAnswer windowsResolvePAC(const url::URL& target, const std::string& scriptURL, bool detect,
                            std::chrono::milliseconds limit, const ProxyConfigPlatform& platform);

// A slot (or the end of ctx: none, not resolved), then windowsResolvePAC on
// a worker within pacTimeLimit, its answer awaited until ctx ends (none,
// not resolved; the worker finishes alone). A worker that cannot start
// frees its slot at once and gives none, not resolved.
Task<PACAnswer> windowsSubscriptionPAC(async::Context ctx, url::URL target, std::string scriptURL,
                                       bool detect, PACLimit limit, ProxyConfigPlatform platform);

// The route's lookup: the user's settings (their reading error is
// returned), the script when one is configured or detection is on and it
// resolves, else the end of ctx as its error, else the static list with its
// bypass list. None: the URL goes direct.
Task<Result<std::optional<url::URL>>> subscriptionSystemProxy(async::Context ctx, url::URL target,
                                                              PACLimit limit, ProxyConfigPlatform platform);

}  // namespace zarvo::coreadapter::subscription
