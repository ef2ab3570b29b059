// core.services: service-check sweeps through the route the engine gives
// the core's own traffic, synchronous or in the background with polls.
#include <re2/re2.h>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/services/probe/endpoints.h"
#include "core-adapter/services/sweep.h"
#include "core-adapter/settings/profile_normalize.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter {

namespace {

Error notRunning() { return protocol::NewAPIError("NOT_RUNNING", "请先连接后检测服务状态", false); }
Error expired() { return protocol::NewAPIError("STALE_OPERATION", "服务检测已过期", true); }
Error routeChanged() { return protocol::NewAPIError("STALE_OPERATION", "服务检测路由已变化", true); }

constexpr auto kExitQueryLimit = std::chrono::seconds(8);

async::Task<services::EgressResult> queryExit(async::Context ctx, std::string node,
                                              services::ProbeRoutes routes, std::string endpoint,
                                              services::NowFunc now) {
  auto all = runtime::allProxies();
  auto it = all ? all->find(node) : runtime::ProxyMembers::const_iterator{};
  if (!all || it == all->end() || !it->second) co_return services::EgressResult{.Status = ""};
  auto [limited, cancel] = async::WithTimeout(ctx, kExitQueryLimit);
  services::NowFunc clock = now ? now : [] { return text::Time::Now(); };
  auto query = services::lookupEgressIP(limited, routes, it->second, endpoint, std::nullopt, {}, {}, clock);
  services::EgressResult r = co_await std::move(query);
  cancel();
  co_return r;
}

}  // namespace

std::string Engine::serviceRouteKeyLocked() const {
  std::string bytes = egressKeyLocked("");
  auto all = runtime::allProxies();
  bytes += '{';
  bool first = true;
  if (all)
    for (const auto& [name, proxy] : *all) {
      if (!first) bytes += ',';
      first = false;
      value::AppendQuoteJSON(bytes, name);
      char identity[2 + 2 * sizeof(void*) + 1];
      std::snprintf(identity, sizeof identity, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(proxy.get())));
      bytes += ":\"";
      bytes += identity;
      bytes += '"';
    }
  bytes += '}';
  return settings::sha256Hex(bytes);
}

Result<protocol::RawJSON> Engine::serviceRequest(std::string_view payload,
                                                 const services::ServiceTestOptions& options) {
  std::string requestId;
  std::vector<std::string> names;
  const protocol::JSONField fields[] = {{"requestId", &requestId}, {"names", &names}};
  if (auto r = protocol::decodePayload(payload, "serviceRequest", fields); !r) return Fail(r.error());
  if (requestId.empty()) {
    auto r = servicesWith(payload, options);
    if (!r) return Fail(std::move(r.error()));
    return protocol::RawJSON{services::serviceChecksJSON(*r)};
  }
  static const re2::RE2 idPattern("^[a-zA-Z0-9._:-]{1,100}$");
  if (!re2::RE2::FullMatch(requestId, idPattern))
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "服务检测请求标识无效", false));

  std::lock_guard lock(mu_);
  if (state_ != runtime::CoreState::Running) return Fail(notRunning());
  if (!names.empty()) {
    auto sweep = std::make_shared<services::ServiceSweep>();
    sweep->result.generation = generation_;
    sweep->result.routeKey = serviceRouteKeyLocked();
    sweep->result.requestId = requestId;
    sweep->result.running = true;
    service_sweep_ = sweep;
    services::ServiceTestOptions background;
    background.checkers = options.checkers;
    background.sender = options.sender;
    background.egressEndpoint = options.egressEndpoint;
    background.now = options.now;
    background.sweep = sweep;
    background.progress = [sweep](const services::ServiceCheckItem& item) { sweep->progress(item); };
    if (!service_workers_) service_workers_ = std::make_shared<services::ServiceWorkers>();
    service_workers_->start([this, sweep, background, text = std::string(payload)] {
      std::optional<Result<services::ServiceChecks>> got;
      try {
        got.emplace(servicesWith(text, background));
      } catch (...) {
      }
      std::lock_guard sweepLock(sweep->mu);
      sweep->result.running = false;
      if (!got) {
        sweep->err = protocol::NewAPIError("CORE_PANIC", "服务检测异常终止", true);
      } else if (!*got) {
        sweep->err = got->error();
      } else if ((*got)->generation == sweep->result.generation && (*got)->routeKey == sweep->result.routeKey) {
        sweep->result.items = std::move((*got)->items);
        sweep->err.reset();
      } else {
        sweep->err = routeChanged();
      }
    });
    std::lock_guard sweepLock(sweep->mu);
    return protocol::RawJSON{services::serviceChecksJSON(sweep->result)};
  }
  if (!service_sweep_) return Fail(expired());
  std::lock_guard sweepLock(service_sweep_->mu);
  const services::ServiceChecks& have = service_sweep_->result;
  if (have.requestId != requestId || have.generation != generation_ || have.routeKey != serviceRouteKeyLocked())
    return Fail(routeChanged());
  if (service_sweep_->err) return Fail(*service_sweep_->err);
  return protocol::RawJSON{services::serviceChecksJSON(have)};
}

Result<services::ServiceChecks> Engine::servicesWith(std::string_view payload,
                                                     const services::ServiceTestOptions& options) {
  std::vector<std::string> names;
  int64_t timeout = 0;
  const protocol::JSONField fields[] = {{"names", &names}, {"timeout", &timeout}};
  if (auto r = protocol::decodePayload(payload, "serviceOptions", fields); !r) return Fail(r.error());
  std::shared_ptr<const probe::ServiceEndpoints> endpoints = serviceEndpoints();
  const services::ServiceTable table =
      options.checkers.empty() ? services::serviceCheckerTable(*endpoints) : options.checkers;
  auto selected = services::selectedServiceCheckers(names, table);
  if (!selected) return Fail(std::move(selected.error()));
  const auto t = services::serviceCheckTimeout(timeout);

  services::ServiceChecks out;
  services::SweepRun run;
  run.owner = this;
  run.timeout = t;
  run.sender = options.sender;
  run.routes = services::engineProbeRoutes();
  run.progress = options.progress;
  run.now = options.now;
  const std::string endpoint = options.egressEndpoint.empty()
                                   ? endpoints->URL(probe::kServiceTrace, "/cdn-cgi/trace")
                                   : options.egressEndpoint;
  run.exitQuery = [routes = run.routes, endpoint, now = options.now](async::Context ctx, std::string node) {
    return queryExit(std::move(ctx), std::move(node), routes, endpoint, now);
  };
  std::optional<services::ServiceSweepRunner> runner;
  std::shared_ptr<services::ServiceGates> gates;
  {
    std::lock_guard lock(mu_);
    if (data_dir_.empty() || state_ != runtime::CoreState::Running) return Fail(notRunning());
    out.generation = generation_;
    out.routeKey = serviceRouteKeyLocked();
    if (options.sweep && (service_sweep_ != options.sweep || options.sweep->result.generation != out.generation ||
                          options.sweep->result.routeKey != out.routeKey))
      return Fail(expired());
    if (!service_gates_) service_gates_ = std::make_shared<services::ServiceGates>();
    gates = service_gates_;
    run.gates = gates.get();
    run.current = [this, generation = out.generation, key = out.routeKey] {
      std::lock_guard lock(mu_);
      return state_ == runtime::CoreState::Running && generation_ == generation && serviceRouteKeyLocked() == key;
    };
    // Claimed under the main lock; the claims go with the runner.
    runner.emplace(std::move(run), std::move(*selected));
    runner->claim();
  }
  services::SweepOutcome outcome = runtime::WaitOnRuntime(runner->run(), gates);
  if (outcome.stale)
    return Fail(protocol::NewAPIError("STALE_OPERATION", "服务检测期间配置或节点选择发生变化，已丢弃旧结果", true));
  if (outcome.reclaimed) return Fail(protocol::NewAPIError("STALE_OPERATION", "服务已重新检测，已丢弃旧结果", true));
  out.items = std::move(outcome.items);
  return out;
}

}  // namespace zarvo::coreadapter
